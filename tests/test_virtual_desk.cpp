/*
 * Exercises the virtual desk from its arithmetic up: map_offset and motion_edges,
 * VirtualDeskV1::resolve checking placements against a local and a remote topology, DeskRouter
 * moving the pointer between local and remote screens, and the px_desk_* C entry points over a
 * router with a configuration file. Placements put screens, named by device and display id, at
 * desk coordinates, optionally with a desk size different from the display's own. A router holds
 * whether the pointer is local or remote, and whether it is armed to cross, so most tests drive it
 * through a sequence of calls. The last argument of display() comes back as the route_id in each
 * DeskStep.
 */
#include "desk_router.hpp"

#include <gtest/gtest.h>

#include "desk_fixtures.hpp"
#include "ffi_handles.hpp"
#include "pontivex.h"

namespace {

using desk_test::display;
using desk_test::topology_of;
using layout::Edge;
using virtual_desk::DeskRouter;
using virtual_desk::DeskStep;
using virtual_desk::Placement;
using virtual_desk::ResolveError;
using virtual_desk::VirtualDeskV1;
using Kind = virtual_desk::DeskStepKind;

// These device ids match the topologies built below; placements naming any other device are
// skipped by resolve.
const std::string L = "L-device";
const std::string R = "R-device";

// Without w and h the desk rectangle takes the display's own size, so a 100-wide display at x 0
// ends where one placed at x 100 begins.
Placement at(const std::string& device, const std::string& id, std::int32_t x, std::int32_t y,
             std::optional<std::uint32_t> w = {}, std::optional<std::uint32_t> h = {}) {
    return {{device, id}, x, y, w, h};
}

// The cases fit an end-to-end mapping, first pixel onto first and last onto last: 1 of a span of 3
// onto a span of 4 is 1·3/2 = 1.5, rounded to 2. A span of 1 maps to 0, offsets outside the span
// clamp to 0 or to the last pixel, and the last case needs arithmetic wider than 32 bits.
TEST(VirtualDesk, MapOffset) {
    EXPECT_EQ(layout::map_offset(5, 1, 100), 0u);
    EXPECT_EQ(layout::map_offset(0, 100, 50), 0u);
    EXPECT_EQ(layout::map_offset(99, 100, 50), 49u);
    EXPECT_EQ(layout::map_offset(-7, 100, 50), 0u);
    EXPECT_EQ(layout::map_offset(1000, 100, 50), 49u);
    EXPECT_EQ(layout::map_offset(1, 3, 4), 2u); // 1.5 rounds up
    EXPECT_EQ(layout::map_offset(0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFF), 0xFFFFFFFEu);
}

// motion_edges gives at most two edges in a fixed array with a count. Negative dy is Top, a zero
// component gives no edge, and the axis with the larger magnitude comes first.
TEST(VirtualDesk, MotionEdges) {
    auto edges = [](std::int32_t dx, std::int32_t dy) {
        auto m = virtual_desk::motion_edges(dx, dy);
        return std::vector<Edge>(m.edges, m.edges + m.count);
    };
    // Equal magnitudes put the horizontal edge first.
    EXPECT_EQ(edges(3, -3), (std::vector<Edge>{Edge::Right, Edge::Top}));
    EXPECT_EQ(edges(0, 5), (std::vector<Edge>{Edge::Bottom}));
    EXPECT_EQ(edges(0, 0), (std::vector<Edge>{}));
    EXPECT_EQ(edges(-1, 4), (std::vector<Edge>{Edge::Bottom, Edge::Left}));
    // |INT32_MIN| is one more than INT32_MAX, so Left comes first; the magnitudes must be compared
    // without negating INT32_MIN in 32 bits.
    EXPECT_EQ(edges(INT32_MIN, INT32_MAX), (std::vector<Edge>{Edge::Left, Edge::Bottom}));
}

TEST(VirtualDesk, ResolveFailures) {
    auto local = topology_of(L, {display("1", 0, 0, 100, 100, 1)});
    auto remote = topology_of(R, {display("7", 0, 0, 100, 100, 2)});
    struct Case {
        const char* why;
        std::vector<Placement> placements;
        std::optional<ResolveError> want;
    };
    // All 129 name an unknown device, which alone would be skipped, so the count limit applies to
    // the list as given.
    std::vector<Placement> many;
    for (int i = 0; i < 129; ++i)
        many.push_back(at("X", std::to_string(i), 0, 0));
    // Rectangles are half-open: x 0 and x 100 with width 100 only touch, and x 99 overlaps by one
    // column. A right edge of INT32_MAX − 99 + 100 = 2^31 is accepted while 2^31 + 1 is not, so
    // edges are computed past the int32 range. Duplicates count even for a disconnected device.
    const Case cases[] = {
        {"side by side", {at(L, "1", 0, 0), at(R, "7", 100, 0)}, std::nullopt},
        {"one pixel into the other", {at(L, "1", 0, 0), at(R, "7", 99, 0)}, ResolveError::Overlap},
        {"only corners touch", {at(L, "1", 0, 0), at(R, "7", 100, 100)}, std::nullopt},
        {"duplicate of a disconnected display",
         {at("gone", "1", 0, 0), at("gone", "1", 500, 0)},
         ResolveError::DuplicateScreen},
        {"unknown device and display are skipped",
         {at("gone", "1", 0, 0), at(L, "9", 0, 0), at(L, "1", 0, 0)},
         std::nullopt},
        {"right edge exactly 2^31", {at(L, "1", INT32_MAX - 99, 0)}, std::nullopt},
        {"right edge one past 2^31",
         {at(L, "1", INT32_MAX - 98, 0)},
         ResolveError::InvalidPlacement},
        {"bottom edge past 2^31 through a virtual size",
         {at(L, "1", 0, 2, 10, INT32_MAX)},
         ResolveError::InvalidPlacement},
        {"virtual width 0", {at(L, "1", 0, 0, 0u)}, ResolveError::InvalidPlacement},
        {"empty display id", {at(L, "", 0, 0)}, ResolveError::InvalidPlacement},
        {"129 placements", many, ResolveError::InvalidPlacement},
    };
    for (const auto& c : cases) {
        // Labels any failure with the case's text, since the cases share one loop.
        SCOPED_TRACE(c.why);
        auto r = VirtualDeskV1::resolve(c.placements, local, remote);
        if (c.want) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.want);
        } else {
            EXPECT_TRUE(r);
        }
    }
    // Both calls pass no placements, so these errors come from the topologies alone.
    EXPECT_EQ(VirtualDeskV1::resolve({}, local, topology_of(R, {}, 0)).error(),
              ResolveError::InvalidTopology);
    EXPECT_EQ(VirtualDeskV1::resolve({}, local, topology_of(L, {}, 5)).error(),
              ResolveError::InvalidPlacement);
}

