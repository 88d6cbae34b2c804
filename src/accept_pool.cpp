#include "accept_pool.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace accept_pool {

using network::Clock;
using px::ErrorKind;

AcceptPool::AcceptPool(Open open, std::size_t capacity)
    : open_(std::move(open)), capacity_(std::max<std::size_t>(capacity, 1)) {}

px::Status AcceptPool::take_waiting(int listener) {
    // At most one pool's worth per round, so a flood cannot keep this loop from the handshakes.
    for (std::size_t i = 0; i < capacity_ && !failed_open_; ++i) {
        auto incoming = network::accept(listener);
        if (!incoming) return px::unexpected(incoming.error());
        if (!*incoming) break;
        auto stream = open_(std::move(**incoming));
        if (!stream) {
            failed_open_ = Handshake(px::unexpected(stream.error()));
            break;
        }
        stream->set_single_call(true);
        if (pending_.size() >= capacity_) pending_.erase(pending_.begin());
        pending_.push_back(
            Pending{std::move(*stream), Clock::now() + transport::kHandshakeTimeout});
    }
    return {};
}

px::Result<std::optional<AcceptPool::Handshake>>
AcceptPool::next(int listener, std::optional<Clock::time_point> until, std::span<const int> wake) {
    std::vector<pollfd> fds;
    for (bool first = true;; first = false) {
        // Readiness found by the previous poll, before anything changes the pending list: every
        // ready socket gets one step per round.
        if (!first) {
            for (std::size_t i = 0; i < pending_.size(); ++i) {
                if (fds[1 + wake.size() + i].revents == 0) continue;
                auto step = pending_[i].stream.handshake_step();
                if (step && !*step) continue;
                auto done = std::move(pending_[i].stream);
                pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
                if (!step) return std::optional<Handshake>(px::unexpected(step.error()));
                done.set_single_call(false);
                return std::optional<Handshake>(std::move(done));
            }
        }
        // Errors of the listener (out of descriptors, say) leave the pending handshakes to go on.
        auto taken = take_waiting(listener);
        if (failed_open_)
            return std::optional<Handshake>(*std::exchange(failed_open_, std::nullopt));
        if (!taken && pending_.empty()) return px::unexpected(taken.error());

        const auto now = Clock::now();
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (now < it->deadline) continue;
            pending_.erase(it);
            return std::optional<Handshake>(px::fail(ErrorKind::TimedOut, "timed out"));
        }
        if (!until && pending_.empty()) return std::optional<Handshake>();
        if (until && now >= *until) return std::optional<Handshake>();

        auto wait_end = until.value_or(Clock::time_point::max());
        for (const auto& p : pending_)
            wait_end = std::min(wait_end, p.deadline);
        fds.clear();
        fds.push_back({listener, taken ? short(POLLIN) : short(0), 0});
        for (const int fd : wake)
            fds.push_back({fd, POLLIN, 0});
        for (const auto& p : pending_)
            fds.push_back(
                {p.stream.fd(), short(SSL_want_write(p.stream.ssl()) ? POLLOUT : POLLIN), 0});
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wait_end - now).count();
        const int timeout = static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) return px::unexpected(files::os_error(errno, "poll"));
        if (ready <= 0) {
            for (auto& p : fds)
                p.revents = 0;
            continue;
        }
        for (std::size_t i = 0; i < wake.size(); ++i)
            if (fds[1 + i].revents != 0) return std::optional<Handshake>();
    }
}

} // namespace accept_pool
