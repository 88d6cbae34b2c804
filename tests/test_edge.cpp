/*
 * Checks the edge-crossing tracker through its C interface and the layout code under it: crossing
 * from a local rectangle onto a remote one, moving there, returning, re-arming, and refusing bad
 * rectangles. The layout tests map a pointer position across a pair of edges and check validation
 * of rectangles, ids and transfers. The tracker test uses one handle whose state carries from step
 * to step, so each expectation depends on the calls before it.
 */
#include "edge.hpp"

#include <gtest/gtest.h>

#include "pontivex.h"

namespace {

using layout::Edge;
using layout::Point;
using layout::Rect;

// Owns one tracker for a 100x50 local rectangle at the origin whose right side meets a 200x100
// remote rectangle at x 100, and frees it when the test ends.
struct EdgeHandle {
    PxEdge* h = px_edge_new(0, 0, 100, 50, 100, 0, 200, 100);
    ~EdgeHandle() { px_edge_free(h); }
};

TEST(EdgeTracker, CrossesReturnsAndRearms) {
    EdgeHandle e;
    ASSERT_NE(e.h, nullptr);
    int32_t x = -1, y = -1;
    // At x 97 nothing happens. At 98 the pointer crosses and lands at x 108 on the remote side,
    // with y 49, the last of 50 rows, mapped to 99, the last of 100 rows.
    EXPECT_EQ(px_edge_local_motion(e.h, 97, 10, 1, true, &x, &y), 0);
    EXPECT_EQ(px_edge_local_motion(e.h, 98, 49, 1, true, &x, &y), 1);
    EXPECT_EQ((Point{x, y}), (Point{108, 99}));

    // Left without allow stops at remote.x + 1; with allow it returns once the raw x reaches it.
    EXPECT_EQ(px_edge_remote_motion(e.h, -500, -99, false, &x, &y), 2);
    EXPECT_EQ((Point{x, y}), (Point{101, 0}));
    // Return code 3 places the pointer back at local x 98. The next remote motion reports 0
    // because control is local again.
    EXPECT_EQ(px_edge_remote_motion(e.h, -1, 0, true, &x, &y), 3);
    EXPECT_EQ((Point{x, y}), (Point{98, 0}));
    EXPECT_EQ(px_edge_remote_motion(e.h, -1, 0, true, &x, &y), 0);

    // Disarmed until the pointer has been 16 pixels away from the right side.
    EXPECT_EQ(px_edge_local_motion(e.h, 98, 0, 1, true, &x, &y), 0);
    // 84 is only 15 pixels from the last column 99, so the tracker stays disarmed. 83 is 16 away
    // and re-arms it, which lets the next move to 98 cross.
    EXPECT_EQ(px_edge_local_motion(e.h, 84, 0, 1, true, &x, &y), 0);
    EXPECT_EQ(px_edge_local_motion(e.h, 98, 0, 1, true, &x, &y), 0);
    EXPECT_EQ(px_edge_local_motion(e.h, 83, 0, 1, true, &x, &y), 0);
    EXPECT_EQ(px_edge_local_motion(e.h, 98, 0, 1, true, &x, &y), 1);
    EXPECT_EQ((Point{x, y}), (Point{108, 0}));

    // Even with a null output pointer, the -1 call still moves the remote position from 108 to
    // 109, and the next zero-delta call reports that position.
    EXPECT_EQ(px_edge_remote_motion(e.h, 1, 0, true, nullptr, &y), -1); // still applied
    EXPECT_EQ(px_edge_remote_motion(e.h, 0, 0, true, &x, &y), 2);
    EXPECT_EQ(x, 109);
    // After reset the tracker is local and disarmed, so neither a remote motion nor a local move
    // to the crossing column does anything.
    px_edge_reset(e.h);
    EXPECT_EQ(px_edge_remote_motion(e.h, 0, 0, true, &x, &y), 0);
    EXPECT_EQ(px_edge_local_motion(e.h, 98, 0, 1, true, &x, &y), 0); // reset disarms
    // A null handle or a null output pointer gives -1.
    EXPECT_EQ(px_edge_local_motion(nullptr, 98, 0, 1, true, &x, &y), -1);
    EXPECT_EQ(px_edge_local_motion(e.h, 98, 0, 1, true, &x, nullptr), -1);
}

TEST(EdgeTracker, RefusesDegenerateRectangles) {
    // These are refused: a remote rectangle only 1 wide, a local rectangle with height 0, and a
    // local rectangle whose right side would pass INT32_MAX. A right side that ends exactly at
    // 2^31 is still accepted.
    EXPECT_EQ(px_edge_new(0, 0, 100, 50, 100, 0, 1, 100), nullptr);
    EXPECT_EQ(px_edge_new(0, 0, 100, 0, 100, 0, 200, 100), nullptr);
    EXPECT_EQ(px_edge_new(INT32_MAX, 0, 2, 50, 0, 0, 200, 100), nullptr);
    PxEdge* edge_at_limit = px_edge_new(INT32_MAX - 99, 0, 100, 50, 0, 0, 2, 100);
    EXPECT_NE(edge_at_limit, nullptr);
    px_edge_free(edge_at_limit);
    px_edge_free(nullptr);
    const Rect ok{0, 0, 10, 10, 0};
    // Both numbers given to create must be positive and the second must exceed the first: (0,16)
    // and (8,8) fail, while (8,9) succeeds.
    EXPECT_FALSE(edge::EdgeTracker::create(ok, ok, 0, 16));
    EXPECT_FALSE(edge::EdgeTracker::create(ok, ok, 8, 8));
    EXPECT_TRUE(edge::EdgeTracker::create(ok, ok, 8, 9));
}

TEST(Layout, MapEdgePosition) {
    const Rect from{0, 0, 100, 50, 1};
    // Rect fields are x, y, width, height and id. The last row 49 of the 50-high source maps to
    // the last row 99 of the 100-high target, and x lands one column inside the target at 101.
    EXPECT_EQ(
        layout::map_edge_position(from, Edge::Right, {100, 0, 200, 100, 2}, Edge::Left, 99, 49),
        (Point{101, 99}));
    // A target only 1 wide has no inner column, so x stays on its only column, 100.
    EXPECT_EQ(layout::map_edge_position(from, Edge::Right, {100, 0, 1, 100, 2}, Edge::Left, 99, 0),
              (Point{100, 0}));
    // Crossing to the left lands at x -2, one column in from the target's last column -1. Row 25
    // of 50 maps to row 1 of 3, which gives y 6.
    EXPECT_EQ(layout::map_edge_position(from, Edge::Left, {-10, 5, 10, 3, 2}, Edge::Right, 0, 25),
              (Point{-2, 6}));
    EXPECT_EQ(layout::map_edge_position(from, Edge::Bottom, {0, 50, 50, 30, 2}, Edge::Top, 99, 49),
              (Point{49, 51}));
    EXPECT_EQ(layout::map_edge_position(from, Edge::Top, {0, -1, 100, 1, 2}, Edge::Bottom, 0, 0),
              (Point{0, -1}));
    // When the target's right side lies at 2^31, x still comes out as the target's left column,
    // INT32_MAX - 1.
    EXPECT_EQ(layout::map_edge_position(from, Edge::Right, {INT32_MAX - 1, 0, 2, 100, 2},
                                        Edge::Right, 0, 0)
                  .x,
              INT32_MAX - 1);
}

TEST(Layout, ValidateAndTransfers) {
    layout::Layout base;
    base.local = {{0, 0, 100, 100, 1}};
    base.remote = {{100, 0, 200, 100, 2}};
    base.transfers = {{1, 2, Edge::Right, Edge::Left}};
    struct Case {
        const char* why;
        void (*edit)(layout::Layout&);
        std::optional<layout::LayoutError> want;
    };
    using E = layout::LayoutError;
    // Each case edits a copy of a valid layout, with local rectangle 1 joined right-to-left to
    // remote rectangle 2, and names the error validate must give, or none.
    const Case cases[] = {
        {"valid", [](layout::Layout&) {}, std::nullopt},
        {"zero width", [](layout::Layout& l) { l.remote[0].width = 0; }, E::InvalidRect},
        {"edge past 2^31", [](layout::Layout& l) { l.local[0].x = INT32_MAX; }, E::InvalidRect},
        {"id used twice", [](layout::Layout& l) { l.remote[0].id = 1; }, E::DuplicateId},
        {"to names a local rectangle", [](layout::Layout& l) { l.transfers[0].to = 1; },
         E::UnknownRect},
        {"from names a remote rectangle", [](layout::Layout& l) { l.transfers[0].from = 2; },
         E::UnknownRect},
        {"right to right", [](layout::Layout& l) { l.transfers[0].to_edge = Edge::Right; },
         E::InvalidTransfer},
        {"two transfers from one side",
         [](layout::Layout& l) { l.transfers.push_back(l.transfers[0]); }, E::InvalidTransfer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto l = base;
        c.edit(l);
        EXPECT_EQ(l.validate(), c.want);
    }

    // find_transfer looks a transfer up by source rectangle id and side. This layout has no
    // transfer from the left side of rectangle 1.
    auto t = base.find_transfer(1, Edge::Right);
    ASSERT_TRUE(t);
    EXPECT_FALSE(base.find_transfer(1, Edge::Left));
    // The local and remote heights match, so y 99 stays 99 while x enters one column inside the
    // remote at 101. The way back from the remote's left column lands at local x 98.
    EXPECT_EQ(base.local_to_remote(*t, 99, 99), (Point{101, 99}));
    EXPECT_EQ(base.remote_to_local(*t, 100, 0), (Point{98, 0}));
    auto unusable = base;
    // A transfer whose target side is kNoEdge is not found at all.
    unusable.transfers[0].to_edge = static_cast<Edge>(layout::kNoEdge);
    EXPECT_FALSE(unusable.find_transfer(1, Edge::Right));
    // A transfer that names an unknown rectangle, 42, gives no mapping.
    layout::LayoutTransfer dangling{1, 42, Edge::Right, Edge::Left};
    EXPECT_FALSE(base.local_to_remote(dangling, 0, 0));
}

} // namespace