// Order is by device id, then display id, as strings: "A" before "B", and "10" before "2".
TEST(VirtualDesk, ScreensAreOrderedByDeviceThenDisplay) {
    auto local = topology_of("B", {display("2", 0, 0, 10, 10, 1), display("10", 10, 0, 10, 10, 2)});
    auto remote = topology_of("A", {display("z", 0, 0, 10, 10, 3)});
    auto desk = VirtualDeskV1::resolve(
        {at("B", "2", 0, 0), at("B", "10", 10, 0), at("A", "z", 20, 0)}, local, remote);
    ASSERT_TRUE(desk);
    ASSERT_EQ(desk->screens.size(), 3u);
    EXPECT_EQ(desk->screens[0].id.device_id, "A");
    EXPECT_EQ(desk->screens[1].id.display_id, "10");
    EXPECT_EQ(desk->screens[2].id.display_id, "2");
    EXPECT_FALSE(desk->screens[0].local);
}

// Desk column or row given to entry_point is absolute; its offset in the desk rectangle is mapped
// onto the display's size and lands 8 pixels inside the entered side. Top: desk column 1440 + 1599
// is the last of 1600, so x = 500 + 1919 = 2419, y = 0 + 8.
TEST(VirtualDesk, EntryPointUsesTheDisplaysOwnSize) {
    virtual_desk::DeskDisplay remote{
        {R, "7"}, display("7", 500, 0, 1920, 1080, 2), 1440, 0, 1600, 900, false};
    // Desk rows 0..899 map onto display rows 0..1079.
    EXPECT_EQ(virtual_desk::entry_point(remote, 899, Edge::Left), (layout::Point{508, 1079}));
    EXPECT_EQ(virtual_desk::entry_point(remote, 0, Edge::Right),
              (layout::Point{500 + 1919 - 8, 0}));
    EXPECT_EQ(virtual_desk::entry_point(remote, 1440 + 1599, Edge::Top), (layout::Point{2419, 8}));
    // With a one-pixel-wide display the inset cannot go past column 0.
    virtual_desk::DeskDisplay thin{{L, "1"}, display("1", 0, 0, 1, 100, 1), 0, 0, 1, 100, true};
    EXPECT_EQ(virtual_desk::entry_point(thin, 50, Edge::Left).x, 0);
}

