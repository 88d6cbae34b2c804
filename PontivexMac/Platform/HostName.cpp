/*
 * Picks a display name for the machine: PRETTY_HOSTNAME parsed from a capped read of the
 * machine-info text, else the name from gethostname. It also reports the kernel's system name from
 * uname. trim and unquote clean each value before the UTF-8 check.
 */
#include "Platform/HostName.hpp"

#include <climits>
#include <sys/utsname.h>
#include <unistd.h>

#include "files.hpp"
#include "text.hpp"

namespace platform {

namespace {

std::string_view trim(std::string_view text) {
    // Only space, tab and CR count as blanks; CR covers files with CRLF line ends.
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::string unquote(std::string_view value) {
    // Single quotes are stripped with no escape handling; a value of one quote character is
    // shorter than 2 and returned unchanged.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
        return std::string(value.substr(1, value.size() - 2));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        std::string out;
        value = value.substr(1, value.size() - 2);
        for (std::size_t i = 0; i < value.size(); ++i) {
            // A backslash is dropped and the next character kept, so "a\"b" gives a"b; a trailing
            // backslash stays as is.
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            out.push_back(value[i]);
        }
        return out;
    }
    return std::string(value);
}

} // namespace

std::optional<std::string> prettyHostName(std::string_view machineInfo) {
    constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
    std::optional<std::string> found;
    while (!machineInfo.empty()) {
        const auto end = machineInfo.find('\n');
        const auto line = trim(machineInfo.substr(0, end));
        machineInfo =
            end == std::string_view::npos ? std::string_view{} : machineInfo.substr(end + 1);
        // Each match overwrites the last, so the final PRETTY_HOSTNAME line wins; a commented line
        // like "# PRETTY_HOSTNAME=x" does not start with the key.
        if (line.substr(0, kKey.size()) == kKey) found = unquote(trim(line.substr(kKey.size())));
    }
    // PRETTY_HOSTNAME="" gives an empty string, treated as absent so hostDisplayName falls back to
    // the host name.
    if (!found || found->empty() || !text::valid_utf8(*found)) return std::nullopt;
    return found;
}

std::string hostDisplayName(const std::filesystem::path& machineInfo) {
    if (auto text = files::read_file_capped(machineInfo, kMaxMachineInfoBytes, "machine-info"))
        if (auto pretty = prettyHostName(*text)) return *pretty;
    char name[HOST_NAME_MAX + 1] = {};
    // One byte less than the zeroed buffer is passed, so the name stays terminated even if
    // truncated.
    if (::gethostname(name, sizeof(name) - 1) != 0) return {};
    std::string host(name);
    // A host name that is not valid UTF-8 yields an empty name rather than its raw bytes.
    return text::valid_utf8(host) ? host : std::string{};
}

std::string systemName() {
    utsname names{};
    if (::uname(&names) != 0) return {};
    return names.sysname;
}

} // namespace platform
