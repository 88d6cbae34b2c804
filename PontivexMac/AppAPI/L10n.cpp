/*
 * Maps Polish interface keys to the text of the process's language. A function-local Process owns
 * the catalogs, which are built lazily and never freed, and holds an atomic pointer to the current
 * one. set_language, or the first lookup, selects that catalog under the mutex; every later lookup
 * only reads the pointer. A Catalog loads its dictionary once through load_dictionary, and format
 * fills the found text's "{n}" placeholders.
 */
#include "AppAPI/L10n.hpp"

#include "files.hpp"
#include "json.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>

namespace L10n {
namespace {

// The catalog of the current language. A catalog, once made, lives as long as the process (there
// are at most two, one per language), so a lookup needs no lock: only an atomic read.
struct Process {
    std::mutex mutex;
    // Each Catalog sits behind a unique_ptr, so a push_back that moves the vector's storage leaves
    // every Catalog where current, or a caller's reference, points.
    std::vector<std::unique_ptr<const Catalog>> catalogs;
    std::atomic<const Catalog*> current{nullptr};

    const Catalog& catalog() {
        // Acquire pairs with the release store in select, so a reader that sees the pointer also
        // sees the fully built Catalog.
        if (const Catalog* catalog = current.load(std::memory_order_acquire)) return *catalog;
        std::lock_guard lock(mutex);
        // Checked again under the lock, because another thread may have selected a catalog after
        // the first load; the mutex orders this relaxed load after that store.
        if (!current.load(std::memory_order_relaxed)) select(resolve_language("auto"));
        return *current.load(std::memory_order_relaxed);
    }

