// Pointer messages: the small fixed-size frames (types 15 to 18) that tie pointer motion, return,
// entry and shared position to the lease token of one hand-over.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "duplex.hpp"
#include "protocol.hpp"

namespace pointer_motion {

inline constexpr std::int32_t kMaxDelta = 32768; // dx and dy lie within -32768..32768
inline constexpr std::size_t kMotionFrame = 51;
inline constexpr std::size_t kReturnFrame = 54;
inline constexpr std::size_t kEnteredFrame = 42;
inline constexpr std::size_t kPositionFrame = 54;

struct PointerMotion {
    std::uint64_t lease = 0;
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    bool clear = false; // the sender holds no key, button or modifier
};

struct PointerReturn {
    std::uint64_t lease = 0;
    std::uint32_t route_id = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
};

struct PointerEntered {
    std::uint64_t lease = 0;
};

// Same fields and rules as a pointer return, sent as type 18.
struct PointerPosition {
    std::uint64_t lease = 0;
    std::uint32_t route_id = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
};

using Frame = std::vector<std::uint8_t>;

protocol::Decoded<Frame> encode(const PointerMotion& m, std::uint64_t stream_id,
                                std::uint64_t sequence);
protocol::Decoded<Frame> encode_return(const PointerReturn& m, std::uint64_t stream_id,
                                       std::uint64_t sequence);
protocol::Decoded<Frame> encode_entered(const PointerEntered& m, std::uint64_t stream_id,
                                        std::uint64_t sequence);
protocol::Decoded<Frame> encode_position(const PointerPosition& m, std::uint64_t stream_id,
                                         std::uint64_t sequence);

protocol::Decoded<PointerMotion> decode(std::span<const std::uint8_t> bytes);
protocol::Decoded<PointerReturn> decode_return(std::span<const std::uint8_t> bytes);
protocol::Decoded<PointerEntered> decode_entered(std::span<const std::uint8_t> bytes);
protocol::Decoded<PointerPosition> decode_position(std::span<const std::uint8_t> bytes);

// Whether a received pointer message counts under the duplex state, the lease this side holds for
// the hand-over and the peer's capability flags.
bool motion_applies(const duplex::Duplex& duplex, std::uint64_t lease, std::uint32_t flags,
                    std::span<const std::uint8_t> frame);
bool return_applies(const duplex::Duplex& duplex, std::uint64_t lease, std::uint32_t flags,
                    std::span<const std::uint8_t> frame);
bool position_applies(const duplex::Duplex& duplex, std::uint64_t lease, std::uint32_t flags,
                      std::span<const std::uint8_t> frame);

} // namespace pointer_motion
