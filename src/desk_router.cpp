/*
 * Routes pointer motion across a virtual desk of local and remote screens. open loads or creates
 * the desk configuration, applies the overrides, resolves the desk, and saves only when an
 * override was applied. While the pointer is local, local_motion waits until it is armed and
 * reaches an edge band that no other local display adjoins, then hands it to a remote neighbour.
 * remote_motion and scaled_remote_motion then move a tracked position on the remote screens,
 * switching screens or returning local at edges. remote_screen_, source_, position_, armed_,
 * last_crossing_ and the remainders carry state between calls; reset clears all but
 * last_crossing_.
 */
#include "desk_router.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace virtual_desk {
namespace {

using layout::Edge;
using layout::end_of;
using Wide = __int128;

// Shifting the all-ones unsigned value right once clears the sign bit, giving the largest
// __int128; kWideMin is one below its negation.
constexpr Wide kWideMax = static_cast<Wide>(~static_cast<unsigned __int128>(0) >> 1);
constexpr Wide kWideMin = -kWideMax - 1;
// Motion is kept with 32 fractional bits; kFixedHalf is half a pixel, used for rounding.
constexpr Wide kFixedOne = Wide{1} << 32; // remainders count 2^-32 pixel
constexpr Wide kFixedHalf = Wide{1} << 31;

// Peer-supplied sizes and positions can push the fixed-point products past 128 bits: saturate.
Wide saturating_add(Wide a, Wide b) {
    // Headroom is checked before adding, so the sum itself never overflows.
    if (b > 0 && a > kWideMax - b) return kWideMax;
    if (b < 0 && a < kWideMin - b) return kWideMin;
    return a + b;
}

Wide saturating_mul(Wide a, Wide b) {
    // Returning early on zero also keeps ub nonzero for the division below.
    if (a == 0 || b == 0) return 0;
    const bool negative = (a < 0) != (b < 0);
    // Magnitudes as unsigned, so the most negative value has one too.
    using U = unsigned __int128;
    const U ua = a < 0 ? U(0) - U(a) : U(a);
    const U ub = b < 0 ? U(0) - U(b) : U(b);
    // A negative result may reach one more than kWideMax in magnitude, because kWideMin is
    // -kWideMax - 1.
    const U limit = negative ? U(kWideMax) + 1 : U(kWideMax);
    // The division test avoids forming an overflowing product: for ua = 2^100 and ub = 2^30, limit
    // / ub is about 2^97, which is less than ua, so the result saturates.
    if (ua > limit / ub) return negative ? kWideMin : kWideMax;
    const U product = ua * ub;
    return negative ? static_cast<Wide>(U(0) - product) : static_cast<Wide>(product);
}

// Whole pixels of a fixed-point motion, rounded half away from zero; the rest stays behind.
std::int32_t whole_pixels(Wide scaled, Wide& remainder) {
    // The carried remainder is added first so fractions from earlier moves accumulate. For t = 1.5
    // px (3·2^31): (3·2^31 + 2^31) / 2^32 = 2, leaving -0.5 px. For t = -1.5 px: truncating
    // division of -4·2^31 gives -2, leaving +0.5 px.
    const Wide t = saturating_add(scaled, remainder);
    const Wide n = t >= 0 ? saturating_add(t, kFixedHalf) / kFixedOne
                          : saturating_add(t, -kFixedHalf) / kFixedOne;
    remainder = saturating_add(t, -saturating_mul(n, kFixedOne));
    // The remainder keeps what was not emitted; only the returned count is clamped to the int32
    // range.
    return static_cast<std::int32_t>(std::clamp<Wide>(n, std::numeric_limits<std::int32_t>::min(),
                                                      std::numeric_limits<std::int32_t>::max()));
}

// dx × desk size of the capture screen × display size of the remote screen × 2^32, over the
// capture display's size × the remote screen's desk size.
Wide scaled_delta(std::int32_t d, std::uint32_t source_desk, std::uint32_t remote_display,
                  std::uint32_t source_display, std::uint32_t remote_desk) {
    // Example: d = 10, source_desk 2000, remote_display 1000, source_display 1000, remote_desk
    // 1000 gives 10·2000·1000·2^32 / 10^6 = 20·2^32, that is 20 pixels.
    const Wide numerator = saturating_mul(
        saturating_mul(saturating_mul(Wide{d}, Wide{source_desk}), Wide{remote_display}),
        kFixedOne);
    return numerator / (Wide{source_display} * Wide{remote_desk});
}

bool horizontal(Edge e) {
    return e == Edge::Left || e == Edge::Right;
}

} // namespace

