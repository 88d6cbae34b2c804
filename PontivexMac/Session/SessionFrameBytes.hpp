// Reading the fixed fields of a session frame, the router and duplex states the controller
// names, and cursor coordinates as whole pixels. Shared by the controller's files; the frame
// itself was validated by the core.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace sessionFrame {

inline constexpr std::size_t kHeaderSize = 34;
// The largest frame, and the buffer an input event frame is encoded into.
inline constexpr std::size_t kMaxFrame = 16384;
inline constexpr std::size_t kEventBuffer = 64;
inline constexpr std::uint8_t kRouterEntering = 1;
inline constexpr std::uint8_t kRouterReturning = 3;
inline constexpr std::uint8_t kDuplexLocal = 1;

// Router states, duplex states and actions, and the input event types that routing and reverse
// input name.
namespace routerState {
inline constexpr std::uint8_t kLocal = 0;
inline constexpr std::uint8_t kRemote = 2;
} // namespace routerState
namespace duplexState {
inline constexpr std::uint8_t kLocal = 1;
inline constexpr std::uint8_t kSelecting = 2;
inline constexpr std::uint8_t kSending = 3;
inline constexpr std::uint8_t kReceiving = 4;
inline constexpr std::uint8_t kReturned = 5;
inline constexpr std::uint8_t kBackToLocal = 5; // the action that leads there from any state
} // namespace duplexState
namespace inputEvent {
inline constexpr std::uint16_t kMotion = 1;
inline constexpr std::uint16_t kPosition = 2;
inline constexpr std::uint16_t kButton = 3;
inline constexpr std::uint16_t kScroll = 4;
inline constexpr std::uint16_t kKey = 5;
inline constexpr std::uint16_t kPointerPosition = 18;
} // namespace inputEvent

// Capability flags of the peer as the session uses them.
namespace capability {
inline constexpr std::uint32_t kVirtualDesk = 0x4;
inline constexpr std::uint32_t kReverseControl = 0x8;
inline constexpr std::uint32_t kClipboard = 0x10;
inline constexpr std::uint32_t kHeartbeat = 0x400;
inline constexpr std::uint32_t kNativePointer = 0x800;       // pointer motion and return messages
inline constexpr std::uint32_t kCursorConfirmation = 0x1000; // entries and returns are confirmed
inline constexpr std::uint32_t kSharedPositions = 0x2000;    // pointer position messages
inline constexpr std::uint32_t kFileTransfer = 0x4000;
} // namespace capability

// Message types of the session frame the session names.
namespace message {
inline constexpr std::uint16_t kReleaseAll = 7;
inline constexpr std::uint16_t kHeartbeat = 8;
inline constexpr std::uint16_t kHeartbeatAck = 9;
inline constexpr std::uint16_t kTopology = 10;
inline constexpr std::uint16_t kSelection = 11;
inline constexpr std::uint16_t kDeskSnapshot = 13;
inline constexpr std::uint16_t kClipboard = 14;
inline constexpr std::uint16_t kPointerMotion = 15;
inline constexpr std::uint16_t kPointerReturn = 16;
inline constexpr std::uint16_t kPointerEntered = 17;
inline constexpr std::uint16_t kFileControl = 19;
} // namespace message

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
