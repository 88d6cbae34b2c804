// A private scratch directory: made by mkdtemp (mode 0700, a name nobody could have prepared) and
// removed on destruction without following symbolic links, so a link planted inside never leads
// the removal out of the directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "result.hpp"

namespace platform {

class TemporaryDirectory {
public:
    // <parent>/<prefix>XXXXXX; parent defaults to the system's temporary directory.
    static px::Result<TemporaryDirectory, std::error_code>
    create(std::string_view prefix, std::optional<std::filesystem::path> parent = std::nullopt);

    TemporaryDirectory(TemporaryDirectory&& other) noexcept;
    TemporaryDirectory& operator=(TemporaryDirectory&& other) noexcept;
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory(); // removes it, ignoring errors

    const std::filesystem::path& path() const { return path_; }

private:
    explicit TemporaryDirectory(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// Removes path and, when it is a real directory, everything below it. Symbolic links are removed
// as links; every step works relative to an already opened directory (O_NOFOLLOW), so replacing a
// directory by a link midway does not redirect it.
std::error_code removeTreeNoFollow(const std::filesystem::path& path);

} // namespace platform
