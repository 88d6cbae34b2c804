// The local pointer on the controlled side: reconciles the native pointer, which the local user may
// still move, with the virtual pointer that the peer drives. Native movement is reported as a
// delta for a pointer-motion message and the native pointer is warped back, which the peer's next
// position confirms.
#pragma once

#include <cstdint>
#include <optional>

namespace local_pointer {

// The native pointer must rest this long before its movement is reported, unless it pushes
// against an edge.
inline constexpr std::uint64_t kRestMs = 120;
// A warp the peer never confirms within this time makes every later poll fail.
inline constexpr std::uint64_t kWarpTimeoutMs = 3000;
inline constexpr std::int64_t kMaxDelta = 32768;

struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct Delta {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
};

// Results of the position calls: 0 refused, 1 taken, 2 taken while an observation is pending.
class LocalPointer {
public:
    // None for an empty rectangle, one reaching past 2^31, or a start point outside it.
    static std::optional<LocalPointer> create(Rect rect, std::int32_t start_x,
                                              std::int32_t start_y);

    bool active() const { return observation_pending_; }
    // Native motion: 2 when it starts a pending observation, 1 when one was pending, 0 outside.
    int motion(std::int32_t x, std::int32_t y, std::int32_t dx, std::int32_t dy, bool push_allowed,
               std::uint64_t time);
    int observe(std::int32_t x, std::int32_t y, std::uint64_t time);
    // 1 with a delta to report, 0 nothing yet, -1 a warp that was never confirmed.
    int poll(std::uint64_t now, Delta& out);
    // The peer's relative motion; the new virtual position goes to x and y.
    int relative(std::int32_t dx, std::int32_t dy, std::int32_t& x, std::int32_t& y);
    // The peer's absolute position; 0 outside the rectangle.
    int remote(std::int32_t x, std::int32_t y);

    bool warp_pending() const { return warp_pending_; }
    std::int32_t warp_x() const { return warp_x_; }
    std::int32_t warp_y() const { return warp_y_; }

private:
    explicit LocalPointer(Rect rect) : rect_(rect) {}
    bool inside(std::int64_t x, std::int64_t y) const;
    std::int32_t clamp_x(std::int64_t x) const;
    std::int32_t clamp_y(std::int64_t y) const;
    int set_virtual(std::int32_t x, std::int32_t y);

    bool warp_pending_ = false;
    std::int32_t warp_x_ = 0;
    std::int32_t warp_y_ = 0;
    std::uint64_t warp_time_ = 0;
    Rect rect_;
    std::int32_t virtual_x_ = 0;
    std::int32_t virtual_y_ = 0;
    std::int32_t observed_x_ = 0;
    std::int32_t observed_y_ = 0;
    std::uint64_t observed_time_ = 0;
    std::int32_t push_x_ = 0;
    std::int32_t push_y_ = 0;
    bool observation_pending_ = false;
};

} // namespace local_pointer
