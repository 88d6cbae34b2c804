/*
 * Drives one connection's control state: connected or connected_with_capabilities moves
 * Disconnected to Local, begin_remote and remote_entered move Local through Entering to Remote,
 * and begin_local and local_entered bring it back. route sorts each event by the current state and
 * records held keys and buttons per side. Those records gate begin_remote and begin_local, and
 * disconnected turns them into releases. Capability words set peer_accepts_input_, which
 * begin_remote requires.
 */
#include "routing.hpp"

#include "selection.hpp"

namespace routing {

namespace {

// Wraps a router error so the result takes its error branch, as protocol::refuse does for decode
// errors.
px::Unexpected<RouterError> refuse(RouterError e) {
    return {e};
}

} // namespace

Routed<std::vector<RouterAction>> Router::begin_remote(std::int32_t x, std::int32_t y) {
    if (!connected_) return refuse(RouterError::NotConnected);
    if (state_ != RouterState::Local) return refuse(RouterError::WrongState);
    if (!peer_accepts_input_) return refuse(RouterError::Incompatible);
    if (!local_held_.empty()) return refuse(RouterError::InputsHeld);
    state_ = RouterState::Entering;
    // Action 1 hides the cursor and action 5 parks the local pointer at (x, y), in that order.
    return std::vector<RouterAction>{{1, 0, 0}, {5, x, y}};
}

Routed<void> Router::remote_entered() {
    if (state_ != RouterState::Entering) return refuse(RouterError::WrongState);
    state_ = RouterState::Remote;
    return {};
}

Routed<std::vector<RouterAction>> Router::begin_local(std::int32_t x, std::int32_t y) {
    if (state_ != RouterState::Remote) return refuse(RouterError::WrongState);
    if (!remote_held_.empty()) return refuse(RouterError::InputsHeld);
    state_ = RouterState::Returning;
    // Action 3 shows the cursor and action 4 places the local pointer at (x, y).
    return std::vector<RouterAction>{{3, 0, 0}, {4, x, y}};
}

Routed<void> Router::local_entered() {
    if (state_ != RouterState::Returning) return refuse(RouterError::WrongState);
    remote_held_.clear();
    state_ = RouterState::Local;
    return {};
}

// Can be called from any state, including Entering or Returning. It never refuses, and it leaves
// remote_held_ as it is.
Disconnection Router::disconnected() {
    Disconnection out;
    out.releases = remote_held_.release_events();
    out.actions = {{0, 0, 0}, {6, 0, 0}};
    peer_accepts_input_ = false;
    state_ = RouterState::Disconnected;
    connected_ = false;
    return out;
}

Routed<void> Router::peer_capabilities(std::uint64_t local_word, std::uint64_t peer_word) {
    if (!connected_) return refuse(RouterError::NotConnected);
    if (state_ != RouterState::Local) return refuse(RouterError::WrongState);
    // Cleared first, so a failed negotiation leaves the peer refusing input.
    peer_accepts_input_ = false;
    auto n = protocol::Hello::negotiate_input(local_word, peer_word);
    if (!n) return refuse(RouterError::Incompatible);
    peer_accepts_input_ = n->can_send_input;
    return {};
}

Routed<void> Router::connected_with_capabilities(bool up, std::uint64_t local_word,
                                                 std::uint64_t peer_word) {
    if (!up) return refuse(RouterError::NotConnected);
    if (state_ != RouterState::Disconnected) return refuse(RouterError::WrongState);
    auto n = protocol::Hello::negotiate_input(local_word, peer_word);
    if (!n) return refuse(RouterError::Incompatible);
    peer_accepts_input_ = n->can_send_input;
    state_ = RouterState::Local;
    connected_ = true;
    return {};
}

Routed<void> Router::connected(bool up) {
    if (!up) return refuse(RouterError::NotConnected);
    if (state_ != RouterState::Disconnected) return refuse(RouterError::WrongState);
    // Without capability words, the peer is taken to accept input.
    peer_accepts_input_ = true;
    state_ = RouterState::Local;
    connected_ = true;
    return {};
}

Route Router::route(const input::EventKind& event) {
    switch (state_) {
    case RouterState::Entering:
    case RouterState::Returning:
        return Route::Hold;
    case RouterState::Remote:
        remote_held_.observe(event);
        return Route::Remote;
    case RouterState::Local:
    case RouterState::Disconnected:
        break;
    }
    // Local and Disconnected events are recorded here; begin_remote refuses while any of them are
    // still held.
    local_held_.observe(event);
    return Route::Local;
}

bool Router::peer_topology(std::uint64_t peer_word) {
    if (!connected_ || state_ != RouterState::Local) return false;
    peer_accepts_input_ = false;
    if (!selection::speaks_input(peer_word)) return false;
    std::uint32_t f = protocol::Hello::from_word(peer_word).flags;
    // For example, flags 0x3 become 0x1e3, and 0x1e3 & 0x1a2 = 0x1a2 passes. Flags 0x1 become
    // 0x1e1, which leaves 0x1a0 and fails unless the peer receives.
    if (!(f & protocol::flag::kExplicitRoles)) f |= protocol::flag::kRoleDefault;
    const bool receiver = selection::peer_receives(peer_word);
    constexpr std::uint32_t controller =
        protocol::flag::kRoleRequired | protocol::flag::kController;
    if ((f & controller) != controller && !receiver) return false;
    peer_accepts_input_ = receiver;
    return true;
}

std::optional<Route> route_frame(Router& router, std::span<const std::uint8_t> frame) {
    // Oversized frames are dropped before decoding, so they never reach route.
    if (frame.size() > protocol::kMaxEventFrame) return std::nullopt;
    auto event = protocol::decode(frame);
    if (!event) return std::nullopt;
    return router.route(event->kind);
}

} // namespace routing
