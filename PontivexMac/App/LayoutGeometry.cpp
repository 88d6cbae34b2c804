/*
 * Maps desk placements to integer boxes, fits them onto a canvas measured in points, and turns
 * drags back into desk coordinates with edge snapping. A box's size comes from the placement's
 * virtual size, else from the matching session display, else from fixed fallbacks. canvasFor
 * derives one scale and offset that centre the boxes' bounding rectangle, and tileRect applies
 * them. Sums are formed in int64 or double, and results pass through roundedInt32 or
 * saturatedInt32, so no coordinate leaves the int32 range.
 */
#include "App/LayoutGeometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace LayoutGeometry {

namespace {

constexpr auto kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr auto kInt32Max = std::numeric_limits<std::int32_t>::max();

// One axis of the snap: candidates of each other box in order (current's far edge on its near
// edge, current's near edge on its far edge, near edges aligned).
std::int32_t snapAxis(std::int64_t position, std::int64_t size,
                      std::span<const std::pair<std::int64_t, std::int64_t>> others,
                      double threshold) {
    // best stays empty only when others is empty; then the position is returned unchanged.
    std::optional<std::int64_t> best;
    std::int64_t bestDistance = 0;
    for (const auto& [start, length] : others) {
        // Example: position 105, size 100, other (200, 50). The candidates are 100, 250 and 200,
        // at distances 5, 145 and 95, so 100 is chosen.
        for (std::int64_t candidate : {start - size, start + length, start}) {
            const std::int64_t distance =
                candidate > position ? candidate - position : position - candidate;
            // Strict less-than keeps the first candidate on a tie, so earlier boxes and earlier
            // candidate kinds win.
            if (!best || distance < bestDistance) {
                best = candidate;
                bestDistance = distance;
            }
        }
    }
    // The threshold is in desk units and must be strictly exceeded by closeness. In the example
    // above, a threshold of 10 snaps to 100; a threshold of 5 keeps 105.
    if (best && static_cast<double>(bestDistance) < threshold) return saturatedInt32(*best);
    return saturatedInt32(position);
}

} // namespace

// Matches by id string, and the first display with an equal id wins.
const SessionDisplay* sessionDisplayOf(const PlacementModel& placement,
                                       std::span<const SessionDisplay> displays) {
    const std::string key = placement.id();
    for (const SessionDisplay& d : displays)
        if (d.id() == key) return &d;
    return nullptr;
}

// Width and height are chosen independently, so a virtual width can pair with a display's height.
// x and y always come from the placement.
DeskBox deskBox(const PlacementModel& placement, std::span<const SessionDisplay> displays) {
    const SessionDisplay* display = sessionDisplayOf(placement, displays);
    DeskBox box{placement.x, placement.y, kFallbackWidth, kFallbackHeight};
    if (placement.virtual_width)
        box.width = *placement.virtual_width;
    else if (display)
        box.width = display->logicalWidth;
    if (placement.virtual_height)
        box.height = *placement.virtual_height;
    else if (display)
        box.height = display->logicalHeight;
    return box;
}

// Box i belongs to placement i, because the order is kept.
std::vector<DeskBox> deskBoxes(const DeskModel& desk, std::span<const SessionDisplay> displays) {
    std::vector<DeskBox> boxes;
    boxes.reserve(desk.placements.size());
    for (const PlacementModel& p : desk.placements)
        boxes.push_back(deskBox(p, displays));
    return boxes;
}

// Only scale and the offsets are checked. A view smaller than its margins yields a zero or
// negative scale, which this rejects.
bool Canvas::usable() const {
    return std::isfinite(scale) && scale > 0 && std::isfinite(offsetX) && std::isfinite(offsetY);
}

