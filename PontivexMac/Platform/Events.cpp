/*
 * Event stores its fields in a small vector searched linearly, and each setter writes both the
 * integer and the floating-point side. The factory functions stamp the time and the source's user
 * data and state, then add the fields of their kind. The default pointerState() builds its answer
 * from buttonState() and flagsState(). The free functions route the live and simulated event
 * systems through Live.
 */
#include "Platform/Events.hpp"

#include "Platform/Live.hpp"

#include <atomic>
#include <cmath>

#include "Platform/SimulatedEvents.hpp"

namespace platform {

namespace {

std::int64_t truncateToInteger(double value) {
    // NaN and infinities read as 0 on the integer side, and values at or beyond the int64 range
    // clamp to its ends. Other values truncate toward zero, so -2.7 gives -2.
    if (!std::isfinite(value)) return 0;
    if (value >= 9.2233720368547758e18) return INT64_MAX;
    if (value <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<std::int64_t>(value);
}

} // namespace

Event::Field* Event::find(EventField field) {
    // A field occurs at most once, since both setters reuse an existing entry.
    for (auto& f : fields_)
        if (f.number == field) return &f;
    return nullptr;
}

const Event::Field* Event::find(EventField field) const {
    for (auto& f : fields_)
        if (f.number == field) return &f;
    return nullptr;
}

std::int64_t Event::integer(EventField field) const {
    const Field* f = find(field);
    return f ? f->integer : 0;
}

double Event::real(EventField field) const {
    const Field* f = find(field);
    return f ? f->real : 0.0;
}

void Event::setInteger(EventField field, std::int64_t value) {
    Field* f = find(field);
    // A field not yet present is appended with zeroes, and then both sides are written.
    if (!f) f = &fields_.emplace_back(Field{field, 0, 0.0});
    f->integer = value;
    f->real = static_cast<double>(value);
}

void Event::setReal(EventField field, double value) {
    Field* f = find(field);
    if (!f) f = &fields_.emplace_back(Field{field, 0, 0.0});
    f->integer = truncateToInteger(value);
    f->real = value;
}

EventRef newEvent(const EventSource* source, EventType type, std::uint64_t timestampNs) {
    auto event = std::make_unique<Event>(type);
    event->setTimestamp(timestampNs);
    // A missing source reads as user data 0 and state Private (-1).
    event->setInteger(EventField::SourceUserData, source ? source->userData : 0);
    event->setInteger(EventField::SourceStateID,
                      static_cast<std::int64_t>(source ? source->state : SourceState::Private));
    return event;
}

EventRef newMouseEvent(const EventSource* source, EventType type, Point location,
                       std::int64_t button, std::uint64_t timestampNs) {
    auto event = newEvent(source, type, timestampNs);
    event->setLocation(location);
    event->setInteger(EventField::MouseButtonNumber, button);
    return event;
}

EventRef newKeyboardEvent(const EventSource* source, std::uint16_t keyCode, bool down,
                          std::uint64_t timestampNs) {
    auto event = newEvent(source, down ? EventType::KeyDown : EventType::KeyUp, timestampNs);
    event->setInteger(EventField::KeyboardKeycode, keyCode);
    return event;
}

EventRef newScrollEvent(const EventSource* source, ScrollUnit unit, std::uint32_t wheelCount,
                        std::int32_t wheel1, std::int32_t wheel2, std::uint64_t timestampNs) {
    auto event = newEvent(source, EventType::ScrollWheel, timestampNs);
    // wheel2 counts only when wheelCount is at least 2. A count of 0 or 1 still uses wheel1.
    std::int32_t wheels[2] = {wheel1, wheelCount >= 2 ? wheel2 : 0};
    const EventField fixed[2] = {EventField::ScrollFixedPtDeltaAxis1,
                                 EventField::ScrollFixedPtDeltaAxis2};
    const EventField lines[2] = {EventField::ScrollDeltaAxis1, EventField::ScrollDeltaAxis2};
    const EventField points[2] = {EventField::ScrollPointDeltaAxis1,
                                  EventField::ScrollPointDeltaAxis2};
    const bool pixels = unit == ScrollUnit::Pixel;
    for (int axis = 0; axis < 2; ++axis) {
        double amount = wheels[axis];
        // For pixels, wheel1 = 25 gives 2.5 lines (fixed point), lround gives 3 in the line field
        // (halves round away from zero), and 25 as points. For lines, 3 gives 3, 3 and 30 points.
        double inLines = pixels ? amount / kPixelsPerLine : amount;
        event->setReal(fixed[axis], inLines);
        event->setInteger(lines[axis], static_cast<std::int64_t>(std::lround(inLines)));
        event->setReal(points[axis], pixels ? amount : amount * kPixelsPerLine);
    }
    // Only pixel scrolling is marked continuous.
    event->setInteger(EventField::ScrollIsContinuous, pixels ? 1 : 0);
    return event;
}

PointerState EventSystem::pointerState(SourceState state) {
    PointerState held;
    // Only buttons 0 to 2 are asked. Left and middle held give buttons = 0b101 = 5.
    for (std::int64_t button = 0; button < 3; ++button)
        if (buttonState(state, button)) held.buttons |= 1u << button;
    held.flags = flagsState(state);
    return held;
}

using LiveEvents = Live<EventSystem, SimulatedEventSystem>;

SimulatedEventSystem& simulatedEvents() {
    return LiveEvents::simulated();
}

EventSystem& liveEvents() {
    return LiveEvents::get();
}

void setLiveEvents(EventSystem* backend) {
    LiveEvents::install(backend);
}

} // namespace platform
