#include "Platform/SimulatedEvents.hpp"

#include <cmath>

namespace platform {

namespace {

constexpr std::uint16_t kCapsLockCode = 57;
// Pixels per line of the simulated scroll wheel.
constexpr double kPixelsPerLine = 10.0;

// The flag a modifier key code holds down, 0 for other keys.
std::uint64_t modifier_flag(std::uint16_t code) {
    switch (code) {
    case 56:
    case 60:
        return kFlagShift;
    case 59:
    case 62:
        return kFlagControl;
    case 58:
    case 61:
        return kFlagAlternate;
    case 55:
    case 54:
        return kFlagCommand;
    case 63:
        return kFlagSecondaryFn;
    default:
        return 0;
    }
}

bool is_mouse_type(EventType type) {
    switch (type) {
    case EventType::LeftMouseDown:
    case EventType::LeftMouseUp:
    case EventType::RightMouseDown:
    case EventType::RightMouseUp:
    case EventType::MouseMoved:
    case EventType::LeftMouseDragged:
    case EventType::RightMouseDragged:
    case EventType::OtherMouseDown:
    case EventType::OtherMouseUp:
    case EventType::OtherMouseDragged:
        return true;
    default:
        return false;
    }
}

bool mask_takes(std::uint64_t mask, EventType type) {
    auto n = static_cast<std::uint32_t>(type);
    return n < 64 && (mask >> n & 1u);
}

} // namespace

struct SimulatedEventSystem::Tap : TapPort {
    TapOptions options = TapOptions::Default;
    std::uint64_t mask = 0;
    TapCallback callback = nullptr;
    void* user_info = nullptr;
    bool enabled = true;
    bool valid = true;
    std::deque<InFlight> queue;
    std::weak_ptr<RunLoopSource> source;
};

SimulatedEventSystem::SimulatedEventSystem(Clock& clock) : clock_(clock) {}

SimulatedEventSystem::~SimulatedEventSystem() = default;

EventSourceRef SimulatedEventSystem::create_source(SourceState state) {
    if (fail_source_creation) return nullptr;
    auto source = std::make_shared<EventSource>();
    source->state = state;
    return source;
}

EventRef SimulatedEventSystem::make_event(const EventSource* source, EventType type) {
    if (fail_event_creation) return nullptr;
    auto event = std::make_unique<Event>(type);
    event->set_timestamp(clock_.now_ns());
    event->set_integer(EventField::SourceUserData, source ? source->user_data : 0);
    event->set_integer(EventField::SourceStateID,
                       static_cast<std::int64_t>(source ? source->state : SourceState::Private));
    return event;
}

EventRef SimulatedEventSystem::create_mouse_event(const EventSource* source, EventType type,
                                                  Point location, std::int64_t button) {
    auto event = make_event(source, type);
    if (!event) return nullptr;
    event->set_location(location);
    event->set_integer(EventField::MouseButtonNumber, button);
    return event;
}

EventRef SimulatedEventSystem::create_keyboard_event(const EventSource* source,
                                                     std::uint16_t key_code, bool down) {
    auto event = make_event(source, down ? EventType::KeyDown : EventType::KeyUp);
    if (!event) return nullptr;
    event->set_integer(EventField::KeyboardKeycode, key_code);
    return event;
}

EventRef SimulatedEventSystem::create_scroll_event(const EventSource* source, ScrollUnit unit,
                                                   std::uint32_t wheel_count, std::int32_t wheel1,
                                                   std::int32_t wheel2, std::int32_t wheel3) {
    auto event = make_event(source, EventType::ScrollWheel);
    if (!event) return nullptr;
    std::int32_t wheels[2] = {wheel1, wheel_count >= 2 ? wheel2 : 0};
    (void)wheel3; // the third axis has no field in this event system
    const EventField fixed[2] = {EventField::ScrollFixedPtDeltaAxis1,
                                 EventField::ScrollFixedPtDeltaAxis2};
    const EventField lines[2] = {EventField::ScrollDeltaAxis1, EventField::ScrollDeltaAxis2};
    const EventField points[2] = {EventField::ScrollPointDeltaAxis1,
                                  EventField::ScrollPointDeltaAxis2};
    const bool pixels = unit == ScrollUnit::Pixel;
    for (int axis = 0; axis < 2; ++axis) {
        double amount = wheels[axis];
        double in_lines = pixels ? amount / kPixelsPerLine : amount;
        event->set_real(fixed[axis], in_lines);
        event->set_integer(lines[axis], static_cast<std::int64_t>(std::lround(in_lines)));
        event->set_real(points[axis], pixels ? amount : amount * kPixelsPerLine);
    }
    event->set_integer(EventField::ScrollIsContinuous, pixels ? 1 : 0);
    return event;
}

void SimulatedEventSystem::post(TapLocation, EventRef event) {
    if (event) enter(std::move(event), false, false);
}

void SimulatedEventSystem::apply_to_state(State& state, const Event& event, bool keys_applied) {
    switch (event.type()) {
    case EventType::KeyDown:
        state.keys.insert(static_cast<std::uint16_t>(event.integer(EventField::KeyboardKeycode)));
        break;
    case EventType::KeyUp:
        state.keys.erase(static_cast<std::uint16_t>(event.integer(EventField::KeyboardKeycode)));
        break;
    case EventType::FlagsChanged: {
        state.flags = event.flags();
        if (keys_applied) break;
        // A posted flags change: the key went down when its flag is set and it was not held.
        auto code = static_cast<std::uint16_t>(event.integer(EventField::KeyboardKeycode));
        std::uint64_t flag = modifier_flag(code);
        if (flag != 0 && (event.flags() & flag) && !state.keys.count(code))
            state.keys.insert(code);
        else if (code != kCapsLockCode)
            state.keys.erase(code);
        break;
    }
    case EventType::LeftMouseDown:
        state.buttons.insert(0);
        break;
    case EventType::LeftMouseUp:
        state.buttons.erase(0);
        break;
    case EventType::RightMouseDown:
        state.buttons.insert(1);
        break;
    case EventType::RightMouseUp:
        state.buttons.erase(1);
        break;
    case EventType::OtherMouseDown:
        state.buttons.insert(event.integer(EventField::MouseButtonNumber));
        break;
    case EventType::OtherMouseUp:
        state.buttons.erase(event.integer(EventField::MouseButtonNumber));
        break;
    default:
        break;
    }
}

void SimulatedEventSystem::enter(EventRef event, bool hardware, bool keys_applied) {
    std::vector<EventRef> deliveries;
    RunLoopSourceRef wake;
    {
        std::lock_guard lock(mutex_);
        if (hardware) apply_to_state(hid_, *event, keys_applied);
        apply_to_state(combined_, *event, keys_applied);
        if (is_mouse_type(event->type())) cursor_ = event->location();
        wake = route_locked(InFlight{std::move(event)}, 0, deliveries);
    }
    if (wake) wake->signal();
    deliver(deliveries);
}

RunLoopSourceRef SimulatedEventSystem::route_locked(InFlight item, std::size_t from,
                                                    std::vector<EventRef>& deliveries) {
    for (std::size_t i = from; i < chain_.size(); ++i) {
        auto& tap = chain_[i];
        if (!tap->valid || !tap->enabled || !mask_takes(tap->mask, item.event->type())) continue;
        tap->queue.push_back(std::move(item));
        return tap->source.lock();
    }
    deliveries.push_back(std::move(item.event));
    return nullptr;
}

void SimulatedEventSystem::deliver(std::vector<EventRef>& deliveries) {
    if (deliveries.empty()) return;
    std::function<void(const Event&)> observer;
    {
        std::lock_guard lock(delivered_mutex_);
        for (auto& event : deliveries) {
            ++delivered_count_;
            if (record_) delivered_.push_back(*event);
        }
        observer = observer_;
    }
    if (observer)
        for (auto& event : deliveries)
            observer(*event);
}

void SimulatedEventSystem::perform_tap(const std::shared_ptr<Tap>& tap) {
    for (;;) {
        InFlight item;
        {
            std::lock_guard lock(mutex_);
            if (!tap->valid || tap->queue.empty()) return;
            item = std::move(tap->queue.front());
            tap->queue.pop_front();
        }
        if (item.notice != EventType::Null) {
            Event blank(item.notice);
            tap->callback(item.notice, &blank, tap->user_info);
            continue;
        }
        Event* answer = tap->callback(item.event->type(), item.event.get(), tap->user_info);
        if (tap->options == TapOptions::ListenOnly) answer = item.event.get();
        if (!answer) continue; // dropped
        if (answer != item.event.get()) *item.event = *answer;

        std::vector<EventRef> deliveries;
        RunLoopSourceRef wake;
        {
            std::lock_guard lock(mutex_);
            std::size_t next = chain_.size();
            for (std::size_t i = 0; i < chain_.size(); ++i)
                if (chain_[i] == tap) next = i + 1;
            wake = route_locked(std::move(item), next, deliveries);
        }
        if (wake) wake->signal();
        deliver(deliveries);
    }
}

bool SimulatedEventSystem::key_state(SourceState state, std::uint16_t key_code) {
    std::lock_guard lock(mutex_);
    const State& table = state == SourceState::HIDSystem ? hid_ : combined_;
    return state != SourceState::Private && table.keys.count(key_code) > 0;
}

bool SimulatedEventSystem::button_state(SourceState state, std::int64_t button) {
    std::lock_guard lock(mutex_);
    const State& table = state == SourceState::HIDSystem ? hid_ : combined_;
    return state != SourceState::Private && table.buttons.count(button) > 0;
}

std::uint64_t SimulatedEventSystem::flags_state(SourceState state) {
    std::lock_guard lock(mutex_);
    if (state == SourceState::Private) return 0;
    return (state == SourceState::HIDSystem ? hid_ : combined_).flags;
}

TapPortRef SimulatedEventSystem::create_tap(TapLocation, TapPlacement placement, TapOptions options,
                                            std::uint64_t mask, TapCallback callback,
                                            void* user_info) {
    if (fail_tap_creation || !callback) return nullptr;
    auto tap = std::make_shared<Tap>();
    tap->options = options;
    tap->mask = mask;
    tap->callback = callback;
    tap->user_info = user_info;
    std::lock_guard lock(mutex_);
    if (placement == TapPlacement::HeadInsert)
        chain_.insert(chain_.begin(), tap);
    else
        chain_.push_back(tap);
    return tap;
}

std::shared_ptr<SimulatedEventSystem::Tap>
SimulatedEventSystem::tap_of(const TapPortRef& port) const {
    return std::dynamic_pointer_cast<Tap>(port);
}

RunLoopSourceRef SimulatedEventSystem::create_tap_source(const TapPortRef& port) {
    auto tap = tap_of(port);
    if (fail_tap_source_creation || !tap) return nullptr;
    std::weak_ptr<Tap> weak = tap;
    auto source = std::make_shared<RunLoopSource>([this, weak] {
        if (auto t = weak.lock()) perform_tap(t);
    });
    std::lock_guard lock(mutex_);
    tap->source = source;
    if (!tap->queue.empty()) source->signal();
    return source;
}

void SimulatedEventSystem::enable_tap(const TapPortRef& port, bool enable) {
    auto tap = tap_of(port);
    if (!tap) return;
    std::vector<EventRef> deliveries;
    std::vector<RunLoopSourceRef> wakes;
    {
        std::lock_guard lock(mutex_);
        if (!tap->valid) return;
        tap->enabled = enable;
        if (!enable) {
            // Events waiting for a disabled tap move on; its notices stay for its callback.
            std::deque<InFlight> kept;
            std::size_t next = chain_.size();
            for (std::size_t i = 0; i < chain_.size(); ++i)
                if (chain_[i] == tap) next = i + 1;
            for (auto& item : tap->queue) {
                if (item.notice != EventType::Null)
                    kept.push_back(std::move(item));
                else if (auto wake = route_locked(std::move(item), next, deliveries))
                    wakes.push_back(wake);
            }
            tap->queue = std::move(kept);
        }
    }
    for (auto& wake : wakes)
        wake->signal();
    deliver(deliveries);
}

bool SimulatedEventSystem::is_tap_enabled(const TapPortRef& port) {
    auto tap = tap_of(port);
    std::lock_guard lock(mutex_);
    return tap && tap->valid && tap->enabled;
}

void SimulatedEventSystem::invalidate_tap(const TapPortRef& port) {
    auto tap = tap_of(port);
    if (!tap) return;
    std::vector<EventRef> deliveries;
    std::vector<RunLoopSourceRef> wakes;
    {
        std::lock_guard lock(mutex_);
        if (!tap->valid) return;
        tap->valid = false;
        std::size_t index = chain_.size();
        for (std::size_t i = 0; i < chain_.size(); ++i)
            if (chain_[i] == tap) index = i;
        if (index < chain_.size())
            chain_.erase(chain_.begin() + static_cast<std::ptrdiff_t>(index));
        for (auto& item : tap->queue) {
            if (item.notice != EventType::Null) continue;
            if (auto wake = route_locked(std::move(item), index, deliveries)) wakes.push_back(wake);
        }
        tap->queue.clear();
    }
    for (auto& wake : wakes)
        wake->signal();
    deliver(deliveries);
}

void SimulatedEventSystem::disable_taps(EventType reason) {
    std::vector<TapPortRef> enabled;
    {
        std::lock_guard lock(mutex_);
        for (auto& tap : chain_)
            if (tap->valid && tap->enabled) enabled.push_back(tap);
    }
    for (auto& port : enabled) {
        enable_tap(port, false);
        auto tap = tap_of(port);
        RunLoopSourceRef wake;
        {
            std::lock_guard lock(mutex_);
            tap->queue.push_back(InFlight{nullptr, reason});
            wake = tap->source.lock();
        }
        if (wake) wake->signal();
    }
}

void SimulatedEventSystem::user_key(std::uint16_t key_code, bool down, bool autorepeat) {
    std::uint64_t flag = modifier_flag(key_code);
    EventRef event;
    if (key_code == kCapsLockCode || flag != 0) {
        std::uint64_t flags;
        {
            std::lock_guard lock(mutex_);
            if (key_code == kCapsLockCode) {
                if (!down) {
                    hid_.keys.erase(key_code);
                    combined_.keys.erase(key_code);
                    return; // the lock toggles on press only
                }
                hid_.keys.insert(key_code);
                combined_.keys.insert(key_code);
                user_flags_ ^= kFlagAlphaShift;
            } else {
                // The flag stays while either key of its kind is down.
                for (State* state : {&hid_, &combined_}) {
                    if (down)
                        state->keys.insert(key_code);
                    else
                        state->keys.erase(key_code);
                }
                bool any = false;
                for (auto code : hid_.keys)
                    if (modifier_flag(code) == flag) any = true;
                user_flags_ = any ? (user_flags_ | flag) : (user_flags_ & ~flag);
            }
            flags = user_flags_;
        }
        event = make_event(nullptr, EventType::FlagsChanged);
        if (!event) return;
        event->set_flags(flags);
        event->set_integer(EventField::KeyboardKeycode, key_code);
        enter(std::move(event), true, true);
        return;
    } else {
        event = make_event(nullptr, down ? EventType::KeyDown : EventType::KeyUp);
        if (!event) return;
        std::lock_guard lock(mutex_);
        event->set_flags(user_flags_);
        event->set_integer(EventField::KeyboardAutorepeat, autorepeat ? 1 : 0);
    }
    event->set_integer(EventField::KeyboardKeycode, key_code);
    enter(std::move(event), true, false);
}

void SimulatedEventSystem::user_move(double dx, double dy) {
    Point at;
    EventType type = EventType::MouseMoved;
    std::int64_t button = 0;
    std::uint64_t flags;
    {
        std::lock_guard lock(mutex_);
        at = Point{cursor_.x + dx, cursor_.y + dy};
        if (hid_.buttons.count(0)) {
            type = EventType::LeftMouseDragged;
        } else if (hid_.buttons.count(1)) {
            type = EventType::RightMouseDragged;
            button = 1;
        } else if (!hid_.buttons.empty()) {
            type = EventType::OtherMouseDragged;
            button = *hid_.buttons.begin();
        }
        flags = user_flags_;
    }
    auto event = create_mouse_event(nullptr, type, at, button);
    if (!event) return;
    event->set_flags(flags);
    event->set_real(EventField::MouseDeltaX, dx);
    event->set_real(EventField::MouseDeltaY, dy);
    enter(std::move(event), true, false);
}

void SimulatedEventSystem::user_button(std::int64_t number, bool down) {
    EventType type = number == 0   ? (down ? EventType::LeftMouseDown : EventType::LeftMouseUp)
                     : number == 1 ? (down ? EventType::RightMouseDown : EventType::RightMouseUp)
                                   : (down ? EventType::OtherMouseDown : EventType::OtherMouseUp);
    auto event = create_mouse_event(nullptr, type, cursor_location(), number);
    if (!event) return;
    event->set_flags(flags_state(SourceState::HIDSystem));
    enter(std::move(event), true, false);
}

void SimulatedEventSystem::user_scroll(double lines_vertical, double lines_horizontal) {
    auto event = make_event(nullptr, EventType::ScrollWheel);
    if (!event) return;
    event->set_location(cursor_location());
    event->set_real(EventField::ScrollFixedPtDeltaAxis1, lines_vertical);
    event->set_real(EventField::ScrollFixedPtDeltaAxis2, lines_horizontal);
    event->set_real(EventField::ScrollDeltaAxis1, std::trunc(lines_vertical));
    event->set_real(EventField::ScrollDeltaAxis2, std::trunc(lines_horizontal));
    enter(std::move(event), true, false);
}

void SimulatedEventSystem::user_post(EventRef event) {
    if (event) enter(std::move(event), true, false);
}

std::vector<Event> SimulatedEventSystem::delivered() const {
    std::lock_guard lock(delivered_mutex_);
    return delivered_;
}

std::size_t SimulatedEventSystem::delivered_count() const {
    std::lock_guard lock(delivered_mutex_);
    return delivered_count_;
}

void SimulatedEventSystem::clear_delivered() {
    std::lock_guard lock(delivered_mutex_);
    delivered_.clear();
    delivered_count_ = 0;
}

void SimulatedEventSystem::set_delivery_observer(std::function<void(const Event&)> observer) {
    std::lock_guard lock(delivered_mutex_);
    observer_ = std::move(observer);
}

void SimulatedEventSystem::set_record_delivered(bool record) {
    std::lock_guard lock(delivered_mutex_);
    record_ = record;
}

Point SimulatedEventSystem::cursor_location() const {
    std::lock_guard lock(mutex_);
    return cursor_;
}

void SimulatedEventSystem::set_cursor_location(Point p) {
    std::lock_guard lock(mutex_);
    cursor_ = p;
}

std::size_t SimulatedEventSystem::tap_count() const {
    std::lock_guard lock(mutex_);
    return chain_.size();
}

void SimulatedEventSystem::reset() {
    {
        std::lock_guard lock(mutex_);
        for (auto& tap : chain_) {
            tap->valid = false;
            tap->queue.clear();
        }
        chain_.clear();
        hid_ = State{};
        combined_ = State{};
        user_flags_ = 0;
        cursor_ = Point{};
    }
    fail_source_creation = false;
    fail_event_creation = false;
    fail_tap_creation = false;
    fail_tap_source_creation = false;
    std::lock_guard lock(delivered_mutex_);
    delivered_.clear();
    delivered_count_ = 0;
    record_ = true;
    observer_ = nullptr;
}

} // namespace platform