DeskRouter::DeskRouter(VirtualDeskV1 desk, config::DeskConfig desk_config)
    : desk_(std::move(desk)), desk_config_(std::move(desk_config)) {}

px::Result<DeskRouter> DeskRouter::open(const topology::TopologyUpdate& local,
                                        const topology::TopologyUpdate& remote,
                                        const std::filesystem::path& path,
                                        std::int32_t modifier_override,
                                        std::uint32_t scroll_override) {
    auto desk_config = config::DeskConfig::load_or_create(path, local, remote);
    if (!desk_config) return px::unexpected(std::move(desk_config).error());
    // The two named values pick a policy, any other non-negative value is rejected, and a negative
    // one keeps the stored policy; a scroll override of 0 keeps the stored scale.
    if (modifier_override == kModifierMacShortcuts)
        desk_config->modifier_policy = config::kMacShortcutModifiers;
    else if (modifier_override == kModifierPhysical)
        desk_config->modifier_policy = config::kPhysicalModifiers;
    else if (modifier_override >= 0)
        return px::fail(px::ErrorKind::InvalidInput, "unknown modifier override");
    if (scroll_override != 0) desk_config->scroll_scale_permille = scroll_override;
    // Validation runs after the overrides so the overridden values are checked too.
    if (auto valid = desk_config->validate(); !valid)
        return px::unexpected(std::move(valid).error());
    auto desk = VirtualDeskV1::resolve(desk_config->placements, local, remote);
    if (!desk) return px::fail(px::ErrorKind::InvalidData, "desk does not resolve");
    // Saving comes after validation and resolution succeed, so a rejected configuration is never
    // written.
    if (modifier_override >= 0 || scroll_override != 0) {
        if (auto saved = config::DeskConfig::save(*desk_config, path); !saved)
            return px::unexpected(std::move(saved).error());
    }
    return DeskRouter(std::move(*desk), std::move(*desk_config));
}

void DeskRouter::set_position(std::size_t index, std::int32_t x, std::int32_t y) {
    if (index >= desk_.screens.size()) std::abort(); // programming error
    position_ = Position{desk_.screens[index].id, x, y};
}

// screen must index desk_.screens; the step carries that display's route_id and the point.
DeskStep DeskRouter::step(DeskStepKind kind, std::size_t screen, layout::Point at) const {
    return {kind, desk_.screens[screen].display.route_id, at.x, at.y};
}

// Decides whether an edge crossing may fire again. Without an earlier crossing on this screen, the
// pointer must be strictly inside the two-pixel bands on every side: for x = 0 and width 1920 that
// means 1 < x < 1918. After a crossing, it only has to move away from, or leave the band of, the
// edge it crossed.
bool DeskRouter::rearmed(std::size_t screen, std::int64_t x, std::int64_t y, std::int32_t dx,
                         std::int32_t dy) const {
    const auto& d = desk_.screens[screen].display;
    const std::int64_t left = d.x, top = d.y;
    const std::int64_t right_band = end_of(d.x, d.width) - 2;
    const std::int64_t bottom_band = end_of(d.y, d.height) - 2;
    if (!last_crossing_ || last_crossing_->screen != screen)
        return left + 1 < x && x < right_band && top + 1 < y && y < bottom_band;
    switch (last_crossing_->edge) {
    case Edge::Left:
        return dx > 0 || x > left + 1;
    case Edge::Right:
        return dx < 0 || x < right_band;
    case Edge::Top:
        return dy > 0 || y > top + 1;
    case Edge::Bottom:
        return dy < 0 || y < bottom_band;
    }
    // Reached only for an Edge value outside the four cases.
    return false;
}

bool DeskRouter::physically_adjoined(const topology::DisplayDescriptor& d, Edge side,
                                     std::int64_t x, std::int64_t y) const {
    // Returns true when another local display sits flush against this side of d and spans the
    // pointer's coordinate along that side, so the edge leads onto that display.
    for (const auto& o : desk_.local_displays) {
        if (o.id == d.id) continue;
        bool adjoins = false;
        switch (side) {
        case Edge::Left:
            adjoins = end_of(o.x, o.width) == d.x;
            break;
        case Edge::Right:
            adjoins = o.x == end_of(d.x, d.width);
            break;
        case Edge::Top:
            adjoins = end_of(o.y, o.height) == d.y;
            break;
        case Edge::Bottom:
            adjoins = o.y == end_of(d.y, d.height);
            break;
        }
        const bool covers = horizontal(side) ? (o.y <= y && y < end_of(o.y, o.height))
                                             : (o.x <= x && x < end_of(o.x, o.width));
        if (adjoins && covers) return true;
    }
    return false;
}

