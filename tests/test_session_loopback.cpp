// The per-connection session objects of both sides over a real pinned loopback connection.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "clipboard.hpp"
#include "connection.hpp"
#include "desk_fixtures.hpp"
#include "ffi_handles.hpp"
#include "input.hpp"
#include "pairing_ffi.hpp"
#include "pointer_motion.hpp"
#include "pontivex.h"
#include "protocol.hpp"
#include "vault_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// All 64 bits set. It is passed to px_selection_gate_allows_input in place of the entered display
// value 7, and the test expects 1 right after entering.
constexpr std::uint64_t kAny = ~std::uint64_t{0};

// One end of the connection with its own stream id and sequence counter.
struct Side {
    // Owned by the fixture and freed in TearDown; the drop scenario frees one side early and nulls
    // it.
    PxConnection* connection = nullptr;
    std::uint64_t stream = 0;
    // Last sequence number used. next() pre-increments, so the first frame carries 1, and a test
    // can take back a number it consumed but never sent by decrementing.
    std::uint64_t sequence = 0;

    std::uint64_t next() { return ++sequence; }
    void send(const Bytes& frame) {
        // As an ASSERT inside a helper, a nonzero result marks the test failed and returns from
        // send only.
        ASSERT_EQ(px_connection_send(connection, frame.data(), frame.size()), 0);
    }
    // The next frame, or empty when the connection failed or nothing came in time.
    Bytes poll(std::chrono::milliseconds limit = 3000ms) {
        // Sized to the largest frame the protocol allows so any frame fits, then trimmed to the
        // length the poll returns.
        Bytes out(protocol::kMaxFrame);
        const auto end = std::chrono::steady_clock::now() + limit;
        // px_connection_poll answers a frame length when positive, 0 when nothing is waiting yet,
        // and negative when the connection failed.
        while (std::chrono::steady_clock::now() < end) {
            const auto n = px_connection_poll(connection, out.data(), out.size());
            if (n > 0) {
                out.resize(static_cast<std::size_t>(n));
                return out;
            }
            // A failure ends the wait at once instead of running out the limit; the
            // dropped-connection check relies on this to get an empty result.
            if (n < 0) break;
            std::this_thread::sleep_for(1ms);
        }
        return {};
    }
    // Runs an encoder taking (stream, sequence, out, capacity) and returning a length. A
    // non-positive result flags a failure and yields an empty frame, but the sequence number is
    // still consumed.
    template <class F> Bytes encode(F&& encoder) {
        Bytes out(protocol::kMaxFrame);
        const auto n = encoder(stream, next(), out.data(), out.size());
        EXPECT_GT(n, 0);
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }
    // Every call consumes a sequence number, whether or not the frame is later sent.
    Bytes event(input::EventKind kind) {
        return protocol::encode(protocol::Event{kind, stream, next(), 1});
    }
};

// Opens the trusted vault handles, builds a stored server on the windows identity and a stored
// client on the mac identity, and connects them over loopback before each test.
class SessionLoopback : public ::testing::Test, protected vault_fixture::TrustedHandles {
protected:
    void SetUp() override {
        ASSERT_TRUE(open_trusted());
        // Port 0 lets the system pick a free port; connect() reads it back with
        // px_server_local_port.
        server = px_stored_server_auto_new(&windows, 0, mac_id.c_str());
        client = px_stored_client_new(&mac, windows_id.c_str());
        ASSERT_TRUE(server && client);
        connect();
    }
    void TearDown() override {
        // Connections are freed before the client and server that made them.
        px_connection_free(m.connection);
        px_connection_free(w.connection);
        px_client_free(client);
        px_server_free(server);
    }
    void connect() {
        const std::string address = "127.0.0.1:" + std::to_string(px_server_local_port(server));
        // px_client_connect runs on its own thread while this thread polls px_server_accept, so
        // both ends of the handshake progress together.
        auto connecting = std::async(std::launch::async, [&] {
            return px_client_connect(client, address.c_str(), nullptr);
        });
        const auto end = std::chrono::steady_clock::now() + 5s;
        // Accept is retried every 2 ms for up to 5 s; a null result means nothing has been
        // accepted yet.
        while (!w.connection && std::chrono::steady_clock::now() < end) {
            w.connection = px_server_accept(server);
            if (!w.connection) std::this_thread::sleep_for(2ms);
        }
        // Waits for the connecting thread; a null connection from either end fails the setup
        // below.
        m.connection = connecting.get();
        ASSERT_TRUE(m.connection && w.connection);
        // Distinct stream ids, so frames from each side carry a different stream value.
        m.stream = 100;
        w.stream = 200;
    }
    // Sends the topology of `from` and answers the peer's decoded copy.
    PxTopology* exchange_topology(Side& from, Side& to, const topology::TopologyUpdate& t) {
        // The local handle exists only to feed the encoder and is freed after sending. The caller
        // owns the returned decoded copy, which is null if decoding the polled bytes fails.
        PxTopology* handle = new PxTopology{t};
        from.send(from.encode([&](auto s, auto q, auto* out, auto cap) {
            return px_topology_encode(handle, s, q, out, cap);
        }));
        px_topology_free(handle);
        const Bytes got = to.poll();
        return px_topology_decode(got.data(), got.size());
    }

