/*
 * Keeps a record of which keys and buttons are down, built from the stream of forwarded events,
 * and turns it into release events. observe updates the record for each event. release_events
 * emits one release per held entry and then empties both sets, so a second call returns nothing.
 */
#include "input.hpp"

namespace input {

namespace {

// Merges several lambdas into one callable with all their operator() overloads visible, so
// std::visit picks the lambda that matches each alternative.
template <class... F> struct Visit : F... { using F::operator()...; };
template <class... F> Visit(F...) -> Visit<F...>;

} // namespace

void HeldInputs::observe(const EventKind& event) {
    std::visit(Visit{
                   [&](const Key& k) {
                       // A key is identified by usage and location together, so the left and right
                       // copies of a modifier are tracked apart. Erasing a key that is not held
                       // does nothing.
                       if (k.pressed)
                           keys_.emplace(k.usage, k.location);
                       else
                           keys_.erase({k.usage, k.location});
                   },
                   [&](const Button& b) {
                       if (b.pressed)
                           buttons_.insert(b.button);
                       else
                           buttons_.erase(b.button);
                   },
                   [&](const ReleaseAll&) { clear(); },
                   [](const auto&) {},
               },
               event);
}

std::vector<EventKind> HeldInputs::release_events() {
    std::vector<EventKind> out;
    out.reserve(keys_.size() + buttons_.size());
    for (const auto& [usage, location] : keys_)
        out.emplace_back(Key{usage, location, false});
    for (auto button : buttons_)
        out.emplace_back(Button{button, false});
    clear();
    return out;
}

} // namespace input
