// Stoppable, bounded TCP: connect attempts that another thread cancels, sockets whose every read
// and write runs in short slices that notice a cancel or a deadline, and the listeners.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files.hpp"
#include "result.hpp"

namespace network {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::steady_clock::duration;
// Where time is read for deadlines and time limits; empty: the steady clock. Tests pass a clock
// of their own.
using Now = std::function<Clock::time_point()>;

// A blocked call notices a cancel or a deadline within one slice.
inline constexpr auto kSlice = std::chrono::milliseconds(100);
// Bound on one read or write without progress, on a TCP connect and on a handshake.
inline constexpr auto kOperationTimeout = std::chrono::seconds(3);
inline constexpr auto kConnectTimeout = std::chrono::seconds(3);
// Backlog of the dual-stack listener: deep enough to hold what a connection flood queues between
// two accept calls, so the peer's connection still finds room; other listeners use the default.
inline constexpr int kDualStackBacklog = 1024;
inline constexpr int kListenBacklog = 128;

// Text of the timed-out error a single-call read or write answers when nothing can move now.
inline constexpr std::string_view kWouldBlock = "would block";

// Shared between the thread that works and any thread that may stop it. Create with make_shared.
class ConnectAttempt {
public:
    ConnectAttempt() = default;
    ConnectAttempt(const ConnectAttempt&) = delete;
    ConnectAttempt& operator=(const ConnectAttempt&) = delete;

    // Interrupted once cancelled.
    px::Status check() const;
    // Guards a duplicate of the socket, so that cancel can shut it down; refused once cancelled.
    px::Status attach(int socket);
    // Sets the flag, shuts the guarded socket down in both directions and signals the cancel
    // descriptor, waking blocked calls and waits.
    void cancel() noexcept;
    // A descriptor that turns readable once cancelled, for waits in poll; -1 when the system
    // refused one (the flag still works).
    int cancel_fd();
    bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
    std::uint8_t phase() const noexcept { return phase_.load(std::memory_order_acquire); }
    void set_phase(std::uint8_t code) noexcept { phase_.store(code, std::memory_order_release); }

private:
    std::atomic<bool> cancelled_{false};
    std::atomic<std::uint8_t> phase_{0}; // a connection_status::ConnectionPhase code
    std::mutex mutex_;
    files::Fd duplicate_;
    files::Fd signal_;
};

// A connected TCP socket tied to an attempt. Reads and writes give up on cancel, on the deadline
// and after the operation time-out without progress. Dropping it cancels the attempt.
class CancellableSocket {
public:
    // Takes the socket; on failure it is closed and the error returned.
    static px::Result<CancellableSocket> wrap(files::Fd socket,
                                              std::shared_ptr<ConnectAttempt> attempt);

    CancellableSocket(CancellableSocket&&) noexcept = default;
    CancellableSocket& operator=(CancellableSocket&& other) noexcept;
    ~CancellableSocket();

    // Sets the deadline to now plus the duration, or clears it.
    void set_operation_timeout(std::optional<Duration> from_now);
    // The bound on one call without progress (3 s at construction).
    void set_operation_limit(Duration limit) noexcept { operation_timeout_ = limit; }
    // Single-call mode: one system call per read or write, nothing waited for.
    void set_single_call(bool on) noexcept { single_call_ = on; }
    // The clock the deadline and the operation limit are read on.
    void set_clock(Now now) { now_ = std::move(now); }

    // Timed out past the deadline, connection aborted once cancelled.
    px::Status check() const;
    // Byte count; 0 at the end of the stream.
    px::Result<std::size_t> read(std::span<std::uint8_t> out);
    px::Result<std::size_t> write(std::span<const std::uint8_t> bytes);
    // One system call that waits for nothing, whatever the mode: the byte count, or none when
    // the socket has nothing to give or no room right now.
    px::Result<std::optional<std::size_t>> try_read(std::span<std::uint8_t> out);
    px::Result<std::optional<std::size_t>> try_write(std::span<const std::uint8_t> bytes);
    px::Status flush() const { return check(); }

    int fd() const noexcept { return socket_.get(); }
    const std::shared_ptr<ConnectAttempt>& attempt() const noexcept { return attempt_; }

private:
    CancellableSocket(files::Fd socket, std::shared_ptr<ConnectAttempt> attempt)
        : socket_(std::move(socket)), attempt_(std::move(attempt)) {}
    template <class Call> px::Result<std::size_t> transfer(Call call, const char* what);
    template <class Call>
    px::Result<std::optional<std::size_t>> try_transfer(Call call, const char* what);
    Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

    files::Fd socket_;
    std::shared_ptr<ConnectAttempt> attempt_;
    Duration operation_timeout_ = kOperationTimeout;
    std::optional<Clock::time_point> deadline_;
    bool single_call_ = false;
    Now now_;
};

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Resolves "host:port" ("[v6]:port" for literal IPv6) with the system resolver, in its order.
// Nothing found: invalid input, "no address".
px::Result<std::vector<SocketAddress>> resolve(std::string_view address);

// TCP connect made non-blocking and polled in slices, so a cancel of the attempt (when given) is
// seen within one slice. The socket is returned in blocking mode.
px::Result<files::Fd> connect(const SocketAddress& address, Duration timeout,
                              const ConnectAttempt* attempt);

// A blocking listener on [::] with IPv6-only off, falling back to 0.0.0.0 where IPv6 is missing.
// Permission and address-in-use errors are returned as they are.
px::Result<files::Fd> bind_dual_stack(std::uint16_t port);
// A blocking listener on the first resolved address of "host:port" that binds.
px::Result<files::Fd> listen_on(std::string_view address);
// One waiting connection, none when nothing waits on a non-blocking listener; `peer`, when
// given, receives its address.
px::Result<std::optional<files::Fd>> accept(int listener, SocketAddress* peer = nullptr);

px::Status set_nonblocking(int fd, bool on);
px::Status set_nodelay(int fd);
// Operating-system read and write time-outs of a socket.
px::Status set_read_timeout(int fd, Duration timeout);
px::Status set_write_timeout(int fd, Duration timeout);
px::Result<SocketAddress> local_address(int fd);
std::uint16_t port_of(const SocketAddress& address);

} // namespace network
