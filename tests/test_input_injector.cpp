// The input injector: gates, clamping to the selected rectangle, buttons, keys with the injected
// modifier flags, scrolling in thirds with its carry, and releaseAll's order.
#include <gtest/gtest.h>

#include <vector>

#include "Adapters/MacInputInjector.hpp"
#include "Platform/SimulatedEvents.hpp"

using platform::Event;
using platform::EventField;
using platform::EventType;

namespace {

// The Calls lambdas read trusted, physicalButtons and physicalFlags, so a test steers the injector
// by changing these fields. postEvent copies each event into posted and reports success. The
// fields are declared before injector, so they are constructed first.
struct InjectorTest : ::testing::Test {
    platform::SimulatedEventSystem events;
    platform::SimulatedPrivacy privacy;
    bool trusted = true;
    std::set<std::int64_t> physicalButtons;
    std::uint64_t physicalFlags = 0;
    std::vector<Event> posted;
    MacInputInjector injector{MacInputInjector::Calls{
                                  .accessibility = [this] { return trusted; },
                                  .postEvent =
                                      [this](platform::EventRef e) {
                                          posted.push_back(*e);
                                          return true;
                                      },
                                  .physicalButtons = [this] { return physicalButtons; },
                                  .physicalFlags = [this] { return physicalFlags; },
                              },
                              events, privacy};

    // Selects a 1920x1080 rectangle at the origin and enters with an absolute move, then clears
    // posted so a case counts only its own events.
    void enterAt(std::int32_t x, std::int32_t y) {
        injector.select(platform::Rect{0, 0, 1920, 1080});
        ASSERT_TRUE(injector.absolute(x, y));
        posted.clear();
    }
};

std::int64_t code(const Event& e) {
    return e.integer(EventField::KeyboardKeycode);
}

} // namespace

TEST_F(InjectorTest, EveryPostedEventCarriesTheTag) {
    enterAt(10, 10);
    ASSERT_TRUE(injector.relative(1, 1));
    ASSERT_TRUE(injector.button(0, true));
    ASSERT_TRUE(injector.key(0x04, true));
    ASSERT_TRUE(injector.scroll(3, 0));
    injector.releaseAll();
    // Six events: the move, button down, key down and scroll, then releaseAll's key up and button
    // up.
    ASSERT_EQ(posted.size(), 6u);
    for (auto& e : posted)
        EXPECT_EQ(e.integer(EventField::SourceUserData), MacInputInjector::eventTag);
    EXPECT_EQ(MacInputInjector::eventTag, 0x4B4F5256414E494E); // "KORVANIN"
}

TEST_F(InjectorTest, GatesRefuseWithoutPostingAnything) {
    // Before a rectangle is selected and the pointer entered, every injection returns false.
    EXPECT_FALSE(injector.relative(1, 1)); // not entered yet
    EXPECT_FALSE(injector.key(0x04, true));
    EXPECT_FALSE(injector.button(0, true));
    EXPECT_FALSE(injector.scroll(3, 3));
    EXPECT_FALSE(injector.sharedPosition(5, 5));
    EXPECT_FALSE(injector.absolute(5, 5)); // bounds all zero: nothing lies inside
    injector.select(platform::Rect{0, 0, 1920, 1080});
    // Without accessibility trust, absolute fails and the pointer stays not entered.
    trusted = false;
    EXPECT_FALSE(injector.absolute(5, 5));
    EXPECT_FALSE(injector.isEntered());
    trusted = true;
    EXPECT_TRUE(injector.absolute(5, 5));
    posted.clear();
    // Button 3 and a key with no mapping are refused even once entered; isClear shows no state was
    // recorded, and posted shows nothing went out.
    EXPECT_FALSE(injector.button(3, true));
    EXPECT_FALSE(injector.key(0x46, true)); // Print Screen: no key code
    EXPECT_TRUE(injector.isClear());
    EXPECT_TRUE(posted.empty());
}

