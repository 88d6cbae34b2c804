// A session on the simulated desktop: the tap runs on its own session thread. While control is
// remote the user's typing and pointing reach the handler in order and no local application; the
// injector's events reach local applications and never the handler.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "Adapters/EventTap.hpp"
#include "Adapters/MacInputInjector.hpp"
#include "Platform/SimulatedEvents.hpp"
#include "polling.hpp"

using platform::EventType;

namespace {

// This is the upper bound for every wait in this file: onSession's wait for posted work and each
// eventually poll.
constexpr auto kPatience = std::chrono::seconds(10);

// Owns a run loop on its own thread. The tap and the injector are created, started, used and
// destroyed only on that thread, and the handler copies each input into inputs_ under mutex_ so
// that the test thread can read them.
class SessionThread {
public:
    SessionThread(platform::SimulatedEventSystem& events, platform::SimulatedPrivacy& privacy)
        : loop_(platform::RunLoop::create()) {
        // The constructor blocks on this until the tap has been started; set_value runs whether or
        // not start succeeds, so a failed start cannot leave the constructor waiting forever.
        std::promise<void> ready;
        thread_ = std::thread([&] {
            platform::RunLoop::Binding binding(loop_);
            tap_ = std::make_unique<EventTap>(
                EventTap::Callbacks{
                    .handler =
                        [this](const CapturedInput& in) {
                            // The handler runs on the session thread while inputs() reads from the
                            // test thread, hence the lock.
                            std::lock_guard lock(mutex_);
                            inputs_.push_back(in);
                        },
                    .onDisabled = [] {},
                    .onEmergency = [] {},
                    .canRoute = [] { return true; },
                    .onCapture = [](std::uint64_t) {},
                    .forwardMotion = [] { return false; },
                },
                std::make_unique<MacCursorVisibility>([] { return true; }, [] { return true; },
                                                      [] { return false; }),
                EventTap::System{&events, &privacy, &platform::systemClock()});
            injector_ = std::make_unique<MacInputInjector>(
                MacInputInjector::Calls{.accessibility = [] { return true; }}, events, privacy);
            EXPECT_TRUE(tap_->start());
            ready.set_value();
            // This blocks until the destructor calls stop; the injector and then the tap are
            // destroyed on this same thread before join returns.
            loop_->run();
            injector_.reset();
            tap_.reset();
        });
        ready.get_future().wait();
    }
    ~SessionThread() {
        loop_->stop();
        thread_.join();
    }

    // Runs work on the session thread and waits for it.
    void onSession(const std::function<void(EventTap&, MacInputInjector&)>& work) {
        // work is posted to loop_ so that it runs on the session thread, which owns the tap and
        // the injector; the caller then waits up to kPatience for done.
        std::promise<void> done;
        loop_->post([&] {
            work(*tap_, *injector_);
            done.set_value();
        });
        ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);
    }

    // Returns a copy taken under the lock, so callers can compare it without racing the handler.
    std::vector<CapturedInput> inputs() {
        std::lock_guard lock(mutex_);
        return inputs_;
    }

private:
    std::shared_ptr<platform::RunLoop> loop_;
    std::thread thread_;
    std::unique_ptr<EventTap> tap_;
    std::unique_ptr<MacInputInjector> injector_;
    std::mutex mutex_;
    std::vector<CapturedInput> inputs_;
};

// Shorthand for test_support::eventually, called with kPatience and a one-millisecond step.
template <class Pred> bool eventually(Pred pred) {
    return test_support::eventually(pred, kPatience, std::chrono::milliseconds(1));
}

} // namespace

