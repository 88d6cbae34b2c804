// The simulated event system: a scriptable user at the keyboard and pointer, the session's chain
// of taps delivering on their run loops, posting through the taps, key and button state, and
// switches for every failure the adapters handle.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/Events.hpp"
#include "Platform/ModifierKeys.hpp"

namespace platform {

class SimulatedEventSystem final : public EventSystem {
public:
    explicit SimulatedEventSystem(Clock& clock = systemClock());
    ~SimulatedEventSystem() override;

    // --- EventSystem
    EventSourceRef createSource(SourceState state) override;
    EventRef createMouseEvent(const EventSource* source, EventType type, Point location,
                              std::int64_t button) override;
    EventRef createKeyboardEvent(const EventSource* source, std::uint16_t keyCode,
                                 bool down) override;
    EventRef createScrollEvent(const EventSource* source, ScrollUnit unit, std::uint32_t wheelCount,
                               std::int32_t wheel1, std::int32_t wheel2,
                               std::int32_t wheel3) override;
    void post(TapLocation location, EventRef event) override;
    bool keyState(SourceState state, std::uint16_t keyCode) override;
    bool buttonState(SourceState state, std::int64_t button) override;
    std::uint64_t flagsState(SourceState state) override;
    TapPortRef createTap(TapLocation location, TapPlacement placement, TapOptions options,
                         std::uint64_t mask, TapCallback callback, void* userInfo) override;
    RunLoopSourceRef createTapSource(const TapPortRef& port) override;
    void enableTap(const TapPortRef& port, bool enable) override;
    bool isTapEnabled(const TapPortRef& port) override;
    void invalidateTap(const TapPortRef& port) override;

    // --- Failure switches
    std::atomic<bool> failSourceCreation{false};
    std::atomic<bool> failEventCreation{false};
    std::atomic<bool> failTapCreation{false};
    std::atomic<bool> failTapSourceCreation{false};
    // Runs as a tap is being created, before it takes any event: the user acting meanwhile.
    std::function<void()> duringTapCreation;

    // --- The user at this machine. Each call is one hardware event entering at the HID level;
    // it changes the HID and the combined state and passes the taps like any posted event.
    // A modifier key (Shift, Control, Option, Command, fn) or Caps Lock gives a flags-changed
    // event (Caps Lock toggles its flag on each press and gives nothing on release); other keys
    // give key down and up. Moves are dragged while a button is held.
    void userKey(std::uint16_t keyCode, bool down, bool autorepeat = false);
    void userMove(double dx, double dy);
    void userButton(std::int64_t number, bool down);
    void userScroll(double linesVertical, double linesHorizontal);
    // A hand-made hardware event (fields exactly as given).
    void userPost(EventRef event);

    // The system disables every enabled tap (a slow callback or user input) and tells each on its
    // run loop with an event of the given type; events waiting for a disabled tap move on.
    void disableTaps(EventType reason = EventType::TapDisabledByTimeout);

    // What reached applications, in order.
    std::vector<Event> delivered() const;
    std::size_t deliveredCount() const;
    void clearDelivered();
    // Called (on the delivering thread) for each event that reaches applications.
    void setDeliveryObserver(std::function<void(const Event&)> observer);
    // Keep delivered events (on by default); benchmarks turn it off.
    void setRecordDelivered(bool record);

    Point cursorLocation() const;
    void setCursorLocation(Point p);
    std::size_t tapCount() const;
    // Forgets taps, state, switches and deliveries.
    void reset();

private:
    struct Tap;
    struct InFlight {
        EventRef event;
        EventType notice = EventType::Null; // a tap-disabled notice when not Null
    };
    struct State {
        std::set<std::uint16_t> keys;
        std::set<std::int64_t> buttons;
        std::uint64_t flags = 0;
    };

    EventRef makeEvent(const EventSource* source, EventType type);
    // keysApplied: the key sets already reflect a hardware modifier change.
    void enter(EventRef event, bool hardware, bool keysApplied);
    void applyToState(State& state, const Event& event, bool keysApplied);
    // Moves an event to the first tap from index on that takes it, or to applications. Called
    // with the lock held; answers the source to signal after unlocking (if any).
    RunLoopSourceRef routeLocked(InFlight item, std::size_t from,
                                 std::vector<EventRef>& deliveries);
    void deliver(std::vector<EventRef>& deliveries);
    void performTap(const std::shared_ptr<Tap>& tap);
    std::shared_ptr<Tap> tapOf(const TapPortRef& port) const;

    Clock& clock_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Tap>> chain_;
    State hid_;
    State combined_;
    ModifierKeys modifierKeys_;
    Point cursor_{};

    mutable std::mutex deliveredMutex_;
    std::vector<Event> delivered_;
    std::size_t deliveredCount_ = 0;
    bool record_ = true;
    std::function<void(const Event&)> observer_;
};

} // namespace platform
