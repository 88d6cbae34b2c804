/*
 * Creates private scratch directories with mkdtemp and removes directory trees without following
 * symbolic links. removeTreeNoFollow opens the top directory with O_NOFOLLOW and hands the
 * descriptor to emptyDirectory, which recurses into each child through openat relative to its
 * parent's descriptor, and then removes the top with rmdir. TemporaryDirectory owns a single path:
 * a move hands it over and clears the source, so only the last owner removes the tree, and errors
 * from removal in the destructor or in move assignment are discarded.
 */
#include "Platform/TemporaryDirectory.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

std::error_code lastError() {
    return {errno, std::system_category()};
}

// Empties the directory open at fd (taken over), depth first.
std::error_code emptyDirectory(int fd) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // fdopendir owns fd only on success, so on failure it is closed here. errno is read first
        // so that close cannot overwrite it.
        const auto failed = lastError();
        ::close(fd);
        return failed;
    }
    std::error_code first;
    // Names are collected first so that no entry is removed while readdir is still walking the
    // stream.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    for (const auto& name : names) {
        // One unlinkat removes files and symbolic links, including links to directories. A real
        // directory fails with EISDIR or EPERM and is then emptied below.
        if (::unlinkat(::dirfd(dir), name.c_str(), 0) == 0) continue;
        if (errno != EISDIR && errno != EPERM) {
            // ENOENT means the entry is already gone and counts as done. Only the first error is
            // kept, and the remaining entries are still attempted.
            if (errno != ENOENT && !first) first = lastError();
            continue;
        }
        // If the entry was replaced by a link since the unlink attempt, O_NOFOLLOW makes this open
        // fail instead of entering the link's target.
        const int child =
            ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            if (!first) first = lastError();
            continue;
        }
        // The child descriptor passes to the recursion, which closes it.
        if (auto failed = emptyDirectory(child); failed && !first) first = failed;
        // rmdir is tried even after emptying failed. It then fails with ENOTEMPTY, which is
        // recorded only when no earlier error was kept.
        if (::unlinkat(::dirfd(dir), name.c_str(), AT_REMOVEDIR) != 0 && !first)
            first = lastError();
    }
    ::closedir(dir);
    return first;
}

} // namespace

std::error_code removeTreeNoFollow(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A path that does not exist counts as already removed.
        if (errno == ENOENT) return {};
        // Not a directory (or a link to one): only the entry itself goes.
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
        return lastError();
    }
    // When emptying fails, the top directory is left in place and the first error is returned.
    if (auto failed = emptyDirectory(fd)) return failed;
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return lastError();
    return {};
}

px::Result<TemporaryDirectory, std::error_code>
TemporaryDirectory::create(std::string_view prefix, std::optional<std::filesystem::path> parent) {
    std::error_code error;
    // error can be set only when no parent was given.
    const auto base = parent ? *parent : std::filesystem::temp_directory_path(error);
    if (error) return px::unexpected(error);
    // mkdtemp replaces the six trailing X in place. For example, prefix "px-" under /tmp becomes
    // "/tmp/px-XXXXXX", and the X are rewritten to a fresh unique name.
    std::string name = (base / std::string(prefix)).string() + "XXXXXX";
    if (!::mkdtemp(name.data())) return px::unexpected(lastError());
    return TemporaryDirectory(std::filesystem::path(name));
}

TemporaryDirectory::TemporaryDirectory(TemporaryDirectory&& other) noexcept
    : path_(std::move(other.path_)) {
    // Clearing the source makes its destructor remove nothing.
    other.path_.clear();
}

TemporaryDirectory& TemporaryDirectory::operator=(TemporaryDirectory&& other) noexcept {
    if (this != &other) {
        // The directory held now is removed before the other one's path is taken over.
        if (!path_.empty()) removeTreeNoFollow(path_);
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

TemporaryDirectory::~TemporaryDirectory() {
    if (!path_.empty()) removeTreeNoFollow(path_);
}

} // namespace platform
