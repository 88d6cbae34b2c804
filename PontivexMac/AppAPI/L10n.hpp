// Localisation: every text the application shows is written in Polish, and that text is its key.
// In Polish the key comes back unchanged; in English it is looked up in the dictionary
// "localization-en.json", a JSON object from Polish keys to English texts. The dictionary is
// compiled into the library, and read once, on the first English lookup; a copy beside the program
// is used only when the library carries none.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace L10n {

inline constexpr std::size_t kMaxDictionaryBytes = 262144;
inline constexpr std::string_view kDictionaryResource = "localization-en.json";

// The dictionary's bytes as built into the library (generated from the resource at build time).
extern const std::string_view kBuiltinDictionary;

// Marks a Polish text that is stored now and translated where it is shown; the text check of the
// test suite takes it as a use of the key.
constexpr std::string_view key(std::string_view polish) {
    return polish;
}

// Looked up by string_view without copying the key.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
        return std::hash<std::string_view>{}(key);
    }
};
using Dictionary = std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>>;

// A JSON object whose every member is a string; none for anything else (a repeated key included).
std::optional<Dictionary> parse_dictionary(std::string_view json);
// The dictionary from the built-in bytes when there are any, else from the first directory that
// holds the resource. Empty when there is none, or when it is unreadable, larger than
// kMaxDictionaryBytes or not a JSON object of strings.
Dictionary load_dictionary(std::string_view builtin,
                           const std::vector<std::filesystem::path>& directories);
// Where the resource is looked for when the library has none: "resources" beside the program.
std::vector<std::filesystem::path> resource_directories();

// The template with every "{n}" (decimal n) whose n is below args.size() replaced by args[n].
// Placeholders are found in the template only, so an argument is inserted as it is.
std::string fill_placeholders(std::string_view templ, std::span<const std::string_view> args);

// One language and its dictionary, loaded once on the first lookup that needs it. Thread-safe.
class Catalog {
public:
    Catalog(std::string language, std::string_view builtin,
            std::vector<std::filesystem::path> directories);
    Catalog(const Catalog&) = delete;
    Catalog& operator=(const Catalog&) = delete;

    const std::string& language() const { return language_; }
    // The text to show for a Polish key: in English the dictionary's entry for exactly that key,
    // in every other case the key itself.
    std::string text(std::string_view key) const;
    std::string format(std::string_view key, std::span<const std::string_view> args) const;

private:
    const Dictionary& dictionary() const;

    std::string language_;
    std::string_view builtin_;
    std::vector<std::filesystem::path> directories_;
    mutable std::once_flag loaded_;
    mutable Dictionary dictionary_;
};

// The process environment by default; tests hand in a table.
using Environment = std::function<const char*(const char* name)>;
const char* live_environment(const char* name);

// The first preferred language of the locale environment (LANGUAGE, LC_ALL, LC_MESSAGES, LANG),
// as written there; "en" when none names one ("C" and "POSIX" name none).
std::string preferred_language(const Environment& environment = live_environment);
// "pl" or "en" for the request: those two are taken as they are, anything else (normally "auto")
// gives "pl" when the preferred language begins with "pl" in any letter case, else "en".
std::string resolve_language(std::string_view requested,
                             const Environment& environment = live_environment);

// Sets the process's interface language; called once at start-up, before any other thread uses it.
void set_language(std::string_view requested);
std::string language();
// The process-wide lookups.
std::string text(std::string_view key);
std::string format(std::string_view key, std::initializer_list<std::string_view> args);
std::string format(std::string_view key, std::span<const std::string> args);

} // namespace L10n
