// The event tap: start and its failures, swallowing, the emergency return, motion and scroll
// conversion, modifiers and held state, the remote check, cursor failures and disabled taps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Adapters/EventTap.hpp"
#include "Adapters/MacInputInjector.hpp"
#include "Platform/SimulatedEvents.hpp"
#include "Platform/Workspace.hpp"

using platform::Event;
using platform::EventField;
using platform::EventType;

namespace {

// Non-finite inputs, used to check that motion and scroll conversion turn them into zero.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a key event with a keycode and the autorepeat field set to 1 or 0.
Event key(EventType type, std::int64_t code, bool autorepeat = false) {
    Event e(type);
    e.setInteger(EventField::KeyboardKeycode, code);
    e.setInteger(EventField::KeyboardAutorepeat, autorepeat ? 1 : 0);
    return e;
}

// Builds a modifier change. The keycode says which key changed and the mask holds the flags after
// the change. The tests below show the tap using both to decide between up and down.
Event flags(std::int64_t code, std::uint64_t mask) {
    Event e(EventType::FlagsChanged);
    e.setInteger(EventField::KeyboardKeycode, code);
    e.setFlags(mask);
    return e;
}

// Builds a pointer event at a screen location with fractional deltas. The type can be set to a
// drag instead.
Event motion(platform::Point at, double dx, double dy, EventType type = EventType::MouseMoved) {
    Event e(type);
    e.setLocation(at);
    e.setReal(EventField::MouseDeltaX, dx);
    e.setReal(EventField::MouseDeltaY, dy);
    return e;
}

// Builds a wheel event from line amounts, with axis 1 vertical and axis 2 horizontal. The tap
// converts these amounts to fixed point.
Event wheel(double vertical, double horizontal) {
    Event e(EventType::ScrollWheel);
    e.setReal(EventField::ScrollFixedPtDeltaAxis1, vertical);
    e.setReal(EventField::ScrollFixedPtDeltaAxis2, horizontal);
    return e;
}

Event button(EventType type, std::int64_t number = 0) {
    Event e(type);
    e.setInteger(EventField::MouseButtonNumber, number);
    return e;
}

// Expected key output: a usage code, a location and up or down. In these tests the location is 1
// for left shift, 2 for right shift and 0 otherwise.
CapturedInput keyInput(std::uint16_t usage, std::uint8_t location, bool down) {
    return captured::Key{usage, location, down};
}

// Runs one tap against a fake clock, a run loop, simulated events and simulated privacy, and
// records every callback in the fields below. The tap member is declared last, so it is built
// after the state its callbacks capture and destroyed before that state.
struct TapTest : ::testing::Test {
    platform::FakeClock clock;
    std::shared_ptr<platform::RunLoop> loop = platform::RunLoop::create(clock);
    platform::RunLoop::Binding binding{loop};
    platform::SimulatedEventSystem events{clock};
    platform::SimulatedPrivacy privacy;

    std::vector<CapturedInput> inputs;
    std::vector<std::uint64_t> captures;
    int disabled = 0;
    int emergencies = 0;
    // routable answers canRoute and forward answers forwardMotion. hideOk, showOk and cursorFailed
    // steer the injected cursor, whose calls are counted in hides and shows.
    bool routable = true;
    bool forward = false;
    bool hideOk = true, showOk = true, cursorFailed = false;
    int hides = 0, shows = 0;
    std::unique_ptr<EventTap> tap = makeTap();

    // With liveCursor false, the tap gets a cursor whose hide and show count their calls and
    // return the flags above. With true it gets no cursor object, which the live-cursor test uses
    // to go through the simulated workspace.
    std::unique_ptr<EventTap> makeTap(bool liveCursor = false) {
        std::unique_ptr<MacCursorVisibility> cursor;
        if (!liveCursor)
            cursor = std::make_unique<MacCursorVisibility>([this] { return ++hides, hideOk; },
                                                           [this] { return ++shows, showOk; },
                                                           [this] { return cursorFailed; });
        return std::make_unique<EventTap>(
            EventTap::Callbacks{
                .handler = [this](const CapturedInput& in) { inputs.push_back(in); },
                .onDisabled = [this] { ++disabled; },
                .onEmergency = [this] { ++emergencies; },
                .canRoute = [this] { return routable; },
                .onCapture = [this](std::uint64_t t) { captures.push_back(t); },
                .forwardMotion = [this] { return forward; },
            },
            std::move(cursor), EventTap::System{&events, &privacy, &clock});
    }

