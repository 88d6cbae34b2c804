// The simulated desktop: the tap chain and its delivery on each tap's run loop, posting through
// the taps, key and button state, and the cursor, privacy and workspace facilities.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Cursor.hpp"
#include "Platform/Privacy.hpp"
#include "Platform/SimulatedEvents.hpp"
#include "Platform/Workspace.hpp"

using namespace platform;

namespace {

constexpr std::uint64_t kAllEvents = ~0ull;

// A tap that records what it sees and drops events whose key code is in drop.
struct Recorder {
    std::string name;
    std::vector<std::string>* log;
    std::int64_t drop_code = -1;
    std::vector<EventType> notices{};

    static Event* callback(EventType type, Event* event, void* user_info) {
        auto* self = static_cast<Recorder*>(user_info);
        if (type == EventType::TapDisabledByTimeout || type == EventType::TapDisabledByUserInput) {
            self->notices.push_back(type);
            return event;
        }
        self->log->push_back(self->name + ":" +
                             std::to_string(event->integer(EventField::KeyboardKeycode)));
        return event->integer(EventField::KeyboardKeycode) == self->drop_code ? nullptr : event;
    }
};

struct TapOnLoop {
    std::shared_ptr<RunLoop> loop = RunLoop::create();
    TapPortRef port;
    RunLoopSourceRef source;

    TapOnLoop(SimulatedEventSystem& events, Recorder& recorder, std::uint64_t mask = kAllEvents) {
        port = events.create_tap(TapLocation::Session, TapPlacement::HeadInsert,
                                 TapOptions::Default, mask, &Recorder::callback, &recorder);
        source = events.create_tap_source(port);
        loop->add_source(source);
    }
};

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
    newer.drop_code = 4;

    events.user_key(0, true);
    events.user_key(4, true);
    EXPECT_TRUE(log.empty()); // nothing happens until the taps' loops run
    EXPECT_EQ(events.delivered_count(), 0u);
    first.loop->run_until_idle();
    EXPECT_TRUE(log.empty()); // the newer tap comes first
    second.loop->run_until_idle();
    first.loop->run_until_idle();
    EXPECT_EQ(log, (std::vector<std::string>{"newer:0", "newer:4", "older:0"}));
    EXPECT_EQ(delivered_codes(events), std::vector<std::int64_t>{0});
}

TEST(SimulatedEvents, MaskDisableAndInvalidateDecideWhichTapsSeeAnEvent) {
    SimulatedEventSystem events;
    std::vector<std::string> log;
    Recorder keys{"keys", &log};
    TapOnLoop tap(events, keys, 1ull << 10); // key down only

    events.user_key(1, false); // key up: not in the mask, straight to applications
    EXPECT_EQ(events.delivered_count(), 1u);

    events.user_key(2, true);
    events.disable_taps(); // waiting events move on; the tap hears of it on its loop
    EXPECT_EQ(events.delivered_count(), 2u);
    EXPECT_FALSE(events.is_tap_enabled(tap.port));
    events.user_key(3, true); // a disabled tap is skipped
    EXPECT_EQ(events.delivered_count(), 3u);
    tap.loop->run_until_idle();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(keys.notices, std::vector<EventType>{EventType::TapDisabledByTimeout});

    events.enable_tap(tap.port, true);
    events.user_key(5, true);
    EXPECT_EQ(events.delivered_count(), 3u);
    events.invalidate_tap(tap.port); // the waiting event moves on
    EXPECT_EQ(delivered_codes(events), (std::vector<std::int64_t>{1, 2, 3, 5}));
    EXPECT_EQ(events.tap_count(), 0u);
    tap.loop->run_until_idle();
    EXPECT_TRUE(log.empty());
}

TEST(SimulatedEvents, PostedEventsChangeTheCombinedStateAndHardwareBoth) {
    SimulatedEventSystem events;
    auto source = events.create_source(SourceState::Private);
    events.post(TapLocation::HID, events.create_keyboard_event(source.get(), 4, true));
    events.post(TapLocation::HID,
                events.create_mouse_event(source.get(), EventType::LeftMouseDown, Point{5, 6}, 0));
    EXPECT_TRUE(events.key_state(SourceState::CombinedSession, 4));
    EXPECT_FALSE(events.key_state(SourceState::HIDSystem, 4));
    EXPECT_TRUE(events.button_state(SourceState::CombinedSession, 0));
    EXPECT_EQ(events.cursor_location(), (Point{5, 6}));

    events.user_button(2, true);
    EXPECT_TRUE(events.button_state(SourceState::HIDSystem, 2));
    events.user_move(3, -1);
    auto moved = events.delivered().back();
    EXPECT_EQ(moved.type(), EventType::OtherMouseDragged);
    EXPECT_EQ(moved.location(), (Point{8, 5}));
    EXPECT_EQ(moved.real(EventField::MouseDeltaX), 3.0);
}

