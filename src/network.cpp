/*
 * Wraps POSIX TCP sockets: name resolution, connecting with a time limit, listening, accepting,
 * socket options, and a CancellableSocket whose reads and writes another thread can stop. A shared
 * ConnectAttempt is the cancellation point. attach keeps a duplicate descriptor of the socket so
 * that cancel can shut it down, and cancel_fd gives a poller an eventfd that cancel signals.
 * CancellableSocket sets kSlice send and receive time-outs, so each blocking call returns
 * regularly and transfer can recheck its limits between calls. Failures come back as px errors,
 * most of them built from errno.
 */
#include "network.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace network {

using files::Fd;
using files::os_error;
using px::ErrorKind;

namespace {

px::Error timed_out() {
    return px::Error{ErrorKind::TimedOut, "timed out"};
}
px::Error aborted() {
    return px::Error{ErrorKind::ConnectionAborted, "connection aborted"};
}

// Splits a duration into whole seconds and leftover microseconds: 1.5 s gives tv_sec 1 and tv_usec
// 500000. Anything under a microsecond is truncated, and a zero timeval means no time-out to the
// socket options.
timeval to_timeval(Duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return tv;
}

px::Status set_timeout_option(int fd, int option, Duration timeout) {
    const timeval tv = to_timeval(timeout);
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0)
        return px::unexpected(os_error(errno, "socket time-out"));
    return {};
}

px::Status set_int_option(int fd, int level, int option, int value, const char* what) {
    if (::setsockopt(fd, level, option, &value, sizeof value) != 0)
        return px::unexpected(os_error(errno, what));
    return {};
}

px::Result<Fd> new_socket(int family) {
    Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return px::unexpected(os_error(errno, "socket"));
    return fd;
}

// SO_REUSEADDR lets the port be bound again while old connections linger. IPV6_V6ONLY must be
// cleared before bind so that an IPv6 wildcard also accepts IPv4-mapped peers.
px::Result<Fd> listen_at(const SocketAddress& address, int backlog, bool dual_stack) {
    auto fd = new_socket(address.storage.ss_family);
    if (!fd) return px::unexpected(fd.error());
    if (auto s = set_int_option(fd->get(), SOL_SOCKET, SO_REUSEADDR, 1, "address reuse"); !s)
        return px::unexpected(s.error());
    if (dual_stack) {
        if (auto s = set_int_option(fd->get(), IPPROTO_IPV6, IPV6_V6ONLY, 0, "dual stack"); !s)
            return px::unexpected(s.error());
    }
    if (::bind(fd->get(), address.get(), address.length) != 0)
        return px::unexpected(os_error(errno, "bind"));
    if (::listen(fd->get(), backlog) != 0) return px::unexpected(os_error(errno, "listen"));
    // Moves the descriptor out of the Result.
    return std::move(*fd);
}

} // namespace

// ---- ConnectAttempt ----

px::Status ConnectAttempt::check() const {
    if (cancelled()) return px::fail(ErrorKind::Interrupted, "cancelled");
    return {};
}

