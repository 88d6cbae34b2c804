// This computer as the user sees it: its name, the pretty host name the desktop sets
// (PRETTY_HOSTNAME in /etc/machine-info, what hostnamectl shows), else the host name, empty when
// neither is known; and the name of the system it runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::size_t kMaxMachineInfoBytes = 16384;

// The value of PRETTY_HOSTNAME in a machine-info text (environment-file syntax: KEY=value, the
// value optionally in single or double quotes, backslash escapes inside double quotes); none when
// the key is absent, empty, or not valid UTF-8.
std::optional<std::string> prettyHostName(std::string_view machineInfo);

std::string hostDisplayName(const std::filesystem::path& machineInfo = "/etc/machine-info");

// The kernel's own name for the system ("Linux").
std::string systemName();

} // namespace platform
