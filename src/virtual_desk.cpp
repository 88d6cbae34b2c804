/*
 * Resolves a pair's placements against the local and remote display topologies into the desk's
 * screen list, then answers geometry questions on that list. resolve checks both topologies and
 * every placement, skips placements whose device or display is absent now, rejects duplicates and
 * overlaps, and sorts the kept screens by id, since indices passed to neighbour refer to that
 * order. motion_edges gives the sides a motion may leave through, neighbour finds the screen
 * adjoining one side, and entry_point maps the crossing coordinate into that screen's own display
 * coordinates.
 */
#include "virtual_desk.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

namespace virtual_desk {
namespace {

using layout::Edge;
using layout::end_of;
using layout::kCoordinateLimit;

// The strict comparisons make rectangles half-open, so screens that only share an edge do not
// overlap; this is what lets neighbour find them as adjoining.
bool overlaps(const DeskDisplay& a, const DeskDisplay& b) noexcept {
    return a.x < end_of(b.x, b.width) && b.x < end_of(a.x, a.width) &&
           a.y < end_of(b.y, b.height) && b.y < end_of(a.y, a.height);
}

const topology::DisplayDescriptor* find_display(const topology::TopologyUpdate& t,
                                                const std::string& id) {
    for (const auto& d : t.displays)
        if (d.id == id) return &d;
    return nullptr;
}

// Negating in unsigned arithmetic gives 2147483648 for INT32_MIN instead of overflowing as a
// signed negation would.
std::uint32_t magnitude(std::int32_t v) noexcept {
    return v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
}

} // namespace

px::Result<VirtualDeskV1, ResolveError>
VirtualDeskV1::resolve(const std::vector<Placement>& placements,
                       const topology::TopologyUpdate& local,
                       const topology::TopologyUpdate& remote) {
    using px::unexpected;
    if (!local.validate() || !remote.validate()) return unexpected(ResolveError::InvalidTopology);
    // Equal device ids on both sides are refused because each placement must belong to exactly one
    // computer.
    if (local.device_id == remote.device_id || placements.size() > kMaxPlacements)
        return unexpected(ResolveError::InvalidPlacement);

    VirtualDeskV1 desk;
    desk.local_displays = local.displays;
    std::set<ScreenId> seen;
    for (const auto& p : placements) {
        if (p.display.device_id.empty() || p.display.display_id.empty())
            return unexpected(ResolveError::InvalidPlacement);
        // The duplicate check runs before the absence checks, so a repeated screen is rejected
        // even when its device is not connected.
        if (!seen.insert(p.display).second) return unexpected(ResolveError::DuplicateScreen);

        const bool is_local = p.display.device_id == local.device_id;
        const topology::TopologyUpdate* owner =
            is_local ? &local : (p.display.device_id == remote.device_id ? &remote : nullptr);
        if (!owner) continue; // a device that is not connected now
        const auto* d = find_display(*owner, p.display.display_id);
        if (!d) continue; // a display that is unplugged now

        // Without a virtual size the screen spans the display's logical size, e.g. a logical
        // 1280x720 display covers 1280x720 desk units.
        const std::uint32_t width = p.virtual_width.value_or(d->logical_width);
        const std::uint32_t height = p.virtual_height.value_or(d->logical_height);
        if (width == 0 || height == 0) return unexpected(ResolveError::InvalidPlacement);
        if (end_of(p.x, width) > kCoordinateLimit || end_of(p.y, height) > kCoordinateLimit)
            return unexpected(ResolveError::InvalidPlacement);
        // The display's own rectangle must be non-empty and in range because entry_point subtracts
        // 1 from its width, height and far edges.
        if (d->width == 0 || d->height == 0 || end_of(d->y, d->height) > kCoordinateLimit ||
            end_of(d->x, d->width) > kCoordinateLimit)
            return unexpected(ResolveError::InvalidPlacement);

        DeskDisplay screen{p.display, *d, p.x, p.y, width, height, is_local};
        // Each screen is tested only against those already accepted; with at most 128 placements
        // the pairwise scan stays small.
        for (const auto& other : desk.screens)
            if (overlaps(screen, other)) return unexpected(ResolveError::Overlap);
        desk.screens.push_back(std::move(screen));
    }
    std::stable_sort(desk.screens.begin(), desk.screens.end(),
                     [](const DeskDisplay& a, const DeskDisplay& b) { return a.id < b.id; });
    return desk;
}

std::optional<std::size_t> neighbour(const std::vector<DeskDisplay>& screens, std::size_t index,
                                     Edge edge, std::int64_t coordinate) {
    if (index >= screens.size()) std::abort(); // programming error
    const DeskDisplay& c = screens[index];
    // A linear scan: when several screens touch the side at this coordinate, the lowest index
    // wins.
    for (std::size_t j = 0; j < screens.size(); ++j) {
        if (j == index) continue;
        const DeskDisplay& s = screens[j];
        bool side = false;
        bool along = false;
        switch (edge) {
        case Edge::Left:
            // Left: s must end exactly where c starts, and the coordinate must fall in s's
            // half-open vertical span.
            side = end_of(s.x, s.width) == c.x;
            along = s.y <= coordinate && coordinate < end_of(s.y, s.height);
            break;
        case Edge::Right:
            side = s.x == end_of(c.x, c.width);
            along = s.y <= coordinate && coordinate < end_of(s.y, s.height);
            break;
        case Edge::Top:
            side = end_of(s.y, s.height) == c.y;
            along = s.x <= coordinate && coordinate < end_of(s.x, s.width);
            break;
        case Edge::Bottom:
            side = s.y == end_of(c.y, c.height);
            along = s.x <= coordinate && coordinate < end_of(s.x, s.width);
            break;
        }
        if (side && along) return j;
    }
    return std::nullopt;
}

layout::Point entry_point(const DeskDisplay& screen, std::int64_t coordinate, Edge edge) {
    const auto& d = screen.display;
    const std::uint32_t inset = screen.local ? kLocalEntryInset : kRemoteEntryInset;
    // The inset is clamped inside the display, e.g. a remote display 4 wide enters 3 pixels in
    // rather than 8.
    const std::int64_t ix = std::min(d.width - 1, inset);
    const std::int64_t iy = std::min(d.height - 1, inset);
    std::int64_t x = 0;
    std::int64_t y = 0;
    switch (edge) {
    case Edge::Left:
    case Edge::Right:
        x = edge == Edge::Left ? d.x + ix : end_of(d.x, d.width) - 1 - ix;
        // The offset from the screen's desk origin is rescaled by layout::map_offset from the desk
        // height to the display's height.
        y = d.y + std::int64_t{layout::map_offset(coordinate - screen.y, screen.height, d.height)};
        break;
    case Edge::Top:
    case Edge::Bottom:
        x = d.x + std::int64_t{layout::map_offset(coordinate - screen.x, screen.width, d.width)};
        y = edge == Edge::Top ? d.y + iy : end_of(d.y, d.height) - 1 - iy;
        break;
    }
    return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

MotionEdges motion_edges(std::int32_t dx, std::int32_t dy) noexcept {
    const Edge h = dx >= 0 ? Edge::Right : Edge::Left;
    const Edge v = dy >= 0 ? Edge::Bottom : Edge::Top;
    MotionEdges out;
    auto add = [&](Edge e) { out.edges[out.count++] = e; };
    // The dominant axis comes first: dx = -5, dy = 3 gives Left then Bottom; no motion gives count
    // 0, and the else branch always has dy nonzero.
    if (magnitude(dx) >= magnitude(dy)) {
        if (dx != 0) add(h);
        if (dy != 0) add(v);
    } else {
        add(v);
        if (dx != 0) add(h);
    }
    return out;
}

bool contains(const topology::DisplayDescriptor& d, std::int64_t x, std::int64_t y) noexcept {
    return d.x <= x && x < end_of(d.x, d.width) && d.y <= y && y < end_of(d.y, d.height);
}

} // namespace virtual_desk
