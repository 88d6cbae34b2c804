/*
 * Wraps POSIX descriptors and file operations for the rest of the program. Fd owns one descriptor
 * and closes it when reset or reassigned, and os_error turns an errno into a px::Error with a kind
 * and a readable message. The file helpers open only regular files, read a file up to a size cap,
 * and replace a file by writing a synced temporary beside it and renaming it over the target.
 * Failures come back as px results, not exceptions.
 */
#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "text.hpp"

namespace files {

using px::ErrorKind;

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int Fd::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// Closes any descriptor held now before adopting the new one; -1 means none held, so reset(-1)
// only closes.
void Fd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// Only the listed errno values get a specific kind; all others stay Other. For example,
// os_error(EPIPE, "write") gives ConnectionAborted with the text "write: " followed by the
// strerror text.
px::Error os_error(int err, std::string_view what) {
    ErrorKind kind = ErrorKind::Other;
    switch (err) {
    case EACCES:
    case EPERM:
        kind = ErrorKind::PermissionDenied;
        break;
    case EAGAIN:
    case ETIMEDOUT:
        kind = ErrorKind::TimedOut;
        break;
    case EINTR:
        kind = ErrorKind::Interrupted;
        break;
    case ECONNABORTED:
    case ECONNRESET:
    case EPIPE:
    case ENOTCONN:
    case ESHUTDOWN:
        kind = ErrorKind::ConnectionAborted;
        break;
    case EADDRINUSE:
    case EEXIST:
        kind = ErrorKind::AlreadyExists;
        break;
    case EINVAL:
        kind = ErrorKind::InvalidInput;
        break;
    default:
        break;
    }
    std::string text(what);
    text += ": ";
    text += std::strerror(err);
    return px::Error{kind, std::move(text)};
}

namespace {

// write may accept fewer bytes than asked, so the loop advances past each accepted part; an
// interrupted call is retried rather than reported.
px::Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return px::unexpected(os_error(errno, "write"));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Combined with the process id, this keeps temporary names distinct between calls in one process
// and between processes.
std::atomic<std::uint64_t> temporary_counter{0};

// Writes and syncs a new file; *created tells whether the file is ours to remove on failure.
px::Status write_temporary(const std::filesystem::path& temporary, std::string_view bytes,
                           bool* created) {
    // O_EXCL with O_NOFOLLOW refuses an existing name or a symlink, so *created is true only when
    // this call made the file.
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    *created = fd.get() >= 0;
    if (!*created) return px::unexpected(os_error(errno, "create temporary file"));
    if (auto written = write_all(fd.get(), bytes); !written) return written;
    // The data is synced before the caller renames the file, so the new name never points at
    // contents still in memory only.
    if (::fsync(fd.get()) != 0) return px::unexpected(os_error(errno, "sync"));
    if (::close(fd.release()) != 0) return px::unexpected(os_error(errno, "close"));
    return {};
}

} // namespace

px::Result<Fd> open_regular(const std::filesystem::path& path, int extra_flags, bool* missing) {
    if (missing) *missing = false;
    // O_NONBLOCK here keeps the open of a FIFO or device from waiting before fstat rejects it.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags));
    if (!fd) {
        if (errno == ENOENT && missing) *missing = true;
        return px::unexpected(os_error(errno, "open"));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return px::unexpected(os_error(errno, "metadata"));
    if (!S_ISREG(st.st_mode)) return px::fail(ErrorKind::InvalidData, "not a regular file");
    // Reads of a regular file wait for the disk as usual.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return px::unexpected(os_error(errno, "file mode"));
    return fd;
}

px::Result<std::string> read_file_capped(const std::filesystem::path& path, std::size_t max_bytes,
                                         std::string_view too_large, bool* missing) {
    auto fd = open_regular(path, 0, missing);
    if (!fd) return px::unexpected(std::move(fd).error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return px::unexpected(os_error(errno, "metadata"));
    // The size check rejects a large file without reading it.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return px::fail(ErrorKind::InvalidData, std::string(too_large));
    // One byte more than the cap reveals a file that grew after fstat. With max_bytes 4096, a
    // 4097th byte read means too large.
    std::string bytes(max_bytes + 1, '\0');
    std::size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t n = ::read(fd->get(), bytes.data() + have, bytes.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return px::unexpected(os_error(errno, "read"));
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have > max_bytes) return px::fail(ErrorKind::InvalidData, std::string(too_large));
    bytes.resize(have);
    return bytes;
}

px::Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path parent = path.parent_path();
    // A bare file name has an empty parent, so the current directory is used.
    if (parent.empty()) parent = ".";
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return px::unexpected(os_error(ec.value(), "create directory"));
    const std::filesystem::path name = path.filename();
    if (name.empty() || name == "." || name == "..")
        return px::fail(ErrorKind::InvalidInput, "configuration path");

    const std::uint64_t counter = temporary_counter.fetch_add(1);
    const std::string stem = text::lossy_utf8(name.native());
    // For "config.toml" in process 1234 with counter 0, the temporary is ".config.toml.1234-0.tmp"
    // in the same directory, so the rename stays on one file system.
    const std::filesystem::path temporary =
        parent /
        ("." + stem + "." + std::to_string(::getpid()) + "-" + std::to_string(counter) + ".tmp");
    bool created = false;
    px::Status written = write_temporary(temporary, bytes, &created);
    // Renaming only after a full write and sync means the target shows either its old contents or
    // the new ones, never a partial file.
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0)
        written = px::unexpected(os_error(errno, "rename"));
    // A name that existed already belongs to someone else: leave it alone.
    if (!written && created) ::unlink(temporary.c_str());
    return written;
}

} // namespace files
