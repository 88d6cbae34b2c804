// The cursor warp: the simulated cursor moves the simulated pointer and records each warp.
#include <gtest/gtest.h>

#include "Platform/Cursor.hpp"
#include "Platform/SimulatedEvents.hpp"

namespace {

// The pointer starts at (10, 10); a warp sets an absolute position, and negative or fractional
// coordinates are kept.
TEST(CursorWarp, MovesThePointerWithoutAnEventAndRecordsIt) {
    platform::SimulatedEventSystem events;
    platform::SimulatedCursor cursor(&events);
    events.setCursorLocation({10, 10});

    EXPECT_TRUE(cursor.warpCursor({1492.5, -300}));
    EXPECT_EQ(events.cursorLocation(), (platform::Point{1492.5, -300}));
    EXPECT_EQ(events.deliveredCount(), 0u) << "a warp posts no event";

    // The user's next move starts where the warp left the pointer.
    events.userMove(2, 3);
    // The relative move adds to the warped position: 1492.5 + 2 = 1494.5 and -300 + 3 = -297.
    EXPECT_EQ(events.cursorLocation(), (platform::Point{1494.5, -297}));

    cursor.failWarp = true;
    EXPECT_FALSE(cursor.warpCursor({0, 0}));
    EXPECT_EQ(events.cursorLocation(), (platform::Point{1494.5, -297}));
    // A failed warp neither moves the pointer nor enters the record, so only the first warp is
    // listed.
    EXPECT_EQ(cursor.warps(), (std::vector<platform::Point>{{1492.5, -300}}));

    cursor.reset();
    EXPECT_TRUE(cursor.warps().empty());
    EXPECT_TRUE(cursor.warpCursor({5, 6})) << "reset clears the failure switch";
}

// The live cursor and events are process-wide, so they are reset before and after to keep this
// warp out of other tests.
TEST(CursorWarp, TheLiveCursorWarpsTheProcessWideSimulatedPointer) {
    platform::simulatedCursor().reset();
    EXPECT_TRUE(platform::liveCursor().warpCursor({40, 50}));
    EXPECT_EQ(platform::simulatedEvents().cursorLocation(), (platform::Point{40, 50}));
    EXPECT_EQ(platform::simulatedCursor().warps().size(), 1u);
    platform::simulatedCursor().reset();
    platform::simulatedEvents().reset();
}

} // namespace
