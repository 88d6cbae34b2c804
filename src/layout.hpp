// Desk geometry shared by the virtual desk and the edge tracker: rectangle sides, the proportional
// mapping along a side, and a two-list layout with explicit transfers between display sides.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace layout {

// A rectangle side or a direction of travel.
enum class Edge : std::uint8_t { Left = 0, Right = 1, Top = 2, Bottom = 3 };

// A stored target edge of this value marks a transfer as unusable.
inline constexpr std::uint8_t kNoEdge = 255;

Edge opposite(Edge edge) noexcept;

// Maps an offset along a side of length `from` onto a side of length `to`: both ends map onto
// both ends, positions between round to the nearest (halves upward); 0 when a side is below 2.
std::uint32_t map_offset(std::int64_t offset, std::uint32_t from, std::uint32_t to) noexcept;

// Half-open: covers x <= px < x + width, y <= py < y + height.
struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t id = 0;
};

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const Point&) const = default;
};

// The point just inside `to`'s side `to_edge` that corresponds to (x, y) on `from`'s `from_edge`.
Point map_edge_position(const Rect& from, Edge from_edge, const Rect& to, Edge to_edge,
                        std::int32_t x, std::int32_t y) noexcept;

struct LayoutTransfer {
    std::uint32_t from = 0; // a local rectangle id
    std::uint32_t to = 0;   // a remote rectangle id
    Edge from_edge = Edge::Right;
    Edge to_edge = Edge::Left;
};

enum class LayoutError : std::uint8_t {
    InvalidRect = 0,     // zero size, or an edge beyond 2^31
    DuplicateId = 1,     // an id used twice across both lists
    UnknownRect = 2,     // a transfer naming no local (from) or remote (to) rectangle
    InvalidTransfer = 3, // sides not opposite, or two transfers from the same side
};

struct Layout {
    std::vector<Rect> local;
    std::vector<Rect> remote;
    std::vector<LayoutTransfer> transfers;

    std::optional<LayoutError> validate() const;
    std::optional<LayoutTransfer> find_transfer(std::uint32_t from, Edge from_edge) const;
    std::optional<Point> local_to_remote(const LayoutTransfer& transfer, std::int32_t x,
                                         std::int32_t y) const;
    std::optional<Point> remote_to_local(const LayoutTransfer& transfer, std::int32_t x,
                                         std::int32_t y) const;
};

// Sums of a coordinate and a size, as every rectangle check forms them: no sum wraps.
inline std::int64_t end_of(std::int32_t start, std::uint32_t size) noexcept {
    return static_cast<std::int64_t>(start) + static_cast<std::int64_t>(size);
}
inline constexpr std::int64_t kCoordinateLimit = std::int64_t{1} << 31;

} // namespace layout