// A local 100x100 display with a remote 200x100 display to its right in the arrangement.
struct DeskFixture {
    topology::TopologyUpdate local = topology_of(L, {display("1", 0, 0, 100, 100, 1)});
    topology::TopologyUpdate remote = topology_of(R, {display("7", 0, 0, 200, 100, 9)});
    // Throws rather than using ASSERT, since gtest's fatal assertions only work in functions
    // returning void.
    DeskRouter router(std::vector<Placement> placements) {
        auto desk = VirtualDeskV1::resolve(placements, local, remote);
        if (!desk) throw std::runtime_error("fixture does not resolve");
        config::DeskConfig c;
        c.placements = placements;
        return DeskRouter(std::move(*desk), c);
    }
    DeskRouter side_by_side() { return router({at(L, "1", 0, 0), at(R, "7", 100, 0)}); }
};

// With the fifth argument false no crossing happens even inside the band.
TEST(DeskRouter, CrossesFromTheTwoRightmostColumnsOnly) {
    DeskFixture f;
    auto r = f.side_by_side();
    EXPECT_EQ(r.local_motion(97, 50, 1, 0, true), DeskStep{});
    EXPECT_EQ(r.local_motion(98, 50, 1, 0, false), DeskStep{}); // not allowed now
    // Desk x 100 is the remote display's x 0, entered 8 pixels in; row 50 of 100 maps to row 50 of
    // 100.
    EXPECT_EQ(r.local_motion(98, 50, 1, 0, true), (DeskStep{Kind::EnteredRemote, 9, 8, 50}));
    EXPECT_TRUE(r.remote());
    EXPECT_EQ(r.local_motion(98, 50, 1, 0, true), DeskStep{}); // remote: local motion is ignored
}

