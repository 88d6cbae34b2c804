/*
 * Runs the secure transport end to end over loopback sockets, with certificate files generated
 * once per suite. It covers handshakes between pinned peers; refusals for wrong identities, names
 * and application protocols; handshake and frame timeouts driven by a manual clock; cancellation
 * of a blocked read; and the frame readers' header, limit and payload checks. The fixture's
 * handshake helper accepts on a second thread while the test thread connects. It returns both
 * ends' results so a case can inspect whichever side refuses. The timeout tests install ManualTime
 * and wait for its first clock read before advancing it, so the deadline is fixed before time
 * moves.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "file_certificates.hpp"
#include "frame_reader.hpp"
#include "manual_time.hpp"
#include "network.hpp"
#include "topology.hpp"
#include "transport.hpp"

namespace {

using namespace std::chrono_literals;
using px::ErrorKind;
using transport::SecureStream;

// One certificate directory is shared across the suite: four self-signed identities and one issued
// by "authority". Each setup trusts the bytes of a single certificate file, so tests can pair,
// mismatch or chain identities.
class FileEndpoints : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new test_certs::Dir();
        server = test_certs::self_signed(*dir, "server");
        client = test_certs::self_signed(*dir, "client");
        stranger = test_certs::self_signed(*dir, "stranger");
        authority = test_certs::self_signed(*dir, "authority");
        issued = test_certs::issued_by(*dir, "authority", "issued");
    }
    static void TearDownTestSuite() { delete dir; }

    static transport::FileIdentity identity(const test_certs::Files& f) {
        auto id = transport::load_file_identity(f.certificate.c_str(), f.key.c_str());
        EXPECT_TRUE(id);
        return std::move(*id);
    }
    static transport::ClientSetup client_setup(const test_certs::Files& own,
                                               const test_certs::Files& trusted) {
        auto s = transport::client_config(identity(own), test_certs::slurp(trusted.certificate));
        EXPECT_TRUE(s) << s.error().text;
        return std::move(*s);
    }
    static transport::ServerSetup server_setup(const test_certs::Files& own,
                                               const test_certs::Files& trusted) {
        auto s = transport::server_config(identity(own), test_certs::slurp(trusted.certificate));
        EXPECT_TRUE(s) << s.error().text;
        return std::move(*s);
    }

    struct Outcome {
        px::Result<SecureStream> client;
        px::Result<SecureStream> server;
    };
    // Port 0 lets the system pick a free port, which is read back through local_address. The
    // accept runs on its own thread because connect does not return until its handshake ends.
    // accepting.get() runs before the function returns, so the listener the lambda captures by
    // reference is still alive while the thread uses it.
    static Outcome handshake(const transport::ClientSetup& c, const transport::ServerSetup& s,
                             const std::string& name = "localhost") {
        auto listener = network::listen_on("127.0.0.1:0");
        EXPECT_TRUE(listener);
        const auto port = network::port_of(*network::local_address(listener->get()));
        auto accepting = std::async(std::launch::async, [&] {
            auto fd = network::accept(listener->get());
            return transport::accept(std::move(**fd), s);
        });
        auto connected = transport::connect(c, "127.0.0.1:" + std::to_string(port), name);
        return {std::move(connected), accepting.get()};
    }

    static inline test_certs::Dir* dir;
    static inline test_certs::Files server, client, stranger, authority, issued;
};

TEST_F(FileEndpoints, PinnedPeersHandshakeAndTalk) {
    auto out = handshake(client_setup(client, server), server_setup(server, client));
    ASSERT_TRUE(out.client) << out.client.error().text;
    ASSERT_TRUE(out.server) << out.server.error().text;
    EXPECT_EQ(out.client->kind(), SecureStream::Kind::CancellableClient);
    EXPECT_EQ(out.server->kind(), SecureStream::Kind::CancellableServer);
    EXPECT_EQ(out.client->alpn(), transport::kFileAlpn);
    // peer_certificate yields the same bytes that slurp reads from the server's certificate file.
    EXPECT_EQ(*out.client->peer_certificate(), test_certs::slurp(server.certificate));

    const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(out.client->write_all(hello));
    ASSERT_TRUE(out.client->flush());
    std::uint8_t got[5];
    ASSERT_TRUE(out.server->read_exact(got));
    EXPECT_EQ(0, std::memcmp(got, hello, 5));
}

TEST_F(FileEndpoints, IpAddressAsServerName) {
    // A literal IPv4 address is accepted as the server name to match.
    auto out = handshake(client_setup(client, server), server_setup(server, client), "127.0.0.1");
    EXPECT_TRUE(out.client) << out.client.error().text;
}

// Each case names the end that reports the refusal. A chain that verifies under the trusted
// certificate is still refused with PermissionDenied when its end-entity certificate is another
// one. A certificate or name mismatch comes back as InvalidData and a malformed name as Other. An
// empty text skips the message check.
TEST_F(FileEndpoints, RefusedPeers) {
    struct Case {
        const char* why;
        transport::ClientSetup c;
        transport::ServerSetup s;
        std::string name;
        bool client_side; // which side reports the refusal
        ErrorKind kind;
        std::string text;
    };
    Case cases[] = {
        {"server chain valid under the trusted certificate but another end entity",
         client_setup(client, authority), server_setup(issued, client), "localhost", true,
         ErrorKind::PermissionDenied, "unpaired server identity"},
        {"client chain valid under the trusted certificate but another end entity",
         client_setup(issued, server), server_setup(server, authority), "localhost", false,
         ErrorKind::PermissionDenied, "unpaired client identity"},
        {"server certificate that does not chain to the trusted one", client_setup(client, server),
         server_setup(stranger, client), "localhost", true, ErrorKind::InvalidData, ""},
        {"server name the certificate does not carry", client_setup(client, server),
         server_setup(server, client), "elsewhere.example", true, ErrorKind::InvalidData, ""},
        {"server name that is no name", client_setup(client, server), server_setup(server, client),
         "not a name!", true, ErrorKind::Other, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto out = handshake(c.c, c.s, c.name);
        auto& refused = c.client_side ? out.client : out.server;
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, c.kind) << refused.error().text;
        if (!c.text.empty()) {
            EXPECT_EQ(refused.error().text, c.text);
        }
    }
}

TEST_F(FileEndpoints, ApplicationProtocolMismatches) {
    // A peer offering another id: both ends see the no-common-protocol error.
    auto other = client_setup(client, server);
    // ALPN wire form: a length byte of 7 followed by the seven characters; sizeof wire - 1 leaves
    // out the literal's terminating NUL.
    const unsigned char wire[] = "\x07other/1";
    // SSL_CTX_set_alpn_protos returns 0 on success, unlike most OpenSSL calls.
    ASSERT_EQ(SSL_CTX_set_alpn_protos(other.config.get(), wire, sizeof wire - 1), 0);
    auto out = handshake(other, server_setup(server, client));
    ASSERT_FALSE(out.server);
    EXPECT_EQ(out.server.error().text, transport::kNoCommonProtocol);
    ASSERT_FALSE(out.client);
    EXPECT_EQ(out.client.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(out.client.error().text, transport::kNoCommonProtocol);

    // A peer offering none completes the handshake and is refused afterwards.
    auto none = client_setup(client, server);
    // A null list with length 0 clears the protocols this client offers.
    ASSERT_EQ(SSL_CTX_set_alpn_protos(none.config.get(), nullptr, 0), 0);
    out = handshake(none, server_setup(server, client));
    ASSERT_FALSE(out.server);
    EXPECT_EQ(out.server.error().text, "incorrect application protocol");
    ASSERT_FALSE(out.client);
    EXPECT_EQ(out.client.error().text, "incorrect application protocol");
}

// The raw TCP client never sends a byte, so only the handshake deadline can end the server's
// attempt.
TEST_F(FileEndpoints, SilentClientTimesOutTheHandshake) {
    auto setup = server_setup(server, client);
    auto listener = network::listen_on("127.0.0.1:0");
    ASSERT_TRUE(listener);
    auto silent = network::connect(*network::local_address(listener->get()), 1s, nullptr);
    ASSERT_TRUE(silent);
    auto fd = network::accept(listener->get());
    // Made before the stream, so the handshake's deadline lies a little past the limit on it.
    manual_time::ManualTime time;
    auto stream = transport::accept_open(std::move(**fd), setup);
    ASSERT_TRUE(stream);
    stream->set_clock(time.now());
    auto handshaking = std::async(std::launch::async, [&] { return stream->handshake(); });
    // awaitReads(1) returns once the handshake has read the clock, so its deadline is set from the
    // frozen time before any advance.
    ASSERT_TRUE(time.awaitReads(1));
    time.advance(transport::kHandshakeTimeout - 100ms);
    // At 100 ms short of the limit, two network slices pass with the handshake still running; the
    // extra second then carries the clock past the deadline.
    EXPECT_EQ(handshaking.wait_for(2 * network::kSlice), std::future_status::timeout);
    time.advance(1s);
    ASSERT_EQ(handshaking.wait_for(5s), std::future_status::ready);
    const auto r = handshaking.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
}

// Rewrapping a connected stream with cancellable() and a fresh attempt keeps the attempt it
// already had, so cancelling the original attempt still reaches the rewrapped stream.
TEST_F(FileEndpoints, CancelUnblocksAReadAndTheStreamKeepsItsAttempt) {
    auto out = handshake(client_setup(client, server), server_setup(server, client));
    ASSERT_TRUE(out.client);
    auto attempt = out.client->attempt();
    auto elsewhere = std::make_shared<network::ConnectAttempt>();
    auto same = SecureStream::cancellable(std::move(*out.client), elsewhere);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->attempt(), attempt);

    // A time that stands still: only the cancel ends the read, and its reads tell it has begun.
    manual_time::ManualTime time;
    same->set_clock(time.now());
    auto reading = std::async(std::launch::async, [&] {
        std::uint8_t b[1];
        return same->read(b);
    });
    ASSERT_TRUE(time.awaitReads(1)) << "the read waits for data";
    const auto cancelled_at = std::chrono::steady_clock::now();
    attempt->cancel();
    auto r = reading.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::ConnectionAborted);
    // Real time is measured here because the frozen clock would never reach a deadline; the read
    // has to end promptly on the cancel alone.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
}

TEST_F(FileEndpoints, AddressThatResolvesToNothing) {
    // The .invalid domain is reserved and never resolves, so connect reports InvalidInput with "no
    // address".
    auto r = transport::connect(client_setup(client, server), "no-such-host.invalid:1", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().text, "no address");
}

// Each loader refusal comes back empty: an empty key file, a null key path, a missing certificate
// file and a path of non-UTF-8 bytes. A key that does not match its certificate still loads; it is
// refused only when client_config builds the TLS configuration, with ErrorKind::Other.
TEST_F(FileEndpoints, FileLoaders) {
    const std::string empty = dir->file("empty");
    std::ofstream(empty).close();
    EXPECT_FALSE(transport::load_file_identity(client.certificate.c_str(), empty.c_str()));
    EXPECT_FALSE(transport::load_file_identity(client.certificate.c_str(), nullptr));
    EXPECT_FALSE(transport::load_file_identity(dir->file("missing").c_str(), client.key.c_str()));
    EXPECT_FALSE(transport::read_path_bytes("\xff\xfe"));
    EXPECT_TRUE(transport::load_file_identity(client.certificate.c_str(), client.key.c_str()));
    // A key that does not belong to the certificate is refused by the configuration.
    auto mixed = transport::load_file_identity(client.certificate.c_str(), server.key.c_str());
    ASSERT_TRUE(mixed);
    auto refused = transport::client_config(*mixed, test_certs::slurp(server.certificate));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Other);
}

// A frame written out by hand: header fields as given, then the payload bytes.
std::vector<std::uint8_t> raw_frame(std::uint16_t type, std::uint16_t payload_length,
                                    std::vector<std::uint8_t> payload = {},
                                    std::uint16_t version = 1, const char* magic = "PTVX") {
    // The 34-byte header is magic 4, version 2, type 2, stream id 8, sequence 8, time stamp 8 and
    // payload length 2, all most significant byte first. payload_length is written as given, apart
    // from the payload actually appended, so a header can announce bytes that never follow.
    std::vector<std::uint8_t> f(magic, magic + 4);
    auto be = [&](std::uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i)
            f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    be(version, 2);
    be(type, 2);
    be(0x0102030405060708, 8); // stream id
    be(1, 8);                  // sequence
    be(0xAABBCCDDEEFF0011, 8); // time stamp
    be(payload_length, 2);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Sends each case's bytes and reads one frame back. The refused headers are sent with no payload,
// so the final motion case lines up only if the reader stops after the 34 header bytes. The limit
// cases show a payload ceiling that depends on the type and is checked before any payload is read.
TEST_F(FileEndpoints, FrameReadersCheckHeaderLimitsAndPayload) {
    auto out = handshake(client_setup(client, server), server_setup(server, client));
    ASSERT_TRUE(out.client);
    ASSERT_TRUE(out.server);
    auto& writer = *out.client;
    auto& reader = *out.server;

    // Type 1 with an 8-byte payload, a 42-byte frame.
    const std::vector<std::uint8_t> motion = raw_frame(1, 8, {0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFE});
    struct Case {
        const char* why;
        std::vector<std::uint8_t> bytes; // only what the reader consumes
        std::string error;               // empty: the frame comes back whole
    };
    const Case cases[] = {
        {"motion event", motion, ""},
        {"pairing frame on a session stream", raw_frame(12, 10), "invalid frame header"},
        {"file control is read by polling only", raw_frame(19, 10), "invalid frame header"},
        {"type 0", raw_frame(0, 0), "invalid frame header"},
        {"type 20", raw_frame(20, 0), "invalid frame header"},
        {"header version 2", raw_frame(1, 8, {}, 2), "invalid frame header"},
        {"magic PTVY", raw_frame(1, 8, {}, 1, "PTVY"), "invalid frame header"},
        {"event payload 31 over the first filter", raw_frame(1, 31), "frame exceeds limit"},
        {"pointer motion of 50 bytes", raw_frame(15, 16), "frame exceeds limit"},
        {"pointer motion of 52 bytes", raw_frame(15, 18), "frame exceeds limit"},
        {"topology payload 16351", raw_frame(10, 16351), "frame exceeds limit"},
        {"motion payload 9 passes the filter, fails its decoder",
         raw_frame(1, 9, std::vector<std::uint8_t>(9, 0)), "protocol error: length"},
        {"stream still aligned after the failures", motion, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(writer.write_all(c.bytes));
        auto r = frame_reader::receive_frame(reader);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().text;
            EXPECT_EQ(r->bytes, c.bytes);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
            EXPECT_EQ(r.error().text, c.error);
        }
    }

    // A topology frame is returned whole.
    topology::TopologyUpdate update;
    update.device_id = std::string(64, 'A');
    update.generation = 1;
    topology::DisplayDescriptor display;
    display.id = "D1";
    display.name = "Main";
    display.width = display.logical_width = display.native_width = 1920;
    display.height = display.logical_height = display.native_height = 1080;
    display.scale_milli = 1000;
    display.primary = true;
    update.displays.push_back(display);
    // A topology frame is far larger than the event ceilings, so its passing whole shows that
    // receive_frame's limit follows the type.
    auto topo = topology::encode(update, 1, 2);
    ASSERT_TRUE(topo);
    ASSERT_TRUE(writer.write_all(*topo));
    auto whole = frame_reader::receive_frame(reader);
    ASSERT_TRUE(whole) << whole.error().text;
    EXPECT_EQ(whole->bytes, *topo);

    // The event reader: an event round trip, then frames of other types.
    protocol::Event key{input::Key{0x04, 0, true}, 7, 9, 123};
    // The key event goes out framed by send_event, and receive_event must hand back its sequence
    // 9, its time stamp 123 and the Key alternative.
    ASSERT_TRUE(frame_reader::send_event(writer, key));
    auto got = frame_reader::receive_event(reader);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->sequence, 9u);
    EXPECT_EQ(got->timestamp, 123u);
    ASSERT_TRUE(std::holds_alternative<input::Key>(got->kind));

    // Type 17 with 8 bytes clears the frame filter but is not accepted as an event, so
    // receive_event refuses it by type.
    ASSERT_TRUE(writer.write_all(raw_frame(17, 8, {0, 0, 0, 0, 0, 0, 0, 1})));
    auto entered = frame_reader::receive_event(reader);
    ASSERT_FALSE(entered);
    EXPECT_EQ(entered.error().text, "protocol error: type");
    // The size check keeps the next case meaningful: the topology frame is longer than 64 bytes,
    // and receive_event refuses it on length.
    ASSERT_GT(topo->size(), 64u);
    ASSERT_TRUE(writer.write_all(*topo));
    auto longer = frame_reader::receive_event(reader);
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error().text, "protocol error: length");
}

// Only ten of the 34 header bytes arrive, so the reader keeps waiting for the rest. With the clock
// frozen, it times out exactly when kFrameTimeout has passed since its first clock read, and not 1
// ms earlier.
TEST_F(FileEndpoints, FrameReaderGivesUpAfterThreeSeconds) {
    auto out = handshake(client_setup(client, server), server_setup(server, client));
    ASSERT_TRUE(out.server);
    manual_time::ManualTime time;
    out.server->set_clock(time.now());
    ASSERT_TRUE(out.client->write_all(std::vector<std::uint8_t>(10, 'P')));
    ASSERT_TRUE(out.client->flush());
    auto receiving =
        std::async(std::launch::async, [&] { return frame_reader::receive_frame(*out.server); });
    // Ten bytes of a header and no more: the frame's deadline was set at the first clock read.
    ASSERT_TRUE(time.awaitReads(1));
    time.advance(transport::kFrameTimeout - 1ms);
    EXPECT_EQ(receiving.wait_for(2 * network::kSlice), std::future_status::timeout);
    time.advance(1ms);
    ASSERT_EQ(receiving.wait_for(5s), std::future_status::ready);
    const auto r = receiving.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
}

} // namespace