    // Feeds one event to the tap. True means the tap swallowed the event instead of passing it on.
    bool run(Event e) { return tap->process(e, e.type()); }
    void remote() { ASSERT_TRUE(tap->setRemoteActive(true)); }
};

} // namespace

// Each failing start must leave no tap behind. Input monitoring is checked before accessibility,
// and a refusal of either the tap or its source gives couldNotCreateTap.
TEST_F(TapTest, StartChecksPermissionsFirstAndFailsCleanlyWithoutATap) {
    struct Case {
        const char* why;
        bool monitoring, accessibility, tapFails, sourceFails;
        EventTapError want;
    };
    const Case cases[] = {
        {"no input monitoring", false, true, false, false, EventTapError::inputMonitoringRequired},
        {"neither: monitoring first", false, false, false, false,
         EventTapError::inputMonitoringRequired},
        {"no accessibility", true, false, false, false, EventTapError::accessibilityRequired},
        {"tap refused", true, true, true, false, EventTapError::couldNotCreateTap},
        {"source refused", true, true, false, true, EventTapError::couldNotCreateTap},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        privacy.inputMonitoring = c.monitoring;
        privacy.accessibility = c.accessibility;
        events.failTapCreation = c.tapFails;
        events.failTapSourceCreation = c.sourceFails;
        auto result = tap->start();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.want);
        EXPECT_FALSE(tap->isInstalled());
        EXPECT_EQ(events.tapCount(), 0u);
    }
    // Once permissions are restored, a second start is a no-op. A permission revoked later makes
    // start fail while the running tap stays installed.
    events.reset();
    privacy.reset();
    ASSERT_TRUE(tap->start());
    ASSERT_TRUE(tap->start()); // running: a no-op
    EXPECT_EQ(events.tapCount(), 1u);
    privacy.accessibility = false;
    auto revoked = tap->start();
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error(), EventTapError::accessibilityRequired);
    EXPECT_TRUE(tap->isInstalled());
}

// Start reads what is already down: caps lock is left out, a key with no usage is still held, and
// shift goes into the modifier set. stop then clears all of them without reporting the tap
// disabled.
TEST_F(TapTest, StartSeedsTheHeldSetsFromWhatIsDown) {
    events.userKey(0, true);   // A
    events.userKey(56, true);  // left shift
    events.userKey(57, true);  // caps lock: skipped
    events.userKey(105, true); // F13: no usage, still a held key
    events.userButton(1, true);
    ASSERT_TRUE(tap->start());
    EXPECT_EQ(tap->heldKeys(), (std::set<std::int64_t>{0, 105}));
    EXPECT_EQ(tap->heldModifiers(), (std::set<std::int64_t>{56}));
    EXPECT_EQ(tap->heldButtons(), (std::set<std::int64_t>{1}));
    EXPECT_FALSE(tap->isClearToTransfer());
    tap->stop();
    EXPECT_TRUE(tap->isClearToTransfer());
    EXPECT_EQ(events.tapCount(), 0u);
    EXPECT_EQ(disabled, 0);

    // A failed start keeps what it seeded; a later start seeds anew, so keys released in between
    // (which no tap saw) do not stay held.
    events.failTapCreation = true;
    ASSERT_FALSE(tap->start());
    EXPECT_FALSE(tap->isClearToTransfer());
    events.userKey(0, false);
    events.userKey(56, false);
    events.userKey(105, false);
    events.userButton(1, false);
    events.failTapCreation = false;
    ASSERT_TRUE(tap->start());
    EXPECT_TRUE(tap->isClearToTransfer());
}

// A key let go just while the tap starts is not left held: otherwise nothing could cross to the
// peer until that key was pressed once more.
TEST_F(TapTest, AKeyReleasedWhileTheTapStartsIsNotHeld) {
    events.userKey(0, true);
    events.userButton(1, true);
    // The releases run during tap creation, and the held sets must still end up empty.
    events.duringTapCreation = [this] {
        events.userKey(0, false);
        events.userButton(1, false);
    };
    ASSERT_TRUE(tap->start());
    EXPECT_TRUE(tap->heldKeys().empty());
    EXPECT_TRUE(tap->heldButtons().empty());
    EXPECT_TRUE(tap->isClearToTransfer());
}

