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

namespace platform {

class SimulatedEventSystem final : public EventSystem {
public:
    explicit SimulatedEventSystem(Clock& clock = system_clock());
    ~SimulatedEventSystem() override;

    // --- EventSystem
    EventSourceRef create_source(SourceState state) override;
    EventRef create_mouse_event(const EventSource* source, EventType type, Point location,
                                std::int64_t button) override;
    EventRef create_keyboard_event(const EventSource* source, std::uint16_t key_code,
                                   bool down) override;
    EventRef create_scroll_event(const EventSource* source, ScrollUnit unit,
                                 std::uint32_t wheel_count, std::int32_t wheel1,
                                 std::int32_t wheel2, std::int32_t wheel3) override;
    void post(TapLocation location, EventRef event) override;
    bool key_state(SourceState state, std::uint16_t key_code) override;
    bool button_state(SourceState state, std::int64_t button) override;
    std::uint64_t flags_state(SourceState state) override;
    TapPortRef create_tap(TapLocation location, TapPlacement placement, TapOptions options,
                          std::uint64_t mask, TapCallback callback, void* user_info) override;
    RunLoopSourceRef create_tap_source(const TapPortRef& port) override;
    void enable_tap(const TapPortRef& port, bool enable) override;
    bool is_tap_enabled(const TapPortRef& port) override;
    void invalidate_tap(const TapPortRef& port) override;

    // --- Failure switches
    std::atomic<bool> fail_source_creation{false};
    std::atomic<bool> fail_event_creation{false};
    std::atomic<bool> fail_tap_creation{false};
    std::atomic<bool> fail_tap_source_creation{false};

    // --- The user at this machine. Each call is one hardware event entering at the HID level;
    // it changes the HID and the combined state and passes the taps like any posted event.
    // A modifier key (Shift, Control, Option, Command, fn) or Caps Lock gives a flags-changed
    // event (Caps Lock toggles its flag on each press and gives nothing on release); other keys
    // give key down and up. Moves are dragged while a button is held.
    void user_key(std::uint16_t key_code, bool down, bool autorepeat = false);
    void user_move(double dx, double dy);
    void user_button(std::int64_t number, bool down);
    void user_scroll(double lines_vertical, double lines_horizontal);
    // A hand-made hardware event (fields exactly as given).
    void user_post(EventRef event);

    // The system disables every enabled tap (a slow callback or user input) and tells each on its
    // run loop with an event of the given type; events waiting for a disabled tap move on.
    void disable_taps(EventType reason = EventType::TapDisabledByTimeout);

    // What reached applications, in order.
    std::vector<Event> delivered() const;
    std::size_t delivered_count() const;
    void clear_delivered();
    // Called (on the delivering thread) for each event that reaches applications.
    void set_delivery_observer(std::function<void(const Event&)> observer);
    // Keep delivered events (on by default); benchmarks turn it off.
    void set_record_delivered(bool record);

    Point cursor_location() const;
    void set_cursor_location(Point p);
    std::size_t tap_count() const;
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

    EventRef make_event(const EventSource* source, EventType type);
    // keys_applied: the key sets already reflect a hardware modifier change.
    void enter(EventRef event, bool hardware, bool keys_applied);
    void apply_to_state(State& state, const Event& event, bool keys_applied);
    // Moves an event to the first tap from index on that takes it, or to applications. Called
    // with the lock held; answers the source to signal after unlocking (if any).
    RunLoopSourceRef route_locked(InFlight item, std::size_t from,
                                  std::vector<EventRef>& deliveries);
    void deliver(std::vector<EventRef>& deliveries);
    void perform_tap(const std::shared_ptr<Tap>& tap);
    std::shared_ptr<Tap> tap_of(const TapPortRef& port) const;

    Clock& clock_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Tap>> chain_;
    State hid_;
    State combined_;
    std::uint64_t user_flags_ = 0;
    Point cursor_{};

    mutable std::mutex delivered_mutex_;
    std::vector<Event> delivered_;
    std::size_t delivered_count_ = 0;
    bool record_ = true;
    std::function<void(const Event&)> observer_;
};

} // namespace platform