// The test and the store happen under the mutex so that no cancel can fall between them. Either
// attach sees the flag and refuses, or cancel waits for the lock and then finds the duplicate to
// shut down. Shutting down a duplicate descriptor affects the caller's socket as well.
px::Status ConnectAttempt::attach(int socket) {
    std::lock_guard lock(mutex_);
    if (cancelled()) return px::fail(ErrorKind::Interrupted, "cancelled");
    Fd duplicate(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
    if (!duplicate) return px::unexpected(os_error(errno, "socket duplicate"));
    duplicate_ = std::move(duplicate);
    return {};
}

void ConnectAttempt::cancel() noexcept {
    // The flag is set before the lock is taken, so checks that take no lock see it at once. The
    // shutdown wakes a thread blocked in recv or send, and the eventfd write wakes a poller.
    cancelled_.store(true, std::memory_order_release);
    std::lock_guard lock(mutex_);
    if (duplicate_) ::shutdown(duplicate_.get(), SHUT_RDWR);
    if (signal_) (void)::eventfd_write(signal_.get(), 1);
}

// The eventfd is created on first use and reused by later calls. If cancel ran first, the eventfd
// is signalled at once so that no poller misses it. The result is -1 when eventfd creation fails.
int ConnectAttempt::cancel_fd() {
    std::lock_guard lock(mutex_);
    if (!signal_) {
        signal_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (signal_ && cancelled()) (void)::eventfd_write(signal_.get(), 1);
    }
    return signal_ ? signal_.get() : -1;
}

// ---- CancellableSocket ----

px::Result<CancellableSocket> CancellableSocket::wrap(Fd socket,
                                                      std::shared_ptr<ConnectAttempt> attempt) {
    // attach comes first, so a cancelled attempt refuses the socket before any option is changed.
    // The kSlice time-outs bound each blocking recv or send.
    if (auto s = attempt->attach(socket.get()); !s) return px::unexpected(s.error());
    if (auto s = set_read_timeout(socket.get(), kSlice); !s) return px::unexpected(s.error());
    if (auto s = set_write_timeout(socket.get(), kSlice); !s) return px::unexpected(s.error());
    return CancellableSocket(std::move(socket), std::move(attempt));
}

CancellableSocket& CancellableSocket::operator=(CancellableSocket&& other) noexcept {
    if (this != &other) {
        // The attempt of the socket being replaced is cancelled before the other's is taken over.
        // The moved-from object is left with an empty attempt, so its destructor cancels nothing.
        if (attempt_) attempt_->cancel();
        socket_ = std::move(other.socket_);
        attempt_ = std::move(other.attempt_);
        operation_timeout_ = other.operation_timeout_;
        deadline_ = other.deadline_;
        single_call_ = other.single_call_;
        now_ = std::move(other.now_);
    }
    return *this;
}

CancellableSocket::~CancellableSocket() {
    if (attempt_) attempt_->cancel();
}

// Sets the overall deadline, counted from now, for every later call, or removes it.
// operation_timeout_, the wait limit of each transfer, stays as it is.
void CancellableSocket::set_operation_timeout(std::optional<Duration> from_now) {
    if (from_now)
        deadline_ = now() + *from_now;
    else
        deadline_.reset();
}

px::Status CancellableSocket::check() const {
    // The deadline is tested first, so a socket that is both overdue and cancelled reports
    // TimedOut.
    if (deadline_ && now() >= *deadline_) return px::unexpected(timed_out());
    if (attempt_->cancelled()) return px::unexpected(aborted());
    return {};
}

template <class Call>
px::Result<std::optional<std::size_t>> CancellableSocket::try_transfer(Call call,
                                                                       const char* what) {
    // A single non-blocking call gives a count on success (0 from recv means the peer closed), an
    // empty optional when the socket is not ready, and an error otherwise.
    if (auto s = check(); !s) return px::unexpected(s.error());
    const ssize_t n = call(MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return px::unexpected(files::os_error(errno, what));
}

template <class Call>
px::Result<std::size_t> CancellableSocket::transfer(Call call, const char* what) {
    // In single-call mode, a socket that is not ready gives a TimedOut error with the kWouldBlock
    // text instead of an empty optional.
    if (single_call_) {
        auto n = try_transfer(call, what);
        if (!n) return px::unexpected(n.error());
        if (!*n) return px::fail(ErrorKind::TimedOut, std::string(kWouldBlock));
        return **n;
    }
    // A first call that waits for nothing, so the clock is read only when the socket is not ready.
    std::optional<Clock::time_point> limit;
    // Only the first pass uses MSG_DONTWAIT. Later passes block, but at most for one kSlice socket
    // time-out, so the loop wakes each slice to check the deadline and cancellation.
    for (int flags = MSG_DONTWAIT;; flags = 0) {
        if (auto s = check(); !s) return px::unexpected(s.error());
        const ssize_t n = call(flags);
        if (n >= 0) {
            // A cancel during a blocking call shuts the socket down and makes recv return 0. This
            // check reports that as ConnectionAborted rather than end of stream.
            if (auto s = check(); !s) return px::unexpected(s.error());
            return static_cast<std::size_t>(n);
        }
        const int err = errno;
        // A call cut off by the slice time-out fails with EAGAIN or EWOULDBLOCK. That, ETIMEDOUT
        // and EINTR all mean try again, and any other errno is returned.
        if (err != EAGAIN && err != EWOULDBLOCK && err != ETIMEDOUT && err != EINTR)
            return px::unexpected(files::os_error(err, what));
        // The limit starts at the first not-ready result. For example, with operation_timeout_ at
        // 10 s, blocking retries go on until 10 s after that point or until the overall deadline,
        // whichever comes first.
        if (!limit) {
            limit = now() + operation_timeout_;
            continue;
        }
        if (auto s = check(); !s) return px::unexpected(s.error());
        if (now() >= *limit) return px::unexpected(timed_out());
    }
}

px::Result<std::size_t> CancellableSocket::read(std::span<std::uint8_t> out) {
    const int fd = socket_.get();
    return transfer([&](int flags) { return ::recv(fd, out.data(), out.size(), flags); }, "read");
}

px::Result<std::size_t> CancellableSocket::write(std::span<const std::uint8_t> bytes) {
    const int fd = socket_.get();
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    return transfer(
        [&](int flags) { return ::send(fd, bytes.data(), bytes.size(), flags | MSG_NOSIGNAL); },
        "write");
}

px::Result<std::optional<std::size_t>> CancellableSocket::try_read(std::span<std::uint8_t> out) {
    const int fd = socket_.get();
    return try_transfer([&](int flags) { return ::recv(fd, out.data(), out.size(), flags); },
                        "read");
}

px::Result<std::optional<std::size_t>>
CancellableSocket::try_write(std::span<const std::uint8_t> bytes) {
    const int fd = socket_.get();
    return try_transfer(
        [&](int flags) { return ::send(fd, bytes.data(), bytes.size(), flags | MSG_NOSIGNAL); },
        "write");
}

// ---- addresses, connecting and listening ----

px::Result<std::vector<SocketAddress>> resolve(std::string_view address) {
    // Splitting at the last colon keeps an IPv6 host's own colons: "[::1]:8080" gives host "::1"
    // after the brackets are stripped, and port "8080". The digit check runs before stoul, so
    // stoul only ever sees one to five digits.
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == address.size())
        return px::fail(ErrorKind::InvalidInput, "invalid socket address");
    std::string host(address.substr(0, colon));
    const std::string port(address.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    for (const char c : port)
        if (c < '0' || c > '9') return px::fail(ErrorKind::InvalidInput, "invalid port value");
    if (port.size() > 5 || std::stoul(port) > 65535)
        return px::fail(ErrorKind::InvalidInput, "invalid port value");

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV rules out service-name lookup, since the port is already checked to be
    // numeric.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    // A name that does not resolve is reported the same way as one that resolves to no usable
    // address.
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY)
        return px::fail(ErrorKind::InvalidInput, "no address");
    if (rc == EAI_SYSTEM) return px::unexpected(os_error(errno, "name resolution"));
    if (rc != 0) return px::fail(ErrorKind::Other, ::gai_strerror(rc));
    std::vector<SocketAddress> result;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        // An entry too large for sockaddr_storage is skipped rather than copied.
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress entry;
        std::memcpy(&entry.storage, a->ai_addr, a->ai_addrlen);
        entry.length = a->ai_addrlen;
        result.push_back(entry);
    }
    ::freeaddrinfo(found);
    if (result.empty()) return px::fail(ErrorKind::InvalidInput, "no address");
    return result;
}

