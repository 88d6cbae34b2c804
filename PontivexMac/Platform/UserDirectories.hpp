// The user's well-known folders as the XDG user directories name them, in place of the file
// manager's user-domain lookups.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// XDG_DOWNLOAD_DIR of <config home>/user-dirs.dirs; without the file or the entry, ~/Downloads.
// None without a home directory, or when the entry names the home directory itself (the user
// switched the folder off).
std::optional<std::filesystem::path> downloadsDirectory();

// The same lookup on a given file and home directory.
std::optional<std::filesystem::path> downloadsDirectory(const std::filesystem::path& userDirsFile,
                                                        const std::optional<std::string>& home);

} // namespace platform
