#include "AppAPI/L10n.hpp"

#include "config.hpp"
#include "json.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace L10n {
namespace {

std::string system_language() {
    for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (!value || !*value) continue;
        std::string first(value, std::strcspn(value, ":"));
        if (first.empty() || first == "C" || first == "POSIX") continue;
        return first;
    }
    return "en";
}

struct Process {
    std::mutex mutex;
    std::string language;
    std::shared_ptr<const Catalog> catalog;

    std::shared_ptr<const Catalog> current() {
        std::lock_guard lock(mutex);
        if (!catalog) {
            if (language.empty()) language = resolve_language("auto");
            catalog = std::make_shared<const Catalog>(language, resource_directories());
        }
        return catalog;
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

Dictionary load_dictionary(const std::vector<std::filesystem::path>& directories) {
    for (const auto& directory : directories) {
        bool missing = false;
        auto bytes = config::read_file_capped(directory / kDictionaryResource, kMaxDictionaryBytes,
                                              "dictionary too large", &missing);
        if (missing) continue;
        if (!bytes) return {};
        return parse_dictionary(*bytes).value_or(Dictionary{});
    }
    return {};
}

std::vector<std::filesystem::path> resource_directories() {
    std::vector<std::filesystem::path> directories;
    std::error_code ec;
    auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) directories.push_back(program.parent_path() / "resources");
#ifdef KORVAN_RESOURCE_DIR
    directories.emplace_back(KORVAN_RESOURCE_DIR);
#endif
    return directories;
}

Catalog::Catalog(std::string language, std::vector<std::filesystem::path> directories)
    : language_(std::move(language)), directories_(std::move(directories)) {}

const Dictionary& Catalog::dictionary() const {
    std::call_once(loaded_, [this] { dictionary_ = load_dictionary(directories_); });
    return dictionary_;
}

std::string Catalog::text(std::string_view key) const {
    if (language_ == "pl") return std::string(key);
    const Dictionary& entries = dictionary();
    auto found = entries.find(std::string(key));
    return found == entries.end() ? std::string(key) : found->second;
}

std::string resolve_language(std::string_view requested) {
    if (requested == "pl" || requested == "en") return std::string(requested);
    std::string preferred = system_language();
    std::transform(preferred.begin(), preferred.end(), preferred.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return preferred.starts_with("pl") ? "pl" : "en";
}

void set_language(std::string_view requested) {
    Process& state = process();
    std::lock_guard lock(state.mutex);
    state.language = resolve_language(requested);
    state.catalog.reset();
}

std::string language() {
    return process().current()->language();
}

std::string text(std::string_view key) {
    return process().current()->text(key);
}

} // namespace L10n
