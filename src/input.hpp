// Input: the events one computer forwards to the other, as they are held in memory.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <variant>
#include <vector>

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

// The keys and buttons that are down on one side, so that they can be released when control
// moves away or the connection ends.
class HeldInputs {
public:
    // Key and button events update the sets; release-all empties them; others change nothing.
    void observe(const EventKind& event);
    // Key-ups for every held key (by usage, then location), then button releases in ascending
    // order; the sets are empty afterwards.
    std::vector<EventKind> release_events();

    bool empty() const { return keys_.empty() && buttons_.empty(); }
    void clear() {
        keys_.clear();
        buttons_.clear();
    }

private:
    std::set<std::pair<std::uint16_t, std::uint8_t>> keys_;
    std::set<std::uint8_t> buttons_;
};

} // namespace input
