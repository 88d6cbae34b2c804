// Display selection: the request that names the peer display the pointer is about to enter, and
// the peer's answer (type-11 frames).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "protocol.hpp"

namespace selection {

enum class Kind : std::uint8_t { Request = 0, Accepted = 1, Rejected = 2 };

enum class Reason : std::uint8_t {
    None = 0,
    Capabilities = 1,
    Generations = 2,
    UnknownDisplay = 3, // unknown or changed display
    OtherDevice = 4,
    Busy = 5,
};

struct Selection {
    std::string device_id;  // owner of the selected display (the receiver of the request)
    std::string display_id; // the display's id in that device's topology
    std::uint64_t request_id = 0;
    std::uint64_t source_generation = 0;
    std::uint64_t target_generation = 0;
    std::uint32_t route_id = 0;
    Kind kind = Kind::Request;
    Reason reason = Reason::None; // non-zero exactly when kind is Rejected
};

protocol::Decoded<std::vector<std::uint8_t>>
encode(const Selection& selection, std::uint64_t stream_id, std::uint64_t sequence);
protocol::Decoded<Selection> decode(std::span<const std::uint8_t> bytes);

} // namespace selection