DeskStep DeskRouter::local_motion(std::int32_t x, std::int32_t y, std::int32_t dx, std::int32_t dy,
                                  bool allow) {
    // Local motion is ignored while a remote screen holds the pointer.
    if (remote_screen_) return {};
    std::optional<std::size_t> found;
    // The first local screen containing the point is used.
    for (std::size_t i = 0; i < desk_.screens.size() && !found; ++i)
        if (desk_.screens[i].local && contains(desk_.screens[i].display, x, y)) found = i;
    if (!found) return {};
    const std::size_t l = *found;
    const DeskDisplay& screen = desk_.screens[l];
    const auto& d = screen.display;
    set_position(l, x, y);
    // Once armed, the router stays armed until a crossing clears it.
    if (!armed_) armed_ = rearmed(l, x, y, dx, dy);
    // The position and the arming are updated even when crossing is not allowed.
    if (!allow || !armed_) return {};

    const auto sides = motion_edges(dx, dy);
    // Each edge the motion heads toward is tried in turn; the first that leads to a remote screen
    // wins.
    for (std::size_t k = 0; k < sides.count; ++k) {
        const Edge s = sides.edges[k];
        bool in_band = false;
        switch (s) {
        case Edge::Left:
            in_band = x <= std::int64_t{d.x} + 1;
            break;
        case Edge::Right:
            in_band = x >= end_of(d.x, d.width) - 2;
            break;
        case Edge::Top:
            in_band = y <= std::int64_t{d.y} + 1;
            break;
        case Edge::Bottom:
            in_band = y >= end_of(d.y, d.height) - 2;
            break;
        }
        if (!in_band || physically_adjoined(d, s, x, y)) continue;
        // The pointer's offset along the edge is mapped from display pixels into the screen's desk
        // units, so neighbour is looked up in desk coordinates.
        const std::int64_t coordinate =
            horizontal(s) ? screen.y + std::int64_t{layout::map_offset(std::int64_t{y} - d.y,
                                                                       d.height, screen.height)}
                          : screen.x + std::int64_t{layout::map_offset(std::int64_t{x} - d.x,
                                                                       d.width, screen.width)};
        const auto next = neighbour(desk_.screens, l, s, coordinate);
        // Only a remote neighbour ends local control here.
        if (!next || desk_.screens[*next].local) continue;
        // The pointer enters the neighbour through the edge opposite the one it left.
        const auto entry = entry_point(desk_.screens[*next], coordinate, layout::opposite(s));
        set_position(*next, entry.x, entry.y);
        remote_screen_ = *next;
        source_ = l;
        // Remainders start at zero for the new remote session.
        remainder_x_ = remainder_y_ = 0;
        // Remembered so rearmed can require moving away from this edge before crossing again.
        last_crossing_ = Crossing{l, s};
        armed_ = false;
        return step(DeskStepKind::EnteredRemote, *next, entry);
    }
    return {};
}

