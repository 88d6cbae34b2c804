/*
 * Tests the scroll converter and the modifier-remapping tables. The converter scales vertical and
 * horizontal deltas by a factor between 100 and 5000 and keeps each axis's leftover fraction
 * between calls. Each scroll test creates a converter with px_scroll_new, feeds deltas through
 * px_scroll_convert and checks both outputs.
 */
#include <gtest/gtest.h>

#include <memory>

#include "pontivex.h"

namespace {

struct Free {
    void operator()(PxScroll* s) const { px_scroll_free(s); }
};
using Handle = std::unique_ptr<PxScroll, Free>;

struct Step {
    int32_t vertical;
    int32_t want_vertical;
};

// Both outputs start at -7, so an output left unwritten fails the checks; only the vertical axis
// is fed, and horizontal must stay 0.
void run(uint32_t scale, std::initializer_list<Step> steps) {
    Handle s(px_scroll_new(scale));
    ASSERT_TRUE(s);
    int step = 0;
    for (const auto& st : steps) {
        SCOPED_TRACE(step++);
        int32_t v = -7, h = -7;
        ASSERT_EQ(px_scroll_convert(s.get(), st.vertical, 0, &v, &h), 1);
        EXPECT_EQ(v, st.want_vertical);
        EXPECT_EQ(h, 0);
    }
}

TEST(Scroll, CarriesFractionsBetweenCalls) {
    // At scale 1000, 65536 input gives 120, so one unit is due for each 65,536,000 of input times
    // scale times 120.
    run(1000, {{65536, 120}});
    // 546 * 1000 * 120 = 65,520,000: no unit yet; twice that is one unit and 65,504,000 left,
    // which a further 2 input units (240,000) push over the next unit.
    run(1000, {{546, 0}, {546, 1}, {2, 1}});
    run(1000, {{546, 0}, {-546, 0}, {546, 0}}); // the change of direction used up the rest
    // 2147483647 × 5000 × 120 / 65,536,000 is 19,660,799.99…, truncated; the product far exceeds
    // 32 bits, so this value needs a wider intermediate.
    run(5000, {{2147483647, 19660799}});
    // At scale 100, 65536 gives exactly 12 with no remainder, so the second call repeats it.
    run(100, {{-65536, -12}, {-65536, -12}});
    // Negative input truncates toward zero and carries its remainder just like positive input.
    run(1000, {{-546, 0}, {-546, -1}});
}

TEST(Scroll, AxesAreIndependent) {
    Handle s(px_scroll_new(1000));
    int32_t v, h;
    // Horizontal 65536 yields 120 at once, while vertical keeps 546 as a remainder that the next
    // call completes.
    ASSERT_EQ(px_scroll_convert(s.get(), 546, 65536, &v, &h), 1);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(h, 120);
    ASSERT_EQ(px_scroll_convert(s.get(), 546, 0, &v, &h), 1);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(h, 0);
}

TEST(Scroll, ScaleLimitsAndNulls) {
    // Scales 99 and 5001 lie just outside the accepted range, so no converter is made.
    EXPECT_FALSE(px_scroll_new(99));
    EXPECT_FALSE(px_scroll_new(5001));
    Handle low(px_scroll_new(100));
    Handle high(px_scroll_new(5000));
    EXPECT_TRUE(low && high);
    int32_t v;
    EXPECT_EQ(px_scroll_convert(nullptr, 1, 1, &v, &v), 0);
    EXPECT_EQ(px_scroll_convert(low.get(), 1, 1, nullptr, &v), 0);
    EXPECT_EQ(px_scroll_convert(low.get(), 1, 1, &v, nullptr), 0);
    px_scroll_free(nullptr);
}

TEST(Modifiers, Tables) {
    struct Case {
        uint16_t usage;
        uint16_t command_to_control;
        uint16_t swapped;
    };
    // The default column turns 0xE3 into 0xE0 and 0xE7 into 0xE4 one way, the swapped column
    // exchanges each pair both ways, and 0x04, 0xDF and 0xE8 never change.
    const Case cases[] = {
        {0xE0, 0xE0, 0xE3}, {0xE1, 0xE1, 0xE1}, {0xE2, 0xE2, 0xE2}, {0xE3, 0xE0, 0xE0},
        {0xE4, 0xE4, 0xE7}, {0xE5, 0xE5, 0xE5}, {0xE6, 0xE6, 0xE6}, {0xE7, 0xE4, 0xE4},
        {0x04, 0x04, 0x04}, {0xDF, 0xDF, 0xDF}, {0xE8, 0xE8, 0xE8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.usage);
        EXPECT_EQ(px_default_map_modifier(c.usage), c.command_to_control);
        EXPECT_EQ(px_map_modifier(c.usage, 0, 0), c.command_to_control);
        EXPECT_EQ(px_map_modifier(c.usage, 0, 7), c.command_to_control);
        // Policy 1 leaves every usage as it is, while policies 0 and 7 both give the default
        // mapping.
        EXPECT_EQ(px_map_modifier(c.usage, 0, 1), c.usage) << "physical policy";
        EXPECT_EQ(px_map_source_modifier(c.usage, 0, 0, 0), c.command_to_control);
        // Only the argument pair (1, 0) swaps and only (0, 0) gives the default; every other pair
        // tried leaves the usage alone.
        EXPECT_EQ(px_map_source_modifier(c.usage, 0, 1, 0), c.swapped);
        EXPECT_EQ(px_map_source_modifier(c.usage, 0, 1, 1), c.usage);
        EXPECT_EQ(px_map_source_modifier(c.usage, 0, 0, 1), c.usage);
        EXPECT_EQ(px_map_source_modifier(c.usage, 0, 2, 0), c.usage);
        EXPECT_EQ(px_map_source_modifier(c.usage, 0, 0, 2), c.usage);
    }
}

} // namespace