// Events that carry the injector's own tag in the source user data pass through even in remote
// mode. They are not handed on, recorded as captures or held. Any other tag value is not treated
// as the tap's own.
TEST_F(TapTest, OwnInjectionPassesUntouchedEvenWhenRemote) {
    remote();
    Event injected = key(EventType::KeyDown, 0);
    injected.setInteger(EventField::SourceUserData, MacInputInjector::eventTag);
    EXPECT_TRUE(EventTap::isOwnInjection(injected));
    EXPECT_FALSE(run(injected));
    EXPECT_TRUE(inputs.empty());
    EXPECT_TRUE(captures.empty());
    EXPECT_TRUE(tap->isClearToTransfer());
    Event other = key(EventType::KeyDown, 0);
    other.setInteger(EventField::SourceUserData, MacInputInjector::eventTag + 1);
    EXPECT_FALSE(EventTap::isOwnInjection(other));
}

TEST_F(TapTest, RemoteSwallowsEverythingLocalPassesAndForwardedMotionIsSwallowed) {
    const Event all[] = {motion({1, 1}, 1, 1),
                         button(EventType::LeftMouseDown),
                         button(EventType::LeftMouseUp),
                         wheel(1, 0),
                         key(EventType::KeyDown, 0),
                         key(EventType::KeyUp, 0),
                         flags(56, platform::kFlagShift),
                         motion({2, 2}, 1, 1, EventType::OtherMouseDragged)};
    // Covers all four combinations of mode and motion forwarding. Remote mode swallows every
    // event, while local mode swallows only the two motion types when forwarding is on. Only the
    // switch to remote has to report success.
    for (bool isRemote : {false, true}) {
        for (bool forwarding : {false, true}) {
            ASSERT_TRUE(tap->setRemoteActive(isRemote) || !isRemote);
            forward = forwarding;
            for (const auto& e : all) {
                SCOPED_TRACE(testing::Message()
                             << "remote " << isRemote << " forward " << forwarding << " type "
                             << static_cast<int>(e.type()));
                bool isMotion =
                    e.type() == EventType::MouseMoved || e.type() == EventType::OtherMouseDragged;
                EXPECT_EQ(run(e), isRemote || (forwarding && isMotion));
            }
        }
    }
    // Every event, swallowed or passed, is recorded as a capture stamped with the clock's current
    // time: 4 combinations of 8 events each.
    EXPECT_EQ(captures.size(), 4 * std::size(all));
    EXPECT_EQ(captures.front(), clock.nowNs());
}

// Keycode 53 is pressed three times at 0.5 s gaps. In remote mode the first two presses are
// swallowed. The third always passes locally, fires onEmergency, leaves remote mode and resets the
// count. Only the first two presses are handed on.
TEST_F(TapTest, ThreeEscapesWithinASecondEachReturnControlInBothModes) {
    for (bool isRemote : {true, false}) {
        SCOPED_TRACE(isRemote ? "remote" : "local");
        inputs.clear();
        emergencies = 0;
        // Five seconds separate the passes, so escapes from the earlier pass cannot count.
        clock.advanceSeconds(5);
        if (isRemote) remote();
        EXPECT_EQ(run(key(EventType::KeyDown, 53)), isRemote);
        clock.advanceSeconds(0.5);
        EXPECT_EQ(run(key(EventType::KeyDown, 53)), isRemote);
        clock.advanceSeconds(0.5);
        EXPECT_FALSE(run(key(EventType::KeyDown, 53))); // passes to local applications
        EXPECT_EQ(emergencies, 1);
        EXPECT_FALSE(tap->isRemoteActive());
        EXPECT_EQ(tap->escapeCount(), 0);
        EXPECT_EQ(inputs,
                  (std::vector<CapturedInput>{keyInput(0x29, 0, true), keyInput(0x29, 0, true)}));
        // Releases the escape so it is not held into the next pass.
        run(key(EventType::KeyUp, 53));
    }
}

