/*
 * Maps pointer positions across the edge shared by a local and a remote screen rectangle. A Layout
 * lists local rects, remote rects and transfers, each linking one local rect's edge to a remote
 * rect's opposite edge. validate checks ids, sizes and transfers; find_transfer picks the transfer
 * for the edge the pointer leaves; local_to_remote and remote_to_local convert the point. Each
 * conversion keeps the relative position along the edge and puts the point just inside the target
 * edge.
 */
#include "layout.hpp"

#include <algorithm>
#include <limits>

namespace layout {
namespace {

// Clamps a 64-bit intermediate into the int32 range, so coordinates far out of range stop at the
// limits instead of wrapping.
std::int32_t saturate(std::int64_t v) noexcept {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

bool horizontal(Edge e) noexcept {
    return e == Edge::Left || e == Edge::Right;
}

// Returns the first rect with the id; validate refuses repeated ids, so a valid layout has at most
// one.
const Rect* find(const std::vector<Rect>& rects, std::uint32_t id) noexcept {
    for (const auto& r : rects)
        if (r.id == id) return &r;
    return nullptr;
}

} // namespace

Edge opposite(Edge edge) noexcept {
    switch (edge) {
    case Edge::Left:
        return Edge::Right;
    case Edge::Right:
        return Edge::Left;
    case Edge::Top:
        return Edge::Bottom;
    case Edge::Bottom:
        return Edge::Top;
    }
    // Reached only for a value outside the four enumerators, which comes back unchanged.
    return edge;
}

// Scales an offset on an edge of from pixels onto an edge of to pixels, end to end and rounded to
// nearest. For example, offset 959 from 1920 onto 1080 gives (1079*959 + 959)/1919 = 539. Offsets
// are clamped to 0..from-1 first, and an edge shorter than 2 pixels maps everything to 0.
std::uint32_t map_offset(std::int64_t offset, std::uint32_t from, std::uint32_t to) noexcept {
    if (from < 2 || to < 2) return 0;
    const std::uint64_t span_from = from - 1;
    const std::uint64_t span_to = to - 1;
    const auto clamped = static_cast<std::uint64_t>(
        std::clamp<std::int64_t>(offset, 0, static_cast<std::int64_t>(span_from)));
    return static_cast<std::uint32_t>((span_to * clamped + span_from / 2) / span_from);
}

Point map_edge_position(const Rect& from, Edge from_edge, const Rect& to, Edge to_edge,
                        std::int32_t x, std::int32_t y) noexcept {
    // Along a left or right edge the position is y, along a top or bottom edge it is x; the target
    // span is the length of the target edge.
    const std::uint32_t along = horizontal(from_edge)
                                    ? map_offset(std::int64_t{y} - from.y, from.height,
                                                 horizontal(to_edge) ? to.height : to.width)
                                    : map_offset(std::int64_t{x} - from.x, from.width,
                                                 horizontal(to_edge) ? to.height : to.width);
    std::int64_t px = 0;
    std::int64_t py = 0;
    // Puts the point one pixel inside the target edge, or on the rect's origin when it is narrower
    // than 2 pixels; for instance, Left of a rect at x 100 gives 101.
    switch (to_edge) {
    case Edge::Left:
        px = to.width < 2 ? to.x : std::int64_t{to.x} + 1;
        break;
    case Edge::Right:
        px = end_of(to.x, to.width) - (to.width < 2 ? 1 : 2);
        break;
    case Edge::Top:
        py = to.height < 2 ? to.y : std::int64_t{to.y} + 1;
        break;
    case Edge::Bottom:
        py = end_of(to.y, to.height) - (to.height < 2 ? 1 : 2);
        break;
    }
    if (horizontal(to_edge))
        py = std::int64_t{to.y} + along;
    else
        px = std::int64_t{to.x} + along;
    return {saturate(px), saturate(py)};
}

// Checks every rect in both lists for a nonzero size and an end within kCoordinateLimit, and
// checks that ids are unique across both lists. Then each transfer must name known rects, use
// opposite edges, and not repeat an earlier transfer's local rect and edge. The first problem
// found is returned.
std::optional<LayoutError> Layout::validate() const {
    std::vector<std::uint32_t> ids;
    for (const auto* list : {&local, &remote}) {
        for (const auto& r : *list) {
            if (r.width == 0 || r.height == 0 || end_of(r.y, r.height) > kCoordinateLimit ||
                end_of(r.x, r.width) > kCoordinateLimit)
                return LayoutError::InvalidRect;
            if (std::find(ids.begin(), ids.end(), r.id) != ids.end())
                return LayoutError::DuplicateId;
            ids.push_back(r.id);
        }
    }
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        const auto& t = transfers[i];
        if (!find(remote, t.to) || !find(local, t.from)) return LayoutError::UnknownRect;
        if (t.to_edge != opposite(t.from_edge)) return LayoutError::InvalidTransfer;
        for (std::size_t j = 0; j < i; ++j)
            if (transfers[j].from == t.from && transfers[j].from_edge == t.from_edge)
                return LayoutError::InvalidTransfer;
    }
    return std::nullopt;
}

// The first transfer for the rect and edge wins. If its to_edge holds kNoEdge, the answer is none
// and no later entry is consulted.
std::optional<LayoutTransfer> Layout::find_transfer(std::uint32_t from, Edge from_edge) const {
    for (const auto& t : transfers) {
        if (t.from != from || t.from_edge != from_edge) continue;
        if (static_cast<std::uint8_t>(t.to_edge) == kNoEdge) return std::nullopt;
        return t;
    }
    return std::nullopt;
}

// Answers none if either rect is missing; otherwise maps from the local rect's edge onto the
// remote one.
std::optional<Point> Layout::local_to_remote(const LayoutTransfer& t, std::int32_t x,
                                             std::int32_t y) const {
    const Rect* l = find(local, t.from);
    const Rect* r = find(remote, t.to);
    if (!l || !r) return std::nullopt;
    return map_edge_position(*l, t.from_edge, *r, t.to_edge, x, y);
}

// Uses the same pair of rects in reverse, mapping from the remote rect's edge back onto the local
// rect's edge.
std::optional<Point> Layout::remote_to_local(const LayoutTransfer& t, std::int32_t x,
                                             std::int32_t y) const {
    const Rect* l = find(local, t.from);
    const Rect* r = find(remote, t.to);
    if (!l || !r) return std::nullopt;
    return map_edge_position(*r, t.to_edge, *l, t.from_edge, x, y);
}

} // namespace layout