    PxServer* server = nullptr;
    PxClient* client = nullptr;
    Side m, w; // the mac (connecting) side and the windows (accepting) side
};

TEST_F(SessionLoopback, SelectionHandOverAndHeldInputs) {
    const auto mac_topology =
        desk_test::topology_of(mac_id, {desk_test::display("m1", 0, 0, 1920, 1080, 1, true)}, 3);
    const auto win_topology = desk_test::topology_of(
        windows_id, {desk_test::display("w1", 0, 0, 2560, 1440, 7, true)}, 5);
    // Each side receives the other's decoded topology: win_seen on the mac side, mac_seen on the
    // windows side.
    PxTopology* win_seen = exchange_topology(w, m, win_topology);
    PxTopology* mac_seen = exchange_topology(m, w, mac_topology);
    ASSERT_TRUE(win_seen && mac_seen);
    // The windows side's own topology, needed when windows builds its selection reply.
    PxTopology* win_local = new PxTopology{win_topology};

    // The controlling side.
    PxRouter* router = px_router_new(m.connection);
    PxDuplex* duplex = px_duplex_new(m.connection);
    // The controlled side.
    PxDuplex* peer_duplex = px_duplex_new(w.connection);
    // The gate sits on the windows (controlled) side and is told the capabilities the mac
    // advertised.
    PxSelectionGate* gate = px_selection_gate_new();
    ASSERT_TRUE(router && duplex && peer_duplex && gate);
    ASSERT_EQ(px_router_peer_topology(router, win_seen), 1);
    ASSERT_EQ(px_selection_gate_topology(gate, px_topology_capabilities(mac_seen)), 1);

    // Selection requested, answered, gate opened.
    ASSERT_EQ(px_duplex_action(duplex, 2), 1);
    // The same 7 is later given to px_selection_gate_enter and px_selection_gate_allows_input on
    // the windows side.
    const Bytes request = m.encode([&](auto s, auto q, auto* out, auto cap) {
        return px_selection_request(win_seen, 3, 7, s, q, out, cap);
    });
    m.send(request);
    const Bytes got_request = w.poll();
    // The loopback connection hands frames over byte for byte, so the received request equals the
    // sent one.
    ASSERT_EQ(got_request, request);
    ASSERT_EQ(px_duplex_can_receive(peer_duplex, true, true), 1);
    const Bytes reply = w.encode([&](auto s, auto q, auto* out, auto cap) {
        return px_selection_reply(got_request.data(), got_request.size(), win_local, mac_seen, s, q,
                                  out, cap);
    });
    // The windows gate accepts the reply, and its duplex records the receive, before the reply
    // goes out.
    ASSERT_EQ(px_selection_gate_accept(gate, reply.data(), reply.size()), 1);
    ASSERT_EQ(px_duplex_receive(peer_duplex, true, true), 1);
    w.send(reply);
    const Bytes got_reply = m.poll();
    // The mac side checks that the returned reply answers its own request.
    ASSERT_EQ(px_selection_acknowledges(request.data(), request.size(), got_reply.data(),
                                        got_reply.size()),
              1);

    // Local -> Entering -> Remote with the entry token confirmed.
    ASSERT_EQ(px_duplex_action(duplex, 3), 1);
    // Returns 0 on success and moves the router to state 1 (Entering).
    ASSERT_EQ(px_router_begin_remote(router), 0);
    EXPECT_EQ(px_router_state(router), 1);
    // An arbitrary token. The windows side echoes it in its pointer-entered frame, and the mac
    // duplex confirms entry only with the decoded copy.
    constexpr std::uint64_t kLease = 0x77;
    ASSERT_EQ(px_duplex_await_entry(duplex, kLease), 1);
    w.send(w.encode([&](auto s, auto q, auto* out, auto cap) {
        return px_pointer_entered_encode(kLease, s, q, out, cap);
    }));
    const Bytes entered = m.poll();
    // The pointer-entered frame is expected to be exactly 42 bytes on the wire.
    ASSERT_EQ(entered.size(), 42u);
    auto confirmation = pointer_motion::decode_entered(entered);
    ASSERT_TRUE(confirmation);
    ASSERT_EQ(px_duplex_confirm_entry(duplex, confirmation->lease), 1);
    ASSERT_EQ(px_router_remote_entered(router), 0);
    // State 2 is Remote, reached only after the entry was confirmed.
    EXPECT_EQ(px_router_state(router), 2);
    ASSERT_EQ(px_selection_gate_enter(gate, 7), 1);
    EXPECT_EQ(px_selection_gate_allows_input(gate, kAny), 1);

    // Input crosses; the controlled side tracks what it injected.
    input::HeldInputs injected;
    // Routes a frame on the mac side (1 means forward), sends it, checks windows receives
    // identical bytes with the gate open for 7, and has injected observe its kind as the
    // controlled side would.
    auto forward = [&](input::EventKind kind) {
        const Bytes f = m.event(kind);
        ASSERT_EQ(px_router_route_frame(router, f.data(), f.size()), 1);
        m.send(f);
        const Bytes in = w.poll();
        ASSERT_EQ(in, f);
        ASSERT_EQ(px_selection_gate_allows_input(gate, 7), 1);
        injected.observe(protocol::decode(in)->kind);
    };
    forward(input::Key{4, 0, true});
    EXPECT_EQ(px_router_has_held_inputs(router), 1);
    // Returning to local is refused (-1) while key 4 is still down on the controlled side.
    EXPECT_EQ(px_router_begin_local(router), -1); // never while a key is down over there
    forward(input::Key{4, 0, false});
    // Key 4's release cleared the only held input.
    EXPECT_TRUE(injected.empty());

    // Remote -> Returning -> Local.
    ASSERT_EQ(px_router_begin_local(router), 0);
    // State 3 is Returning.
    EXPECT_EQ(px_router_state(router), 3);
    const Bytes held_back = m.event(input::Key{5, 0, true});
    // While returning, the router answers 2 for a new press, and the frame is not put on the wire.
    EXPECT_EQ(px_router_route_frame(router, held_back.data(), held_back.size()), 2);
    // Gives back the sequence number event() consumed for the unsent frame.
    m.sequence--; // never sent
    ASSERT_EQ(px_router_local_entered(router), 0);
    EXPECT_EQ(px_router_state(router), 0);
    ASSERT_EQ(px_duplex_action(duplex, 7), 1);
    EXPECT_EQ(px_duplex_state(duplex), 5);
    ASSERT_EQ(px_duplex_action(peer_duplex, 5), 1);
    // After invalidation the gate refuses input for display 7 until a new acceptance.
    px_selection_gate_invalidate(gate);
    EXPECT_EQ(px_selection_gate_allows_input(gate, 7), 0);

    // Again (the same display accepted once more), and a release-all resets what is held on both
    // sides.
    ASSERT_EQ(px_selection_gate_accept(gate, reply.data(), reply.size()), 1);
    ASSERT_EQ(px_selection_gate_enter(gate, 7), 1);
    ASSERT_EQ(px_router_begin_remote(router), 0);
    ASSERT_EQ(px_router_remote_entered(router), 0);
    forward(input::Key{6, 1, true});
    // ReleaseAll clears the held key 6 in both the router and the controlled side's tracking.
    forward(input::ReleaseAll{});
    EXPECT_EQ(px_router_has_held_inputs(router), 0);
    EXPECT_TRUE(injected.empty());

    // The connection drops while a key and a button are down: both sides let go.
    forward(input::Key{7, 0, true});
    forward(input::Button{1, true});
    // Nulled so TearDown does not free this connection a second time.
    px_connection_free(w.connection);
    w.connection = nullptr;
    // The mac side sees the failure, or times out after 3000 ms; either way the poll yields an
    // empty frame.
    EXPECT_TRUE(m.poll(3000ms).empty());
    // Disconnecting moves the router to state 4 and drops its held inputs.
    px_router_disconnected(router);
    EXPECT_EQ(px_router_state(router), 4);
    EXPECT_EQ(px_router_has_held_inputs(router), 0);
    // One release is expected per held input, in the order they were pressed: key 7, then button
    // 1.
    const auto released = injected.release_events();
    ASSERT_EQ(released.size(), 2u);
    EXPECT_FALSE(std::get<input::Key>(released[0]).pressed);
    EXPECT_EQ(std::get<input::Key>(released[0]).usage, 7);
    EXPECT_FALSE(std::get<input::Button>(released[1]).pressed);

    px_router_free(router);
    px_duplex_free(duplex);
    px_duplex_free(peer_duplex);
    px_selection_gate_free(gate);
    px_topology_free(win_seen);
    px_topology_free(mac_seen);
    px_topology_free(win_local);
}

