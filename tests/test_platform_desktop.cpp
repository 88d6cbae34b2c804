// The simulated desktop: the tap chain and its delivery on each tap's run loop, posting through
// the taps, key and button state, and the cursor, privacy and workspace facilities.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Cursor.hpp"
#include "Platform/ModifierKeys.hpp"
#include "Platform/Privacy.hpp"
#include "Platform/SimulatedEvents.hpp"
#include "Platform/Workspace.hpp"

using namespace platform;

namespace {

// All bits set selects every event type; one bit selects one type, as 1ull << 10 for key down
// below.
constexpr std::uint64_t kAllEvents = ~0ull;

// A tap that records what it sees and drops events whose key code is in drop.
struct Recorder {
    std::string name;
    std::vector<std::string>* log;
    std::int64_t drop_code = -1;
    std::vector<EventType> notices{};

    // userInfo carries the Recorder. Returning the event passes it along the chain; returning
    // nullptr drops it.
    static Event* callback(EventType type, Event* event, void* userInfo) {
        auto* self = static_cast<Recorder*>(userInfo);
        // Disable notices are kept apart from the log and passed through unchanged.
        if (type == EventType::TapDisabledByTimeout || type == EventType::TapDisabledByUserInput) {
            self->notices.push_back(type);
            return event;
        }
        self->log->push_back(self->name + ":" +
                             std::to_string(event->integer(EventField::KeyboardKeycode)));
        return event->integer(EventField::KeyboardKeycode) == self->drop_code ? nullptr : event;
    }
};

// Puts a tap at the head of the session chain and adds its source to a run loop of its own. The
// tap's callback runs only when that loop runs.
struct TapOnLoop {
    std::shared_ptr<RunLoop> loop = RunLoop::create();
    TapPortRef port;
    RunLoopSourceRef source;

    TapOnLoop(SimulatedEventSystem& events, Recorder& recorder, std::uint64_t mask = kAllEvents) {
        port = events.createTap(TapLocation::Session, TapPlacement::HeadInsert, TapOptions::Default,
                                mask, &Recorder::callback, &recorder);
        source = events.createTapSource(port);
        loop->addSource(source);
    }
};

// Key codes of the events that got through every tap, in delivery order.
std::vector<std::int64_t> delivered_codes(const SimulatedEventSystem& events) {
    std::vector<std::int64_t> codes;
    for (auto& e : events.delivered())
        codes.push_back(e.integer(EventField::KeyboardKeycode));
    return codes;
}

} // namespace

TEST(SimulatedEvents, EventsPassTheTapChainNewestFirstOnEachTapsLoop) {
    SimulatedEventSystem events;
    std::vector<std::string> log;
    Recorder older{"older", &log}, newer{"newer", &log};
    TapOnLoop first(events, older);
    TapOnLoop second(events, newer);
    // The newer tap drops key code 4, so only 0 reaches the older tap.
    newer.drop_code = 4;

    events.userKey(0, true);
    events.userKey(4, true);
    EXPECT_TRUE(log.empty()); // nothing happens until the taps' loops run
    EXPECT_EQ(events.deliveredCount(), 0u);
    first.loop->runUntilIdle();
    EXPECT_TRUE(log.empty()); // the newer tap comes first
    // Running the newer tap's loop logs both events and passes 0 on to the older tap; running the
    // older loop after that logs 0 and delivers it.
    second.loop->runUntilIdle();
    first.loop->runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"newer:0", "newer:4", "older:0"}));
    EXPECT_EQ(delivered_codes(events), std::vector<std::int64_t>{0});
}

TEST(SimulatedEvents, MaskDisableAndInvalidateDecideWhichTapsSeeAnEvent) {
    SimulatedEventSystem events;
    std::vector<std::string> log;
    Recorder keys{"keys", &log};
    TapOnLoop tap(events, keys, 1ull << 10); // key down only

    events.userKey(1, false); // key up: not in the mask, straight to applications
    EXPECT_EQ(events.deliveredCount(), 1u);

    events.userKey(2, true);
    events.disableTaps(); // waiting events move on; the tap hears of it on its loop
    EXPECT_EQ(events.deliveredCount(), 2u);
    // Disabling takes effect at once, before the tap's loop runs.
    EXPECT_FALSE(events.isTapEnabled(tap.port));
    events.userKey(3, true); // a disabled tap is skipped
    EXPECT_EQ(events.deliveredCount(), 3u);
    tap.loop->runUntilIdle();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(keys.notices, std::vector<EventType>{EventType::TapDisabledByTimeout});

    events.enableTap(tap.port, true);
    // The event waits at the re-enabled tap because its loop is not run, so the count stays at 3.
    events.userKey(5, true);
    EXPECT_EQ(events.deliveredCount(), 3u);
    events.invalidateTap(tap.port); // the waiting event moves on
    EXPECT_EQ(delivered_codes(events), (std::vector<std::int64_t>{1, 2, 3, 5}));
    // Invalidation removes the tap from the chain.
    EXPECT_EQ(events.tapCount(), 0u);
    tap.loop->runUntilIdle();
    // The tap's loop never ran while events waited at it, so its log stays empty.
    EXPECT_TRUE(log.empty());
}

