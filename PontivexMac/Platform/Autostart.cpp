/*
 * Registers the program to start at login through a desktop entry named korvan in the autostart
 * directory under configHome. setRegistered writes or removes that entry. status reads the entry's
 * [Desktop Entry] keys through readEntry and compares its Exec with the value execValue gives for
 * the running executable.
 */
#include "Platform/Autostart.hpp"

#include <cerrno>
#include <sstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Files.hpp"
#include "files.hpp"

namespace platform {
namespace {

constexpr std::size_t kMaxEntryBytes = 65536;
constexpr const char* kEntryName = "korvan";
constexpr const char* kDisplayName = "Korvan";

// The keys of the [Desktop Entry] group; none when the file cannot be read.
std::optional<std::map<std::string, std::string>> readEntry(const std::filesystem::path& file) {
    auto text = files::read_file_capped(file, kMaxEntryBytes, "autostart entry too large");
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::map<std::string, std::string> keys;
    std::string line, group;
    while (std::getline(in, line)) {
        // CRLF files are read like LF ones.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            group = line;
            continue;
        }
        if (group != "[Desktop Entry]") continue;
        auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        // An all-blank part becomes empty: erasing from 0 to npos clears it, and the second erase
        // then starts at 0.
        auto trim = [](std::string s) {
            s.erase(0, s.find_first_not_of(" \t"));
            s.erase(s.find_last_not_of(" \t") + 1);
            return s;
        };
        // emplace keeps the first value of a repeated key.
        keys.emplace(trim(line.substr(0, equals)), trim(line.substr(equals + 1)));
    }
    return keys;
}

} // namespace

AutostartEntry::AutostartEntry(std::filesystem::path directory, std::string name,
                               std::filesystem::path executable)
    : directory_(std::move(directory)), name_(std::move(name)), executable_(std::move(executable)) {
}

AutostartEntry AutostartEntry::live() {
    std::error_code ec;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    return AutostartEntry(configHome() / "autostart", kEntryName,
                          ec ? std::filesystem::path{} : program);
}

std::optional<std::string> AutostartEntry::execValue(const std::filesystem::path& executable) {
    std::string quoted = "\"";
    for (char c : executable.string()) {
        // A control character cannot be written in an entry's value, so such a path gives none.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
        // Inside a quoted argument these four take a backslash; the value escape then doubles
        // every backslash, and a percent sign is a field code unless doubled.
        if (c == '"' || c == '`' || c == '$') {
            // For a path /a"b the value written is "/a\\"b". A backslash becomes four, which the
            // value escape and the quoting reduce back to one.
            quoted += "\\\\";
            quoted += c;
        } else if (c == '\\') {
            quoted += "\\\\\\\\";
        } else if (c == '%') {
            quoted += "%%";
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

int AutostartEntry::status() const {
    struct stat st {};
    // A missing executable, or one stat cannot reach, reports notFound.
    if (executable_.empty() || ::stat(executable_.c_str(), &st) != 0) return notFound;
    // lstat lets a symlinked entry count as present even when its target is gone; any error other
    // than a missing entry reports notFound.
    if (::lstat(file().c_str(), &st) != 0) return errno == ENOENT ? notRegistered : notFound;
    auto keys = readEntry(file());
    if (!keys) return notFound;
    auto value = [&](const char* key) {
        auto found = keys->find(key);
        return found == keys->end() ? std::string() : found->second;
    };
    // A differing Exec, for example after the program moved, counts as not registered. So does a
    // path no value can express, since a none never equals a string.
    if (value("Exec") != execValue(executable_)) return notRegistered;
    if (value("Hidden") == "true" || value("X-GNOME-Autostart-enabled") == "false") {
        return requiresApproval;
    }
    return enabled;
}

px::Status AutostartEntry::setRegistered(bool registered) const {
    if (!registered) {
        std::error_code ec;
        // Removing an entry that is not there is no error, so unregistering twice succeeds.
        std::filesystem::remove(file(), ec);
        if (ec)
            return px::fail(px::ErrorKind::Other, "autostart entry not removed: " + ec.message());
        return {};
    }
    auto exec = execValue(executable_);
    if (executable_.empty() || !exec) {
        return px::fail(px::ErrorKind::InvalidInput, "executable path not usable in an entry");
    }
    std::error_code ec;
    std::filesystem::create_directories(directory_, ec);
    if (ec) return px::fail(px::ErrorKind::Other, "autostart directory: " + ec.message());
    std::string entry = std::string("[Desktop Entry]\nType=Application\nName=") + kDisplayName +
                        "\nExec=" + *exec + "\nX-GNOME-Autostart-enabled=true\n";
    // The entry is fixed text, so registering again turns a hidden or disabled entry back to
    // enabled.
    return files::write_file_atomically(file(), entry);
}

} // namespace platform
