// Files and directories of the application layer: where per-user data lives, private directories
// and lock files.
#pragma once

#include <filesystem>
#include <sys/types.h>
#include <system_error>

#include "files.hpp"
#include "result.hpp"

namespace platform {

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share. Stands in for the user's
// Application Support directory.
std::filesystem::path dataHome();
// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::filesystem::path configHome();

// Creates the directory and any missing parents with mode 0700; an existing directory is kept
// unchanged. The last component is inspected with lstat, so a symbolic link in its place is not a
// directory (ENOTDIR).
std::error_code createPrivateDirectory(const std::filesystem::path& directory);

// The directory's own status as lstat sees it, and whether it is private: owned by this user, a
// real directory, and without any group or other permission bit.
struct DirectoryStatus {
    uid_t owner = 0;
    mode_t mode = 0;
};
px::Result<DirectoryStatus, std::error_code>
directoryStatus(const std::filesystem::path& directory);
bool isPrivate(const DirectoryStatus& status);

// Opens (creating with mode 0600) a lock file: O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, so a
// symbolic link in its place is refused and a child process started with exec holds nothing.
files::Fd openLockFile(const std::filesystem::path& path);

// An exclusive, non-blocking flock on fd; false when another open file holds it (or it fails).
bool tryLockExclusive(int fd);
void unlock(int fd);

} // namespace platform
