// Input counted by category over one statistics window: pointer motion and positions, mouse
// buttons, scrolling and keys.
#pragma once

#include <cstdint>
#include <string_view>

#include "AppAPI/CapturedInput.hpp"
#include "json.hpp"
#include "result.hpp"

struct EventCategoryTotals {
    // The JSON keys of both the totals and the rates, in their order.
    static constexpr std::string_view kPointerKey = "pointer";
    static constexpr std::string_view kButtonsKey = "buttons";
    static constexpr std::string_view kScrollingKey = "scrolling";
    static constexpr std::string_view kKeyboardKey = "keyboard";

    std::uint64_t pointer = 0;
    std::uint64_t buttons = 0;
    std::uint64_t scrolling = 0;
    std::uint64_t keyboard = 0;

    // A captured input by its case: move, button, scroll, key.
    void count(const CapturedInput& input);
    // A session frame type: 1 and 2 pointer, 3 buttons, 4 scrolling, 5 and 6 keyboard; others
    // are not input and are not counted.
    void count(std::uint16_t eventType);

    // {"pointer","buttons","scrolling","keyboard"} in that order; decoding accepts no other key.
    json::Value toJson() const;
    static px::Result<EventCategoryTotals> fromJson(const json::Value& value);

    bool operator==(const EventCategoryTotals&) const = default;
};
