/*
 * Exercises the network layer on real sockets: cancellable connect attempts, CancellableSocket
 * reads and writes with their timeouts and single-call mode, dual-stack and IPv4 listeners,
 * address resolution and connect. Most tests build a connected AF_UNIX socket pair. They wrap one
 * end in a CancellableSocket tied to a shared ConnectAttempt and use the other end to feed or
 * close the stream. Timing tests install a manual clock, so that only a cancel or an explicit
 * advance can end a blocked read. Wall-clock checks are bounded by kPrompt.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "manual_time.hpp"
#include "network.hpp"
#include "polling.hpp"

namespace {

using namespace std::chrono_literals;
using files::Fd;
using network::ConnectAttempt;
using px::ErrorKind;

// Generous bound for "within 100 ms" under sanitizers on a loaded machine.
constexpr auto kPrompt = 1s;

// Both ends of one connected stream; the tests close a peer by resetting its Fd and then watch the
// other end see end of stream or a failed send.
struct Pair {
    Fd a, b;
};

// Creates a connected AF_UNIX stream pair with close-on-exec set; a failed socketpair only marks
// the test failed through EXPECT_EQ instead of stopping it.
Pair socket_pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {Fd(fds[0]), Fd(fds[1])};
}

// Callers that never cancel can omit the attempt and get a fresh one; a wrap failure is reported
// with its error text.
network::CancellableSocket wrap(Fd fd, std::shared_ptr<ConnectAttempt> attempt = nullptr) {
    if (!attempt) attempt = std::make_shared<ConnectAttempt>();
    auto s = network::CancellableSocket::wrap(std::move(fd), std::move(attempt));
    EXPECT_TRUE(s) << s.error().text;
    return std::move(*s);
}

// Times a callable on the steady clock, which is not moved by wall-clock adjustments, so the
// single-call and try tests can bound how long a call waited.
template <class F> auto elapsed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::steady_clock::now() - start;
}

// A cancel made before wrapping shows through check() as Interrupted, and wrap then refuses the
// socket with the same kind; the zero-byte recv on the peer shows that wrap closed the descriptor
// it was handed.
TEST(ConnectAttempt, CancelledAttemptRefusesSocketAndClosesIt) {
    auto attempt = std::make_shared<ConnectAttempt>();
    attempt->cancel();
    EXPECT_EQ(attempt->check().error().kind, ErrorKind::Interrupted);
    auto pair = socket_pair();
    auto s = network::CancellableSocket::wrap(std::move(pair.a), attempt);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, ErrorKind::Interrupted);
    // The socket was closed: its peer sees the end of the stream.
    char c;
    EXPECT_EQ(::recv(pair.b.get(), &c, 1, 0), 0);
}

// An attempt holds one socket at a time: attaching a second replaces the first, so cancel shuts
// down only the second. The first still takes a one-byte send while the second's send fails, and
// MSG_NOSIGNAL keeps that failure from raising SIGPIPE.
TEST(ConnectAttempt, SecondAttachReplacesTheFirstDuplicate) {
    auto attempt = std::make_shared<ConnectAttempt>();
    auto first = socket_pair();
    auto second = socket_pair();
    ASSERT_TRUE(attempt->attach(first.a.get()));
    ASSERT_TRUE(attempt->attach(second.a.get()));
    attempt->cancel();
    char c = 'x';
    // Only the socket attached last was shut down.
    EXPECT_EQ(::send(first.a.get(), &c, 1, MSG_NOSIGNAL), 1);
    EXPECT_LT(::send(second.a.get(), &c, 1, MSG_NOSIGNAL), 0);
}

TEST(CancellableSocket, CancelUnblocksAReadPromptly) {
    auto pair = socket_pair();
    auto attempt = std::make_shared<ConnectAttempt>();
    auto socket = wrap(std::move(pair.a), attempt);
    // A time that stands still: only the cancel ends the read, and its reads tell it has begun.
    manual_time::ManualTime time;
    socket.set_clock(time.now());
    auto reader = std::async(std::launch::async, [&] {
        std::uint8_t buf[8];
        return socket.read(buf);
    });
    // Cancelling only after the first clock reading makes the cancel land on a read already in
    // progress, not on one that has yet to start.
    ASSERT_TRUE(time.awaitReads(1)) << "the read waits for data";
    const auto cancelled_at = std::chrono::steady_clock::now();
    attempt->cancel();
    auto result = reader.get();
    ASSERT_FALSE(result);
    // A cancel during I/O is reported as ConnectionAborted, unlike the Interrupted given when the
    // attempt was cancelled before wrap.
    EXPECT_EQ(result.error().kind, ErrorKind::ConnectionAborted);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, kPrompt);
}

// The operation timeout is counted on the injected clock from the read's first clock reading. At 1
// ms short of kOperationTimeout the read is still pending after two kSlice periods of real time,
// and the last 1 ms ends it with TimedOut.
TEST(CancellableSocket, ReadWithoutDataTimesOutAfterTheOperationTimeout) {
    auto pair = socket_pair();
    auto socket = wrap(std::move(pair.a));
    manual_time::ManualTime time;
    socket.set_clock(time.now());
    auto reading = std::async(std::launch::async, [&] {
        std::uint8_t buf[8];
        return socket.read(buf);
    });
    // The read took its start time at its first look at the clock; short of the limit it waits.
    ASSERT_TRUE(time.awaitReads(1));
    time.advance(network::kOperationTimeout - 1ms);
    EXPECT_EQ(reading.wait_for(2 * network::kSlice), std::future_status::timeout);
    time.advance(1ms);
    ASSERT_EQ(reading.wait_for(kPrompt), std::future_status::ready);
    const auto r = reading.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
}

// The deadline is checked before any data is taken: with a 0 ms timeout the read fails with
// TimedOut although three bytes are queued. Clearing the timeout with nullopt lets the next read
// return all 3, so the failed read consumed none of them.
TEST(CancellableSocket, PassedDeadlineFailsEvenWithDataWaiting) {
    auto pair = socket_pair();
    auto socket = wrap(std::move(pair.a));
    ASSERT_EQ(::send(pair.b.get(), "abc", 3, MSG_NOSIGNAL), 3);
    socket.set_operation_timeout(0ms);
    std::uint8_t buf[8];
    auto r = socket.read(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
    socket.set_operation_timeout(std::nullopt);
    auto again = socket.read(buf);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 3u);
}

// The writer sends one byte every 20 ms, so each one-byte read finds data quickly. The loop can
// only end with TimedOut if the 300 ms limit spans the successive reads rather than each wait.
TEST(CancellableSocket, DeadlinePassingWhileDataTricklesInTimesOut) {
    auto pair = socket_pair();
    auto socket = wrap(std::move(pair.a));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) {
            ::send(pair.b.get(), "x", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(20ms);
        }
    });
    socket.set_operation_timeout(300ms);
    std::uint8_t buf[1];
    // Starts as a success so the loop can assign into it; the loop leaves only on the first error,
    // which must be TimedOut.
    px::Result<std::size_t> r = std::size_t{0};
    while ((r = socket.read(buf))) {
    }
    // The writer captures the pair by reference, so it is stopped and joined before the test
    // returns.
    stop = true;
    writer.join();
    EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
}

// In single-call mode a read with nothing to read fails at once with TimedOut and the kWouldBlock
// text instead of waiting; the 50 ms bound tells that apart from a real wait.
TEST(CancellableSocket, SingleCallModeAnswersWouldBlock) {
    auto pair = socket_pair();
    auto socket = wrap(std::move(pair.a));
    socket.set_single_call(true);
    std::uint8_t buf[8];
    px::Result<std::size_t> r = std::size_t{0};
    const auto took = elapsed([&] { r = socket.read(buf); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
    EXPECT_EQ(r.error().text, network::kWouldBlock);
    EXPECT_LT(took, 50ms);
}

// The calls a poller makes: one system call each, in whatever mode the socket is.
TEST(CancellableSocket, TryCallsWaitForNothing) {
    auto pair = socket_pair();
    auto attempt = std::make_shared<ConnectAttempt>();
    auto socket = wrap(std::move(pair.a), attempt);
    std::uint8_t buf[8];

    // try_read has three outcomes: an empty optional means no data yet, a value is a byte count
    // where 0 means end of stream, and an error means the attempt was cancelled.
    px::Result<std::optional<std::size_t>> r = std::optional<std::size_t>();
    const auto took = elapsed([&] { r = socket.try_read(buf); });
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << "nothing has arrived";
    EXPECT_LT(took, 50ms);

    const std::uint8_t three[] = {1, 2, 3};
    ASSERT_EQ(::send(pair.b.get(), three, sizeof three, MSG_NOSIGNAL), 3);
    r = socket.try_read(buf);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, 3u);
    auto w = socket.try_write(three);
    ASSERT_TRUE(w && *w);
    EXPECT_EQ(**w, 3u);

    ASSERT_EQ(::recv(pair.b.get(), buf, sizeof buf, 0), 3); // read, so closing sends no reset
    pair.b.reset();
    // With the peer closed, try_read gives a count of 0. This tells end of stream apart from the
    // empty optional given when no data has arrived.
    r = socket.try_read(buf);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, 0u) << "end of stream";

    // A cancel still reaches the try calls: the next try_read fails with ConnectionAborted even
    // though the stream had already ended.
    attempt->cancel();
    r = socket.try_read(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::ConnectionAborted);
}

// Destroying a CancellableSocket cancels the attempt it was wrapped with, which any other holder
// of the shared attempt sees through cancelled().
TEST(CancellableSocket, DroppingTheSocketCancelsItsAttempt) {
    auto pair = socket_pair();
    auto attempt = std::make_shared<ConnectAttempt>();
    { auto socket = wrap(std::move(pair.a), attempt); }
    EXPECT_TRUE(attempt->cancelled());
}

TEST(CancellableSocket, WritingToAClosedPeerFailsWithoutSignal) {
    auto pair = socket_pair();
    auto socket = wrap(std::move(pair.a));
    pair.b.reset();
    // The default SIGPIPE disposition would end this process.
    std::vector<std::uint8_t> bytes(4096, 1);
    // Up to four 4096-byte writes are allowed before one must fail; the loop stops at the first
    // failure, whose kind must be ConnectionAborted.
    px::Result<std::size_t> r = std::size_t{0};
    for (int i = 0; i < 4 && r; ++i)
        r = socket.write(bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::ConnectionAborted);
}

TEST(Listener, DualStackAcceptsBothFamiliesOnAChosenPort) {
    auto listener = network::bind_dual_stack(0);
    ASSERT_TRUE(listener) << listener.error().text;
    auto local = network::local_address(listener->get());
    ASSERT_TRUE(local);
    EXPECT_EQ(local->storage.ss_family, AF_INET6);
    const auto port = network::port_of(*local);
    ASSERT_NE(port, 0);
    for (const char* host : {"127.0.0.1", "[::1]"}) {
        SCOPED_TRACE(host);
        auto addrs = network::resolve(std::string(host) + ":" + std::to_string(port));
        ASSERT_TRUE(addrs);
        auto client = network::connect(addrs->front(), network::kConnectTimeout, nullptr);
        ASSERT_TRUE(client) << client.error().text;
        auto accepted = network::accept(listener->get());
        ASSERT_TRUE(accepted);
        EXPECT_TRUE(accepted->has_value());
    }
}

TEST(Listener, TakenPortIsAnAddressInUseError) {
    auto first = network::bind_dual_stack(0);
    ASSERT_TRUE(first);
    const auto port = network::port_of(*network::local_address(first->get()));
    auto second = network::bind_dual_stack(port);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ErrorKind::AlreadyExists);
    auto v4 = network::listen_on("127.0.0.1:" + std::to_string(port));
    EXPECT_FALSE(v4);
}

// On a non-blocking listener with no client, accept succeeds with an empty optional rather than
// failing.
TEST(Listener, Ipv4OnlyListenerAndNonBlockingAccept) {
    auto listener = network::listen_on("127.0.0.1:0");
    ASSERT_TRUE(listener);
    auto local = network::local_address(listener->get());
    EXPECT_EQ(local->storage.ss_family, AF_INET);
    ASSERT_TRUE(network::set_nonblocking(listener->get(), true));
    auto none = network::accept(listener->get());
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

// Malformed text, a port above 65535 and a name with no addresses all fail as InvalidInput; names
// under .invalid never resolve, and that failure carries the text "no address".
TEST(Resolve, AddressTexts) {
    struct Case {
        const char* why;
        const char* text;
        bool ok;
        ErrorKind kind;
    };
    const Case cases[] = {
        {"IPv4 literal", "127.0.0.1:80", true, {}},
        {"bracketed IPv6 literal", "[::1]:80", true, {}},
        {"no port", "127.0.0.1", false, ErrorKind::InvalidInput},
        {"port out of range", "127.0.0.1:70000", false, ErrorKind::InvalidInput},
        {"name that resolves to nothing", "no-such-host.invalid:80", false,
         ErrorKind::InvalidInput},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto r = network::resolve(c.text);
        // Kinds are compared only when failure was expected; an unexpected failure or success is
        // already caught by the flag comparison.
        EXPECT_EQ(bool(r), c.ok);
        if (!r && !c.ok) {
            EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
        }
    }
    EXPECT_EQ(network::resolve("no-such-host.invalid:80").error().text, "no address");
}

// A listener whose accept queue is full drops further SYNs, so a connect to it hangs.
struct StalledListener {
    Fd listener;
    std::vector<Fd> fillers;
    network::SocketAddress address;

    // Reopens the listener's queue with a backlog of 0, then makes up to four 100 ms connects to
    // fill it. Connects that fail are skipped; those that succeed stay open in fillers so they
    // keep holding queue slots.
    StalledListener() {
        auto l = network::listen_on("127.0.0.1:0");
        EXPECT_TRUE(l);
        listener = std::move(*l);
        ::listen(listener.get(), 0);
        address = *network::local_address(listener.get());
        for (int i = 0; i < 4; ++i) {
            auto c = network::connect(address, 100ms, nullptr);
            if (c) fillers.push_back(std::move(*c));
        }
    }
};

// The cancel is issued only once a connect to the stalled port is seen in progress, so it
// interrupts a pending connect. The result must be Interrupted within kPrompt of the cancel.
TEST(Connect, CancelStopsAHangingConnectPromptly) {
    StalledListener stalled;
    auto attempt = std::make_shared<ConnectAttempt>();
    auto connecting = std::async(std::launch::async, [&] {
        return network::connect(stalled.address, network::kConnectTimeout, attempt.get());
    });
    ASSERT_TRUE(test_support::eventually(
        [&] { return test_support::connectingTo(network::port_of(stalled.address)); }));
    const auto cancelled_at = std::chrono::steady_clock::now();
    attempt->cancel();
    auto r = connecting.get();
    const auto took = std::chrono::steady_clock::now() - cancelled_at;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Interrupted);
    EXPECT_LT(took, kPrompt);
}

// Closing the listener right after learning its port leaves nobody listening there, so connect is
// refused; only the word "refused" in the system error text is checked.
TEST(Connect, RefusedConnectReportsTheSystemError) {
    auto l = network::listen_on("127.0.0.1:0");
    ASSERT_TRUE(l);
    auto address = *network::local_address(l->get());
    l->reset();
    auto r = network::connect(address, network::kConnectTimeout, nullptr);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("refused"), std::string::npos) << r.error().text;
}

} // namespace