// The connect is started non-blocking, and a connect that completes at once skips the wait.
// Otherwise poll waits in slices of at most kSlice, so cancellation is seen at least once per
// slice. Writability ends the wait, SO_ERROR then tells whether the connect succeeded, and the
// socket is made blocking again before it is returned.
px::Result<Fd> connect(const SocketAddress& address, Duration timeout,
                       const ConnectAttempt* attempt) {
    Fd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return px::unexpected(os_error(errno, "socket"));
    if (::connect(fd.get(), address.get(), address.length) != 0) {
        if (errno != EINPROGRESS) return px::unexpected(os_error(errno, "connect"));
        const auto limit = Clock::now() + timeout;
        for (;;) {
            if (attempt && attempt->cancelled())
                return px::fail(ErrorKind::Interrupted, "cancelled");
            const auto now = Clock::now();
            if (now >= limit) return px::fail(ErrorKind::TimedOut, "connect timed out");
            const auto wait = std::min<Duration>(limit - now, kSlice);
            pollfd p{fd.get(), POLLOUT, 0};
            const int ready = ::poll(
                &p, 1,
                static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
            // EINTR, and a slice that ends with nothing ready, both loop back to recheck
            // cancellation and the limit.
            if (ready < 0 && errno != EINTR) return px::unexpected(os_error(errno, "connect"));
            if (ready > 0) break;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return px::unexpected(os_error(errno, "connect"));
        if (err != 0) return px::unexpected(os_error(err, "connect"));
    }
    if (auto s = set_nonblocking(fd.get(), false); !s) return px::unexpected(s.error());
    return fd;
}

// Tries one IPv6 wildcard listener that also takes IPv4 peers. On failure it falls back to an
// IPv4-only wildcard, except for errors of kind PermissionDenied or AlreadyExists, which are
// returned without the fallback.
px::Result<Fd> bind_dual_stack(std::uint16_t port) {
    SocketAddress any6;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&any6.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_any;
    v6->sin6_port = htons(port);
    any6.length = sizeof(sockaddr_in6);
    auto listener = listen_at(any6, kDualStackBacklog, true);
    if (listener) return listener;
    if (listener.error().kind == ErrorKind::PermissionDenied ||
        listener.error().kind == ErrorKind::AlreadyExists)
        return listener;

    SocketAddress any4;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&any4.storage);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4->sin_port = htons(port);
    any4.length = sizeof(sockaddr_in);
    return listen_at(any4, kDualStackBacklog, false);
}

// Tries each resolved address in order, returns the first one that listens, and otherwise returns
// the last failure.
px::Result<Fd> listen_on(std::string_view address) {
    auto addresses = resolve(address);
    if (!addresses) return px::unexpected(addresses.error());
    px::Error last{ErrorKind::InvalidInput, "no address"};
    for (const auto& a : *addresses) {
        auto listener = listen_at(a, kListenBacklog, false);
        if (listener) return listener;
        last = listener.error();
    }
    return px::unexpected(last);
}

px::Result<std::optional<Fd>> accept(int listener, SocketAddress* peer) {
    for (;;) {
        // accept4 overwrites the length, so it is reset before every attempt.
        if (peer) peer->length = sizeof peer->storage;
        Fd fd(::accept4(listener, peer ? reinterpret_cast<sockaddr*>(&peer->storage) : nullptr,
                        peer ? &peer->length : nullptr, SOCK_CLOEXEC));
        if (fd) return std::optional<Fd>(std::move(fd));
        if (errno == EINTR) continue;
        // An empty optional means no connection was waiting on a non-blocking listener. The
        // accepted socket gets close-on-exec but not non-blocking mode.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Fd>();
        return px::unexpected(os_error(errno, "accept"));
    }
}

px::Status set_nonblocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return px::unexpected(os_error(errno, "socket mode"));
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    // F_SETFL is called only when the flag actually changes.
    if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0)
        return px::unexpected(os_error(errno, "socket mode"));
    return {};
}

px::Status set_nodelay(int fd) {
    return set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1, "no-delay");
}

px::Status set_read_timeout(int fd, Duration timeout) {
    return set_timeout_option(fd, SO_RCVTIMEO, timeout);
}

px::Status set_write_timeout(int fd, Duration timeout) {
    return set_timeout_option(fd, SO_SNDTIMEO, timeout);
}

px::Result<SocketAddress> local_address(int fd) {
    SocketAddress a;
    a.length = sizeof a.storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length) != 0)
        return px::unexpected(os_error(errno, "local address"));
    return a;
}

// Returns the port in host byte order, or 0 for a family other than IPv4 or IPv6.
std::uint16_t port_of(const SocketAddress& address) {
    if (address.storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_port);
    if (address.storage.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port);
    return 0;
}

} // namespace network