// A key posted at HID shows in the combined session state but not in the hardware state. A user
// button press shows in the hardware state.
TEST(SimulatedEvents, PostedEventsChangeTheCombinedStateAndHardwareBoth) {
    SimulatedEventSystem events;
    auto source = events.createSource(SourceState::Private);
    events.post(TapLocation::HID, events.createKeyboardEvent(source.get(), 4, true));
    events.post(TapLocation::HID,
                events.createMouseEvent(source.get(), EventType::LeftMouseDown, Point{5, 6}, 0));
    EXPECT_TRUE(events.keyState(SourceState::CombinedSession, 4));
    EXPECT_FALSE(events.keyState(SourceState::HIDSystem, 4));
    EXPECT_TRUE(events.buttonState(SourceState::CombinedSession, 0));
    EXPECT_EQ(events.cursorLocation(), (Point{5, 6}));

    events.userButton(2, true);
    EXPECT_TRUE(events.buttonState(SourceState::HIDSystem, 2));
    // The cursor moves from (5, 6) by (3, -1) to (8, 5). Because button 2 is held, the move
    // arrives as OtherMouseDragged.
    events.userMove(3, -1);
    auto moved = events.delivered().back();
    EXPECT_EQ(moved.type(), EventType::OtherMouseDragged);
    EXPECT_EQ(moved.location(), (Point{8, 5}));
    EXPECT_EQ(moved.real(EventField::MouseDeltaX), 3.0);
}

// Seven key actions give six events: releasing caps lock produces nothing, and its second press
// turns the lock off, giving flags 0.
TEST(SimulatedEvents, ModifierKeysGiveFlagsChangedWithTheFlagWhileEitherSideIsDown) {
    SimulatedEventSystem events;
    events.userKey(56, true);  // left shift
    events.userKey(60, true);  // right shift
    events.userKey(56, false); // left up: right still holds the flag
    events.userKey(60, false);
    events.userKey(57, true); // caps lock on
    events.userKey(57, false);
    events.userKey(57, true); // caps lock off
    auto seen = events.delivered();
    ASSERT_EQ(seen.size(), 6u);
    const std::uint64_t want[] = {kFlagShift, kFlagShift, kFlagShift, 0, kFlagAlphaShift, 0};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].type(), EventType::FlagsChanged);
        EXPECT_EQ(seen[i].flags(), want[i]);
    }
    EXPECT_FALSE(events.keyState(SourceState::HIDSystem, 56));
}

// assume seeds the held keys and the lock state. After that, key returns the effect of each press
// or release, and flags gives the current set.
TEST(ModifierKeys, StartsFromWhatIsHeldAndKeepsEachFlagWhileAKeyOfItsKindIsDown) {
    ModifierKeys keys;
    // Left control held and the lock on when watching begins; a letter in the set is no modifier.
    keys.assume({59, 0}, true);
    EXPECT_EQ(keys.flags(), kFlagControl | kFlagAlphaShift);
    using Effect = ModifierKeys::Effect;
    // Each step gives the expected effect and the flags after it. Caps lock toggles on press and
    // does nothing on release.
    const struct {
        std::uint16_t code;
        bool down;
        Effect effect;
        std::uint64_t flags;
    } steps[] = {
        {62, true, Effect::FlagsChanged, kFlagControl | kFlagAlphaShift}, // right control
        {59, false, Effect::FlagsChanged, kFlagControl | kFlagAlphaShift},
        {kKeyFunction, true, Effect::FlagsChanged,
         kFlagControl | kFlagAlphaShift | kFlagSecondaryFn},
        {0, true, Effect::Key, kFlagControl | kFlagAlphaShift | kFlagSecondaryFn},
        {kKeyCapsLock, true, Effect::FlagsChanged, kFlagControl | kFlagSecondaryFn},
        {kKeyCapsLock, false, Effect::Nothing, kFlagControl | kFlagSecondaryFn},
        {62, false, Effect::FlagsChanged, kFlagSecondaryFn},
        {kKeyFunction, false, Effect::FlagsChanged, 0},
        {62, false, Effect::FlagsChanged, 0}, // a release never seen pressed changes nothing
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.code);
        EXPECT_EQ(keys.key(step.code, step.down), step.effect);
        EXPECT_EQ(keys.flags(), step.flags);
    }
}

