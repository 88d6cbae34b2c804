// Input routing: for each encoded input event of one connection, whether it goes to the peer,
// stays here or is held back while control changes hands; control never moves while a key or
// button is down on the side it leaves.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "input.hpp"
#include "protocol.hpp"
#include "result.hpp"

namespace routing {

enum class RouterState : std::uint8_t {
    Local = 0,
    Entering = 1,
    Remote = 2,
    Returning = 3,
    Disconnected = 4,
};

enum class RouterError : std::uint8_t {
    WrongState = 0,
    NotConnected = 1,
    InputsHeld = 2,
    Incompatible = 3,
};

// What a transition asks of its caller: 0 connection lost, 1 hide the cursor, 3 show it, 4 place
// the local pointer at (a, b), 5 park the local pointer at (a, b), 6 release what the peer holds.
struct RouterAction {
    std::uint32_t code = 0;
    std::int32_t a = 0;
    std::int32_t b = 0;
    bool operator==(const RouterAction&) const = default;
};

// Where one event goes (module numbering; the C entry point numbers them differently).
enum class Route : std::uint8_t { Local = 0, Hold = 1, Remote = 2 };

template <class T> using Routed = px::Result<T, RouterError>;

struct Disconnection {
    std::vector<input::EventKind> releases; // what the peer still held
    std::vector<RouterAction> actions;
};

class Router {
public:
    // Operations behind the C entry points: the guards without the reasons.
    Routed<std::vector<RouterAction>> begin_remote(std::int32_t x, std::int32_t y);
    Routed<void> remote_entered();
    Routed<std::vector<RouterAction>> begin_local(std::int32_t x, std::int32_t y);
    Routed<void> local_entered();
    Disconnection disconnected();
    Routed<void> peer_capabilities(std::uint64_t local_word, std::uint64_t peer_word);
    Routed<void> connected_with_capabilities(bool up, std::uint64_t local_word,
                                             std::uint64_t peer_word);
    Routed<void> connected(bool up);
    Route route(const input::EventKind& event);

    // The role test of px_router_peer_topology: 1 when compatible (the peer flag then says
    // whether it receives), 0 otherwise.
    bool peer_topology(std::uint64_t peer_word);

    RouterState state() const { return state_; }
    bool has_remote_held() const { return !remote_held_.empty(); }
    bool peer_accepts_input() const { return peer_accepts_input_; }

private:
    input::HeldInputs remote_held_;
    input::HeldInputs local_held_;
    RouterState state_ = RouterState::Local;
    bool connected_ = true;
    bool peer_accepts_input_ = true;
};

// Where an input event frame goes; none for a frame over 64 bytes or not an input event.
std::optional<Route> route_frame(Router& router, std::span<const std::uint8_t> frame);

} // namespace routing
