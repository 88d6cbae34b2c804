// Display selection: the request that names the peer display the pointer is about to enter, and
// the peer's answer (type-11 frames).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol.hpp"
#include "topology.hpp"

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

    // The answer of this side (local) to a request from the peer (remote).
    Selection evaluate(const topology::TopologyUpdate& local,
                       const topology::TopologyUpdate& remote) const;
    // Whether this reply is the busy rejection of exactly that request.
    bool busy_for(const Selection& request) const;
    // Whether this reply accepts exactly that request.
    bool acknowledges(const Selection& request) const;
    bool same_request(const Selection& other) const;
};

protocol::Decoded<std::vector<std::uint8_t>>
encode(const Selection& selection, std::uint64_t stream_id, std::uint64_t sequence);
protocol::Decoded<Selection> decode(std::span<const std::uint8_t> bytes);

// A capability word that speaks protocol version 1 and takes input (flag 0x1).
bool speaks_input(std::uint64_t word);
// Whether a peer with this capability word takes input from this side: its flags, with the
// default roles implied when it states none explicitly, hold the role bits and the receiver role.
bool peer_receives(std::uint64_t word);

// A request for the remote display with that route id; none when the peer cannot receive input
// or has no such display.
std::optional<Selection> request_for(const topology::TopologyUpdate& remote,
                                     std::uint64_t local_generation, std::uint32_t route_id,
                                     std::uint64_t sequence);

// Admits input from the peer only for the display this side accepted, once the pointer entered.
class SelectionGate {
public:
    static constexpr std::uint64_t kAnyDisplay = ~std::uint64_t{0};

    // Records the peer's capability flags; a change of them, or flags without input, disables
    // the gate for good.
    bool topology(std::uint32_t flags);
    // Arms the gate from the answer this side sends.
    bool accept(std::span<const std::uint8_t> answer);
    bool allows_input(std::uint64_t route) const;
    bool enter(std::uint32_t route);
    void invalidate() {
        accepted_ = false;
        entered_ = false;
    }

    bool valid() const;
    bool selection_required() const;

private:
    bool flags_known_ = false;
    std::uint32_t flags_ = 0;
    bool accepted_ = false;
    std::uint32_t accepted_route_ = 0;
    bool disabled_ = false;
    bool entered_ = false;
};

} // namespace selection
