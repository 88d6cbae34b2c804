// Topologies and temporary directories for the desk tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <unistd.h>

#include "topology.hpp"

namespace desk_test {

// Logical and native sizes copy width and height, and the name is built from the id: display("D1",
// 0, 0, 1920, 1080, 7) is named "Display D1".
inline topology::DisplayDescriptor display(std::string id, std::int32_t x, std::int32_t y,
                                           std::uint32_t width, std::uint32_t height,
                                           std::uint32_t route_id, bool primary = false) {
    topology::DisplayDescriptor d;
    d.id = std::move(id);
    d.name = "Display " + d.id;
    d.x = x;
    d.y = y;
    d.width = width;
    d.height = height;
    d.route_id = route_id;
    d.logical_width = width;
    d.logical_height = height;
    d.native_width = width;
    d.native_height = height;
    d.scale_milli = 1000;
    d.primary = primary;
    return d;
}

inline topology::TopologyUpdate topology_of(std::string device_id,
                                            std::vector<topology::DisplayDescriptor> displays,
                                            std::uint64_t generation = 1) {
    topology::TopologyUpdate t;
    t.device_id = std::move(device_id);
    t.displays = std::move(displays);
    t.generation = generation;
    return t;
}

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    // The process id and a random number in the name keep concurrent test processes, and several
    // directories in one process, apart.
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("korvan-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    // The error_code overload keeps the destructor from throwing when removal fails.
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Reads the bytes unchanged; a file that cannot be opened gives an empty string.
inline std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Parent directories are made first; an existing file is truncated and replaced, and write
// failures are not reported.
inline void write_all(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Counts only the directory's own entries, not what lies below them; directory_iterator throws
// when dir cannot be opened.
inline std::size_t entries_in(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir))
        ++n;
    return n;
}

} // namespace desk_test