// An empty desk is framed as the rectangle from the origin to kEmptyDeskWidth by kEmptyDeskHeight.
// Clamping the span to at least 1 avoids dividing by zero. Example: a span of 4000 by 1000 with
// 960 by 460 usable after margins gives scale 0.24 (unless kMaxScale is lower), and offsetX comes
// back to kCanvasMargin.
Canvas canvasFor(std::span<const DeskBox> boxes, double width, double height) {
    double minX = 0, minY = 0, maxX = kEmptyDeskWidth, maxY = kEmptyDeskHeight;
    if (!boxes.empty()) {
        minX = minY = std::numeric_limits<double>::infinity();
        maxX = maxY = -std::numeric_limits<double>::infinity();
        for (const DeskBox& b : boxes) { // exact in doubles: every value fits in 34 bits
            minX = std::min(minX, double(b.x));
            minY = std::min(minY, double(b.y));
            maxX = std::max(maxX, double(b.x) + double(b.width));
            maxY = std::max(maxY, double(b.y) + double(b.height));
        }
    }
    const double spanX = maxX - minX, spanY = maxY - minY;
    const double margins = 2 * kCanvasMargin;
    Canvas canvas;
    canvas.scale = std::min({kMaxScale, (width - margins) / std::max(spanX, 1.0),
                             (height - margins) / std::max(spanY, 1.0)});
    canvas.offsetX = (width - spanX * canvas.scale) / 2;
    canvas.offsetY = (height - spanY * canvas.scale) / 2;
    canvas.minX = minX;
    canvas.minY = minY;
    return canvas;
}

// Positions are taken relative to minX and minY, so the leftmost box starts at offsetX. The
// minimum tile sizes keep very small screens visible.
Rect tileRect(const Canvas& canvas, const DeskBox& box) {
    return {canvas.offsetX + canvas.scale * (double(box.x) - canvas.minX),
            canvas.offsetY + canvas.scale * (double(box.y) - canvas.minY),
            std::max(double(box.width) * canvas.scale, kMinTileWidth),
            std::max(double(box.height) * canvas.scale, kMinTileHeight)};
}

// Lines fall at 0, kGridStep, and so on, up to and including extent. A negative or non-finite
// extent gives none.
std::vector<double> gridLines(double extent) {
    std::vector<double> lines;
    if (!std::isfinite(extent)) return lines;
    for (int i = 0; i * kGridStep <= extent; ++i)
        lines.push_back(i * kGridStep);
    return lines;
}

// NaN has no coordinate. Values at or beyond the limits, infinities included, are clamped before
// the cast, so the cast never sees an out-of-range value; for example, -1e12 gives the int32
// minimum.
std::optional<std::int32_t> roundedInt32(double value) {
    if (std::isnan(value)) return std::nullopt;
    if (value <= double(kInt32Min)) return kInt32Min;
    if (value >= double(kInt32Max)) return kInt32Max;
    return static_cast<std::int32_t>(std::round(value)); // std::round: halves away from zero
}

// Example: 3000000000 becomes 2147483647.
std::int32_t saturatedInt32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, kInt32Min, kInt32Max));
}

// The translation in points divided by the scale gives desk units. Example: origin 100, 48 points
// at scale 0.24 gives 300. A NaN, infinite or non-positive scale gives no value.
std::optional<std::int32_t> draggedCoordinate(double origin, double translationPoints,
                                              double scale) {
    if (!(scale > 0) || !std::isfinite(scale)) return std::nullopt;
    return roundedInt32(origin + translationPoints / scale);
}

// A fixed snap distance in points becomes a larger desk distance when zoomed out. Each axis snaps
// on its own, so x and y may align to different boxes.
DeskPoint snapped(const DeskBox& current, std::span<const DeskBox> others, double scale) {
    const DeskPoint unchanged{current.x, current.y};
    if (!(scale > 0) || !std::isfinite(scale)) return unchanged;
    const double threshold = kSnapDistance / scale;
    // The candidates use int64 so that start + length and start - size cannot overflow.
    std::vector<std::pair<std::int64_t, std::int64_t>> xs, ys;
    for (const DeskBox& o : others) {
        xs.emplace_back(o.x, o.width);
        ys.emplace_back(o.y, o.height);
    }
    return {snapAxis(current.x, current.width, xs, threshold),
            snapAxis(current.y, current.height, ys, threshold)};
}

// Example: x 2147483000 with width 1000 exceeds int32 and saturates to 2147483647.
std::int32_t rightEdge(std::span<const DeskBox> boxes) {
    if (boxes.empty()) return 0;
    std::int64_t right = std::numeric_limits<std::int64_t>::min();
    for (const DeskBox& b : boxes)
        right = std::max(right, std::int64_t{b.x} + std::int64_t{b.width});
    return saturatedInt32(right);
}

} // namespace LayoutGeometry
