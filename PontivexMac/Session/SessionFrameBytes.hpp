// Reading the big-endian fields of a session frame at the offsets pontivex.h names, and cursor
// coordinates as whole pixels. Shared by the session's files; the frame itself was validated by
// the core.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace sessionFrame {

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

// A global cursor coordinate as a whole pixel: none when it is not a number or lies outside what
// the core's 32-bit positions can hold.
inline std::optional<std::int32_t> wholePixel(double v) {
    if (!std::isfinite(v)) return std::nullopt;
    const double floored = std::floor(v);
    if (floored < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
        floored > static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::nullopt;
    return static_cast<std::int32_t>(floored);
}

} // namespace sessionFrame
