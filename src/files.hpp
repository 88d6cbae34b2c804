// Files and descriptors: an owned descriptor, the error value of a failed system call, the
// atomic whole-file writer and the capped whole-file reader.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "result.hpp"

namespace files {

// An owned file descriptor, closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    int release() noexcept;
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// The error value of a failed system call (errno), with a few words on what was tried.
px::Error os_error(int err, std::string_view what);

// Replaces the file at path by bytes: a temporary file created exclusively with mode 0600 beside
// it (missing parent directories are created), synced, then renamed over the target. On failure
// the target is untouched and no temporary file is left.
px::Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Opens a file for reading without waiting on it (a named pipe or a device at the path never
// blocks the caller) and checks it is a regular file; anything else fails with kind invalid data,
// "not a regular file". extra_flags join O_RDONLY (O_NOFOLLOW, say). A missing file sets *missing
// (when given).
px::Result<Fd> open_regular(const std::filesystem::path& path, int extra_flags = 0,
                            bool* missing = nullptr);

// Reads a whole file of at most max_bytes bytes (opened by open_regular): the size from its metadata is checked before
// anything is read, and at most max_bytes + 1 bytes are read. A file over the cap fails with
// kind invalid data and `too_large`; a missing file sets *missing (when given).
px::Result<std::string> read_file_capped(const std::filesystem::path& path, std::size_t max_bytes,
                                         std::string_view too_large, bool* missing = nullptr);

} // namespace files