TEST(InputScenario, RemoteInputGoesOnlyToTheHandlerAndInjectedInputOnlyToApplications) {
    platform::SimulatedEventSystem events;
    platform::SimulatedPrivacy privacy;
    SessionThread session(events, privacy);
    // Remote control is switched on before any user input is generated, so every input below must
    // go only to the handler.
    session.onSession(
        [](EventTap& tap, MacInputInjector&) { ASSERT_TRUE(tap.setRemoteActive(true)); });

    // The user types "hi" with Shift on the first letter and moves, clicks, drags and scrolls.
    events.userKey(56, true);
    events.userKey(4, true);
    events.userKey(4, false);
    events.userKey(56, false);
    events.userKey(34, true);
    events.userKey(34, false);
    events.userMove(5, -2);
    events.userButton(0, true);
    events.userMove(1.5, 0);
    events.userButton(0, false);
    events.userScroll(-1.0, 0.25);

    // The handler reports keys with codes other than the simulated ones. Each move carries a whole
    // delta plus the running position: x goes 5, then 5 + 1.5 = 6.5, and y stays -2, while the 1.5
    // delta appears as 1. Scroll amounts are scaled by 65536, so -1.0 gives -65536 and 0.25 gives
    // 16384.
    const std::vector<CapturedInput> want = {
        captured::Key{0xE1, 1, true},    captured::Key{0x0B, 0, true},
        captured::Key{0x0B, 0, false},   captured::Key{0xE1, 1, false},
        captured::Key{0x0C, 0, true},    captured::Key{0x0C, 0, false},
        captured::Move{5, -2, 5, -2},    captured::Button{0, true},
        captured::Move{1, 0, 6.5, -2},   captured::Button{0, false},
        captured::Scroll{-65536, 16384},
    };
    // The wait is for at least the expected count, and the next line compares the whole vector, so
    // any extra or reordered input fails there.
    ASSERT_TRUE(eventually([&] { return session.inputs().size() >= want.size(); }));
    EXPECT_EQ(session.inputs(), want);
    EXPECT_EQ(events.deliveredCount(), 0u); // nothing reached local applications

    // The peer's input, injected here, reaches applications through the tap untouched.
    session.onSession([](EventTap& tap, MacInputInjector& injector) {
        injector.select(platform::Rect{0, 0, 1920, 1080});
        EXPECT_TRUE(injector.absolute(100, 100));
        EXPECT_TRUE(injector.key(0xE3, true));
        EXPECT_TRUE(injector.key(0x06, true));
        EXPECT_TRUE(injector.relative(10, 0));
        EXPECT_TRUE(injector.button(1, true));
        EXPECT_TRUE(injector.scroll(6, 0));
        // This releases the two held keys and the held button, which appear as the last three
        // expected events: two KeyUp and then RightMouseUp.
        injector.releaseAll();
        EXPECT_TRUE(tap.isRemoteActive());
    });
    // There is one delivered event per injector call, in call order, and releaseAll contributes
    // the final three.
    const std::vector<EventType> injected = {
        EventType::MouseMoved, EventType::KeyDown,        EventType::KeyDown,
        EventType::MouseMoved, EventType::RightMouseDown, EventType::ScrollWheel,
        EventType::KeyUp,      EventType::KeyUp,          EventType::RightMouseUp};
    ASSERT_TRUE(eventually([&] { return events.deliveredCount() >= injected.size(); }));
    auto delivered = events.delivered();
    // The size must be exact after waiting for at least as many, so a surplus event fails here.
    ASSERT_EQ(delivered.size(), injected.size());
    for (std::size_t i = 0; i < injected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(delivered[i].type(), injected[i]);
        EXPECT_TRUE(EventTap::isOwnInjection(delivered[i]));
    }
    // The second KeyDown is expected to carry exactly the command flag, since the first key is
    // still down when it is sent.
    EXPECT_EQ(delivered[2].flags(), platform::kFlagCommand);
    EXPECT_EQ(session.inputs().size(), want.size()); // the handler saw none of it

    // Back to local control: the user's input reaches applications and the handler both.
    session.onSession(
        [](EventTap& tap, MacInputInjector&) { EXPECT_TRUE(tap.setRemoteActive(false)); });
    // This is sent after remote control is off; the wait expects exactly one more delivery than
    // the nine injected events.
    events.userKey(0, true);
    ASSERT_TRUE(eventually([&] { return events.deliveredCount() == injected.size() + 1; }));
    // The same key also reaches the handler and is appended after the earlier inputs.
    EXPECT_EQ(session.inputs().back(), CapturedInput(captured::Key{0x04, 0, true}));
}
