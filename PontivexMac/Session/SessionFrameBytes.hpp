// Reading the fixed fields of a session frame, and the router and duplex states the controller
// names. Shared by the controller's files; the frame itself was validated by the core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sessionFrame {

inline constexpr std::size_t kHeaderSize = 34;
inline constexpr std::uint8_t kRouterEntering = 1;
inline constexpr std::uint8_t kRouterReturning = 3;
inline constexpr std::uint8_t kDuplexLocal = 1;

inline std::uint16_t readU16(const std::vector<std::uint8_t>& f, std::size_t at) {
    return static_cast<std::uint16_t>((f[at] << 8) | f[at + 1]);
}
inline std::uint32_t readU32(const std::vector<std::uint8_t>& f, std::size_t at) {
    return (std::uint32_t{f[at]} << 24) | (std::uint32_t{f[at + 1]} << 16) |
           (std::uint32_t{f[at + 2]} << 8) | f[at + 3];
}
inline std::int32_t readI32(const std::vector<std::uint8_t>& f, std::size_t at) {
    return static_cast<std::int32_t>(readU32(f, at));
}
inline std::uint64_t readU64(const std::vector<std::uint8_t>& f, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i)
        v = (v << 8) | f[at + i];
    return v;
}

} // namespace sessionFrame
