// Input: the events one computer forwards to the other, as they are held in memory.
#pragma once

#include <cstdint>
#include <variant>

namespace input {

struct Motion {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
};
struct Position {
    std::uint32_t route_id = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
};
struct Button {
    std::uint8_t button = 1; // 1 to 4
    bool pressed = false;
};
struct Scroll {
    std::int32_t vertical = 0;
    std::int32_t horizontal = 0;
};
struct Key {
    std::uint16_t usage = 0;   // USB HID keyboard page
    std::uint8_t location = 0; // 0 standard, 1 left modifier, 2 right modifier
    bool pressed = false;
};
struct Code {
    std::uint16_t code = 0;
};
struct ReleaseAll {};
struct Heartbeat {};
struct HeartbeatAck {
    std::uint64_t value = 0;
};

using EventKind =
    std::variant<Motion, Position, Button, Scroll, Key, Code, ReleaseAll, Heartbeat, HeartbeatAck>;

} // namespace input