TEST_F(SessionLoopback, ConstructorsRefuseUnusableConnections) {
    // Each constructor refuses a null connection.
    EXPECT_EQ(px_router_new(nullptr), nullptr);
    EXPECT_EQ(px_duplex_new(nullptr), nullptr);
    EXPECT_EQ(px_clipboard_new(nullptr, 0, true), nullptr);
    // A clipboard with 2 as its second argument is refused, while 0 and 1 are accepted elsewhere
    // in this suite.
    EXPECT_EQ(px_clipboard_new(w.connection, 2, true), nullptr);
    EXPECT_EQ(px_files_new(w.connection), nullptr); // this build transfers no files

    PxRouter* r = px_router_new(w.connection);
    PxDuplex* d = px_duplex_new(w.connection);
    PxClipboard* c = px_clipboard_new(w.connection, 1, true);
    EXPECT_TRUE(r && d && c);
    px_router_free(r);
    px_duplex_free(d);
    px_clipboard_free(c);

    // A cancelled attempt.
    PxConnectAttempt* cancel = px_connection_cancellation(w.connection);
    // A cancellation handle tied to w.connection. Cancelling it makes the constructors refuse that
    // connection from then on.
    ASSERT_NE(cancel, nullptr);
    px_connect_attempt_cancel(cancel);
    px_connect_attempt_free(cancel);
    EXPECT_EQ(px_router_new(w.connection), nullptr);
    EXPECT_EQ(px_duplex_new(w.connection), nullptr);
    EXPECT_EQ(px_clipboard_new(w.connection, 1, true), nullptr);

    // A revoked lease.
    ASSERT_TRUE(ffi::connection_usable(m.connection));
    ASSERT_TRUE(mac.vault->revoke(windows_id));
    EXPECT_EQ(px_router_new(m.connection), nullptr);
    EXPECT_EQ(px_duplex_new(m.connection), nullptr);
    EXPECT_EQ(px_clipboard_new(m.connection, 0, true), nullptr);
}