DeskStep DeskRouter::remote_motion(std::int32_t dx, std::int32_t dy, bool allow) {
    if (!remote_screen_ || !position_) return {};
    const std::size_t c = *remote_screen_;
    const DeskDisplay& screen = desk_.screens[c];
    // A stored position that belongs to another screen yields an empty step.
    if (position_->screen != screen.id) return {};
    const auto& d = screen.display;
    const std::int64_t raw_x = std::int64_t{position_->x} + dx;
    const std::int64_t raw_y = std::int64_t{position_->y} + dy;
    const std::int64_t last_x = end_of(d.x, d.width) - 1;
    const std::int64_t last_y = end_of(d.y, d.height) - 1;
    // The clamped position stays on the display, whose last pixel is end_of - 1.
    const auto nx = static_cast<std::int32_t>(std::clamp<std::int64_t>(raw_x, d.x, last_x));
    const auto ny = static_cast<std::int32_t>(std::clamp<std::int64_t>(raw_y, d.y, last_y));

    if (allow) {
        const auto sides = motion_edges(dx, dy);
        for (std::size_t k = 0; k < sides.count; ++k) {
            const Edge s = sides.edges[k];
            bool reaches = false;
            switch (s) {
            case Edge::Left:
                // Reaching is tested on the unclamped value, so an overshoot counts: at x = 3 on a
                // display starting at 0, dx = -5 gives -2, which reaches Left, while nx is clamped
                // to 0.
                reaches = raw_x <= d.x;
                break;
            case Edge::Right:
                reaches = raw_x >= last_x;
                break;
            case Edge::Top:
                reaches = raw_y <= d.y;
                break;
            case Edge::Bottom:
                reaches = raw_y >= last_y;
                break;
            }
            if (!reaches) continue;
            // The clamped position supplies the coordinate along the edge.
            const std::int64_t coordinate =
                horizontal(s) ? screen.y + std::int64_t{layout::map_offset(std::int64_t{ny} - d.y,
                                                                           d.height, screen.height)}
                              : screen.x + std::int64_t{layout::map_offset(std::int64_t{nx} - d.x,
                                                                           d.width, screen.width)};
            const auto next = neighbour(desk_.screens, c, s, coordinate);
            if (!next) continue;
            const Edge entered = layout::opposite(s);
            const auto entry = entry_point(desk_.screens[*next], coordinate, entered);
            set_position(*next, entry.x, entry.y);
            // Returning local clears the remote screen, disarms, and records the entered edge, so
            // local_motion needs the pointer to move away from it before crossing back.
            if (desk_.screens[*next].local) {
                remote_screen_.reset();
                armed_ = false;
                last_crossing_ = Crossing{*next, entered};
                return step(DeskStepKind::ReturnedLocal, *next, entry);
            }
            remote_screen_ = *next;
            return step(DeskStepKind::SwitchedRemote, *next, entry);
        }
    }
    // With no crossing, the pointer just moves, held at the screen's border by the clamp.
    set_position(c, nx, ny);
    return step(DeskStepKind::MovedRemote, c, {nx, ny});
}

std::optional<DeskStep> DeskRouter::scaled_remote_motion(std::int32_t dx, std::int32_t dy,
                                                         bool allow) {
    // nullopt here, instead of an empty step, tells the caller that scaling is impossible without
    // a source and a remote screen.
    if (!source_ || !remote_screen_) return std::nullopt;
    const DeskDisplay& s = desk_.screens[*source_];
    const DeskDisplay& c = desk_.screens[*remote_screen_];
    // Each axis is scaled by the source and remote ratios and converted to whole pixels; the
    // fraction carries to the next call.
    const std::int32_t nx = whole_pixels(
        scaled_delta(dx, s.width, c.display.width, s.display.width, c.width), remainder_x_);
    const std::int32_t ny = whole_pixels(
        scaled_delta(dy, s.height, c.display.height, s.display.height, c.height), remainder_y_);
    const DeskStep result = remote_motion(nx, ny, allow);
    // Remainders are dropped after a crossing or an empty step, since they belonged to the old
    // screen pair's scale.
    if (result.kind != DeskStepKind::MovedRemote) remainder_x_ = remainder_y_ = 0;
    return result;
}

// The first local screen with this route_id becomes the motion source; remainders are cleared
// because the scale changes. On false, the source is left as it was.
bool DeskRouter::capture_source(std::uint32_t route_id) {
    for (std::size_t i = 0; i < desk_.screens.size(); ++i) {
        if (desk_.screens[i].local && desk_.screens[i].display.route_id == route_id) {
            source_ = i;
            remainder_x_ = remainder_y_ = 0;
            return true;
        }
    }
    return false;
}

std::optional<DeskStep> DeskRouter::continue_remote(std::uint32_t route_id, std::int32_t x,
                                                    std::int32_t y) {
    // Used only while no remote screen is active; the first remote screen with this route_id that
    // contains the point takes it, disarmed, with source_ left unchanged.
    if (remote_screen_) return std::nullopt;
    for (std::size_t i = 0; i < desk_.screens.size(); ++i) {
        const auto& screen = desk_.screens[i];
        if (screen.local || screen.display.route_id != route_id || !contains(screen.display, x, y))
            continue;
        remote_screen_ = i;
        remainder_x_ = remainder_y_ = 0;
        set_position(i, x, y);
        armed_ = false;
        return step(DeskStepKind::EnteredRemote, i, {x, y});
    }
    return std::nullopt;
}

void DeskRouter::reset() {
    // last_crossing_ survives, so later rearming still depends on the edge crossed last.
    remote_screen_.reset();
    armed_ = false;
    position_.reset();
    source_.reset();
    remainder_x_ = remainder_y_ = 0;
}

} // namespace virtual_desk
