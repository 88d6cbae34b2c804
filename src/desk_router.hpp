// The desk router: follows the pointer across the virtual desk of one session, deciding when it
// leaves a local display for a remote one, moves between remote displays and comes back. A pure
// state machine: it sends nothing and touches no device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "config.hpp"
#include "layout.hpp"
#include "result.hpp"
#include "topology.hpp"
#include "virtual_desk.hpp"

namespace virtual_desk {

enum class DeskStepKind : std::uint8_t {
    None = 0,
    EnteredRemote = 1,
    MovedRemote = 2,
    ReturnedLocal = 3,
    SwitchedRemote = 4,
};

// The display the pointer is on after a step (route id) and its position there; all 0 for None.
struct DeskStep {
    DeskStepKind kind = DeskStepKind::None;
    std::uint32_t route_id = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const DeskStep&) const = default;
};

// px_desk_new's modifier override: keep the stored policy, or set one of the two.
inline constexpr std::int32_t kKeepModifier = -1;
inline constexpr std::int32_t kModifierMacShortcuts = 0;
inline constexpr std::int32_t kModifierPhysical = 1;

class DeskRouter {
public:
    DeskRouter(VirtualDeskV1 desk, config::DeskConfig desk_config);

    // The router of px_desk_new: the pair's file loaded or created, the overrides applied and
    // stored, the desk resolved against both topologies.
    static px::Result<DeskRouter> open(const topology::TopologyUpdate& local,
                                       const topology::TopologyUpdate& remote,
                                       const std::filesystem::path& path,
                                       std::int32_t modifier_override,
                                       std::uint32_t scroll_override);

    // The local pointer is at (x, y) after moving by (dx, dy). None or EnteredRemote.
    DeskStep local_motion(std::int32_t x, std::int32_t y, std::int32_t dx, std::int32_t dy,
                          bool allow);
    // Moves the virtual pointer by (dx, dy) pixels of the current remote display.
    DeskStep remote_motion(std::int32_t dx, std::int32_t dy, bool allow);
    // As remote_motion with a delta in pixels of the capture screen; none without a capture
    // screen or while local.
    std::optional<DeskStep> scaled_remote_motion(std::int32_t dx, std::int32_t dy, bool allow);
    bool capture_source(std::uint32_t route_id);
    std::optional<DeskStep> continue_remote(std::uint32_t route_id, std::int32_t x, std::int32_t y);
    void reset();
    // An index out of range is a programming error and stops the process.
    void set_position(std::size_t index, std::int32_t x, std::int32_t y);

    const VirtualDeskV1& desk() const { return desk_; }
    const config::DeskConfig& desk_config() const { return desk_config_; }
    bool remote() const { return remote_screen_.has_value(); }
    bool armed() const { return armed_; }

private:
    struct Position {
        ScreenId screen;
        std::int32_t x = 0;
        std::int32_t y = 0;
    };
    struct Crossing {
        std::size_t screen = 0;
        layout::Edge edge = layout::Edge::Left;
    };

    bool rearmed(std::size_t screen, std::int64_t x, std::int64_t y, std::int32_t dx,
                 std::int32_t dy) const;
    bool physically_adjoined(const topology::DisplayDescriptor& d, layout::Edge side,
                             std::int64_t x, std::int64_t y) const;
    DeskStep step(DeskStepKind kind, std::size_t screen, layout::Point at) const;

    std::optional<std::size_t> remote_screen_; // mode: none = Local, else Remote on this screen
    std::optional<std::size_t> source_;
    VirtualDeskV1 desk_;
    std::optional<Crossing> last_crossing_;
    __int128 remainder_x_ = 0;
    __int128 remainder_y_ = 0;
    std::optional<Position> position_;
    bool armed_ = true;
    config::DeskConfig desk_config_;
};

} // namespace virtual_desk