TEST_F(InjectorTest, AbsoluteAndSharedPositionsMustLieInsideTheRectangle) {
    injector.select(platform::Rect{0, 0, 1920, 1080});
    struct Case {
        const char* why;
        std::int32_t x, y;
        bool ok;
    };
    // The rectangle is half-open: x runs 0 to 1919 and y 0 to 1079, so 1920 and 1080 lie outside.
    const Case cases[] = {
        {"origin", 0, 0, true},         {"last pixel", 1919, 1079, true},
        {"right edge", 1920, 0, false}, {"bottom edge", 0, 1080, false},
        {"left of it", -1, 5, false},   {"far away", 100000, -100000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(injector.absolute(c.x, c.y), c.ok);
        EXPECT_EQ(injector.sharedPosition(c.x, c.y), c.ok);
        EXPECT_EQ(injector.observeNativePosition(c.x, c.y), c.ok);
    }
    posted.clear();
    ASSERT_TRUE(injector.observeNativePosition(700, 800));
    // observeNativePosition applies the same bounds as absolute, but it only records the position.
    EXPECT_TRUE(posted.empty()); // observing posts nothing
    EXPECT_EQ(injector.position(), (platform::Point{700, 800}));
}

TEST_F(InjectorTest, RelativeMovesClampAtTheEdges) {
    struct Case {
        const char* why;
        std::int32_t startX, startY, dx, dy;
        platform::Point want;
    };
    // Each axis is clamped to the rectangle: 1910 + 50 gives 1919, and -5000 gives 0. From 10,
    // INT32_MAX and INT32_MIN give 1919 and 0, so the sum is clamped without wrapping.
    const Case cases[] = {
        {"past the right edge", 1910, 500, 50, 0, {1919, 500}},
        {"past the top left", 1910, 500, -5000, -5000, {0, 0}},
        {"exactly to the last pixel", 1900, 1070, 19, 9, {1919, 1079}},
        {"extreme deltas", 10, 10, INT32_MAX, INT32_MIN, {1919, 0}},
        {"inside", 100, 100, -7, 3, {93, 103}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        enterAt(c.startX, c.startY);
        ASSERT_TRUE(injector.relative(c.dx, c.dy));
        EXPECT_EQ(injector.position(), c.want);
        // Exactly one move event is posted, at the clamped point.
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].type(), EventType::MouseMoved);
        EXPECT_EQ(posted[0].location(), c.want);
    }
}

