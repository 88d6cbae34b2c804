/*
 * Tests the connection layer through its C interface: connecting, accepting, sending, polling and
 * blocking receives, cancellation, and the phase each failure reports. The FileConnections fixture
 * builds both endpoints from certificate files made once per suite. The StoredConnections fixture
 * builds them from the trusted vault handles of vault_fixture. The helpers drive the non-blocking
 * accept and poll calls in short sleep loops with a deadline, and Connections frees both ends of a
 * pair when it goes out of scope. Most tests run the client's connect on a std::async thread while
 * the test thread accepts, so both sides of the handshake move at once; some reach into
 * PxConnection to write raw bytes to the TLS stream or to replace its clock.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include "connection.hpp"
#include "connection_status.hpp"
#include "ffi_handles.hpp"
#include "file_certificates.hpp"
#include "intruders.hpp"
#include "manual_time.hpp"
#include "pairing_ffi.hpp"
#include "polling.hpp"
#include "pontivex.h"
#include "session_frames.hpp"
#include "vault_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using connection_status::ConnectionPhase;
using session_frames::Bytes;
using test_support::eventually;
namespace pt = paired_transport;

// Upper bound on how long a cancelled receive or connect may take to return; used with
// steady_clock in the cancellation tests.
constexpr auto kPrompt = 1s; // "within 100 ms", with room for a loaded machine

std::string loopback(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

// Calls the non-blocking accept until it yields a connection or `limit` passes. When `phases` is
// given, it uses the progress variant, and the callback appends each reported phase to that vector
// through the ctx pointer. Phases pile up across calls, so the vector records every handshake the
// loop saw.
PxConnection* accept_within(PxServer* server, std::chrono::milliseconds limit = 5000ms,
                            std::vector<std::uint8_t>* phases = nullptr) {
    // The deadline is on steady_clock, so changes to the wall clock neither shorten nor stretch
    // the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        PxConnection* c =
            phases ? px_server_accept_progress(
                         server, phases,
                         [](void* ctx, std::uint8_t phase) {
                             static_cast<std::vector<std::uint8_t>*>(ctx)->push_back(phase);
                         })
                   : px_server_accept(server);
        if (c) return c;
        // If the latest phase is neither Authenticating nor Connected, a handshake has ended in
        // failure, so the loop returns at once instead of waiting out the limit. This is what lets
        // the refusal tests read the failing phase quickly.
        if (phases && !phases->empty() && phases->back() != ConnectionPhase::kAuthenticating &&
            phases->back() != ConnectionPhase::kConnected)
            return nullptr;
        // A 2 ms pause keeps the loop from spinning a core between accept calls.
        std::this_thread::sleep_for(2ms);
    }
    return nullptr;
}

// Polls until a frame arrives (or -1, or the limit passes).
std::intptr_t poll_frame(PxConnection* c, Bytes& out, std::chrono::milliseconds limit = 2000ms) {
    // The buffer is filled out to kMaxFrame first so that any frame the poll may return fits. On a
    // timeout, `out` stays at that size, filled with zeros.
    out.assign(protocol::kMaxFrame, 0);
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto n = px_connection_poll(c, out.data(), out.size());
        // The loop stops on a frame (n > 0), on a refusal (n < 0), or on a 0 once the deadline has
        // passed. Only a frame trims `out` to its length.
        if (n != 0 || std::chrono::steady_clock::now() >= end) {
            if (n > 0) out.resize(static_cast<std::size_t>(n));
            return n;
        }
        std::this_thread::sleep_for(1ms);
    }
}

// Bytes straight onto the TLS stream, past the sender's checks.
void raw_write(PxConnection* c, const Bytes& bytes) {
    // ASSERT in a helper leaves only the helper. The calling test goes on running but is marked as
    // failed.
    ASSERT_TRUE(c->connection->stream.write_all(bytes));
    ASSERT_TRUE(c->connection->stream.flush());
}

// True once bytes wait to be read on the connection's socket (within a few seconds).
bool readable(PxConnection* c) {
    // Checks the raw socket descriptor, not data the TLS layer may already hold. It returns true
    // only when poll reports exactly one ready descriptor within 5000 ms.
    pollfd p{c->connection->stream.fd(), POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
}

// Owns both ends of a connected pair and frees them on destruction. The free call accepts null, so
// a side that never connected costs nothing. Declaring the move constructor removes the implicit
// copy, so a pair cannot be freed twice. Tests free one end early with std::exchange(…, nullptr)
// for the same reason.
struct Connections {
    PxConnection* client = nullptr;
    PxConnection* server = nullptr;
    Connections() = default;
    // The source is left with null pointers, so only the new object frees the connections.
    Connections(Connections&& o) noexcept
        : client(std::exchange(o.client, nullptr)), server(std::exchange(o.server, nullptr)) {}
    ~Connections() {
        px_connection_free(client);
        px_connection_free(server);
    }
};

// A server that keeps accepting while intruders hold connections open ahead of the client: the
// client must still be served within its own handshake time. Judged by success, not by a clock.
void served_behind_intruders(PxServer* server, const std::function<PxConnection*()>& connect,
                             int silent) {
    // The intruders connect to the server's own port. `ahead` lives until the function returns, so
    // the intruders hold their connections through the client's whole handshake.
    const auto port = px_server_local_port(server);
    intruders::Intruders ahead(port, silent);
    ASSERT_TRUE(ahead.all_connected());
    // Accepting starts before the client connects, so the server is already working through the
    // intruders when the client arrives.
    auto accepting = std::async(std::launch::async, [&] { return accept_within(server, 10s); });
    // The client arrives once the server has taken the intruders in.
    EXPECT_TRUE(eventually([&] { return test_support::waitingAt(port) == 0; }));
    // If either side fails, the checks below fail and Connections frees whatever did connect.
    Connections pair;
    pair.client = connect();
    pair.server = accepting.get();
    EXPECT_TRUE(pair.client);
    EXPECT_TRUE(pair.server);
}

// ---- certificate-file endpoints ----

class FileConnections : public ::testing::Test {
protected:
    // Runs once for the whole suite. The server and client certificates are self-signed and each
    // side trusts the other's. "issued" is signed by the self-signed "authority" and is used only
    // as a stranger's identity.
    static void SetUpTestSuite() {
        dir = new test_certs::Dir();
        server_files = test_certs::self_signed(*dir, "server");
        client_files = test_certs::self_signed(*dir, "client");
        test_certs::self_signed(*dir, "authority");
        issued = test_certs::issued_by(*dir, "authority", "issued");
    }
    // dir is a static pointer shared by every test in the suite, so it is deleted only after the
    // last test has run.
    static void TearDownTestSuite() { delete dir; }

    // Binding to port 0 lets the OS choose a free port, which the tests read back with
    // px_server_local_port. The server is given the client's certificate and the client is given
    // the server's.
    void SetUp() override {
        server = px_server_new("127.0.0.1:0", server_files.certificate.c_str(),
                               server_files.key.c_str(), client_files.certificate.c_str());
        client = px_client_new(client_files.certificate.c_str(), client_files.key.c_str(),
                               server_files.certificate.c_str());
        // An ASSERT failure in SetUp skips the test body, and TearDown still runs.
        ASSERT_TRUE(server && client);
    }
    void TearDown() override {
        // Both frees run even when creation failed, since free takes null.
        px_server_free(server);
        px_client_free(client);
    }

    // The client connects with the server name "localhost" on a worker thread while this thread
    // accepts. The pair is returned even if a side failed, so callers check both pointers.
    Connections connect_pair() {
        Connections pair;
        auto connecting = std::async(std::launch::async, [&] {
            return px_client_connect(client, loopback(px_server_local_port(server)).c_str(),
                                     "localhost");
        });
        pair.server = accept_within(server);
        // get() waits for the connect to finish even when the accept has already timed out.
        pair.client = connecting.get();
        EXPECT_TRUE(pair.client && pair.server);
        return pair;
    }

    // Static inline members are shared by every test of the fixture and are set up by
    // SetUpTestSuite.
    static inline test_certs::Dir* dir;
    static inline test_certs::Files server_files, client_files, issued;
    PxServer* server = nullptr;
    PxClient* client = nullptr;
};

TEST_F(FileConnections, FramesOfEverySessionTypeTravelBothWays) {
    auto pair = connect_pair();
    ASSERT_TRUE(pair.client && pair.server);
    // The server was bound to an IPv4 loopback address.
    EXPECT_FALSE(px_server_supports_ipv6(server));
    // A certificate-file client reports platform 0 for its peer.
    EXPECT_EQ(px_connection_peer_platform(pair.client), 0);
    const auto frames = session_frames::every_type(77, 0);
    for (const auto& f : frames) {
        // Failures are labelled with byte 7 of the frame, so the frame that broke is named in the
        // output.
        SCOPED_TRACE(f[7]);
        ASSERT_EQ(px_connection_send(pair.client, f.data(), f.size()), 0);
        Bytes got;
        ASSERT_EQ(poll_frame(pair.server, got), static_cast<std::intptr_t>(f.size()));
        EXPECT_EQ(got, f);
    }
    // The blocking reader takes the session types but not file control.
    const auto back = session_frames::every_type(5, 1);
    Bytes buffer(protocol::kMaxFrame);
    // The loop stops one short of the end: the last of `back` is sent on its own below, to check
    // that the blocking reader refuses it.
    for (std::size_t i = 0; i + 1 < back.size(); ++i) {
        ASSERT_EQ(px_connection_send(pair.server, back[i].data(), back[i].size()), 0);
        EXPECT_EQ(px_connection_receive(pair.client, buffer.data(), buffer.size()),
                  static_cast<std::intptr_t>(back[i].size()));
    }
    ASSERT_EQ(px_connection_send(pair.server, back.back().data(), back.back().size()), 0);
    EXPECT_EQ(px_connection_receive(pair.client, buffer.data(), buffer.size()), -1);
}

TEST_F(FileConnections, RefusedIdentitiesAndArguments) {
    const auto port = px_server_local_port(server);
    // No server name: nothing is connected.
    EXPECT_EQ(px_client_connect(client, loopback(port).c_str(), nullptr), nullptr);
    // Certificate-file clients take no attempt; the attempt is left as it was.
    auto* attempt = px_connect_attempt_new();
    // px_client_connect_attempt refuses a certificate-file client.
    EXPECT_EQ(px_client_connect_attempt(client, loopback(port).c_str(), attempt), nullptr);
    EXPECT_EQ(px_connect_attempt_phase(attempt), 0);
    px_connect_attempt_cancel(attempt);
    px_connect_attempt_free(attempt);

    // A client whose certificate chains to the trusted one but is another: refused.
    auto* stranger = px_client_new(issued.certificate.c_str(), issued.key.c_str(),
                                   server_files.certificate.c_str());
    ASSERT_TRUE(stranger);
    // The stranger connects on a worker thread. accept_within returns null as soon as its progress
    // reports a failed phase.
    auto connecting = std::async(std::launch::async, [&] {
        return px_client_connect(stranger, loopback(port).c_str(), "localhost");
    });
    std::vector<std::uint8_t> phases;
    EXPECT_EQ(accept_within(server, 3000ms, &phases), nullptr);
    // The client end may or may not have been returned; freeing it works either way.
    px_connection_free(connecting.get());
    px_client_free(stranger);
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.back(), ConnectionPhase::kAuthenticationFailed);

    // A zero-byte key file makes client creation fail.
    const std::string empty = dir->file("empty.key");
    std::ofstream(empty).close();
    EXPECT_EQ(px_client_new(client_files.certificate.c_str(), empty.c_str(),
                            server_files.certificate.c_str()),
              nullptr);
    // A null listen address makes server creation fail.
    EXPECT_EQ(px_server_new(nullptr, server_files.certificate.c_str(), server_files.key.c_str(),
                            client_files.certificate.c_str()),
              nullptr);
    // This address is already held by the fixture's server, so a second server cannot bind it.
    EXPECT_EQ(px_server_new(loopback(port).c_str(), server_files.certificate.c_str(),
                            server_files.key.c_str(), client_files.certificate.c_str()),
              nullptr);
    // Each entry point below is given null handles: the queries return null or 0, and the frees
    // return without effect.
    EXPECT_EQ(px_client_connect(nullptr, "127.0.0.1:1", "x"), nullptr);
    EXPECT_EQ(px_connect_attempt_phase(nullptr), 0);
    EXPECT_EQ(px_server_local_port(nullptr), 0);
    px_connection_free(nullptr);
    px_client_free(nullptr);
    px_server_free(nullptr);
}

// The server keeps one session at a time. While the first accepted end is alive, any further
// connection is closed.
TEST_F(FileConnections, BusyServerClosesExtraConnections) {
    auto first = connect_pair();
    ASSERT_TRUE(first.server);
    const auto port = px_server_local_port(server);
    // A plain TCP connection with no TLS, made to the first resolved address with a 1 s timeout.
    auto extra = network::connect(*network::resolve(loopback(port))->data(), 1s, nullptr);
    ASSERT_TRUE(extra);
    // Waits until the kernel shows exactly this connection waiting at the port, so the accept
    // below sees it.
    ASSERT_TRUE(eventually([&] { return test_support::waitingAt(port) == 1; }));
    EXPECT_EQ(px_server_accept(server), nullptr);
    // The extra connection was closed without a handshake.
    char c;
    // recv returning 0 means the server closed the connection in an orderly way.
    EXPECT_EQ(::recv(extra->get(), &c, 1, 0), 0);
    // Once the first accepted end is freed, the server takes a new pair.
    px_connection_free(std::exchange(first.server, nullptr));
    auto second = connect_pair();
    EXPECT_TRUE(second.server);
}

TEST_F(FileConnections, SilentSlowAndGarbageConnectionsCostOnlyThemselves) {
    served_behind_intruders(
        server,
        [&] {
            // This call runs on the worker thread inside served_behind_intruders, after the
            // intruders are in; one intruder is passed as silent.
            return px_client_connect(client, loopback(px_server_local_port(server)).c_str(),
                                     "localhost");
        },
        1);
}

// A host floods the port with connections, some left mute, some dropped, before and while the
// peer connects from another address: each accept call comes back without waiting for any of
// them, and the peer's handshake is never pushed out by theirs.
TEST_F(FileConnections, AFloodFromOneAddressNeitherBlocksAcceptNorKeepsThePeerOut) {
    const auto port = px_server_local_port(server);
    // Raw descriptors from the flood. They are kept here so that the connections are not dropped
    // by accident.
    std::deque<files::Fd> mute;
    const auto flood = [&](int count, bool some_dropped) {
        for (int i = 0; i < count; ++i) {
            if (auto fd = intruders::connect_from("127.0.0.2", port, some_dropped && i % 2)) {
                mute.push_back(std::move(fd));
                // Keeps at most 64 descriptors by discarding the oldest.
                if (mute.size() > 64) mute.pop_front();
            }
        }
    };
    std::vector<std::uint8_t> phases;
    const auto accept_once = [&] {
        // Phases from every call pile up in the same vector.
        return px_server_accept_progress(server, &phases, [](void* ctx, std::uint8_t phase) {
            static_cast<std::vector<std::uint8_t>*>(ctx)->push_back(phase);
        });
    };

    // Twice as many connections as the pool keeps pending arrive before any accept.
    flood(2 * static_cast<int>(accept_pool::kMaxPending), false);
    EXPECT_EQ(accept_once(), nullptr);
    EXPECT_EQ(std::count(phases.begin(), phases.end(), ConnectionPhase::kNone), 0)
        << "the call waited for a mute handshake to run out of time";

    auto connecting = std::async(std::launch::async, [&] {
        return px_client_connect(client, loopback(port).c_str(), "localhost");
    });
    Connections pair;
    // Up to 400 rounds: each one floods 8 more connections, makes one accept call and sleeps 2 ms,
    // so the peer must get through during a flood that goes on.
    for (int round = 0; round < 400 && !pair.server; ++round) {
        flood(8, true);
        pair.server = accept_once();
        std::this_thread::sleep_for(2ms);
    }
    pair.client = connecting.get();
    EXPECT_TRUE(pair.server);
    EXPECT_TRUE(pair.client);
}

// Each case on a fresh pair: a refused poll stays refused.
TEST_F(FileConnections, PollAppliesLimitsAndTheSequenceRule) {
    using session_frames::topology_of_size;
    // A motion event frame with the given stream id and sequence number.
    const auto motion = [](std::uint64_t stream, std::uint64_t seq) {
        return protocol::encode(protocol::Event{input::Motion{1, 1}, stream, seq, 0});
    };
    // A pointer-motion frame (exactly 51 bytes) cut or padded to `size`.
    const auto pointer_motion_of = [](std::uint16_t size) {
        Bytes f = *pointer_motion::encode({9, 1, 1, false}, 1, 1);
        f.resize(size, 0);
        // Bytes 32 and 33 hold the payload length, high byte first, as size minus 34. For size 51
        // they become 0 and 17; for 50, 0 and 16.
        f[32] = static_cast<std::uint8_t>((size - 34) >> 8);
        f[33] = static_cast<std::uint8_t>(size - 34);
        return f;
    };
    struct Case {
        const char* why;
        std::vector<Bytes> frames;
        std::vector<bool> delivered;
    };
    // A topology frame of exactly kMaxFrame bytes. Its declared payload of 16351 plus the 34 bytes
    // before it comes to 16385, one more than the frame holds.
    Bytes oversized = topology_of_size(protocol::kMaxFrame, 1, 1);
    oversized[32] = 0x3F;
    oversized[33] = 0xDF; // payload length 16351
    const Case cases[] = {
        {"topology frame of exactly 16384 bytes",
         {topology_of_size(protocol::kMaxFrame, 1, 1)},
         {true}},
        {"payload length 16351", {oversized}, {false}},
        {"pointer entered at its size", {*pointer_motion::encode_entered({9}, 1, 1)}, {true}},
        {"pointer motion at its size", {pointer_motion_of(51)}, {true}},
        {"pointer motion one byte short", {pointer_motion_of(50)}, {false}},
        {"pointer motion one byte long", {pointer_motion_of(52)}, {false}},
        {"pairing frame",
         {protocol::build_frame(protocol::FrameType::Pairing, 1, 1, 0, Bytes(4))},
         {false}},
        {"same sequence twice", {motion(1, 5), motion(1, 5)}, {true, false}},
        {"next sequence of another type",
         {motion(1, 5), topology_of_size(200, 1, 6)},
         {true, true}},
        {"another stream id", {motion(1, 5), motion(2, 6)}, {true, false}},
        {"first sequence all ones", {motion(1, ~std::uint64_t{0})}, {false}},
        {"first sequence zero", {motion(1, 0)}, {true}},
    };
    // Frames are written raw, so even the invalid ones reach the server past the sender's own
    // checks. `delivered[i]` gives the expected outcome for `frames[i]`.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto pair = connect_pair();
        ASSERT_TRUE(pair.client && pair.server);
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            raw_write(pair.client, c.frames[i]);
            Bytes got;
            // Each frame is polled before the next is written, so a sequence case sees the first
            // frame accepted before the second is judged.
            const auto n = poll_frame(pair.server, got);
            if (c.delivered[i]) {
                EXPECT_EQ(n, static_cast<std::intptr_t>(c.frames[i].size()));
            } else {
                EXPECT_EQ(n, -1);
                // Refused for good.
                EXPECT_EQ(px_connection_poll(pair.server, got.data(), protocol::kMaxFrame), -1);
            }
        }
    }
}

// The poll limit runs on the caller's clock, here a time moved by hand.
TEST_F(FileConnections, PollTimeLimitAndLateCallers) {
    manual_time::ManualTime time;
    // Gives the connection the hand-moved time as nanoseconds since its epoch, with ctx pointing
    // at `time`.
    const PxClockNow read = [](void* t) {
        const auto at = static_cast<manual_time::ManualTime*>(t)->now()();
        return static_cast<std::uint64_t>(std::chrono::nanoseconds(at.time_since_epoch()).count());
    };
    auto idle = connect_pair();
    ASSERT_TRUE(idle.server);
    px_connection_set_clock(idle.server, &time, read);
    Bytes buffer(protocol::kMaxFrame);
    EXPECT_EQ(px_connection_poll(idle.server, buffer.data(), buffer.size()), 0);
    // With nothing waiting, this refusal does not stick: the next poll returns 0 again.
    EXPECT_EQ(px_connection_poll(idle.server, buffer.data(), 100), -1); // buffer too small
    // The clock is moved to one millisecond short of kPollLimit past where it stood for the first
    // polls; the poll still returns 0. The next millisecond reaches the limit, and the poll is
    // then refused.
    time.advance(connection::kPollLimit - 1ms);
    EXPECT_EQ(px_connection_poll(idle.server, buffer.data(), buffer.size()), 0);
    time.advance(1ms);
    EXPECT_EQ(px_connection_poll(idle.server, buffer.data(), buffer.size()), -1);
    // Refused for good, even once a frame arrives.
    raw_write(idle.client, protocol::encode(protocol::Event{input::Heartbeat{}, 1, 1, 0}));
    // The heartbeat is on the socket before the poll, so the refusal comes from the expired limit
    // and not from an empty socket.
    ASSERT_TRUE(readable(idle.server));
    EXPECT_EQ(px_connection_poll(idle.server, buffer.data(), buffer.size()), -1);

    // A frame that arrived while the caller was late is still delivered.
    px_connection_free(std::exchange(idle.server, nullptr));
    auto late = connect_pair();
    ASSERT_TRUE(late.server);
    px_connection_set_clock(late.server, &time, read);
    EXPECT_EQ(px_connection_poll(late.server, buffer.data(), buffer.size()), 0);
    const auto beat = protocol::encode(protocol::Event{input::Heartbeat{}, 1, 1, 0});
    raw_write(late.client, beat);
    ASSERT_TRUE(readable(late.server));
    // The frame is already waiting when the poll comes 200 ms past the limit, and it is delivered
    // rather than refused.
    time.advance(connection::kPollLimit + 200ms);
    EXPECT_EQ(px_connection_poll(late.server, buffer.data(), buffer.size()),
              static_cast<std::intptr_t>(beat.size()));
}

// Whatever lies waiting when a poll comes, in whatever cut, leaves one whole frame per poll, in
// order, and nothing once all is taken; the blocking reader goes on where the polls stopped.
TEST_F(FileConnections, WaitingBytesLeaveOneFramePerPollInOrder) {
    const auto motion = [](std::uint64_t seq) {
        return protocol::encode(protocol::Event{input::Motion{1, 1}, 1, seq, 0});
    };
    // Concatenates frames so that a single write sends them as one TLS record.
    const auto joined = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // A maximum-size frame, larger than one read (see the third case).
    const auto big = session_frames::topology_of_size(protocol::kMaxFrame, 1, 2);
    const auto many = [&] {
        std::vector<Bytes> writes;
        // Forty motion frames, sequences 1 to 40, each sent as its own write.
        for (std::uint64_t seq = 1; seq <= 40; ++seq) writes.push_back(motion(seq));
        return writes;
    }();
    struct Case {
        const char* why;
        std::vector<Bytes> writes; // each write is one TLS record
        std::vector<Bytes> frames;
    };
    const Case cases[] = {
        {"two frames in one record",
         {joined({motion(1), motion(2)})},
         {motion(1), motion(2)}},
        {"forty records at once", many, many},
        {"a frame larger than one read between small ones",
         {motion(1), big, motion(3)},
         {motion(1), big, motion(3)}},
        {"a frame cut over two records, the second holding the next frame too",
         {Bytes(big.begin(), big.begin() + 100),
          joined({Bytes(big.begin() + 100, big.end()), motion(3)})},
         {big, motion(3)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto pair = connect_pair();
        ASSERT_TRUE(pair.client && pair.server);
        for (const auto& w : c.writes)
            raw_write(pair.client, w);
        // Waits until the bytes reach the socket, so the polls below work on data that is already
        // waiting.
        ASSERT_TRUE(readable(pair.server));
        for (const auto& f : c.frames) {
            Bytes got;
            ASSERT_EQ(poll_frame(pair.server, got), static_cast<std::intptr_t>(f.size()));
            EXPECT_EQ(got, f);
        }
        Bytes buffer(protocol::kMaxFrame);
        // Once every frame is taken, a further poll returns 0, not a leftover fragment.
        EXPECT_EQ(px_connection_poll(pair.server, buffer.data(), buffer.size()), 0);
    }

    // The polls took both records off the socket; the blocking reader still gets the second.
    auto pair = connect_pair();
    ASSERT_TRUE(pair.client && pair.server);
    raw_write(pair.client, motion(1));
    raw_write(pair.client, motion(2));
    ASSERT_TRUE(readable(pair.server));
    Bytes got;
    ASSERT_EQ(poll_frame(pair.server, got), static_cast<std::intptr_t>(motion(1).size()));
    // 64 bytes are enough for a motion frame.
    Bytes small(64);
    EXPECT_EQ(px_connection_receive(pair.server, small.data(), small.size()),
              static_cast<std::intptr_t>(motion(2).size()));
    // Frames that came before the peer went are still delivered; then the end.
    raw_write(pair.client, motion(3));
    // Freeing the client ends the connection after motion(3) has been written.
    px_connection_free(std::exchange(pair.client, nullptr));
    ASSERT_EQ(poll_frame(pair.server, got), static_cast<std::intptr_t>(motion(3).size()));
    EXPECT_EQ(poll_frame(pair.server, got), -1);
}

TEST_F(FileConnections, ReceiveAndSendRefusals) {
    auto pair = connect_pair();
    ASSERT_TRUE(pair.client && pair.server);
    Bytes small(64);
    const auto first = protocol::encode(protocol::Event{input::Heartbeat{}, 1, 1, 0});
    ASSERT_EQ(px_connection_send(pair.client, first.data(), first.size()), 0);
    EXPECT_EQ(px_connection_receive(pair.server, small.data(), small.size()),
              static_cast<std::intptr_t>(first.size()));
    // Too long for the buffer: consumed and lost, the receive state stays.
    const auto topo = session_frames::topology_of_size(200, 1, 2);
    ASSERT_EQ(px_connection_send(pair.client, topo.data(), topo.size()), 0);
    // The 200-byte topology frame does not fit the 64-byte buffer.
    EXPECT_EQ(px_connection_receive(pair.server, small.data(), small.size()), -1);
    // So the next frame (sequence 3) breaks the rule, which still expects 2.
    const auto next = protocol::encode(protocol::Event{input::Heartbeat{}, 1, 3, 0});
    ASSERT_EQ(px_connection_send(pair.client, next.data(), next.size()), 0);
    EXPECT_EQ(px_connection_receive(pair.server, small.data(), small.size()), -1);

    struct Case {
        const char* why;
        Bytes frame;
    };
    // Byte 33 is the low byte of the payload length, so the frame now declares 9 bytes, and the
    // one appended byte makes its size match that length.
    Bytes long_motion = protocol::encode(protocol::Event{input::Motion{1, 1}, 1, 1, 0});
    long_motion.push_back(0);
    long_motion[33] = 9;
    const Case refused[] = {
        {"motion with a 9-byte payload", long_motion},
        {"valid pairing frame",
         protocol::build_frame(protocol::FrameType::Pairing, 1, 1, 0, Bytes(4, 1))},
        {"shorter than 8 bytes", Bytes(7, 0)},
        {"longer than 16384 bytes", Bytes(protocol::kMaxFrame + 1, 0)},
        {"type 20", protocol::build_frame(static_cast<protocol::FrameType>(20), 1, 1, 0, {})},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.why);
        // The sender refuses each of these with -1 before anything is written.
        EXPECT_EQ(px_connection_send(pair.client, c.frame.data(), c.frame.size()), -1);
    }
    // Nothing of the refused frames was written: the next valid frame is the next to arrive.
    Bytes got;
    // Stream 9, sequence 9: a first frame is accepted here even though it does not start at 1.
    const auto fresh = protocol::encode(protocol::Event{input::Heartbeat{}, 9, 9, 0});
    px_connection_free(std::exchange(pair.server, nullptr));
    // A fresh pair, so the receive state already spent above has no effect on this check.
    auto other = connect_pair();
    for (const auto& c : refused)
        EXPECT_EQ(px_connection_send(other.client, c.frame.data(), c.frame.size()), -1);
    ASSERT_EQ(px_connection_send(other.client, fresh.data(), fresh.size()), 0);
    EXPECT_EQ(poll_frame(other.server, got), static_cast<std::intptr_t>(fresh.size()));
}

TEST_F(FileConnections, CancellationUnblocksAReceive) {
    auto pair = connect_pair();
    ASSERT_TRUE(pair.server);
    // The cancellation handle is used with the attempt calls: cancel below, then free.
    auto* cancel = px_connection_cancellation(pair.server);
    ASSERT_TRUE(cancel);
    // A time that stands still: only the cancel ends the wait, and its reads tell it has begun.
    manual_time::ManualTime time;
    // The stream's clock does not move, so no timeout can end the receive.
    pair.server->connection->stream.set_clock(time.now());
    auto receiving = std::async(std::launch::async, [&] {
        Bytes buffer(64);
        return px_connection_receive(pair.server, buffer.data(), buffer.size());
    });
    // Waits until the receive has read the clock once, which shows it is blocked waiting for data
    // before the cancel is sent.
    ASSERT_TRUE(time.awaitReads(1)) << "the receive waits for its first byte";
    const auto at = std::chrono::steady_clock::now();
    px_connect_attempt_cancel(cancel);
    EXPECT_EQ(receiving.get(), -1);
    // Time is measured from the cancel call to the receive's return.
    EXPECT_LT(std::chrono::steady_clock::now() - at, kPrompt);
    px_connect_attempt_free(cancel);
    // Unusable from now on.
    const auto beat = protocol::encode(protocol::Event{input::Heartbeat{}, 1, 1, 0});
    EXPECT_EQ(px_connection_send(pair.server, beat.data(), beat.size()), -1);
}

// ---- stored endpoints ----

class StoredConnections : public ::testing::Test, protected vault_fixture::TrustedHandles {
protected:
    // ASSERT in SetUp skips the test body when the trusted handles cannot be opened.
    void SetUp() override { ASSERT_TRUE(open_trusted()); }
};

// The server end runs in a child process: it accepts, echoes every frame it polls, and reports
// its accept phases and keying material through a pipe.
TEST_F(StoredConnections, TwoProcessesHandshakeAndExchangeEverySessionType) {
    // Port 0 lets the OS choose. This server is expected to support IPv6, unlike the ones bound to
    // 127.0.0.1.
    PxServer* server = px_stored_server_auto_new(&windows, 0, mac_id.c_str());
    ASSERT_TRUE(server);
    EXPECT_TRUE(px_server_supports_ipv6(server));
    const auto port = px_server_local_port(server);
    ASSERT_NE(port, 0);
    const auto frames = session_frames::every_type(42, 1);

    // report[0] is the read end and report[1] the write end; the child writes its result to the
    // parent.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child got a copy of the listener through fork and accepts on it on its own.
    if (child == 0) {
        ::close(report[0]);
        std::vector<std::uint8_t> phases;
        PxConnection* c = accept_within(server, 10000ms, &phases);
        int failures = c ? 0 : 1;
        // Each frame must arrive within 3 s and equal the one the parent sends next; it is then
        // echoed back. Each miss adds one to `failures`.
        for (std::size_t i = 0; c && i < frames.size(); ++i) {
            Bytes got;
            if (poll_frame(c, got, 3000ms) <= 0 || got != frames[i] ||
                px_connection_send(c, got.data(), got.size()) != 0)
                ++failures;
        }
        // Report layout: 8 phase bytes, padded with 0xFF or cut to 8; then 32 bytes of exported
        // keying material; then the peer platform byte; then the failure count. When a connection
        // was made this comes to 42 bytes, which the parent expects.
        Bytes message(phases.begin(), phases.end());
        message.resize(8, 0xFF);
        if (c) {
            auto exported =
                pt::export_keying_material(c->connection->stream, pt::kSasExporterLabel);
            if (exported) message.insert(message.end(), exported->data(), exported->data() + 32);
            message.push_back(px_connection_peer_platform(c));
            // Wait for the parent to finish reading: it ends the connection then.
            Bytes rest;
            // The poll returns only when the parent ends the connection or 3 s pass, so the report
            // is written after the parent has finished its exchange.
            poll_frame(c, rest, 3000ms);
        }
        message.push_back(static_cast<std::uint8_t>(failures));
        (void)!::write(report[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(report[1]);
    px_server_free(server); // the child keeps its own listener

    PxClient* client = px_stored_client_new(&mac, windows_id.c_str());
    ASSERT_TRUE(client);
    auto* attempt = px_connect_attempt_new();
    std::atomic<bool> done{false};
    std::vector<std::uint8_t> seen;
    // Busy-reads the attempt's phase while the connect runs and records each change. `done` is
    // atomic because this thread and the test thread both touch it.
    std::thread sampler([&] {
        while (!done) {
            const auto p = px_connect_attempt_phase(attempt);
            if (seen.empty() || seen.back() != p) seen.push_back(p);
        }
    });
    PxConnection* c = px_client_connect_attempt(client, loopback(port).c_str(), attempt);
    done = true;
    sampler.join();
    ASSERT_TRUE(c);
    EXPECT_EQ(px_connect_attempt_phase(attempt), ConnectionPhase::kConnected);
    // The phases only move forward: 3, then 4, then 5.
    for (std::size_t i = 1; i < seen.size(); ++i)
        EXPECT_LT(seen[i - 1], seen[i]);
    EXPECT_EQ(px_connection_peer_platform(c), pt::kPlatformWindows);
    // The session is TLS 1.3 and negotiated the trusted ALPN protocol.
    EXPECT_EQ(SSL_version(c->connection->stream.ssl()), TLS1_3_VERSION);
    EXPECT_EQ(c->connection->stream.alpn(), pt::kTrustedAlpn);

    for (const auto& f : frames) {
        ASSERT_EQ(px_connection_send(c, f.data(), f.size()), 0);
        Bytes echoed;
        ASSERT_EQ(poll_frame(c, echoed, 3000ms), static_cast<std::intptr_t>(f.size()));
        EXPECT_EQ(echoed, f);
    }
    // Both ends export with the same label, and TLS keying-material export gives both sides the
    // same bytes, so the 32 bytes must equal the child's.
    auto exported = pt::export_keying_material(c->connection->stream, pt::kSasExporterLabel);
    ASSERT_TRUE(exported);
    // Done with the connection: its end lets the child report at once.
    px_connection_free(std::exchange(c, nullptr));

    Bytes message(8 + 32 + 2);
    std::size_t got = 0;
    // read may return fewer bytes than asked for. The loop gathers all 42 bytes and stops early on
    // end of file or error.
    while (got < message.size()) {
        const auto n = ::read(report[0], message.data() + got, message.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(report[0]);
    // c is already null here, so this free does nothing.
    px_connection_free(c);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(got, message.size());
    // The server side's first two phases were Authenticating then Connected.
    EXPECT_EQ(message[0], ConnectionPhase::kAuthenticating);
    EXPECT_EQ(message[1], ConnectionPhase::kConnected);
    EXPECT_TRUE(std::equal(exported->data(), exported->data() + 32, message.begin() + 8));
    EXPECT_EQ(message[40], pt::kPlatformMac);
    EXPECT_EQ(message[41], 0) << "frames the child did not get back whole";
    px_connect_attempt_free(attempt);
    px_client_free(client);
}

TEST_F(StoredConnections, FailurePhases) {
    PxServer* server = px_stored_server_new(&windows, "127.0.0.1:0", mac_id.c_str());
    ASSERT_TRUE(server);
    EXPECT_FALSE(px_server_supports_ipv6(server));
    const auto address = loopback(px_server_local_port(server));
    PxClient* client = px_stored_client_new(&mac, windows_id.c_str());
    ASSERT_TRUE(client);

    // A peer that speaks none of our application protocols: 8 on both sides.
    {
        std::vector<std::uint8_t> phases;
        auto connecting = std::async(std::launch::async, [&] {
            // The client offers only the SAS protocol, which the trusted server does not speak.
            return pt::connect_tls(mac.vault, std::nullopt, address, nullptr, pt::kSasAlpn);
        });
        EXPECT_EQ(accept_within(server, 3000ms, &phases), nullptr);
        EXPECT_FALSE(connecting.get());
        ASSERT_FALSE(phases.empty());
        EXPECT_EQ(phases.back(), ConnectionPhase::kIncompatibleVersion);

        auto listener = network::listen_on("127.0.0.1:0");
        auto other_port = network::port_of(*network::local_address(listener->get()));
        auto accepting = std::async(std::launch::async, [&] {
            // A bare listener that accepts one connection and then offers only the SAS protocol in
            // TLS, so now the client is the side that finds no protocol in common.
            auto fd = network::accept(listener->get());
            return pt::accept_tls(windows.vault, std::nullopt, std::move(**fd), nullptr,
                                  pt::kSasAlpn);
        });
        auto* attempt = px_connect_attempt_new();
        EXPECT_EQ(px_client_connect_attempt(client, loopback(other_port).c_str(), attempt),
                  nullptr);
        // The accepting side fails as well.
        EXPECT_FALSE(accepting.get());
        EXPECT_EQ(px_connect_attempt_phase(attempt), ConnectionPhase::kIncompatibleVersion);
        px_connect_attempt_free(attempt);
    }

    // A cancelled attempt, and an address without any address: 0.
    for (const char* where : {address.c_str(), "no-such-host.invalid:9"}) {
        SCOPED_TRACE(where);
        auto* attempt = px_connect_attempt_new();
        // The attempt is cancelled before the connect is made.
        if (where == address.c_str()) px_connect_attempt_cancel(attempt);
        EXPECT_EQ(px_client_connect_attempt(client, where, attempt), nullptr);
        EXPECT_EQ(px_connect_attempt_phase(attempt), ConnectionPhase::kNone);
        px_connect_attempt_free(attempt);
    }

    // A client the server does not trust: 7 on the accepting side.
    {
        // A fresh Mac-role vault that the server has not been set to trust.
        auto stranger = vault_fixture::open_vault(identity::kRoleMac);
        std::vector<std::uint8_t> phases;
        auto connecting = std::async(std::launch::async, [&] {
            return pt::connect_tls(stranger, std::nullopt, address, nullptr, pt::kTrustedAlpn);
        });
        EXPECT_EQ(accept_within(server, 3000ms, &phases), nullptr);
        EXPECT_TRUE(connecting.get()); // TLS 1.3: the client finishes before the server refuses
        ASSERT_FALSE(phases.empty());
        EXPECT_EQ(phases.back(), ConnectionPhase::kAuthenticationFailed);
    }

    // A server that is not the trusted peer: 7 on the connecting side.
    {
        // A fresh Windows-role vault whose identity the client does not trust.
        auto impostor = vault_fixture::open_vault(identity::kRoleWindows);
        auto listener = network::listen_on("127.0.0.1:0");
        ASSERT_TRUE(impostor && listener);
        const auto port = network::port_of(*network::local_address(listener->get()));
        auto accepting = std::async(std::launch::async, [&] {
            auto fd = network::accept(listener->get());
            // `fd` is an optional Fd, so the double dereference moves out the accepted descriptor.
            return pt::accept_tls(impostor, std::nullopt, std::move(**fd), nullptr,
                                  pt::kTrustedAlpn);
        });
        auto* attempt = px_connect_attempt_new();
        EXPECT_EQ(px_client_connect_attempt(client, loopback(port).c_str(), attempt), nullptr);
        EXPECT_FALSE(accepting.get());
        EXPECT_EQ(px_connect_attempt_phase(attempt), ConnectionPhase::kAuthenticationFailed);
        px_connect_attempt_free(attempt);
    }

    // Revoked after the handle was made: 7, before any TCP connection.
    ASSERT_TRUE(mac.vault->revoke(windows_id));
    auto* attempt = px_connect_attempt_new();
    EXPECT_EQ(px_client_connect_attempt(client, address.c_str(), attempt), nullptr);
    EXPECT_EQ(px_connect_attempt_phase(attempt), ConnectionPhase::kAuthenticationFailed);
    px_connect_attempt_free(attempt);
    // New handles for the revoked identity cannot be made any more.
    EXPECT_EQ(px_stored_client_new(&mac, windows_id.c_str()), nullptr);
    EXPECT_EQ(px_stored_server_auto_new(&mac, 0, windows_id.c_str()), nullptr);

    px_client_free(client);
    px_server_free(server);
    // A null vault or a null peer id makes creation fail.
    EXPECT_EQ(px_stored_client_new(nullptr, windows_id.c_str()), nullptr);
    EXPECT_EQ(px_stored_client_new(&windows, nullptr), nullptr);
    EXPECT_EQ(px_stored_server_new(&windows, "127.0.0.1:0", nullptr), nullptr);
}

// More mute connections than handshakes run at once: the oldest give way to the newcomer.
TEST_F(StoredConnections, SilentSlowAndGarbageConnectionsCostOnlyThemselves) {
    PxServer* server = px_stored_server_new(&windows, "127.0.0.1:0", mac_id.c_str());
    PxClient* client = px_stored_client_new(&mac, windows_id.c_str());
    ASSERT_TRUE(server && client);
    served_behind_intruders(
        server,
        [&] {
            // A stored client is given a null server name here, and connects with it.
            return px_client_connect(client, loopback(px_server_local_port(server)).c_str(),
                                     nullptr);
        },
        static_cast<int>(accept_pool::kMaxPending) + 2);
    px_client_free(client);
    px_server_free(server);
}

TEST_F(StoredConnections, CancelStopsConnectAndHandshakePromptly) {
    PxClient* client = px_stored_client_new(&mac, windows_id.c_str());
    ASSERT_TRUE(client);

    // A listener whose accept queue is full: the TCP connect itself hangs.
    auto stalled = network::listen_on("127.0.0.1:0");
    ASSERT_TRUE(stalled);
    ::listen(stalled->get(), 0);
    const auto stalled_address = *network::local_address(stalled->get());
    std::vector<files::Fd> fillers;
    for (int i = 0; i < 4; ++i)
        if (auto f = network::connect(stalled_address, 100ms, nullptr))
            fillers.push_back(std::move(*f));
    // A listener that accepts TCP but never speaks TLS: the handshake hangs.
    auto silent = network::listen_on("127.0.0.1:0");
    ASSERT_TRUE(silent);

    struct Case {
        const char* why;
        std::uint16_t port;
        std::uint8_t phase_while_blocked;
        // A kernel-side check that shows when the attempt is really blocked at that port, so the
        // cancel lands mid-wait.
        bool (*blocked)(std::uint16_t port); // what the kernel shows of the blocked attempt
    };
    const Case cases[] = {
        {"during the TCP connect", network::port_of(stalled_address), ConnectionPhase::kConnecting,
         test_support::connectingTo},
        {"during the handshake", network::port_of(*network::local_address(silent->get())),
         ConnectionPhase::kAuthenticating, test_support::unreadBytesAt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto* attempt = px_connect_attempt_new();
        auto connecting = std::async(std::launch::async, [&] {
            return px_client_connect_attempt(client, loopback(c.port).c_str(), attempt);
        });
        // The check waits until the kernel shows the attempt stuck, so the phase is read at the
        // stage being tested.
        ASSERT_TRUE(eventually([&] { return c.blocked(c.port); }));
        EXPECT_EQ(px_connect_attempt_phase(attempt), c.phase_while_blocked);
        const auto at = std::chrono::steady_clock::now();
        px_connect_attempt_cancel(attempt);
        EXPECT_EQ(connecting.get(), nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - at, kPrompt);
        // A cancelled attempt goes back to kNone.
        EXPECT_EQ(px_connect_attempt_phase(attempt), ConnectionPhase::kNone);
        px_connect_attempt_free(attempt);
    }
    px_client_free(client);
}

TEST_F(StoredConnections, RevokingThePeerEndsALiveConnection) {
    PxServer* server = px_stored_server_auto_new(&windows, 0, mac_id.c_str());
    PxClient* client = px_stored_client_new(&mac, windows_id.c_str());
    ASSERT_TRUE(server && client);
    auto connecting = std::async(std::launch::async, [&] {
        return px_client_connect(client, loopback(px_server_local_port(server)).c_str(), nullptr);
    });
    PxConnection* accepted = accept_within(server);
    PxConnection* connected = connecting.get();
    ASSERT_TRUE(accepted && connected);
    // The client end is usable before the revocation.
    EXPECT_TRUE(ffi::connection_usable(connected));
    // Through the vault the connection's lease reads: seen at the next use, not after its cache.
    ASSERT_TRUE(mac.vault->revoke(windows_id));
    EXPECT_FALSE(ffi::connection_usable(connected));
    const auto beat = protocol::encode(protocol::Event{input::Heartbeat{}, 1, 1, 0});
    EXPECT_EQ(px_connection_send(connected, beat.data(), beat.size()), -1);
    // A revoked connection reports platform 0 for its peer.
    EXPECT_EQ(px_connection_peer_platform(connected), 0);
    // The server end's vault still trusts its peer, so that end stays usable.
    EXPECT_TRUE(ffi::connection_usable(accepted));
    px_connection_free(accepted);
    px_connection_free(connected);
    px_client_free(client);
    px_server_free(server);
}

} // namespace
