// The layout editor's arithmetic: sizes of placed displays, the canvas scale and offsets that fit
// the arrangement into the canvas, tile rectangles, the grid, and the drag and snap rules. Pure
// functions over desk pixels (integers) and canvas points (doubles); the canvas widget paints
// from them and the editor moves placements with them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "AppAPI/DeskModel.hpp"
#include "AppAPI/SessionDisplay.hpp"

namespace LayoutGeometry {

inline constexpr double kMaxScale = 0.18;    // points per desk pixel for small arrangements
inline constexpr double kCanvasMargin = 28;  // points left free on each side of the canvas
inline constexpr double kCanvasHeight = 360; // points
inline constexpr double kMinTileWidth = 70;  // points, so a narrow display stays grabbable
inline constexpr double kMinTileHeight = 58;
inline constexpr double kGridStep = 24;               // points between grid lines
inline constexpr double kSnapDistance = 18;           // points on the screen
inline constexpr std::uint32_t kFallbackWidth = 1280; // desk pixels of a display nobody describes
inline constexpr std::uint32_t kFallbackHeight = 720;
inline constexpr double kEmptyDeskWidth = 2000; // the box drawn when nothing is placed
inline constexpr double kEmptyDeskHeight = 1000;

// A placed display in desk pixels.
struct DeskBox {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct DeskPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const DeskPoint&) const = default;
};

// The first session display with the placement's key, or null.
const SessionDisplay* sessionDisplayOf(const PlacementModel& placement,
                                       std::span<const SessionDisplay> displays);
// Virtual size, else the session display's logical size, else 1280 x 720; per axis.
DeskBox deskBox(const PlacementModel& placement, std::span<const SessionDisplay> displays);
std::vector<DeskBox> deskBoxes(const DeskModel& desk, std::span<const SessionDisplay> displays);

// How the arrangement's bounding box maps onto a canvas of a given size.
struct Canvas {
    double scale = 0; // points per desk pixel
    double offsetX = 0;
    double offsetY = 0;
    double minX = 0; // desk position drawn at the offsets
    double minY = 0;

    // A canvas too small for a positive scale shows no tiles and takes no drags.
    bool usable() const;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
};

Canvas canvasFor(std::span<const DeskBox> boxes, double width, double height);
// Top-left corner from the canvas's top-left, at least kMinTileWidth x kMinTileHeight.
Rect tileRect(const Canvas& canvas, const DeskBox& box);
// 0, kGridStep, 2 kGridStep ... up to and including extent.
std::vector<double> gridLines(double extent);

// Rounded half away from zero and saturated into Int32; none for NaN.
std::optional<std::int32_t> roundedInt32(double value);
std::int32_t saturatedInt32(std::int64_t value);

// A dragged coordinate: the origin plus the translation in points over the scale.
std::optional<std::int32_t> draggedCoordinate(double origin, double translationPoints,
                                              double scale);

// The released box's position after snapping each axis on its own to the nearest edge candidate
// of the others (right of it, left of it, aligned; in their order, earliest winning ties) that
// lies strictly closer than kSnapDistance points.
DeskPoint snapped(const DeskBox& current, std::span<const DeskBox> others, double scale);

// Where an added display goes: right of everything placed (largest x + width, 0 when empty).
std::int32_t rightEdge(std::span<const DeskBox> boxes);

} // namespace LayoutGeometry