TEST_F(InjectorTest, PointerMovesDragWithInjectedOrPhysicalButtons) {
    struct Case {
        const char* why;
        std::set<std::int64_t> injected, physical;
        EventType type;
        std::int64_t number;
    };
    // Injected and physical buttons count together. No buttons gives a plain move, and middle
    // gives OtherMouseDragged with number 2. Left injected with right physical gives
    // LeftMouseDragged, yet MouseButtonNumber 1.
    const Case cases[] = {
        {"none", {}, {}, EventType::MouseMoved, 0},
        {"left injected", {0}, {}, EventType::LeftMouseDragged, 0},
        {"right physical", {}, {1}, EventType::RightMouseDragged, 1},
        {"middle", {2}, {}, EventType::OtherMouseDragged, 2},
        {"left and right", {0}, {1}, EventType::LeftMouseDragged, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        enterAt(100, 100);
        for (auto b : c.injected)
            ASSERT_TRUE(injector.button(b, true));
        physicalButtons = c.physical;
        posted.clear();
        ASSERT_TRUE(injector.relative(1, 0));
        EXPECT_EQ(posted.at(0).type(), c.type);
        EXPECT_EQ(posted.at(0).integer(EventField::MouseButtonNumber), c.number);
        // Reset so the physical buttons of this case do not leak into the next.
        physicalButtons.clear();
    }
}

TEST_F(InjectorTest, KeysCarryTheInjectedModifierFlags) {
    enterAt(1, 1);
    physicalFlags = platform::kFlagAlternate; // never added to key events
    // As the flags show, key 0xE1 sets kFlagShift and 0xE7 sets kFlagCommand. Each later key event
    // carries the flags of the keys held at that moment.
    ASSERT_TRUE(injector.key(0xE1, true));
    ASSERT_TRUE(injector.key(0x04, true));
    ASSERT_TRUE(injector.key(0xE7, true));
    ASSERT_TRUE(injector.key(0xE1, false));
    ASSERT_EQ(posted.size(), 4u);
    EXPECT_EQ(code(posted[0]), 56);
    EXPECT_EQ(posted[0].flags(), platform::kFlagShift); // its own down carries its flag
    EXPECT_EQ(posted[1].type(), EventType::KeyDown);
    EXPECT_EQ(posted[1].flags(), platform::kFlagShift);
    EXPECT_EQ(posted[2].flags(), platform::kFlagShift | platform::kFlagCommand);
    EXPECT_EQ(posted[3].type(), EventType::KeyUp);
    EXPECT_EQ(posted[3].flags(), platform::kFlagCommand); // its own up does not
    // Pointer events add the physical flags.
    posted.clear();
    ASSERT_TRUE(injector.button(1, true));
    // A pointer event carries the injected command flag plus the physical alternate flag.
    EXPECT_EQ(posted[0].flags(), platform::kFlagCommand | platform::kFlagAlternate);
}

TEST_F(InjectorTest, ScrollPostsThirdsAndCarriesTheRemainder) {
    enterAt(1, 1);
    struct Step {
        std::int32_t amount;
        std::int32_t posted;
        std::int64_t remainder;
    };
    // Each scroll adds amount to a remainder, posts the remainder divided by 3 (truncated) and
    // keeps the rest. 2 posts 0 and keeps 2; 2 more makes 4, posting 1 and keeping 1; 2 more makes
    // 3, posting 1 and keeping 0. -4 posts -1 and keeps -1. INT32_MAX is 3 * 715827882 + 1; the
    // second adds to 1, giving 2147483648, which posts 715827882 and keeps 2. The horizontal axis
    // mirrors with -amount.
    const std::vector<std::vector<Step>> sequences = {
        {{2, 0, 2}, {2, 1, 1}, {2, 1, 0}},
        {{-4, -1, -1}, {1, 0, 0}},
        {{INT32_MAX, 715827882, 1}, {INT32_MAX, 715827882, 2}},
    };
    for (const auto& sequence : sequences) {
        injector.releaseAll(); // remainders back to 0
        // releaseAll also leaves the pointer not entered, so each sequence enters again.
        ASSERT_TRUE(injector.absolute(1, 1));
        for (const auto& step : sequence) {
            SCOPED_TRACE(step.amount);
            posted.clear();
            ASSERT_TRUE(injector.scroll(step.amount, -step.amount));
            ASSERT_EQ(posted.size(), 1u); // posted also when both values are 0
            EXPECT_EQ(posted[0].type(), EventType::ScrollWheel);
            EXPECT_EQ(posted[0].integer(EventField::ScrollPointDeltaAxis1), step.posted);
            EXPECT_EQ(posted[0].integer(EventField::ScrollPointDeltaAxis2), -step.posted);
            EXPECT_EQ(injector.scrollRemainderVertical(), step.remainder);
            EXPECT_EQ(injector.scrollRemainderHorizontal(), -step.remainder);
        }
    }
}

TEST_F(InjectorTest, ReleaseAllLiftsKeysModifiersLastThenButtons) {
    enterAt(50, 60);
    ASSERT_TRUE(injector.key(0xE1, true));
    ASSERT_TRUE(injector.key(0x04, true));
    ASSERT_TRUE(injector.button(0, true));
    ASSERT_TRUE(injector.button(2, true));
    posted.clear();
    // Keys that are not modifiers go up first, with shift still set, then the modifier as code 56
    // with no flags, then each button at the current position.
    injector.releaseAll();
    ASSERT_EQ(posted.size(), 4u);
    EXPECT_EQ(posted[0].type(), EventType::KeyUp);
    EXPECT_EQ(code(posted[0]), 0);
    EXPECT_EQ(posted[0].flags(), platform::kFlagShift);
    EXPECT_EQ(code(posted[1]), 56);
    EXPECT_EQ(posted[1].flags(), 0u);
    EXPECT_EQ(posted[2].type(), EventType::LeftMouseUp);
    EXPECT_EQ(posted[2].location(), (platform::Point{50, 60}));
    EXPECT_EQ(posted[3].type(), EventType::OtherMouseUp);
    EXPECT_EQ(posted[3].integer(EventField::MouseButtonNumber), 2);
    EXPECT_TRUE(injector.isClear());
    EXPECT_FALSE(injector.isEntered());
    // select() releases too, and leaves the pointer not entered.
    ASSERT_TRUE(injector.absolute(1, 1));
    ASSERT_TRUE(injector.key(0x05, true));
    posted.clear();
    // select while a key is down posts one key up and leaves the pointer out. The new rectangle
    // starts at x 1920, so (1, 1) is now outside.
    injector.select(platform::Rect{1920, 0, 1280, 800});
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_FALSE(injector.isEntered());
    EXPECT_FALSE(injector.absolute(1, 1));
}

TEST_F(InjectorTest, FailedEventCreationAnswersFalseAndReleaseAllStillClears) {
    enterAt(1, 1);
    ASSERT_TRUE(injector.key(0x04, true));
    events.failEventCreation = true;
    // Once event creation fails, moves and keys return false.
    EXPECT_FALSE(injector.relative(1, 1));
    EXPECT_FALSE(injector.key(0x05, true)); // the state change before creation stays
    // releaseAll still clears the recorded state even though it cannot create the release events.
    injector.releaseAll();
    EXPECT_TRUE(injector.isClear());
}

TEST(InputInjectorLive, PostsThroughTheDesktopAndMissingSourceIsHarmless) {
    platform::SimulatedEventSystem events;
    platform::SimulatedPrivacy privacy;
    events.failSourceCreation = true;
    // With empty Calls, posting goes through events and trust comes from privacy; a failed event
    // source does not stop events from being delivered.
    MacInputInjector injector({}, events, privacy);
    injector.select(platform::Rect{0, 0, 100, 100});
    ASSERT_TRUE(injector.absolute(5, 5));
    ASSERT_TRUE(injector.button(0, true));
    EXPECT_TRUE(events.buttonState(platform::SourceState::CombinedSession, 0));
    ASSERT_TRUE(injector.relative(1, 0));
    auto seen = events.delivered();
    // Three events were delivered: the move, the button down and the drag. The drag type comes
    // from the combined session button state set by the injected down.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].type(), EventType::LeftMouseDragged); // the live physical state
    privacy.accessibility = false;
    // Turning accessibility off in privacy now refuses the move.
    EXPECT_FALSE(injector.relative(1, 0));
}
