// One input the event tap captured on this Mac, on its way to the session controller: a move, a
// button, a scroll or a key. The session statistics count it by its case.
#pragma once

#include <cstdint>
#include <variant>

namespace captured {
struct Move {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    double x = 0; // the event's location in global display coordinates
    double y = 0;
    bool operator==(const Move&) const = default;
};
struct Button {
    std::int64_t number = 0; // 0 left, 1 right, 2 and above the others
    bool down = false;
    bool operator==(const Button&) const = default;
};
struct Scroll {
    std::int32_t vertical = 0; // lines in 16.16 fixed point
    std::int32_t horizontal = 0;
    bool operator==(const Scroll&) const = default;
};
struct Key {
    std::uint16_t usage = 0;   // USB HID usage, keyboard page
    std::uint8_t location = 0; // 0 standard, 1 left modifier, 2 right modifier
    bool down = false;
    bool operator==(const Key&) const = default;
};
} // namespace captured

// One captured input: move, button, scroll or key (variant index 0 to 3).
using CapturedInput =
    std::variant<captured::Move, captured::Button, captured::Scroll, captured::Key>;
