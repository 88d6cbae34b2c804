/*
 * Resolves the per-user data and config directories from XDG variables, falling back to the home
 * directory. It creates owner-only directories, reports whether a directory is private, and opens
 * and flocks lock files. createPrivateDirectory recurses to the parent first, then checks the
 * final component with lstat, so a symbolic link in that place yields not_a_directory.
 * directoryStatus feeds isPrivate, and a descriptor from openLockFile is what tryLockExclusive and
 * unlock take.
 */
#include "Platform/Files.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// Reads errno, so it must run right after the failing system call, before any other call can
// overwrite it.
std::error_code lastError() {
    return {errno, std::generic_category()};
}

std::filesystem::path homeDirectory() {
    // A HOME that is set but empty is skipped; the password database comes next, and "/" is the
    // last resort.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

std::filesystem::path xdgDirectory(const char* variable, const char* fallback) {
    // A relative or empty value is ignored, so XDG_DATA_HOME=data gives $HOME/.local/share.
    if (const char* value = std::getenv(variable); value && value[0] == '/') return value;
    return homeDirectory() / fallback;
}

} // namespace

std::filesystem::path dataHome() {
    return xdgDirectory("XDG_DATA_HOME", ".local/share");
}
std::filesystem::path configHome() {
    return xdgDirectory("XDG_CONFIG_HOME", ".config");
}

std::error_code createPrivateDirectory(const std::filesystem::path& directory) {
    if (directory.empty()) return std::make_error_code(std::errc::invalid_argument);
    std::filesystem::path path = directory.lexically_normal();
    // Turns a trailing-slash path such as "a/b/" (no filename after normalising) into "a/b", so
    // lstat and mkdir name the directory itself and the recursion's parent is "a".
    if (!path.has_filename() && path.has_parent_path()) path = path.parent_path();
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode) ? std::error_code{}
                                   : std::make_error_code(std::errc::not_a_directory);
    }
    // Any lstat failure other than not-found, such as permission denied, is returned without
    // trying to create anything.
    if (errno != ENOENT) return lastError();
    // Parents may be symbolic links (a home directory often is); only the last component is ours.
    if (path.has_parent_path() && path.parent_path() != path) {
        std::error_code ec;
        std::filesystem::path parent = path.parent_path();
        // is_directory follows links, so a parent that is a link to a directory is accepted; a
        // failed check only leads to the recursive call.
        if (!std::filesystem::is_directory(parent, ec)) {
            if (auto failed = createPrivateDirectory(parent)) return failed;
        }
    }
    // EEXIST is tolerated because another process may create the directory after the lstat above;
    // the second lstat then confirms it is a real directory and not a link.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return lastError();
    if (::lstat(path.c_str(), &st) != 0) return lastError();
    return S_ISDIR(st.st_mode) ? std::error_code{}
                               : std::make_error_code(std::errc::not_a_directory);
}

px::Result<DirectoryStatus, std::error_code>
directoryStatus(const std::filesystem::path& directory) {
    struct stat st {};
    // lstat reports a symbolic link's own mode, so isPrivate rejects a link even when it points at
    // a private directory.
    if (::lstat(directory.c_str(), &st) != 0) return px::unexpected(lastError());
    return DirectoryStatus{st.st_uid, st.st_mode};
}

bool isPrivate(const DirectoryStatus& status) {
    // 0077 keeps only the group and other bits: an owned directory with mode 0700 passes, one with
    // 0750 fails.
    return status.owner == ::getuid() && S_ISDIR(status.mode) && (status.mode & 0077) == 0;
}

files::Fd openLockFile(const std::filesystem::path& path) {
    // The 0600 mode applies only when the file is created; an existing lock file keeps its mode.
    return files::Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
}

bool tryLockExclusive(int fd) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

void unlock(int fd) {
    ::flock(fd, LOCK_UN);
}

} // namespace platform
