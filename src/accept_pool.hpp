// Server handshakes of several accepted connections driven side by side: non-blocking, one poll
// over them, so a connection that stays silent or trickles its bytes costs only its own time
// limit and never holds up the peer that connects after it. A flood from one address cannot
// crowd the pool: each source holds a small share of it, and its own handshakes give way to it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "files.hpp"
#include "network.hpp"
#include "result.hpp"
#include "transport.hpp"

namespace accept_pool {

// Handshakes in progress at once.
inline constexpr std::size_t kMaxPending = 16;
// Handshakes one source holds at most; its next connection replaces its oldest handshake.
inline constexpr std::size_t kMaxPerSource = 4;
// Connections taken off the listener per pass at most: enough to drain what a flood queues
// between two calls, so the peer's connection is not left behind it in the accept queue.
inline constexpr std::size_t kMaxTakenPerPass = 1024;

// Where a connection comes from: the IPv4 address, or the /64 network of an IPv6 address (one
// host picks freely among the addresses of its network).
using Source = std::array<std::uint8_t, 16>;
Source source_of(const network::SocketAddress& peer);

class AcceptPool {
public:
    // Builds the server's TLS state over an accepted socket, handshake not yet run, with the
    // handshake deadline set on its socket.
    using Open = std::function<px::Result<transport::SecureStream>(files::Fd)>;
    // The end of one connection's handshake: its stream, or why it failed.
    using Handshake = px::Result<transport::SecureStream>;

    explicit AcceptPool(Open open, std::size_t capacity = kMaxPending,
                        std::size_t per_source = kMaxPerSource);

    // Accepts what waits on the non-blocking listener and drives the pending handshakes, waiting
    // in one poll over the listener, their sockets and the wake descriptors until `until` at
    // most; an `until` already past makes one pass that waits for nothing. Answers a handshake
    // that completed (before any that failed or ran out of its time); none once the wait ends
    // without one or a wake descriptor turns readable. An error is the listener's own.
    px::Result<std::optional<Handshake>> next(int listener, network::Clock::time_point until,
                                              std::span<const int> wake = {});

    std::size_t pending() const noexcept { return pending_.size(); }
    // Drops every pending and finished handshake (their sockets close).
    void clear() noexcept;

private:
    struct Pending {
        transport::SecureStream stream;
        network::Clock::time_point deadline;
        Source source;
    };
    px::Status take_waiting(int listener);
    void admit(files::Fd socket, const Source& source);
    void fail(px::Error error);
    std::optional<Handshake> take_finished();

    Open open_;
    std::size_t capacity_;
    std::size_t per_source_;
    std::vector<Pending> pending_;                // oldest first
    std::vector<transport::SecureStream> done_;   // completed, not yet answered
    std::optional<px::Error> failure_;            // one failure kept to report; the rest dropped
};

} // namespace accept_pool