// Entered at row 10, so (0, −50) clamps to row 0 and (5000, 0) to column 199, the remote display
// being 200 wide.
TEST(DeskRouter, RemoteMotionClampsAndReturnsToBeRearmed) {
    DeskFixture f;
    auto r = f.side_by_side();
    ASSERT_EQ(r.local_motion(99, 10, 5, 0, true).kind, Kind::EnteredRemote);
    // Pushing against a side without a neighbour stays on the last pixel.
    EXPECT_EQ(r.remote_motion(0, -50, true), (DeskStep{Kind::MovedRemote, 9, 8, 0}));
    EXPECT_EQ(r.remote_motion(5000, 0, true), (DeskStep{Kind::MovedRemote, 9, 199, 0}));
    EXPECT_EQ(r.remote_motion(0, 0, true), (DeskStep{Kind::MovedRemote, 9, 199, 0}));
    // With the flag false the pointer reaches column 0 against the local screen but does not
    // cross.
    EXPECT_EQ(r.remote_motion(-500, 0, false), (DeskStep{Kind::MovedRemote, 9, 0, 0}));
    // Back through the remote left side: onto the local right band, inset 1.
    EXPECT_EQ(r.remote_motion(-1, 0, true), (DeskStep{Kind::ReturnedLocal, 1, 98, 0}));
    EXPECT_FALSE(r.remote());
    EXPECT_EQ(r.remote_motion(-1, 0, true), DeskStep{});
    // Still in the band and still moving right: no crossing until it moves away or leaves it.
    EXPECT_EQ(r.local_motion(98, 0, 1, 0, true), DeskStep{});
    EXPECT_EQ(r.local_motion(99, 0, 1, 0, true), DeskStep{});
    EXPECT_EQ(r.local_motion(98, 0, -1, 0, true), DeskStep{}); // re-arms, moving away
    EXPECT_EQ(r.local_motion(99, 0, 1, 0, true).kind, Kind::EnteredRemote);
}

// Row 10 runs into display "2", which the pointer reaches physically without the router; row 60 is
// below its 50 rows.
TEST(DeskRouter, PhysicallyAdjoiningLocalDisplayBlocksTheCrossing) {
    DeskFixture f;
    // A second local display stands right of "1" in local coordinates, rows 0..49 only.
    f.local.displays.push_back(display("2", 100, 0, 100, 50, 2));
    auto r = f.router({at(L, "1", 0, 0), at(R, "7", 100, 0), at(L, "2", -100, 0)});
    EXPECT_EQ(r.local_motion(99, 10, 1, 0, true), DeskStep{});
    EXPECT_EQ(r.local_motion(99, 60, 1, 0, true).kind, Kind::EnteredRemote);
}

// Remote "8" (route 10) is placed directly below the local display.
TEST(DeskRouter, MainlyVerticalMotionTriesTheVerticalSideFirst) {
    DeskFixture f;
    f.remote.displays.push_back(display("8", 0, 0, 100, 100, 10));
    auto r = f.router({at(L, "1", 0, 0), at(R, "7", 100, 0), at(R, "8", 0, 100)});
    // In the bottom-right corner: down wins for (1, 5), right for (5, 1).
    auto down = r.local_motion(99, 99, 1, 5, true);
    EXPECT_EQ(down.route_id, 10u);
    r.reset();
    auto r2 = f.router({at(L, "1", 0, 0), at(R, "7", 100, 0), at(R, "8", 0, 100)});
    EXPECT_EQ(r2.local_motion(99, 99, 5, 1, true).route_id, 9u);
    // Mainly vertical but no screen below: falls back to the right side.
    auto r3 = f.side_by_side();
    // No screen below, so the horizontal edge that motion_edges lists second is used.
    EXPECT_EQ(r3.local_motion(99, 99, 1, 5, true).route_id, 9u);
}

// The second remote display stands at physical x 200, and on the desk right after "7" (100 + 200 =
// 300).
TEST(DeskRouter, SwitchesBetweenRemoteScreens) {
    DeskFixture f;
    f.remote.displays.push_back(display("8", 200, 0, 100, 100, 10));
    auto r = f.router({at(L, "1", 0, 0), at(R, "7", 100, 0), at(R, "8", 300, 0)});
    ASSERT_EQ(r.local_motion(99, 50, 1, 0, true).kind, Kind::EnteredRemote);
    // 8 + 191 = 199, the last column of "7", with the flag set: the pointer switches to "8",
    // entered 8 in from its side at 200, so x 208.
    EXPECT_EQ(r.remote_motion(191, 0, true), (DeskStep{Kind::SwitchedRemote, 10, 208, 50}));
    EXPECT_EQ(r.remote_motion(1, 0, true), (DeskStep{Kind::MovedRemote, 10, 209, 50}));
}