    // Called with the mutex held.
    void select(const std::string& language) {
        // An existing catalog of the language is reused, so switching back and forth never builds
        // a second one for the same language.
        auto found = std::find_if(catalogs.begin(), catalogs.end(), [&](const auto& catalog) {
            return catalog->language() == language;
        });
        if (found == catalogs.end()) {
            catalogs.push_back(std::make_unique<const Catalog>(language, kBuiltinDictionary,
                                                               resource_directories()));
            found = std::prev(catalogs.end());
        }
        current.store(found->get(), std::memory_order_release);
    }
};

Process& process() {
    static Process state;
    return state;
}

} // namespace

std::optional<Dictionary> parse_dictionary(std::string_view text) {
    auto document = json::parse(text, kMaxDictionaryBytes); // refuses a repeated key
    if (!document || !document->is_object()) return std::nullopt;
    Dictionary entries;
    for (const json::Member& member : document->members()) {
        auto value = member.value.string();
        if (!value) return std::nullopt;
        entries.emplace(std::string(member.key), std::string(*value));
    }
    return entries;
}

Dictionary load_dictionary(std::string_view builtin,
                           const std::vector<std::filesystem::path>& directories) {
    std::optional<std::string> bytes;
    // Built-in bytes win even when a resource file exists. Directories are tried in order, and the
    // first one where the file exists ends the search, even when reading it fails.
    if (!builtin.empty()) {
        bytes.emplace(builtin);
    } else {
        for (const auto& directory : directories) {
            std::error_code ec;
            auto file = directory / kDictionaryResource;
            // An error from exists is read as absence, so the next directory is tried.
            if (!std::filesystem::exists(file, ec)) continue;
            if (auto text = files::read_file_capped(file, kMaxDictionaryBytes, "dictionary too large"))
                bytes = std::move(*text);
            break;
        }
    }
    // This size check also covers the built-in bytes, which read_file_capped never saw.
    if (!bytes || bytes->size() > kMaxDictionaryBytes) return {};
    return parse_dictionary(*bytes).value_or(Dictionary{});
}

std::vector<std::filesystem::path> resource_directories() {
    std::vector<std::filesystem::path> directories;
    std::error_code ec;
    auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    // For a program at /opt/app/bin/prog this gives /opt/app/bin/resources; when the link cannot
    // be read the list is empty and no file is looked for.
    if (!ec) directories.push_back(program.parent_path() / "resources");
    return directories;
}

std::string fill_placeholders(std::string_view templ, std::span<const std::string_view> args) {
    std::string result;
    result.reserve(templ.size());
    std::size_t copied = 0;
    for (std::size_t open = templ.find('{'); open != std::string_view::npos;
         open = templ.find('{', open + 1)) {
        std::size_t close = open + 1;
        while (close < templ.size() && templ[close] >= '0' && templ[close] <= '9')
            ++close;
        // Skips "{}", a brace followed by a non-digit, and an unclosed "{12". The next search
        // starts one past this brace, so in "{{0}" the second brace still opens a placeholder.
        if (close == open + 1 || close == templ.size() || templ[close] != '}') continue;
        std::int64_t index = 0;
        auto parsed = std::from_chars(templ.data() + open + 1, templ.data() + close, index);
        // An index too large for 64 bits, or one without an argument, stays as written.
        if (parsed.ec != std::errc() || static_cast<std::uint64_t>(index) >= args.size()) {
            // The placeholder stays in the text because copied is not advanced: with args {"Mac"},
            // "{0} ({1})" becomes "Mac ({1})".
            open = close;
            continue;
        }
        result.append(templ.substr(copied, open - copied));
        result.append(args[static_cast<std::size_t>(index)]);
        copied = close + 1;
        open = close;
    }
    result.append(templ.substr(copied));
    return result;
}

Catalog::Catalog(std::string language, std::string_view builtin,
                 std::vector<std::filesystem::path> directories)
    : language_(std::move(language)), builtin_(builtin), directories_(std::move(directories)) {}

const Dictionary& Catalog::dictionary() const {
    std::call_once(loaded_, [this] { dictionary_ = load_dictionary(builtin_, directories_); });
    return dictionary_;
}

std::string Catalog::text(std::string_view key) const {
    // Polish texts are their own keys, so the dictionary is never loaded for Polish.
    if (language_ == "pl") return std::string(key);
    const Dictionary& entries = dictionary();
    auto found = entries.find(key);
    return found == entries.end() ? std::string(key) : found->second;
}

std::string Catalog::format(std::string_view key, std::span<const std::string_view> args) const {
    return fill_placeholders(text(key), args);
}

const char* live_environment(const char* name) {
    return std::getenv(name);
}

std::string preferred_language(const Environment& environment) {
    for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = environment(variable);
        if (!value) continue;
        // LANGUAGE is a list ("pl:en"); the others hold one locale name.
        std::string_view list(value);
        // With LANGUAGE=":C:pl_PL", the empty entry and "C" are skipped and "pl_PL" is returned; a
        // variable whose entries all name nothing passes on to the next variable.
        while (!list.empty()) {
            std::string_view first = list.substr(0, list.find(':'));
            // The min keeps the last entry, which has no colon after it, from removing past the
            // end.
            list.remove_prefix(std::min(list.size(), first.size() + 1));
            if (!first.empty() && first != "C" && first != "POSIX") return std::string(first);
        }
    }
    return "en";
}

std::string resolve_language(std::string_view requested, const Environment& environment) {
    if (requested == "pl" || requested == "en") return std::string(requested);
    std::string preferred = preferred_language(environment);
    std::transform(preferred.begin(), preferred.end(), preferred.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Lowercased first, so "PL_PL.UTF-8" also resolves to "pl".
    return preferred.starts_with("pl") ? "pl" : "en";
}

void set_language(std::string_view requested) {
    Process& state = process();
    std::lock_guard lock(state.mutex);
    state.select(resolve_language(requested));
}

std::string language() {
    return process().catalog().language();
}

std::string text(std::string_view key) {
    return process().catalog().text(key);
}

std::string format(std::string_view key, std::initializer_list<std::string_view> args) {
    return process().catalog().format(key, std::span(args.begin(), args.size()));
}

std::string format(std::string_view key, std::span<const std::string> args) {
    // These are views into the caller's strings, which outlive this call.
    std::vector<std::string_view> views(args.begin(), args.end());
    return process().catalog().format(key, views);
}

} // namespace L10n
