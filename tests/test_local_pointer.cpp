/*
 * Tests the pointer-sharing rules through both the C++ types and the C functions over them,
 * including null handles. Predicates decide whether an encoded motion, return or position message
 * applies, given the duplex state, the lease, a flag word and the exact bytes. Encoders check
 * their ranges and buffer sizes. LocalPointer keeps a pointer inside a rectangle and reports its
 * movement as a delta once it rests or pushes against an edge. It then waits for the peer's
 * position to confirm a warp, failing after 3000 ms.
 */
#include <gtest/gtest.h>

#include <vector>

#include "duplex.hpp"
#include "local_pointer.hpp"
#include "pointer_motion.hpp"
#include "pontivex.h"

namespace {

using local_pointer::Delta;
using local_pointer::LocalPointer;
using Bytes = std::vector<std::uint8_t>;

// Motion below needs both bits, return only 0x800 and position only 0x2000.
constexpr std::uint32_t kPointerFlags = 0x800 | 0x2000;

// These helpers dereference the encoders' results, which the fixed inputs here make succeed.
Bytes motion(std::uint64_t lease) {
    return *pointer_motion::encode({lease, 1, 2, false}, 1, 1);
}
Bytes ret(std::uint64_t lease) {
    return *pointer_motion::encode_return({lease, 7, 5, 6}, 1, 1);
}
Bytes position(std::uint64_t lease) {
    return *pointer_motion::encode_position({lease, 7, 5, 6}, 1, 1);
}

// A duplex in the sending direction: a selection made and accepted.
duplex::Duplex sending() {
    duplex::Duplex d;
    d.apply(duplex::DuplexAction::Select);
    d.apply(duplex::DuplexAction::SelectionAccepted);
    return d;
}

TEST(PointerPredicates, MotionWaitsForTheConfirmedEntry) {
    auto d = sending();
    EXPECT_TRUE(pointer_motion::motion_applies(d, 9, kPointerFlags, motion(9)));
    EXPECT_FALSE(pointer_motion::motion_applies(d, 8, kPointerFlags, motion(9)));
    EXPECT_FALSE(pointer_motion::motion_applies(d, 9, 0x2000, motion(9)));
    // Awaiting entry for lease 9 holds motion back until confirm_entry for the same lease.
    ASSERT_TRUE(d.await_entry(9));
    EXPECT_FALSE(pointer_motion::motion_applies(d, 9, kPointerFlags, motion(9)));
    ASSERT_TRUE(d.confirm_entry(9));
    EXPECT_TRUE(pointer_motion::motion_applies(d, 9, kPointerFlags, motion(9)));
    // The bytes must have the encoded length exactly, and a changed byte is refused as well.
    Bytes longer = motion(9);
    longer.push_back(0);
    EXPECT_FALSE(pointer_motion::motion_applies(d, 9, kPointerFlags, longer));
    Bytes unclear = motion(9);
    unclear[50] = 2;
    EXPECT_FALSE(pointer_motion::motion_applies(d, 9, kPointerFlags, unclear));
    duplex::Duplex local;
    EXPECT_FALSE(pointer_motion::motion_applies(local, 9, kPointerFlags, motion(9)));
}

TEST(PointerPredicates, ReturnAndPositionNeedTheirFlags) {
    duplex::Duplex d;
    ASSERT_TRUE(d.apply(duplex::DuplexAction::Receive));
    EXPECT_TRUE(pointer_motion::return_applies(d, 3, 0x800, ret(3)));
    EXPECT_FALSE(pointer_motion::return_applies(d, 3, 0x2000, ret(3)));
    EXPECT_FALSE(pointer_motion::return_applies(d, 0, 0x800, ret(3)));
    // This message has the same lease but the position type, so return_applies refuses it.
    EXPECT_FALSE(pointer_motion::return_applies(d, 3, 0x800, position(3))); // type 18
    EXPECT_TRUE(pointer_motion::position_applies(d, 3, 0x2000, position(3)));
    EXPECT_FALSE(pointer_motion::position_applies(d, 3, 0x800, position(3)));
    EXPECT_FALSE(pointer_motion::position_applies(d, 4, 0x2000, position(3)));
    const auto s = sending();
    EXPECT_FALSE(pointer_motion::return_applies(s, 3, 0x800, ret(3)));

    const Bytes m = motion(1);
    EXPECT_EQ(px_pointer_motion_applies(nullptr, 1, kPointerFlags, m.data(), m.size()), 0);
}

TEST(PointerEncoders, DeltaLimitsAndRouteSign) {
    Bytes out(64);
    // Deltas from -32768 to 32768 inclusive encode to 51 bytes, and one step beyond either end
    // returns -1.
    EXPECT_EQ(px_pointer_motion_encode(1, 32768, -32768, 0, 1, 1, out.data(), out.size()), 51);
    EXPECT_EQ(px_pointer_motion_encode(1, 32769, 0, 0, 1, 1, out.data(), out.size()), -1);
    EXPECT_EQ(px_pointer_motion_encode(1, 0, -32769, 0, 1, 1, out.data(), out.size()), -1);
    EXPECT_EQ(px_pointer_return_encode(1, -1, 0, 0, 1, 1, out.data(), out.size()), -1);
    // A return message does not fit in 53 bytes, while a position message takes exactly 54.
    EXPECT_EQ(px_pointer_return_encode(1, 7, 0, 0, 1, 1, out.data(), 53), -1);
    EXPECT_EQ(px_pointer_position_encode(1, 7, 0, 0, 1, 1, out.data(), 54), 54);
    EXPECT_EQ(px_pointer_entered_encode(0, 1, 1, out.data(), out.size()), -1);
}

TEST(LocalPointer, ConstructionRefusals) {
    EXPECT_FALSE(LocalPointer::create({0, 0, 0, 10}, 0, 0));
    EXPECT_FALSE(LocalPointer::create({0, 0, 10, 10}, 10, 0));
    // The rectangle needs a positive width and must contain the start, so 10 in a width of 10 is
    // outside. These two cases put the boundary at the last column, x + width - 1, fitting in
    // Int32: 0x7ffffffe + 1 does, 0x7fffffff + 1 does not.
    EXPECT_FALSE(LocalPointer::create({0x7fffffff, 0, 2, 10}, 0x7fffffff, 0));
    EXPECT_TRUE(LocalPointer::create({0x7ffffffe, 0, 2, 10}, 0x7fffffff, 0));
    EXPECT_EQ(px_pointer_local_new(0, 0, 100, 100, -1, 0), nullptr);
}

TEST(LocalPointer, RestThenReportThenWarp) {
    auto p = *LocalPointer::create({0, 0, 100, 100}, 50, 50);
    Delta d;
    EXPECT_EQ(p.observe(60, 55, 1000), 2);
    EXPECT_EQ(p.observe(61, 55, 1000), 1);
    EXPECT_TRUE(p.active());
    // A delta is reported only after 120 ms of rest since the last observation at 1000. It runs
    // from the start 50,50 to the observed 61,55.
    EXPECT_EQ(p.poll(1119, d), 0);
    ASSERT_EQ(p.poll(1120, d), 1);
    EXPECT_EQ(d.dx, 11);
    EXPECT_EQ(d.dy, 5);
    EXPECT_TRUE(p.warp_pending());
    EXPECT_EQ(p.warp_x(), 61);
    EXPECT_EQ(p.warp_y(), 55);
    // Pending warp: nothing until 3000 ms, then failure.
    EXPECT_EQ(p.poll(1120 + 2999, d), 0);
    EXPECT_EQ(p.poll(1120 + 3000, d), -1);

    // The peer's position at the warp target confirms it; the observation then clears.
    auto q = *LocalPointer::create({0, 0, 100, 100}, 50, 50);
    q.observe(61, 55, 0);
    ASSERT_EQ(q.poll(200, d), 1);
    std::int32_t x = 0, y = 0;
    // The peer's relative move of 11,5 from 50,50 reaches the warp target 61,55, which confirms
    // the warp and returns 2.
    EXPECT_EQ(q.relative(11, 5, x, y), 2);
    EXPECT_EQ(x, 61);
    EXPECT_FALSE(q.warp_pending());
    // The next poll reports a zero delta and leaves the pointer inactive.
    ASSERT_EQ(q.poll(400, d), 1);
    EXPECT_EQ(d.dx, 0);
    EXPECT_EQ(d.dy, 0);
    EXPECT_FALSE(q.active());
    // The right edge is exclusive: 10,10 is inside, while x = 100 is past 0..99.
    EXPECT_EQ(q.remote(10, 10), 1);
    EXPECT_EQ(q.remote(100, 10), 0);
}

TEST(LocalPointer, EdgePushReportsAtOnce) {
    auto p = *LocalPointer::create({0, 0, 100, 100}, 99, 50);
    Delta d;
    // At the right edge with push allowed, motion is reported at once, with no rest needed.
    EXPECT_EQ(p.motion(99, 50, 3, 0, true, 1000), 2);
    ASSERT_EQ(p.poll(1000, d), 1);
    EXPECT_EQ(d.dx, 1);
    EXPECT_EQ(d.dy, 0);
    // Without push allowed the same motion waits for rest.
    auto q = *LocalPointer::create({0, 0, 100, 100}, 98, 50);
    q.motion(99, 50, 3, 0, false, 1000);
    EXPECT_EQ(q.poll(1000, d), 0);
    // x = 100 lies outside the rectangle, so the motion is refused with 0.
    EXPECT_EQ(p.motion(100, 50, 1, 0, true, 1000), 0); // outside
}

TEST(LocalPointer, RelativeMotionStaysInside) {
    PxLocalPointer* p = px_pointer_local_new(-100, 0, 100, 50, -50, 10);
    ASSERT_NE(p, nullptr);
    std::int32_t x = 0, y = 0;
    // Relative moves clamp to the last column and row, -100 + 100 - 1 = -1 and 0 + 50 - 1 = 49.
    // Huge negative moves stop at the corner -100,0 without overflow.
    EXPECT_EQ(px_pointer_local_relative(p, 1000, 1000, &x, &y), 1);
    EXPECT_EQ(x, -1);
    EXPECT_EQ(y, 49);
    EXPECT_EQ(px_pointer_local_relative(p, -0x7fffffff, -0x7fffffff, &x, &y), 1);
    EXPECT_EQ(x, -100);
    EXPECT_EQ(y, 0);
    std::int32_t dx = 0, dy = 0;
    // A null output pointer is refused with -1, even with a valid handle.
    EXPECT_EQ(px_pointer_local_poll(p, 0, nullptr, &dy), -1);
    EXPECT_EQ(px_pointer_local_poll(p, 0, &dx, &dy), 0);
    px_pointer_local_free(p);
    EXPECT_EQ(px_pointer_local_active(nullptr), 0);
    EXPECT_EQ(px_pointer_local_poll(nullptr, 0, &dx, &dy), -1);
}

} // namespace