TEST_F(SessionLoopback, OneMebibyteClipboardTextCrossesWhole) {
    PxClipboard* a = px_clipboard_new(m.connection, 1, true);
    PxClipboard* b = px_clipboard_new(w.connection, 0, true);
    ASSERT_TRUE(a && b);
    // Both clipboards are told the peer has the full local capability set.
    const std::uint32_t flags = static_cast<std::uint32_t>(protocol::LOCAL_CAPABILITIES);
    px_clipboard_peer(a, flags);
    px_clipboard_peer(b, flags);

    // Everything a has to send, delivered to b; answers the number of chunk frames.
    auto flush = [&](Side& from, PxClipboard* src, Side& to, PxClipboard* dst) {
        // Frames up to kStateFrame bytes are state messages; only longer ones are counted as text
        // chunks.
        int chunks = 0;
        Bytes out(protocol::kMaxFrame);
        for (;;) {
            // Asks for a frame numbered from.sequence + 1 and advances the counter only when a
            // frame actually came out. Zero means nothing is left to send.
            const auto n =
                px_clipboard_next(src, from.stream, from.sequence + 1, out.data(), out.size());
            EXPECT_GE(n, 0);
            if (n <= 0) return chunks;
            from.next();
            from.send(Bytes(out.begin(), out.begin() + n));
            const Bytes in = to.poll();
            EXPECT_EQ(px_clipboard_receive(dst, in.data(), in.size()), 1);
            if (in.size() > clipboard::kStateFrame) ++chunks;
        }
    };
    // One flush each way exchanges the initial state, after which both ends report status 5.
    flush(m, a, w, b);
    flush(w, b, m, a);
    ASSERT_EQ(px_clipboard_status(a), 5);
    ASSERT_EQ(px_clipboard_status(b), 5);

    std::string text;
    text.reserve(clipboard::kMaxText);
    // Repeats a word with multi-byte UTF-8 letters until the text reaches at least kMaxText bytes.
    while (text.size() < clipboard::kMaxText)
        text += "za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 ";
    // Trims to one byte short of kMaxText and appends an ASCII '.', making the text exactly
    // kMaxText bytes.
    text.resize(clipboard::kMaxText - 1); // keep the last character whole
    text += ".";
    ASSERT_EQ(text.size(), clipboard::kMaxText);
    ASSERT_EQ(
        px_clipboard_observe(a, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
        1);
    // The full-size text goes over as 86 chunk frames.
    EXPECT_EQ(flush(m, a, w, b), 86);
    Bytes got(clipboard::kMaxText);
    // Answers the number of text bytes written, which must equal the whole input.
    ASSERT_EQ(px_clipboard_text(b, got.data(), got.size()), static_cast<std::int64_t>(text.size()));
    EXPECT_EQ(std::string(got.begin(), got.end()), text);
    px_clipboard_free(a);
    px_clipboard_free(b);
}

} // namespace