TEST(DeskRouter, ScaledMotion) {
    DeskFixture f;
    {
        auto r = f.router({at(L, "1", 0, 0), at(R, "7", 100, 0)});
        ASSERT_EQ(r.local_motion(99, 50, 1, 0, true).kind, Kind::EnteredRemote);
        // Desk and display sizes are equal here, so motion passes unscaled: (8, 50) + (3, −2).
        EXPECT_EQ(r.scaled_remote_motion(3, -2, true), (DeskStep{Kind::MovedRemote, 9, 11, 48}));
    }
    {
        // The remote display is half as wide as its desk rectangle.
        auto r = f.router({at(L, "1", 0, 0), at(R, "7", 100, 0, 400, 100)});
        EXPECT_FALSE(r.scaled_remote_motion(1, 0, true)); // local: no result
        ASSERT_EQ(r.local_motion(99, 50, 1, 0, true).kind, Kind::EnteredRemote);
        std::vector<std::int32_t> xs;
        for (int i = 0; i < 4; ++i)
            xs.push_back(r.scaled_remote_motion(1, 0, true)->x);
        // Each desk pixel is half a display pixel. Starting at x 8, dropping the fractions would
        // leave x at 8, so the remainder is carried between calls.
        EXPECT_EQ(xs, (std::vector<std::int32_t>{9, 9, 10, 10}));
    }
    {
        // Peer-supplied extremes saturate instead of overflowing.
        f.remote.displays[0] = display("7", 0, 0, 0x7fffffff, 100, 9);
        auto r = f.router({at(L, "1", 0, 0), at(R, "7", 100, 0, 1, 100)});
        ASSERT_EQ(r.local_motion(99, 50, 1, 0, true).kind, Kind::EnteredRemote);
        // Desk width 1 against a display width of 0x7fffffff makes the scale huge; results clamp
        // to columns 0 and width − 1.
        EXPECT_EQ(r.scaled_remote_motion(INT32_MIN, 0, false)->x, 0);
        EXPECT_EQ(r.scaled_remote_motion(INT32_MAX, 0, false)->x, 0x7ffffffe);
    }
}

TEST(DeskRouter, CaptureContinueAndReset) {
    DeskFixture f;
    auto r = f.side_by_side();
    // Only local routes are capture sources.
    EXPECT_FALSE(r.capture_source(9)); // remote displays are not capture sources
    EXPECT_TRUE(r.capture_source(1));
    EXPECT_FALSE(r.continue_remote(9, 200, 0)); // outside the remote display
    // continue_remote enters at the given physical point when the router is local and the point
    // lies inside the display; x 200 is one past a 200-wide display.
    EXPECT_EQ(r.continue_remote(9, 199, 99), (DeskStep{Kind::EnteredRemote, 9, 199, 99}));
    EXPECT_FALSE(r.continue_remote(9, 10, 10)); // already remote
    // Already at the bottom-right pixel, so the motion clamps in place.
    EXPECT_EQ(r.scaled_remote_motion(1, 1, true), (DeskStep{Kind::MovedRemote, 9, 199, 99}));
    r.reset();
    EXPECT_FALSE(r.remote());
    EXPECT_FALSE(r.armed());
    EXPECT_FALSE(r.scaled_remote_motion(1, 0, true));
}

// ---- C entry points ----

struct Handles {
    desk_test::TempDir dir;
    // The test owns these handles and deletes them itself; px_desk_new is handed the pointers
    // only.
    PxTopology* local = new PxTopology{topology_of(L, {display("1", 0, 0, 100, 100, 1)})};
    PxTopology* remote = new PxTopology{topology_of(R, {display("7", 0, 0, 200, 100, 9)})};
    std::string path = (dir / "desk.json").native();
    ~Handles() {
        delete local;
        delete remote;
    }
};

