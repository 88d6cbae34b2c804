// Localisation: every text the application shows is written in Polish, and that text is its key.
// In Polish the key comes back unchanged; otherwise it is looked up in the English dictionary, the
// resource "localization-en.json", read once on first use.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace L10n {

inline constexpr std::size_t kMaxDictionaryBytes = 262144;
inline constexpr std::string_view kDictionaryResource = "localization-en.json";

using Dictionary = std::unordered_map<std::string, std::string>;

// A JSON object whose every member is a string; none for anything else (a repeated key included).
std::optional<Dictionary> parse_dictionary(std::string_view json);
// The dictionary in the first directory that holds the resource; empty when none does, or when it
// is unreadable, larger than kMaxDictionaryBytes or not a JSON object of strings.
Dictionary load_dictionary(const std::vector<std::filesystem::path>& directories);
// Where the resource is looked for: the resources beside the program, then the application's own.
std::vector<std::filesystem::path> resource_directories();

// One language and its dictionary, loaded once on the first lookup that needs it. Thread-safe.
class Catalog {
public:
    Catalog(std::string language, std::vector<std::filesystem::path> directories);
    Catalog(const Catalog&) = delete;
    Catalog& operator=(const Catalog&) = delete;

    const std::string& language() const { return language_; }
    // The text to show for a Polish key. Never fails, changes nothing visible.
    std::string text(std::string_view key) const;

private:
    const Dictionary& dictionary() const;

    std::string language_;
    std::vector<std::filesystem::path> directories_;
    mutable std::once_flag loaded_;
    mutable Dictionary dictionary_;
};

// "pl" or "en" for the request: those two are taken as they are, anything else (normally "auto")
// follows the system's preferred language (LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
std::string resolve_language(std::string_view requested);
// Sets the process's interface language; called once at start-up, before any other thread uses it.
void set_language(std::string_view requested);
std::string language();
// The process-wide lookup.
std::string text(std::string_view key);

} // namespace L10n