TEST(SimulatedEvents, ModifierKeysGiveFlagsChangedWithTheFlagWhileEitherSideIsDown) {
    SimulatedEventSystem events;
    events.user_key(56, true);  // left shift
    events.user_key(60, true);  // right shift
    events.user_key(56, false); // left up: right still holds the flag
    events.user_key(60, false);
    events.user_key(57, true); // caps lock on
    events.user_key(57, false);
    events.user_key(57, true); // caps lock off
    auto seen = events.delivered();
    ASSERT_EQ(seen.size(), 6u);
    const std::uint64_t want[] = {kFlagShift, kFlagShift, kFlagShift, 0, kFlagAlphaShift, 0};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].type(), EventType::FlagsChanged);
        EXPECT_EQ(seen[i].flags(), want[i]);
    }
    EXPECT_FALSE(events.key_state(SourceState::HIDSystem, 56));
}

TEST(SimulatedEvents, FieldsReadAsIntegerOrRealAndFailureSwitchesRefuse) {
    Event event(EventType::ScrollWheel);
    event.set_real(EventField::ScrollFixedPtDeltaAxis1, -1.75);
    EXPECT_EQ(event.integer(EventField::ScrollFixedPtDeltaAxis1), -1);
    event.set_integer(EventField::SourceUserData, INT64_MIN);
    EXPECT_EQ(event.integer(EventField::SourceUserData), INT64_MIN);
    EXPECT_EQ(event.integer(EventField::KeyboardKeycode), 0); // never set

    SimulatedEventSystem events;
    auto source = events.create_source(SourceState::Private);
    source->user_data = 77;
    EXPECT_EQ(
        events.create_keyboard_event(source.get(), 1, true)->integer(EventField::SourceUserData),
        77);
    events.fail_event_creation = true;
    EXPECT_EQ(events.create_keyboard_event(source.get(), 1, true), nullptr);
    events.fail_source_creation = true;
    EXPECT_EQ(events.create_source(SourceState::Private), nullptr);
    events.fail_tap_creation = true;
    EXPECT_EQ(events.create_tap(TapLocation::Session, TapPlacement::HeadInsert, TapOptions::Default,
                                kAllEvents, &Recorder::callback, nullptr),
              nullptr);
    events.reset();
    EXPECT_NE(events.create_source(SourceState::Private), nullptr);
}

TEST(SimulatedCursor, HidesNestAndRefusalsChangeNothing) {
    SimulatedCursor cursor;
    EXPECT_TRUE(cursor.hide_cursor());
    EXPECT_TRUE(cursor.hide_cursor());
    EXPECT_TRUE(cursor.show_cursor());
    EXPECT_FALSE(cursor.visible());
    cursor.fail_show = true;
    EXPECT_FALSE(cursor.show_cursor());
    EXPECT_FALSE(cursor.visible());
    cursor.fail_show = false;
    EXPECT_TRUE(cursor.show_cursor());
    EXPECT_TRUE(cursor.visible());
}

TEST(SimulatedPrivacy, PromptsGrantOnlyWhenTheUserAccepts) {
    SimulatedPrivacy privacy;
    privacy.accessibility = false;
    EXPECT_FALSE(privacy.accessibility_trusted_with_prompt(false));
    EXPECT_FALSE(privacy.accessibility_trusted_with_prompt(true));
    privacy.user_accepts_prompts = true;
    EXPECT_TRUE(privacy.accessibility_trusted_with_prompt(true));
    EXPECT_EQ(privacy.accessibility_prompts.load(), 2);
    EXPECT_TRUE(privacy.request_listen_event_access());
    EXPECT_EQ(privacy.input_monitoring_prompts.load(), 0); // already granted: no prompt
}

TEST(SimulatedWorkspace, ActivationNoticesArriveOnTheMainQueue) {
    auto main = SerialQueue::manual();
    SimulatedWorkspace workspace(main.get());
    int notices = 0;
    auto token = workspace.observe_activations([&] { ++notices; });
    EXPECT_FALSE(workspace.is_active());
    EXPECT_TRUE(workspace.activate_self());
    EXPECT_TRUE(workspace.is_active());
    EXPECT_EQ(notices, 0);
    main->loop().run_until_idle();
    EXPECT_EQ(notices, 1);

    workspace.activation = SimulatedWorkspace::Activation::Never;
    workspace.user_activates(SimulatedWorkspace::kOther);
    EXPECT_TRUE(workspace.activate_self()); // taken, but nothing becomes active
    EXPECT_FALSE(workspace.is_active());
    workspace.terminate(SimulatedWorkspace::kOther);
    EXPECT_FALSE(workspace.activate_application(SimulatedWorkspace::kOther));
    workspace.stop_observing(token);
    main->loop().run_until_idle();
    EXPECT_EQ(notices, 1); // a notice still queued when observing stopped is not heard
}
