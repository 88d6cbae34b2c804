#include "Platform/Events.hpp"

#include "Platform/Live.hpp"

#include <atomic>
#include <cmath>

#include "Platform/SimulatedEvents.hpp"

namespace platform {

namespace {

std::int64_t truncateToInteger(double value) {
    if (!std::isfinite(value)) return 0;
    if (value >= 9.2233720368547758e18) return INT64_MAX;
    if (value <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<std::int64_t>(value);
}

} // namespace

Event::Field* Event::find(EventField field) {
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
