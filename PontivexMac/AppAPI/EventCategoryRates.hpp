// Input per second by category over the last closed statistics window.
#pragma once

#include "AppAPI/EventCategoryTotals.hpp"
#include "json.hpp"
#include "result.hpp"

struct EventCategoryRates {
    // Windows shorter than this are counted as this long, so a rate never divides by zero.
    static constexpr double kMinimumSeconds = 0.001;

    double pointer = 0;
    double buttons = 0;
    double scrolling = 0;
    double keyboard = 0;

    EventCategoryRates() = default;
    EventCategoryRates(double pointer, double buttons, double scrolling, double keyboard)
        : pointer(pointer), buttons(buttons), scrolling(scrolling), keyboard(keyboard) {}
    EventCategoryRates(const EventCategoryTotals& totals, double seconds);

    // {"pointer","buttons","scrolling","keyboard"} in that order; decoding accepts no other key.
    json::Value toJson() const;
    static px::Result<EventCategoryRates> fromJson(const json::Value& value);

    bool operator==(const EventCategoryRates&) const = default;
};
