// The virtual desk: the screen graph of one session, resolved from the pair's placements and the
// two computers' display topologies, and the geometry the desk router walks it with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "layout.hpp"
#include "result.hpp"
#include "topology.hpp"

namespace virtual_desk {

inline constexpr std::size_t kMaxPlacements = 128;
// Pointer entry insets: a local display needs only to clear its edge band, a remote one more so
// the peer's own edge handling does not fire at once.
inline constexpr std::uint32_t kLocalEntryInset = 1;
inline constexpr std::uint32_t kRemoteEntryInset = 8;

// A display of the arrangement, ordered by device id, then display id (bytes, prefix first).
struct ScreenId {
    std::string device_id;
    std::string display_id;
    auto operator<=>(const ScreenId&) const = default;
    bool operator==(const ScreenId&) const = default;
};

struct Placement {
    ScreenId display;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::optional<std::uint32_t> virtual_width;
    std::optional<std::uint32_t> virtual_height;
    bool operator==(const Placement&) const = default;
};

struct DeskDisplay {
    ScreenId id;
    topology::DisplayDescriptor display;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool local = false;
};

enum class ResolveError : std::uint8_t {
    InvalidTopology = 0,
    DuplicateScreen = 1,
    InvalidPlacement = 2,
    Overlap = 3,
};

struct VirtualDeskV1 {
    std::vector<DeskDisplay> screens; // ascending by id; router indices refer to this order
    std::vector<topology::DisplayDescriptor> local_displays; // every local display, topology order

    static px::Result<VirtualDeskV1, ResolveError> resolve(const std::vector<Placement>& placements,
                                                           const topology::TopologyUpdate& local,
                                                           const topology::TopologyUpdate& remote);
};

// The screen adjoining screens[index] on `edge` at desk coordinate `coordinate` along that side.
// An index out of range is a programming error and stops the process.
std::optional<std::size_t> neighbour(const std::vector<DeskDisplay>& screens, std::size_t index,
                                     layout::Edge edge, std::int64_t coordinate);

// Where the pointer enters `screen` through `edge` at desk coordinate `coordinate`, in the
// display's own coordinates.
layout::Point entry_point(const DeskDisplay& screen, std::int64_t coordinate, layout::Edge edge);

// The sides a motion may leave a screen through, in order of preference (zero, one or two).
struct MotionEdges {
    layout::Edge edges[2] = {};
    std::size_t count = 0;
};
MotionEdges motion_edges(std::int32_t dx, std::int32_t dy) noexcept;

// The display rectangle (own coordinates) contains the point.
bool contains(const topology::DisplayDescriptor& d, std::int64_t x, std::int64_t y) noexcept;

} // namespace virtual_desk
