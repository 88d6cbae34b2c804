/*
 * Counts inputs into four categories from two sources, captured events and session frame types,
 * and carries the counts as JSON.
 */
#include "AppAPI/EventCategoryTotals.hpp"

#include <type_traits>

#include "AppAPI/JsonObjectReader.hpp"

void EventCategoryTotals::count(const CapturedInput& input) {
    // The last branch takes every remaining case, so only Key reaches keyboard now; a case added
    // to CapturedInput would also be counted as keyboard.
    std::visit(
        [this](const auto& event) {
            using Case = std::decay_t<decltype(event)>;
            if constexpr (std::is_same_v<Case, captured::Move>)
                ++pointer;
            else if constexpr (std::is_same_v<Case, captured::Button>)
                ++buttons;
            else if constexpr (std::is_same_v<Case, captured::Scroll>)
                ++scrolling;
            else
                ++keyboard;
        },
        input);
}

void EventCategoryTotals::count(std::uint16_t eventType) {
    // Any other type, such as 0 or 7, falls to default and changes no counter.
    switch (eventType) {
    case 1: // relative motion
    case 2: // absolute position
        ++pointer;
        break;
    case 3:
        ++buttons;
        break;
    case 4:
        ++scrolling;
        break;
    case 5: // key
    case 6: // two-byte code
        ++keyboard;
        break;
    default:
        break;
    }
}

json::Value EventCategoryTotals::toJson() const {
    json::Value o = json::Value::object();
    o.add(kPointerKey, json::Value::integer(pointer))
        .add(kButtonsKey, json::Value::integer(buttons))
        .add(kScrollingKey, json::Value::integer(scrolling))
        .add(kKeyboardKey, json::Value::integer(keyboard));
    return o;
}

px::Result<EventCategoryTotals> EventCategoryTotals::fromJson(const json::Value& value) {
    JsonObjectReader r(value);
    r.onlyKeys({kPointerKey, kButtonsKey, kScrollingKey, kKeyboardKey});
    // Each counter must read as an unsigned 64-bit integer, so a negative value fails. Unknown
    // keys are rejected before these reads, and the first problem is the one reported.
    EventCategoryTotals t{
        r.integer<std::uint64_t>(kPointerKey), r.integer<std::uint64_t>(kButtonsKey),
        r.integer<std::uint64_t>(kScrollingKey), r.integer<std::uint64_t>(kKeyboardKey)};
    if (auto ok = r.status(); !ok) return px::unexpected(std::move(ok).error());
    return t;
}