// The 1.2 s gap starts a new count. Later gaps of 0.5 s and 0.9 s keep it going, so the limit
// applies between consecutive presses. Six downs are run and five are handed on: all but the press
// that fired the emergency.
TEST_F(TapTest, EscapeCountRestartsAfterAGapAndIgnoresAutorepeat) {
    clock.advanceSeconds(10);
    run(key(EventType::KeyDown, 53));
    clock.advanceSeconds(1.2);
    run(key(EventType::KeyDown, 53)); // count restarts at 1
    clock.advanceSeconds(0.5);
    run(key(EventType::KeyDown, 53, true)); // autorepeat: neither counts nor resets
    EXPECT_EQ(tap->escapeCount(), 1);
    run(key(EventType::KeyDown, 53));
    EXPECT_EQ(tap->escapeCount(), 2);
    EXPECT_EQ(emergencies, 0);
    clock.advanceSeconds(0.9);
    run(key(EventType::KeyDown, 53, true));
    run(key(EventType::KeyDown, 53));
    EXPECT_EQ(emergencies, 1);
    // Autorepeated downs are still handed on.
    EXPECT_EQ(inputs.size(), 5u);
}

TEST_F(TapTest, MotionDeltasConvertByMode) {
    struct Case {
        const char* why;
        bool remote;
        double dx, dy;
        std::int32_t wantX, wantY;
    };
    // Locally, a nonzero fraction below one becomes 1 or -1 and larger values truncate toward
    // zero. Remotely, fractions are only truncated. NaN and infinity give 0, and values beyond
    // int32 clamp to its limits. Move holds the deltas and then the event location.
    const Case cases[] = {
        {"local fractions keep a point", false, 0.4, -0.4, 1, -1},
        {"remote fractions are dropped", true, 0.4, -0.4, 0, 0},
        {"truncated toward zero", false, 2.9, -2.9, 2, -2},
        {"truncated remotely too", true, 2.9, -2.9, 2, -2},
        {"not a number", false, kNaN, kNaN, 0, 0},
        {"infinite", true, kInf, -kInf, 0, 0},
        {"clamped", true, 1e12, -1e12, INT32_MAX, INT32_MIN},
        {"tiny negative locally", false, -1e-300, 5, -1, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        tap->setRemoteActive(c.remote);
        inputs.clear();
        run(motion({100, 200}, c.dx, c.dy));
        ASSERT_EQ(inputs.size(), 1u);
        EXPECT_EQ(inputs[0], CapturedInput(captured::Move{c.wantX, c.wantY, 100, 200}));
    }
}

// With a zero delta in local mode, the tap uses the change in location since the previous motion,
// axis by axis. (13,8) minus (10,10) gives (3,-2). At (20,8) only x falls back, giving 7, while dy
// 4 is kept. Remote motion has no fallback and leaves no previous location for the next local
// motion.
TEST_F(TapTest, ZeroLocalDeltaFallsBackToTheLocationDifference) {
    run(motion({10, 10}, 0.0, 0.0)); // no previous location: (0, 0)
    run(motion({13, 8}, 0.0, 0.0));
    run(motion({20, 8}, 0.0, 4.0)); // only the zero axis falls back
    remote();
    run(motion({30, 30}, 0.0, 0.0)); // remote: no fallback
    tap->setRemoteActive(false);
    run(motion({40, 40}, 0.0, 0.0)); // first after remote: (0, 0)
    const std::vector<CapturedInput> want = {
        captured::Move{0, 0, 10, 10}, captured::Move{3, -2, 13, 8}, captured::Move{7, 4, 20, 8},
        captured::Move{0, 0, 30, 30}, captured::Move{0, 0, 40, 40}};
    EXPECT_EQ(inputs, want);
}

// Lines are scaled by 65536 into int32, so 1.5 gives 98304. A nonzero amount too small to reach
// one unit still gives 1 or -1. NaN and infinity give 0, and large values clamp.
TEST_F(TapTest, ScrollBecomesFixedPointLines) {
    struct Case {
        double lines;
        std::int32_t want;
    };
    const Case cases[] = {
        {1.5, 98304},     {-0.00001, -1},     {kInf, 0},        {-kInf, 0},        {kNaN, 0},
        {0.5 / 65536, 1}, {-0.5 / 65536, -1}, {1e6, INT32_MAX}, {-1e6, INT32_MIN}, {0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        inputs.clear();
        run(wheel(c.lines, -c.lines));
        ASSERT_EQ(inputs.size(), 1u);
        // Horizontal gets the negated amount, so its expected value is the negation of the
        // vertical one. The clamped cases are the exception: -INT32_MIN cannot be represented, so
        // the two limits are swapped instead.
        std::int32_t wantHorizontal = c.want == INT32_MIN   ? INT32_MAX
                                      : c.want == INT32_MAX ? INT32_MIN
                                                            : -c.want;
        EXPECT_EQ(inputs[0], CapturedInput(captured::Scroll{c.want, wantHorizontal}));
    }
}

// Left and right buttons are numbers 0 and 1, and other buttons take MouseButtonNumber. Each
// button is held until released and handed on in order.
TEST_F(TapTest, ButtonsAndOtherButtonsAreHeldAndHandedOn) {
    run(button(EventType::LeftMouseDown));
    run(button(EventType::RightMouseDown));
    run(button(EventType::OtherMouseDown, 4));
    EXPECT_EQ(tap->heldButtons(), (std::set<std::int64_t>{0, 1, 4}));
    run(button(EventType::OtherMouseUp, 4));
    run(button(EventType::RightMouseUp));
    run(button(EventType::LeftMouseUp));
    const std::vector<CapturedInput> want = {
        captured::Button{0, true},  captured::Button{1, true},  captured::Button{4, true},
        captured::Button{4, false}, captured::Button{1, false}, captured::Button{0, false}};
    EXPECT_EQ(inputs, want);
    EXPECT_TRUE(tap->isClearToTransfer());
}

// Each change of caps lock, on or off, yields a press and a release and is never held. Left and
// right shift have their own keycodes and locations. The left shift's second change counts as up
// even though the right shift keeps the flag set.
TEST_F(TapTest, CapsLockAndLeftRightModifiers) {
    run(flags(57, platform::kFlagAlphaShift));
    run(flags(57, 0));
    EXPECT_TRUE(tap->heldModifiers().empty());
    run(flags(56, platform::kFlagShift));       // left shift down
    run(flags(60, platform::kFlagShift));       // right shift down
    run(flags(56, platform::kFlagShift));       // left up, the flag still set by the right one
    run(flags(60, 0));                          // right up
    run(flags(63, platform::kFlagSecondaryFn)); // fn: no entry, nothing happens
    run(flags(0, 0));                           // a non-modifier in a flags change: released
    const std::vector<CapturedInput> want = {
        keyInput(0x39, 0, true),  keyInput(0x39, 0, false), keyInput(0x39, 0, true),
        keyInput(0x39, 0, false), keyInput(0xE1, 1, true),  keyInput(0xE5, 2, true),
        keyInput(0xE1, 1, false), keyInput(0xE5, 2, false), keyInput(0x04, 0, false)};
    EXPECT_EQ(inputs, want);
    EXPECT_TRUE(tap->isClearToTransfer());
    // Control, Option and Command by their own flags.
    run(flags(59, platform::kFlagControl));
    run(flags(61, platform::kFlagAlternate));
    run(flags(55, platform::kFlagShift)); // command key without the command flag: up
    EXPECT_EQ(tap->heldModifiers(), (std::set<std::int64_t>{59, 61}));
}

// F13 has no usage, so it blocks transfer while down but produces no input.
TEST_F(TapTest, KeysWithoutAnEntryAreHeldButNotHandedOn) {
    run(key(EventType::KeyDown, 105)); // F13
    EXPECT_FALSE(tap->isClearToTransfer());
    EXPECT_TRUE(inputs.empty());
    run(key(EventType::KeyUp, 105));
    EXPECT_TRUE(tap->isClearToTransfer());
    EXPECT_TRUE(inputs.empty());
}

// Held state survives the switch to remote. Releases seen while remote clear their entries, and
// transfer stays blocked until the command key is up.
TEST_F(TapTest, HeldStateFollowsKeysAcrossAModeChange) {
    run(key(EventType::KeyDown, 0));
    run(flags(55, platform::kFlagCommand));
    run(button(EventType::LeftMouseDown));
    remote();
    EXPECT_FALSE(tap->isClearToTransfer());
    run(key(EventType::KeyUp, 0));
    run(button(EventType::LeftMouseUp));
    EXPECT_FALSE(tap->isClearToTransfer()); // command still down
    run(flags(55, 0));
    EXPECT_TRUE(tap->isClearToTransfer());
    EXPECT_TRUE(tap->isRemoteActive());
}

// When canRoute is false the switch is refused without trying to hide the cursor. A failed hide is
// refused and the tap stays local. A failed show when going local reports false, yet the mode is
// still local.
TEST_F(TapTest, SetRemoteActiveAnswersRoutingAndCursorOutcome) {
    routable = false;
    EXPECT_FALSE(tap->setRemoteActive(true));
    EXPECT_FALSE(tap->isRemoteActive());
    EXPECT_EQ(hides, 0);
    routable = true;
    hideOk = false;
    EXPECT_FALSE(tap->setRemoteActive(true));
    EXPECT_FALSE(tap->isRemoteActive());
    hideOk = true;
    EXPECT_TRUE(tap->setRemoteActive(true));
    showOk = false;
    EXPECT_FALSE(tap->setRemoteActive(false)); // the cursor stays hidden, control is local
    EXPECT_FALSE(tap->isRemoteActive());
    showOk = true;
    EXPECT_TRUE(tap->setRemoteActive(false));
}

// In remote mode the tap checks for a cursor failure and for canRoute before handling each event.
// If either check fails, the tap drops to local, calls onDisabled and lets the event pass.
TEST_F(TapTest, RemoteCheckLeavesRemoteModeWhenRoutingEndsOrTheCursorFailed) {
    remote();
    cursorFailed = true;
    EXPECT_FALSE(run(key(EventType::KeyDown, 0))); // checked before handling: passes
    EXPECT_FALSE(tap->isRemoteActive());
    EXPECT_EQ(disabled, 1);
    cursorFailed = false;
    remote();
    routable = false;
    run(key(EventType::KeyUp, 0));
    EXPECT_EQ(disabled, 2);
    EXPECT_FALSE(tap->isRemoteActive());
}

// A timeout notice drops remote mode and reports the tap disabled, and the tap is enabled again,
// so a later key still reaches the handler. A user-input notice also reports the tap disabled.
TEST_F(TapTest, TapDisabledByTimeoutReturnsToLocalAndIsEnabledAgain) {
    ASSERT_TRUE(tap->start());
    remote();
    events.disableTaps(EventType::TapDisabledByTimeout);
    loop->runUntilIdle();
    EXPECT_EQ(disabled, 1);
    EXPECT_FALSE(tap->isRemoteActive());
    events.userKey(0, true);
    loop->runUntilIdle();
    EXPECT_EQ(inputs, std::vector<CapturedInput>{keyInput(0x04, 0, true)}); // re-enabled
    events.disableTaps(EventType::TapDisabledByUserInput);
    loop->runUntilIdle();
    EXPECT_EQ(disabled, 2);
    EXPECT_TRUE(captures.size() == 1); // the notices are not captures
}

// With the live cursor, hiding goes through the simulated workspace on a manual main queue that
// refuses activation. setRemoteActive accepts the request and the refusal happens on the main
// queue. Remote mode ends only when the failure block runs on the tap's loop.
TEST_F(TapTest, LiveCursorFailureLeavesRemoteModeOnTheTapsLoop) {
    auto main = platform::SerialQueue::manual(clock);
    platform::setMainQueue(main.get());
    auto& workspace = platform::simulatedWorkspace();
    workspace.reset();
    workspace.appBundle = true;
    workspace.activation = platform::SimulatedWorkspace::Activation::Refused;
    tap = makeTap(true);

    ASSERT_TRUE(tap->setRemoteActive(true)); // the request is taken; hiding fails later
    main->loop().runUntilIdle();             // the activation is refused on the main queue
    EXPECT_TRUE(tap->isRemoteActive());
    loop->runUntilIdle(); // the failure block runs on the tap's loop
    EXPECT_FALSE(tap->isRemoteActive());
    EXPECT_EQ(disabled, 1);

    // Destroys the tap and drains the main queue, then restores the shared workspace and main
    // queue for later tests.
    tap.reset();
    main->loop().runUntilIdle();
    workspace.reset();
    platform::setMainQueue(nullptr);
}

// stop shows the cursor once and leaves remote mode without reporting the tap disabled, and a
// second stop does nothing. Destroying a started tap removes it, so a later key goes to the system
// with no callback.
TEST_F(TapTest, StopShowsTheCursorAndDestructionRemovesTheTap) {
    ASSERT_TRUE(tap->start());
    remote();
    EXPECT_EQ(hides, 1);
    tap->stop();
    EXPECT_EQ(shows, 1);
    EXPECT_FALSE(tap->isRemoteActive());
    EXPECT_EQ(disabled, 0);
    tap->stop(); // again: nothing further
    EXPECT_EQ(shows, 1);
    ASSERT_TRUE(tap->start());
    tap.reset();
    EXPECT_EQ(events.tapCount(), 0u);
    events.userKey(0, true); // nothing left to call
    loop->runUntilIdle();
    EXPECT_EQ(events.deliveredCount(), 1u);
}
