// Server handshakes of several accepted connections driven side by side: non-blocking, one poll
// over them, so a connection that stays silent or trickles its bytes costs only its own time
// limit and never holds up the peer that connects after it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "files.hpp"
#include "network.hpp"
#include "result.hpp"
#include "transport.hpp"

namespace accept_pool {

// Handshakes in progress at once; when full, the oldest gives way to a new connection.
inline constexpr std::size_t kMaxPending = 8;

class AcceptPool {
public:
    // Builds the server's TLS state over an accepted socket, handshake not yet run, with the
    // handshake deadline set on its socket.
    using Open = std::function<px::Result<transport::SecureStream>(files::Fd)>;
    // The end of one connection's handshake: its stream, or why it failed.
    using Handshake = px::Result<transport::SecureStream>;

    explicit AcceptPool(Open open, std::size_t capacity = kMaxPending);

    // Accepts what waits on the non-blocking listener and drives the pending handshakes, waiting
    // in one poll over the listener, their sockets and the wake descriptors. Answers the first
    // handshake that completed, failed or ran out of its time; none once the wait ends without
    // one: with no `until`, as soon as no handshake is pending; else at `until` or when a wake
    // descriptor turns readable. An error is the listener's own.
    px::Result<std::optional<Handshake>> next(int listener,
                                              std::optional<network::Clock::time_point> until,
                                              std::span<const int> wake = {});

    std::size_t pending() const noexcept { return pending_.size(); }
    // Drops every pending handshake (their sockets close).
    void clear() noexcept { pending_.clear(); }

private:
    struct Pending {
        transport::SecureStream stream;
        network::Clock::time_point deadline;
    };
    px::Status take_waiting(int listener);

    Open open_;
    std::size_t capacity_;
    std::vector<Pending> pending_; // oldest first
    std::optional<Handshake> failed_open_;
};

} // namespace accept_pool
