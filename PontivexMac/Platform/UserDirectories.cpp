/*
 * Finds the downloads folder by reading user-dirs.dirs line by line. Each trimmed line starting
 * with XDG_DOWNLOAD_DIR= replaces the previous result with what entryPath makes of its quoted
 * value. The overload without arguments supplies the config home's file and $HOME.
 */
#include "Platform/UserDirectories.hpp"

#include <cstdlib>
#include <sstream>
#include <string_view>

#include "Platform/Files.hpp"
#include "files.hpp"

namespace platform {

namespace {

constexpr std::string_view kDownloadKey = "XDG_DOWNLOAD_DIR=";
constexpr std::string_view kHomePrefix = "$HOME";
constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kMaxFileBytes = 65536;

// The entry's path: "$HOME/..." or an absolute path in double quotes; none for anything else.
std::optional<std::filesystem::path> entryPath(std::string_view value, const std::string& home) {
    // Only quoted values are accepted; for example, "\"$HOME/Dl\"" is reduced to $HOME/Dl.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    std::filesystem::path path;
    if (value.substr(0, kHomePrefix.size()) == kHomePrefix) {
        std::string_view rest = value.substr(kHomePrefix.size());
        // "$HOMEx" is rejected, while "$HOME" alone yields the home directory itself.
        if (!rest.empty() && rest.front() != '/') return std::nullopt;
        // relative_path drops the leading slash so that the join does not replace home. For
        // example, $HOME/Dl with home /home/u gives /home/u/Dl.
        path = std::filesystem::path(home) / std::filesystem::path(rest).relative_path();
    } else if (!value.empty() && value.front() == '/') {
        path = std::filesystem::path(value);
    } else {
        return std::nullopt;
    }
    // ".." is resolved lexically without touching the file system, so $HOME/a/../Dl becomes
    // /home/u/Dl.
    return path.lexically_normal();
}

} // namespace

std::optional<std::filesystem::path> downloadsDirectory(const std::filesystem::path& userDirsFile,
                                                        const std::optional<std::string>& home) {
    if (!home || home->empty()) return std::nullopt;
    const std::filesystem::path homePath = std::filesystem::path(*home).lexically_normal();
    std::optional<std::filesystem::path> found;
    // An unreadable file (or one that is no regular file) counts as absent.
    auto text = files::read_file_capped(userDirsFile, kMaxFileBytes, "user-dirs.dirs too large");
    // A missing or unreadable file becomes an empty stream, which yields the ~/Downloads default.
    std::istringstream file(text ? *text : std::string());
    std::string line;
    while (std::getline(file, line)) {
        // A line that is too long is skipped entirely rather than cut short.
        if (line.size() > kMaxLine) continue;
        std::string_view text(line);
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        // Trailing '\r' is trimmed so that files with CRLF line endings still match.
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
            text.remove_suffix(1);
        if (text.substr(0, kDownloadKey.size()) != kDownloadKey) continue;
        // A malformed last entry resets found to none, which also leads to the default.
        found = entryPath(text.substr(kDownloadKey.size()), *home); // the last entry counts
    }
    if (!found) return homePath / "Downloads";
    // Appending "/" makes "/home/u" and "/home/u/" compare equal. An entry naming home, such as
    // "$HOME/", therefore yields none.
    if (std::filesystem::path(found->native() + "/").lexically_normal() ==
        std::filesystem::path(homePath.native() + "/").lexically_normal())
        return std::nullopt;
    return found;
}

std::optional<std::filesystem::path> downloadsDirectory() {
    const char* home = std::getenv("HOME");
    return downloadsDirectory(configHome() / "user-dirs.dirs",
                              home ? std::optional<std::string>(home) : std::nullopt);
}

} // namespace platform
