/*
 * Follows one pointer across the right side of a local rectangle into a remote rectangle, and back
 * out of the remote's left side. local_motion makes the crossing and stores a remote position.
 * remote_motion then moves that position by deltas until a leftward push returns the pointer. A
 * crossing disarms the tracker, and it re-arms only once the pointer is rearm columns back from
 * the local right side.
 */
#include "edge.hpp"

#include <algorithm>
#include <limits>

namespace edge {
namespace {

using layout::end_of;

bool valid(const layout::Rect& r) {
    return r.width != 0 && r.height != 0 && end_of(r.x, r.width) <= layout::kCoordinateLimit &&
           end_of(r.y, r.height) <= layout::kCoordinateLimit;
}

std::int32_t saturate(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

} // namespace

std::optional<EdgeTracker> EdgeTracker::create(const layout::Rect& local,
                                               const layout::Rect& remote, std::uint32_t inset,
                                               std::uint32_t rearm) {
    // Width 1 is refused because remote_motion clamps x to the range from x+1 to end-1, which is
    // empty for a single column.
    if (!valid(local) || !valid(remote) || remote.width == 1 || inset == 0 || rearm <= inset)
        return std::nullopt;
    return EdgeTracker(local, remote, inset, rearm);
}

std::optional<layout::Point> EdgeTracker::local_motion(std::int32_t x, std::int32_t y,
                                                       std::int32_t dx, bool allow) {
    if (remote_) return std::nullopt;
    const std::int64_t right = end_of(local_.x, local_.width);
    // For local x 0, width 1920 and rearm 16, right is 1920: the tracker re-arms at x <= 1903 and
    // crosses at x >= 1918.
    if (x <= right - 1 - rearm_) armed_ = true;
    const bool inside =
        local_.x <= x && x < right && local_.y <= y && y < end_of(local_.y, local_.height);
    if (dx <= 0 || !allow || !armed_ || !inside || x < right - 2) return std::nullopt;
    armed_ = false;
    remote_ = true;
    // Entry x is the remote x plus the inset, capped at the remote's last column: remote x 1920
    // with inset 8 gives 1928. The y offset is mapped in proportion to the two heights.
    remote_x_ = saturate(
        std::min(end_of(remote_rect_.x, remote_rect_.width) - 1, end_of(remote_rect_.x, inset_)));
    remote_y_ = saturate(
        std::int64_t{remote_rect_.y} +
        layout::map_offset(std::int64_t{y} - local_.y, local_.height, remote_rect_.height));
    return layout::Point{remote_x_, remote_y_};
}

RemoteResult EdgeTracker::remote_motion(std::int32_t dx, std::int32_t dy, bool allow,
                                        layout::Point& out) {
    if (!remote_) return RemoteResult::NotRemote;
    const auto ny = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(std::int64_t{remote_y_} + dy, remote_rect_.y,
                                 end_of(remote_rect_.y, remote_rect_.height) - 1));
    const std::int64_t raw_x = std::int64_t{remote_x_} + dx;
    if (dx < 0 && allow && raw_x <= remote_rect_.x) {
        remote_ = false;
        armed_ = false;
        // The local entry lands on the second-to-last column, inside the crossing zone. It arrives
        // disarmed, so it cannot cross straight back.
        const std::int64_t x = local_.width == 1 ? local_.x : end_of(local_.x, local_.width) - 2;
        const std::int64_t y =
            std::int64_t{local_.y} + layout::map_offset(std::int64_t{ny} - remote_rect_.y,
                                                        remote_rect_.height, local_.height);
        out = {saturate(x), saturate(y)};
        return RemoteResult::Returned;
    }
    // The remote's first column can be reached only by a returning move.
    remote_x_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(
        raw_x, std::int64_t{remote_rect_.x} + 1, end_of(remote_rect_.x, remote_rect_.width) - 1));
    remote_y_ = ny;
    out = {remote_x_, remote_y_};
    return RemoteResult::Moved;
}

void EdgeTracker::reset() {
    remote_ = false;
    armed_ = false;
}

} // namespace edge
