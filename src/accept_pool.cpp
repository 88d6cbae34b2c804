/*
 * Runs the TLS server handshakes of many accepted connections side by side, all waiting in one
 * poll. Each call to next first answers a handshake that already ended. It then drains the
 * listener through take_waiting, which thins each source's part of the batch and hands the rest to
 * admit. admit makes room by evicting a pending handshake, then opens the stream. Expired
 * handshakes become a timeout failure, and every socket that poll reports ready gets one handshake
 * step. The three shared queues are pending_ (oldest first), done_ and the single kept failure_,
 * and take_finished drains them in that order.
 */
#include "accept_pool.hpp"

#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace accept_pool {

using network::Clock;
using px::ErrorKind;

Source source_of(const network::SocketAddress& peer) {
    Source source{};
    if (peer.storage.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer.storage);
        source[10] = source[11] = 0xFF; // the IPv4-mapped form, so both families compare alike
        std::memcpy(source.data() + 12, &v4.sin_addr, 4);
    } else if (peer.storage.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer.storage);
        std::memcpy(source.data(), &v6.sin6_addr, 16);
        if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) std::fill(source.begin() + 8, source.end(), 0);
    }
    return source;
}

// A capacity of 0 becomes 1, and per_source is held within 1..capacity. With capacity 16, a
// per_source of 0 becomes 1 and a per_source of 20 becomes 16.
AcceptPool::AcceptPool(Open open, std::size_t capacity, std::size_t per_source)
    : open_(std::move(open)), capacity_(std::max<std::size_t>(capacity, 1)),
      per_source_(std::clamp<std::size_t>(per_source, 1, capacity_)) {}

void AcceptPool::clear() noexcept {
    pending_.clear();
    done_.clear();
    failure_.reset();
}

// Only the first error is kept until take_finished reports it; errors raised while one is already
// held are dropped.
void AcceptPool::fail(px::Error error) {
    if (!failure_) failure_ = std::move(error);
}

// Completed streams are answered oldest first, and each before any failure. The failure is cleared
// as it is taken, so it is reported exactly once.
std::optional<AcceptPool::Handshake> AcceptPool::take_finished() {
    if (!done_.empty()) {
        Handshake done(std::move(done_.front()));
        done_.erase(done_.begin());
        return done;
    }
    if (failure_) return Handshake(px::unexpected(*std::exchange(failure_, std::nullopt)));
    return std::nullopt;
}

void AcceptPool::admit(files::Fd socket, const Source& source) {
    const auto count = [&](const Source& s) {
        return std::count_if(pending_.begin(), pending_.end(),
                             [&](const Pending& p) { return p.source == s; });
    };
    // The oldest handshake of the source that holds its share, else of the source that holds
    // the most, gives way: a flood only ever replaces its own handshakes.
    auto victim = pending_.end();
    // pending_ is appended at the back, so the first match is this source's oldest handshake. In
    // the capacity branch the strict > makes the victim the first entry whose source has the
    // highest count, which is that source's oldest entry. Example: with capacity 16 and A, B, C
    // holding 4 each, D 3 and E 1, a new peer evicts A's oldest handshake.
    if (static_cast<std::size_t>(count(source)) >= per_source_) {
        victim = std::find_if(pending_.begin(), pending_.end(),
                              [&](const Pending& p) { return p.source == source; });
    } else if (pending_.size() >= capacity_) {
        std::ptrdiff_t most = 0;
        for (auto it = pending_.begin(); it != pending_.end(); ++it)
            if (const auto n = count(it->source); n > most) most = n, victim = it;
    }
    if (victim != pending_.end()) pending_.erase(victim);

    // The eviction above happens even when opening fails; in that case the error is only recorded,
    // and the connection is not added.
    auto stream = open_(std::move(socket));
    if (!stream) return fail(stream.error());
    stream->set_single_call(true);
    pending_.push_back(
        Pending{std::move(*stream), Clock::now() + transport::kHandshakeTimeout, source});
}