TEST(SimulatedEvents, FieldsReadAsIntegerOrRealAndFailureSwitchesRefuse) {
    Event event(EventType::ScrollWheel);
    event.setReal(EventField::ScrollFixedPtDeltaAxis1, -1.75);
    // -1.75 reads back as -1, so the real value is truncated toward zero, not floored, which would
    // give -2.
    EXPECT_EQ(event.integer(EventField::ScrollFixedPtDeltaAxis1), -1);
    event.setInteger(EventField::SourceUserData, INT64_MIN);
    EXPECT_EQ(event.integer(EventField::SourceUserData), INT64_MIN);
    EXPECT_EQ(event.integer(EventField::KeyboardKeycode), 0); // never set

    SimulatedEventSystem events;
    auto source = events.createSource(SourceState::Private);
    // The source's userData is copied into the SourceUserData field of each event made from it.
    source->userData = 77;
    EXPECT_EQ(
        events.createKeyboardEvent(source.get(), 1, true)->integer(EventField::SourceUserData), 77);
    // Each fail switch makes its creation call return nullptr.
    events.failEventCreation = true;
    EXPECT_EQ(events.createKeyboardEvent(source.get(), 1, true), nullptr);
    events.failSourceCreation = true;
    EXPECT_EQ(events.createSource(SourceState::Private), nullptr);
    events.failTapCreation = true;
    EXPECT_EQ(events.createTap(TapLocation::Session, TapPlacement::HeadInsert, TapOptions::Default,
                               kAllEvents, &Recorder::callback, nullptr),
              nullptr);
    // reset clears the fail switches, so creation works again.
    events.reset();
    EXPECT_NE(events.createSource(SourceState::Private), nullptr);
}

// Hides nest: after two hides one show leaves the cursor hidden. A refused show does not count, so
// the next show makes it visible.
TEST(SimulatedCursor, HidesNestAndRefusalsChangeNothing) {
    SimulatedCursor cursor;
    EXPECT_TRUE(cursor.hideCursor());
    EXPECT_TRUE(cursor.hideCursor());
    EXPECT_TRUE(cursor.showCursor());
    EXPECT_FALSE(cursor.visible());
    cursor.failShow = true;
    EXPECT_FALSE(cursor.showCursor());
    EXPECT_FALSE(cursor.visible());
    cursor.failShow = false;
    EXPECT_TRUE(cursor.showCursor());
    EXPECT_TRUE(cursor.visible());
}

// Only calls with prompt true count as prompts, accepted or not, which gives 2. Input monitoring
// is already granted, so requesting it prompts nothing.
TEST(SimulatedPrivacy, PromptsGrantOnlyWhenTheUserAccepts) {
    SimulatedPrivacy privacy;
    privacy.accessibility = false;
    EXPECT_FALSE(privacy.accessibilityTrustedWithPrompt(false));
    EXPECT_FALSE(privacy.accessibilityTrustedWithPrompt(true));
    privacy.userAcceptsPrompts = true;
    EXPECT_TRUE(privacy.accessibilityTrustedWithPrompt(true));
    EXPECT_EQ(privacy.accessibilityPrompts.load(), 2);
    EXPECT_TRUE(privacy.requestListenEventAccess());
    EXPECT_EQ(privacy.inputMonitoringPrompts.load(), 0); // already granted: no prompt
}

// Activation notices are queued on the main queue and heard only when its loop runs. With
// Activation::Never, activateSelf succeeds but nothing becomes active. A terminated application
// cannot be activated.
TEST(SimulatedWorkspace, ActivationNoticesArriveOnTheMainQueue) {
    auto main = SerialQueue::manual();
    SimulatedWorkspace workspace(main.get());
    int notices = 0;
    auto token = workspace.observeActivations([&] { ++notices; });
    EXPECT_FALSE(workspace.isActive());
    EXPECT_TRUE(workspace.activateSelf());
    EXPECT_TRUE(workspace.isActive());
    EXPECT_EQ(notices, 0);
    main->loop().runUntilIdle();
    EXPECT_EQ(notices, 1);

    workspace.activation = SimulatedWorkspace::Activation::Never;
    workspace.userActivates(SimulatedWorkspace::kOther);
    EXPECT_TRUE(workspace.activateSelf()); // taken, but nothing becomes active
    EXPECT_FALSE(workspace.isActive());
    workspace.terminate(SimulatedWorkspace::kOther);
    EXPECT_FALSE(workspace.activateApplication(SimulatedWorkspace::kOther));
    workspace.stopObserving(token);
    main->loop().runUntilIdle();
    EXPECT_EQ(notices, 1); // a notice still queued when observing stopped is not heard
}
