/*
 * Simulates the session's event path. Each event, posted or made by a user* call, goes through
 * enter, which updates the key, button and flag sets and the cursor under mutex_. routeLocked then
 * queues it on the first valid, enabled tap whose mask takes it, or hands it to deliver.
 * performTap, run by the tap's run loop source, calls the callback without the lock and routes the
 * answer on from the tap's current place in the chain. Sources are signalled and observers called
 * only after mutex_ is released.
 */
#include "Platform/SimulatedEvents.hpp"

#include <cmath>

namespace platform {

namespace {

bool isMouseType(EventType type) {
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

// Bit n of the mask stands for the type with value n, so a type with value 3 is taken when the
// mask has 0x8. Values of 64 or more are never taken, which also keeps the shift in range.
bool maskTakes(std::uint64_t mask, EventType type) {
    auto n = static_cast<std::uint32_t>(type);
    return n < 64 && (mask >> n & 1u);
}

} // namespace

// The queue holds events waiting for the callback as well as tap-disabled notices. The source is
// held weakly, so a tap never keeps its run loop source alive.
struct SimulatedEventSystem::Tap : TapPort {
    TapOptions options = TapOptions::Default;
    std::uint64_t mask = 0;
    TapCallback callback = nullptr;
    void* userInfo = nullptr;
    bool enabled = true;
    bool valid = true;
    std::deque<InFlight> queue;
    std::weak_ptr<RunLoopSource> source;
};

SimulatedEventSystem::SimulatedEventSystem(Clock& clock) : clock_(clock) {}

SimulatedEventSystem::~SimulatedEventSystem() = default;

EventSourceRef SimulatedEventSystem::createSource(SourceState state) {
    if (failSourceCreation) return nullptr;
    auto source = std::make_shared<EventSource>();
    source->state = state;
    return source;
}

EventRef SimulatedEventSystem::makeEvent(const EventSource* source, EventType type) {
    if (failEventCreation) return nullptr;
    return newEvent(source, type, clock_.nowNs());
}

EventRef SimulatedEventSystem::createMouseEvent(const EventSource* source, EventType type,
                                                Point location, std::int64_t button) {
    if (failEventCreation) return nullptr;
    return newMouseEvent(source, type, location, button, clock_.nowNs());
}

EventRef SimulatedEventSystem::createKeyboardEvent(const EventSource* source, std::uint16_t keyCode,
                                                   bool down) {
    if (failEventCreation) return nullptr;
    return newKeyboardEvent(source, keyCode, down, clock_.nowNs());
}

EventRef SimulatedEventSystem::createScrollEvent(const EventSource* source, ScrollUnit unit,
                                                 std::uint32_t wheelCount, std::int32_t wheel1,
                                                 std::int32_t wheel2, std::int32_t wheel3) {
    (void)wheel3; // the third axis has no field in this event system
    if (failEventCreation) return nullptr;
    return newScrollEvent(source, unit, wheelCount, wheel1, wheel2, clock_.nowNs());
}

void SimulatedEventSystem::post(TapLocation, EventRef event) {
    // The location is ignored, and the event counts as posted rather than hardware, so it changes
    // only the combined state. A null event is dropped.
    if (event) enter(std::move(event), false, false);
}

void SimulatedEventSystem::applyToState(State& state, const Event& event, bool keysApplied) {
    switch (event.type()) {
    case EventType::KeyDown:
        state.keys.insert(static_cast<std::uint16_t>(event.integer(EventField::KeyboardKeycode)));
        break;
    case EventType::KeyUp:
        state.keys.erase(static_cast<std::uint16_t>(event.integer(EventField::KeyboardKeycode)));
        break;
    case EventType::FlagsChanged: {
        state.flags = event.flags();
        // When userKey has already updated the key sets, only the flags are taken from the event.
        if (keysApplied) break;
        // A posted flags change: the key went down when its flag is set and it was not held.
        auto code = static_cast<std::uint16_t>(event.integer(EventField::KeyboardKeycode));
        const std::uint64_t flag = modifierFlagOfKey(code);
        // Trace: a posted Shift change with the Shift flag set while Shift is not held adds the
        // key. A second one with the flag still set finds the key held and removes it. A code with
        // no modifier flag is removed, except Caps Lock, which this path never removes.
        if (flag != 0 && (event.flags() & flag) && !state.keys.count(code))
            state.keys.insert(code);
        else if (code != kKeyCapsLock)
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

void SimulatedEventSystem::enter(EventRef event, bool hardware, bool keysApplied) {
    std::vector<EventRef> deliveries;
    RunLoopSourceRef wake;
    {
        std::lock_guard lock(mutex_);
        // State changes before routing, so keyState and buttonState reflect an event even while it
        // still waits in a tap's queue.
        if (hardware) applyToState(hid_, *event, keysApplied);
        applyToState(combined_, *event, keysApplied);
        if (isMouseType(event->type())) cursor_ = event->location();
        wake = routeLocked(InFlight{std::move(event)}, 0, deliveries);
    }
    // Signalling and delivery happen after the lock is released, so neither the source's work nor
    // the observer runs under mutex_.
    if (wake) wake->signal();
    deliver(deliveries);
}

RunLoopSourceRef SimulatedEventSystem::routeLocked(InFlight item, std::size_t from,
                                                   std::vector<EventRef>& deliveries) {
    for (std::size_t i = from; i < chain_.size(); ++i) {
        auto& tap = chain_[i];
        // Taps before index from are skipped because they have already seen this event, or it is
        // being moved past them.
        if (!tap->valid || !tap->enabled || !maskTakes(tap->mask, item.event->type())) continue;
        tap->queue.push_back(std::move(item));
        // If the tap has no run loop source yet, nothing is signalled, and the event waits in the
        // queue until createTapSource finds it there.
        return tap->source.lock();
    }
    deliveries.push_back(std::move(item.event));
    return nullptr;
}

void SimulatedEventSystem::deliver(std::vector<EventRef>& deliveries) {
    if (deliveries.empty()) return;
    std::function<void(const Event&)> observer;
    {
        std::lock_guard lock(deliveredMutex_);
        for (auto& event : deliveries) {
            ++deliveredCount_;
            if (record_) delivered_.push_back(*event);
        }
        // The observer is copied under the lock and called outside it, so it may itself call
        // delivered, clearDelivered or setDeliveryObserver without deadlock.
        observer = observer_;
    }
    if (observer)
        for (auto& event : deliveries)
            observer(*event);
}

void SimulatedEventSystem::performTap(const std::shared_ptr<Tap>& tap) {
    for (;;) {
        InFlight item;
        {
            std::lock_guard lock(mutex_);
            // This is checked on every pass, so invalidating the tap, or reset, stops the loop at
            // the next event. Each event is popped alone so the callback runs with no lock held.
            if (!tap->valid || tap->queue.empty()) return;
            item = std::move(tap->queue.front());
            tap->queue.pop_front();
        }
        // A tap-disabled notice is shown to the callback as a blank event of the notice type.
        // Whatever the callback returns is ignored, and nothing moves on.
        if (item.notice != EventType::Null) {
            Event blank(item.notice);
            tap->callback(item.notice, &blank, tap->userInfo);
            continue;
        }
        Event* answer = tap->callback(item.event->type(), item.event.get(), tap->userInfo);
        // A listen-only tap cannot drop or replace the event, because its return value is
        // discarded.
        if (tap->options == TapOptions::ListenOnly) answer = item.event.get();
        if (!answer) continue; // dropped
        // A different event returned is copied into the in-flight one, which is what later taps
        // and applications receive.
        if (answer != item.event.get()) *item.event = *answer;

        std::vector<EventRef> deliveries;
        RunLoopSourceRef wake;
        {
            std::lock_guard lock(mutex_);
            // The tap's place is looked up again because taps may have been added or removed while
            // the callback ran. A tap no longer in the chain leaves next at the end, so the event
            // goes to applications.
            std::size_t next = chain_.size();
            for (std::size_t i = 0; i < chain_.size(); ++i)
                if (chain_[i] == tap) next = i + 1;
            wake = routeLocked(std::move(item), next, deliveries);
        }
        if (wake) wake->signal();
        deliver(deliveries);
    }
}

bool SimulatedEventSystem::keyState(SourceState state, std::uint16_t keyCode) {
    std::lock_guard lock(mutex_);
    // Private sources see no key, button or flag as held. HID-system sources read hardware state
    // alone, and others read the combined state.
    const State& table = state == SourceState::HIDSystem ? hid_ : combined_;
    return state != SourceState::Private && table.keys.count(keyCode) > 0;
}

bool SimulatedEventSystem::buttonState(SourceState state, std::int64_t button) {
    std::lock_guard lock(mutex_);
    const State& table = state == SourceState::HIDSystem ? hid_ : combined_;
    return state != SourceState::Private && table.buttons.count(button) > 0;
}

std::uint64_t SimulatedEventSystem::flagsState(SourceState state) {
    std::lock_guard lock(mutex_);
    if (state == SourceState::Private) return 0;
    return (state == SourceState::HIDSystem ? hid_ : combined_).flags;
}

TapPortRef SimulatedEventSystem::createTap(TapLocation, TapPlacement placement, TapOptions options,
                                           std::uint64_t mask, TapCallback callback,
                                           void* userInfo) {
    if (failTapCreation || !callback) return nullptr;
    // This runs before the tap joins the chain, so events the user makes from it pass the new tap
    // by.
    if (duringTapCreation) duringTapCreation();
    auto tap = std::make_shared<Tap>();
    tap->options = options;
    tap->mask = mask;
    tap->callback = callback;
    tap->userInfo = userInfo;
    std::lock_guard lock(mutex_);
    // A head tap sees events before every tap already in the chain, while a tail tap sees them
    // last.
    if (placement == TapPlacement::HeadInsert)
        chain_.insert(chain_.begin(), tap);
    else
        chain_.push_back(tap);
    return tap;
}

std::shared_ptr<SimulatedEventSystem::Tap>
SimulatedEventSystem::tapOf(const TapPortRef& port) const {
    // Ports not made by this system give null, which createTapSource, enableTap, isTapEnabled and
    // invalidateTap all treat as no tap.
    return std::dynamic_pointer_cast<Tap>(port);
}

RunLoopSourceRef SimulatedEventSystem::createTapSource(const TapPortRef& port) {
    auto tap = tapOf(port);
    if (failTapSourceCreation || !tap) return nullptr;
    std::weak_ptr<Tap> weak = tap;
    // The callback holds the tap weakly, so a source that outlives its tap does nothing when
    // performed.
    auto source = std::make_shared<RunLoopSource>([this, weak] {
        if (auto t = weak.lock()) performTap(t);
    });
    std::lock_guard lock(mutex_);
    tap->source = source;
    if (!tap->queue.empty()) source->signal();
    return source;
}

void SimulatedEventSystem::enableTap(const TapPortRef& port, bool enable) {
    auto tap = tapOf(port);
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
            // Rerouting starts just past this tap. With taps A, B and C and B disabled, B's
            // waiting events go on to C or to applications. Enabling moves nothing back.
            std::size_t next = chain_.size();
            for (std::size_t i = 0; i < chain_.size(); ++i)
                if (chain_[i] == tap) next = i + 1;
            for (auto& item : tap->queue) {
                if (item.notice != EventType::Null)
                    kept.push_back(std::move(item));
                else if (auto wake = routeLocked(std::move(item), next, deliveries))
                    wakes.push_back(wake);
            }
            tap->queue = std::move(kept);
        }
    }
    for (auto& wake : wakes)
        wake->signal();
    deliver(deliveries);
}

bool SimulatedEventSystem::isTapEnabled(const TapPortRef& port) {
    auto tap = tapOf(port);
    std::lock_guard lock(mutex_);
    return tap && tap->valid && tap->enabled;
}

void SimulatedEventSystem::invalidateTap(const TapPortRef& port) {
    auto tap = tapOf(port);
    if (!tap) return;
    std::vector<EventRef> deliveries;
    std::vector<RunLoopSourceRef> wakes;
    {
        std::lock_guard lock(mutex_);
        if (!tap->valid) return;
        tap->valid = false;
        // index is where the tap stood. After the erase its follower stands there, so waiting
        // events resume at that tap, and a tap not in the chain sends them to applications. Its
        // notices are dropped.
        std::size_t index = chain_.size();
        for (std::size_t i = 0; i < chain_.size(); ++i)
            if (chain_[i] == tap) index = i;
        if (index < chain_.size())
            chain_.erase(chain_.begin() + static_cast<std::ptrdiff_t>(index));
        for (auto& item : tap->queue) {
            if (item.notice != EventType::Null) continue;
            if (auto wake = routeLocked(std::move(item), index, deliveries)) wakes.push_back(wake);
        }
        tap->queue.clear();
    }
    for (auto& wake : wakes)
        wake->signal();
    deliver(deliveries);
}

void SimulatedEventSystem::disableTaps(EventType reason) {
    // Enabled taps are listed first and the lock is released, since enableTap takes mutex_ itself.
    std::vector<TapPortRef> enabled;
    {
        std::lock_guard lock(mutex_);
        for (auto& tap : chain_)
            if (tap->valid && tap->enabled) enabled.push_back(tap);
    }
    for (auto& port : enabled) {
        enableTap(port, false);
        auto tap = tapOf(port);
        RunLoopSourceRef wake;
        {
            std::lock_guard lock(mutex_);
            // The notice is queued after the tap's events have been rerouted, and it stays because
            // enableTap keeps notices.
            tap->queue.push_back(InFlight{nullptr, reason});
            wake = tap->source.lock();
        }
        if (wake) wake->signal();
    }
}

void SimulatedEventSystem::userKey(std::uint16_t keyCode, bool down, bool autorepeat) {
    ModifierKeys::Effect effect;
    std::uint64_t flags;
    {
        std::lock_guard lock(mutex_);
        // For flags keys the key sets are updated here directly. An effect of Nothing updates them
        // too, with no event following.
        effect = modifierKeys_.key(keyCode, down);
        if (effect != ModifierKeys::Effect::Key) {
            // Flags keys are entered as applied: their flags change says nothing of key state.
            for (State* state : {&hid_, &combined_}) {
                if (down)
                    state->keys.insert(keyCode);
                else
                    state->keys.erase(keyCode);
            }
        }
        flags = modifierKeys_.flags();
    }
    if (effect == ModifierKeys::Effect::Nothing) return;
    const bool flagsKey = effect == ModifierKeys::Effect::FlagsChanged;
    auto event = makeEvent(nullptr, flagsKey ? EventType::FlagsChanged
                                    : down   ? EventType::KeyDown
                                             : EventType::KeyUp);
    if (!event) return;
    event->setFlags(flags);
    if (!flagsKey) event->setInteger(EventField::KeyboardAutorepeat, autorepeat ? 1 : 0);
    event->setInteger(EventField::KeyboardKeycode, keyCode);
    // keysApplied is true only for flags changes, whose key sets were updated above. Key down and
    // up are applied by enter.
    enter(std::move(event), true, flagsKey);
}

void SimulatedEventSystem::userMove(double dx, double dy) {
    Point at;
    EventType type = EventType::MouseMoved;
    std::int64_t button = 0;
    std::uint64_t flags;
    {
        std::lock_guard lock(mutex_);
        at = Point{cursor_.x + dx, cursor_.y + dy};
        // The drag type follows the HID buttons alone. Left wins over right, and among other
        // buttons the lowest number wins, so with 2 and 5 held the move is an OtherMouseDragged
        // with button 2.
        if (hid_.buttons.count(0)) {
            type = EventType::LeftMouseDragged;
        } else if (hid_.buttons.count(1)) {
            type = EventType::RightMouseDragged;
            button = 1;
        } else if (!hid_.buttons.empty()) {
            type = EventType::OtherMouseDragged;
            button = *hid_.buttons.begin();
        }
        flags = modifierKeys_.flags();
    }
    auto event = createMouseEvent(nullptr, type, at, button);
    if (!event) return;
    event->setFlags(flags);
    event->setReal(EventField::MouseDeltaX, dx);
    event->setReal(EventField::MouseDeltaY, dy);
    enter(std::move(event), true, false);
}

void SimulatedEventSystem::userButton(std::int64_t number, bool down) {
    EventType type = number == 0   ? (down ? EventType::LeftMouseDown : EventType::LeftMouseUp)
                     : number == 1 ? (down ? EventType::RightMouseDown : EventType::RightMouseUp)
                                   : (down ? EventType::OtherMouseDown : EventType::OtherMouseUp);
    auto event = createMouseEvent(nullptr, type, cursorLocation(), number);
    if (!event) return;
    // Button events carry the HID flags, so a posted flags change does not show on them.
    event->setFlags(flagsState(SourceState::HIDSystem));
    enter(std::move(event), true, false);
}

void SimulatedEventSystem::userScroll(double linesVertical, double linesHorizontal) {
    auto event = makeEvent(nullptr, EventType::ScrollWheel);
    if (!event) return;
    event->setLocation(cursorLocation());
    event->setReal(EventField::ScrollFixedPtDeltaAxis1, linesVertical);
    event->setReal(EventField::ScrollFixedPtDeltaAxis2, linesHorizontal);
    // The fixed-point fields keep fractions, while the line fields truncate toward zero, so 2.7
    // gives 2 and -1.5 gives -1.
    event->setReal(EventField::ScrollDeltaAxis1, std::trunc(linesVertical));
    event->setReal(EventField::ScrollDeltaAxis2, std::trunc(linesHorizontal));
    enter(std::move(event), true, false);
}

void SimulatedEventSystem::userPost(EventRef event) {
    // The event is entered as hardware with no key sets preapplied, so a flags change here goes
    // through the posted-flags rule in applyToState.
    if (event) enter(std::move(event), true, false);
}

std::vector<Event> SimulatedEventSystem::delivered() const {
    std::lock_guard lock(deliveredMutex_);
    return delivered_;
}

std::size_t SimulatedEventSystem::deliveredCount() const {
    std::lock_guard lock(deliveredMutex_);
    return deliveredCount_;
}

void SimulatedEventSystem::clearDelivered() {
    std::lock_guard lock(deliveredMutex_);
    delivered_.clear();
    deliveredCount_ = 0;
}

void SimulatedEventSystem::setDeliveryObserver(std::function<void(const Event&)> observer) {
    std::lock_guard lock(deliveredMutex_);
    observer_ = std::move(observer);
}

void SimulatedEventSystem::setRecordDelivered(bool record) {
    std::lock_guard lock(deliveredMutex_);
    record_ = record;
}

Point SimulatedEventSystem::cursorLocation() const {
    std::lock_guard lock(mutex_);
    return cursor_;
}

void SimulatedEventSystem::setCursorLocation(Point p) {
    std::lock_guard lock(mutex_);
    cursor_ = p;
}

std::size_t SimulatedEventSystem::tapCount() const {
    std::lock_guard lock(mutex_);
    return chain_.size();
}

void SimulatedEventSystem::reset() {
    {
        std::lock_guard lock(mutex_);
        for (auto& tap : chain_) {
            // Taps are marked invalid before the chain is cleared, so any source still performing
            // finds nothing to do.
            tap->valid = false;
            tap->queue.clear();
        }
        chain_.clear();
        hid_ = State{};
        combined_ = State{};
        modifierKeys_ = ModifierKeys{};
        cursor_ = Point{};
    }
    failSourceCreation = false;
    failEventCreation = false;
    failTapCreation = false;
    failTapSourceCreation = false;
    std::lock_guard lock(deliveredMutex_);
    delivered_.clear();
    deliveredCount_ = 0;
    record_ = true;
    observer_ = nullptr;
}

} // namespace platform