// Accepting stops at the first error, which becomes the returned status, at an empty result
// (nothing more is waiting), or at kMaxTakenPerPass connections. The sockets already taken are
// still processed.
px::Status AcceptPool::take_waiting(int listener) {
    struct Incoming {
        files::Fd socket;
        Source source;
    };
    std::vector<Incoming> batch;
    px::Status status;
    while (batch.size() < kMaxTakenPerPass) {
        network::SocketAddress peer;
        auto incoming = network::accept(listener, &peer);
        if (!incoming) {
            status = px::unexpected(incoming.error());
            break;
        }
        if (!*incoming) break;
        batch.push_back({std::move(**incoming), source_of(peer)});
    }
    // Of each source only its newest share of this batch gets a handshake; the rest close now,
    // before any TLS state is built for them.
    std::vector<bool> keep(batch.size(), false);
    // The batch is walked from newest to oldest, and an entry is kept while fewer than per_source_
    // newer entries of its source are kept. With per_source_ 4 and six connections from one
    // source, indexes 5, 4, 3 and 2 are kept and 1 and 0 are not.
    for (std::size_t i = batch.size(); i-- > 0;) {
        std::size_t newer = 0;
        for (std::size_t j = i + 1; j < batch.size(); ++j)
            if (keep[j] && batch[j].source == batch[i].source) ++newer;
        keep[i] = newer < per_source_;
    }
    // Admitting in batch order keeps pending_ oldest first. Each admitted socket can still evict
    // an older pending handshake of the same source.
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (keep[i]) admit(std::move(batch[i].socket), batch[i].source);
    return status;
}

px::Result<std::optional<AcceptPool::Handshake>>
AcceptPool::next(int listener, Clock::time_point until, std::span<const int> wake) {
    std::vector<pollfd> fds;
    for (;;) {
        // A result left from an earlier call is answered before the listener is touched again.
        if (auto done = take_finished()) return done;
        // Errors of the listener (out of descriptors, say) leave the pending handshakes to go on.
        auto taken = take_waiting(listener);
        // The listener's error ends the call only when nothing else is pending, finished or
        // failed. Otherwise the call goes on, and the listener is polled without events (see the
        // fds setup below).
        if (!taken && pending_.empty() && done_.empty() && !failure_)
            return px::unexpected(taken.error());

        auto now = Clock::now();
        // Every expired handshake is removed, and each records a timeout. Only the first of these
        // survives in failure_.
        std::erase_if(pending_, [&](const Pending& p) {
            if (now < p.deadline) return false;
            fail(px::Error{ErrorKind::TimedOut, "timed out"});
            return true;
        });
        if (auto done = take_finished()) return done;

        // The wait ends at the nearest handshake deadline or at until, whichever comes first, so
        // an expiry is caught on the next pass.
        auto wait_end = until;
        for (const auto& p : pending_)
            wait_end = std::min(wait_end, p.deadline);
        fds.clear();
        // fds layout: index 0 is the listener, the wake descriptors follow in their given order,
        // then one entry per pending handshake in pending_ order. The later loops index fds
        // through this layout.
        fds.push_back({listener, taken ? short(POLLIN) : short(0), 0});
        for (const int fd : wake)
            fds.push_back({fd, POLLIN, 0});
        for (const auto& p : pending_)
            fds.push_back(
                {p.stream.fd(), short(SSL_want_write(p.stream.ssl()) ? POLLOUT : POLLIN), 0});
        // Rounding up keeps poll from returning just before a deadline: 1.2 ms left gives 2. A
        // past end gives 0, and a longer wait is capped at 60 s, after which the loop simply
        // passes again.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wait_end - now).count();
        const int timeout = static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        // EINTR counts as a wake-up with nothing ready, so the loop checks until and goes round
        // again.
        if (ready < 0 && errno != EINTR) return px::unexpected(files::os_error(errno, "poll"));
        if (ready > 0) {
            // A readable wake descriptor ends the call with no handshake, before any handshake is
            // stepped; pending handshakes stay for the next call.
            for (std::size_t i = 0; i < wake.size(); ++i)
                if (fds[1 + i].revents != 0) return std::optional<Handshake>();
            // Every ready socket gets one step; the pending list changes only afterwards.
            std::vector<bool> ended(pending_.size(), false);
            for (std::size_t i = 0; i < pending_.size(); ++i) {
                if (fds[1 + wake.size() + i].revents == 0) continue;
                auto step = pending_[i].stream.handshake_step();
                // A step that succeeds but reports false is still in progress and stays pending.
                // An error or a true result ends the handshake.
                if (step && !*step) continue;
                ended[i] = true;
                if (!step) {
                    fail(step.error());
                } else {
                    pending_[i].stream.set_single_call(false);
                    done_.push_back(std::move(pending_[i].stream));
                }
            }
            // Compacting in place keeps the survivors in their old order, so pending_ stays oldest
            // first.
            std::size_t kept = 0;
            for (std::size_t i = 0; i < pending_.size(); ++i)
                if (!ended[i]) {
                    if (kept != i) pending_[kept] = std::move(pending_[i]);
                    ++kept;
                }
            pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(kept), pending_.end());
        }
        if (auto done = take_finished()) return done;
        // Before until, the loop goes round again and accepts anew.
        if (Clock::now() >= until) return std::optional<Handshake>();
    }
}

} // namespace accept_pool
