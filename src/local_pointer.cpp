/*
 * Keeps two positions inside one rectangle. One is the observed native pointer, fed by motion and
 * observe; the other is the virtual pointer, set by the peer through relative and remote. poll
 * turns a pending observation into a delta from the virtual position once the pointer has rested
 * kRestMs or pushes against an edge. It then records a warp target and reports nothing more until
 * set_virtual sees the peer land exactly on that target. After kWarpTimeoutMs it returns -1
 * instead. An observation stays pending until a poll finds a zero delta.
 */
#include "local_pointer.hpp"

#include <algorithm>

namespace local_pointer {

namespace {

// create keeps each far end at most 2^31, so x + width - 1 always fits the int32 casts in clamp_x
// and clamp_y.
constexpr std::int64_t kCoordinateLimit = std::int64_t{1} << 31;

// Treats a clock that went backwards as no time passed.
std::uint64_t since(std::uint64_t now, std::uint64_t then) {
    return now > then ? now - then : 0;
}

// Gives -1 on the first row or column while moving lower, and 1 on the last while moving higher.
// For example, x 1919 in a 1920-wide rectangle at 0 with dx 5 gives 1.
std::int32_t edge_push(std::int64_t at, std::int64_t first, std::int64_t last, std::int32_t d) {
    if (at == first && d < 0) return -1;
    if (at == last && d > 0) return 1;
    return 0;
}

} // namespace

std::optional<LocalPointer> LocalPointer::create(Rect rect, std::int32_t start_x,
                                                 std::int32_t start_y) {
    if (rect.width == 0 || rect.height == 0) return std::nullopt;
    if (std::int64_t{rect.x} + rect.width > kCoordinateLimit ||
        std::int64_t{rect.y} + rect.height > kCoordinateLimit)
        return std::nullopt;
    LocalPointer p(rect);
    if (!p.inside(start_x, start_y)) return std::nullopt;
    // Observed and virtual start equal, so no delta exists until native motion arrives.
    p.virtual_x_ = p.observed_x_ = start_x;
    p.virtual_y_ = p.observed_y_ = start_y;
    return p;
}

// Compares in 64 bits so x + width cannot overflow.
bool LocalPointer::inside(std::int64_t x, std::int64_t y) const {
    return x >= rect_.x && x < std::int64_t{rect_.x} + rect_.width && y >= rect_.y &&
           y < std::int64_t{rect_.y} + rect_.height;
}

std::int32_t LocalPointer::clamp_x(std::int64_t x) const {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(x, rect_.x, std::int64_t{rect_.x} + rect_.width - 1));
}

std::int32_t LocalPointer::clamp_y(std::int64_t y) const {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(y, rect_.y, std::int64_t{rect_.y} + rect_.height - 1));
}

// Each motion replaces the observation and clears the push. The push is recomputed only when
// allowed, so it always reflects the latest motion alone.
int LocalPointer::motion(std::int32_t x, std::int32_t y, std::int32_t dx, std::int32_t dy,
                         bool push_allowed, std::uint64_t time) {
    if (!inside(x, y)) return 0;
    const bool was_pending = observation_pending_;
    observation_pending_ = true;
    observed_x_ = x;
    observed_y_ = y;
    observed_time_ = time;
    push_x_ = push_y_ = 0;
    if (push_allowed) {
        push_x_ = edge_push(x, rect_.x, std::int64_t{rect_.x} + rect_.width - 1, dx);
        push_y_ = edge_push(y, rect_.y, std::int64_t{rect_.y} + rect_.height - 1, dy);
    }
    return was_pending ? 1 : 2;
}

int LocalPointer::observe(std::int32_t x, std::int32_t y, std::uint64_t time) {
    // Without a delta and with push disallowed, an observation never counts as pushing; it must
    // rest before poll reports it.
    return motion(x, y, 0, 0, false, time);
}

int LocalPointer::poll(std::uint64_t now, Delta& out) {
    // warp_time_ stays fixed while the warp is pending, so every poll after the timeout returns -1
    // until set_virtual confirms the warp.
    if (warp_pending_) return since(now, warp_time_) < kWarpTimeoutMs ? 0 : -1;
    if (!observation_pending_) return 0;
    // A push skips the rest wait so edge pressure is reported at once.
    if (push_x_ == 0 && push_y_ == 0 && since(now, observed_time_) < kRestMs) return 0;
    // The push adds one unit beyond the edge. With virtual 1919, observed 1919 and push 1, dx is 1
    // even though the pointer did not move.
    const std::int64_t dx = std::int64_t{observed_x_} + push_x_ - virtual_x_;
    const std::int64_t dy = std::int64_t{observed_y_} + push_y_ - virtual_y_;
    push_x_ = push_y_ = 0;
    // A zero delta ends the observation without any warp.
    if (dx == 0 && dy == 0) {
        observation_pending_ = false;
        out = {};
        return 1;
    }
    out.dx = static_cast<std::int32_t>(std::clamp(dx, -kMaxDelta, kMaxDelta));
    out.dy = static_cast<std::int32_t>(std::clamp(dy, -kMaxDelta, kMaxDelta));
    warp_pending_ = true;
    // The target is the virtual position plus the reported delta, clamped into the rectangle. When
    // the peer confirms it, virtual equals observed and the next poll finds a zero delta.
    warp_x_ = clamp_x(std::int64_t{virtual_x_} + out.dx);
    warp_y_ = clamp_y(std::int64_t{virtual_y_} + out.dy);
    warp_time_ = now;
    return 1;
}

// The warp clears only on an exact match. While an observation is pending, observed is left alone
// so native movement is still measured against the new virtual position; otherwise observed
// follows the virtual pointer.
int LocalPointer::set_virtual(std::int32_t x, std::int32_t y) {
    virtual_x_ = x;
    virtual_y_ = y;
    if (warp_pending_ && x == warp_x_ && y == warp_y_) warp_pending_ = false;
    if (observation_pending_) return 2;
    observed_x_ = x;
    observed_y_ = y;
    return 1;
}

int LocalPointer::relative(std::int32_t dx, std::int32_t dy, std::int32_t& x, std::int32_t& y) {
    // Relative motion is clamped to the rectangle's last pixel rather than refused.
    x = clamp_x(std::int64_t{virtual_x_} + dx);
    y = clamp_y(std::int64_t{virtual_y_} + dy);
    return set_virtual(x, y);
}

int LocalPointer::remote(std::int32_t x, std::int32_t y) {
    if (!inside(x, y)) return 0;
    return set_virtual(x, y);
}

} // namespace local_pointer