TEST(DeskEntryPoints, NewStoresOverridesOnly) {
    Handles h;
    // Modifier 2 is refused, while −1 leaves the modifier at 0 and scroll scale 0 gives 1000.
    EXPECT_EQ(px_desk_new(h.local, h.remote, h.path.c_str(), 2, 0), nullptr);
    PxDesk* desk = px_desk_new(h.local, h.remote, h.path.c_str(), -1, 0);
    ASSERT_NE(desk, nullptr);
    const std::string created = desk_test::read_all(h.path);
    EXPECT_EQ(px_desk_modifier(desk), 0);
    EXPECT_EQ(px_desk_scroll_scale(desk), 1000u);
    px_desk_free(desk);

    // A refused call leaves the file written by the previous one unchanged.
    EXPECT_EQ(px_desk_new(h.local, h.remote, h.path.c_str(), -1, 99), nullptr);
    EXPECT_EQ(desk_test::read_all(h.path), created);
    desk = px_desk_new(h.local, h.remote, h.path.c_str(), 1, 2500);
    ASSERT_NE(desk, nullptr);
    EXPECT_EQ(px_desk_modifier(desk), 1);
    EXPECT_EQ(px_desk_scroll_scale(desk), 2500u);
    EXPECT_NE(desk_test::read_all(h.path).find("\"physical\""), std::string::npos);
    px_desk_free(desk);

    EXPECT_EQ(px_desk_new(nullptr, h.remote, h.path.c_str(), -1, 0), nullptr);
    // Null handles give the defaults, and free and reset accept null.
    EXPECT_EQ(px_desk_scroll_scale(nullptr), 1000u);
    EXPECT_EQ(px_desk_modifier(nullptr), 0);
    px_desk_free(nullptr);
    px_desk_reset(nullptr);
}

TEST(DeskEntryPoints, StepsThroughTheRouter) {
    Handles h;
    PxDesk* desk = px_desk_new(h.local, h.remote, h.path.c_str(), -1, 0);
    ASSERT_NE(desk, nullptr);
    // Each entry point writes the step only when it returns 1.
    PxDeskStep step{7, 7, 7, 7};
    EXPECT_EQ(px_desk_scaled_remote_motion(desk, 1, 0, true, &step), 0);
    EXPECT_EQ(step.kind, 7u); // untouched
    EXPECT_EQ(px_desk_local_motion(desk, 50, 50, 1, 0, true, &step), 1);
    // A motion that crosses nothing still returns 1, with kind NONE and route 0.
    EXPECT_EQ(step.kind, PX_DESK_STEP_NONE);
    EXPECT_EQ(step.routeId, 0u);
    EXPECT_EQ(px_desk_local_motion(desk, 99, 50, 1, 0, true, &step), 1);
    EXPECT_EQ(step.kind, PX_DESK_STEP_ENTERED_REMOTE);
    EXPECT_EQ(step.routeId, 9u);
    EXPECT_EQ(px_desk_remote_motion(desk, 2, 0, true, &step), 1);
    EXPECT_EQ(step.kind, PX_DESK_STEP_MOVED_REMOTE);
    // A null out pointer makes the call return 0.
    EXPECT_EQ(px_desk_local_motion(desk, 0, 0, 0, 0, true, nullptr), 0);
    EXPECT_EQ(px_desk_capture_source(desk, 1), 1);
    // The router is remote after the moves above, so continuing is refused until reset.
    EXPECT_EQ(px_desk_continue_remote(desk, 9, 1, 1, &step), 0);
    px_desk_reset(desk);
    EXPECT_EQ(px_desk_continue_remote(desk, 9, 1, 1, &step), 1);
    EXPECT_EQ(step.kind, PX_DESK_STEP_ENTERED_REMOTE);
    px_desk_free(desk);
}

} // namespace
