/*
 * Turns a window's totals into per-second rates, and moves rates to and from JSON under the same
 * keys as the totals.
 */
#include "AppAPI/EventCategoryRates.hpp"

#include "AppAPI/JsonObjectReader.hpp"

using Keys = EventCategoryTotals;

EventCategoryRates::EventCategoryRates(const EventCategoryTotals& totals, double seconds) {
    // Clamps the divisor: a window of 0 seconds, a negative one or NaN counts as 0.001 seconds, so
    // 5 pointer events give 5000 per second instead of infinity.
    const double s = seconds > kMinimumSeconds ? seconds : kMinimumSeconds;
    pointer = static_cast<double>(totals.pointer) / s;
    buttons = static_cast<double>(totals.buttons) / s;
    scrolling = static_cast<double>(totals.scrolling) / s;
    keyboard = static_cast<double>(totals.keyboard) / s;
}

json::Value EventCategoryRates::toJson() const {
    json::Value o = json::Value::object();
    o.add(Keys::kPointerKey, json::Value::floating(pointer))
        .add(Keys::kButtonsKey, json::Value::floating(buttons))
        .add(Keys::kScrollingKey, json::Value::floating(scrolling))
        .add(Keys::kKeyboardKey, json::Value::floating(keyboard));
    return o;
}

px::Result<EventCategoryRates> EventCategoryRates::fromJson(const json::Value& value) {
    JsonObjectReader r(value);
    r.onlyKeys({Keys::kPointerKey, Keys::kButtonsKey, Keys::kScrollingKey, Keys::kKeyboardKey});
    // All four members are read before the status is checked. The reader's first failure (an
    // unknown key, a missing member or a non-number) wins, and the zeros it returned are
    // discarded.
    EventCategoryRates rates{r.number(Keys::kPointerKey), r.number(Keys::kButtonsKey),
                             r.number(Keys::kScrollingKey), r.number(Keys::kKeyboardKey)};
    if (auto ok = r.status(); !ok) return px::unexpected(std::move(ok).error());
    return rates;
}
