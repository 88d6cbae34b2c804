/*
 * Exercises the paired TLS transport end to end over loopback. It covers pin checks on both sides,
 * negotiated application protocols, exporter agreement, cancelling stuck handshakes, lease
 * revocation and rereading the stored trust document at each handshake. Most tests go through
 * exchange, which runs the accepting side on an async thread against a listener on an ephemeral
 * port while the connecting side runs on the test thread, then returns both results together. The
 * fixture opens three vaults but makes only mac and windows trust each other, so stranger is the
 * untrusted device. The verifier tables call verify_server and verify_client directly on DER
 * bytes, with no socket.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "connection_status.hpp"
#include "file_certificates.hpp"
#include "network.hpp"
#include "paired_transport.hpp"
#include "polling.hpp"
#include "vault_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using connection_status::ConnectionPhase;
using network::ConnectAttempt;
using px::ErrorKind;
using transport::SecureStream;
namespace pt = paired_transport;

// Holds both handshake results so a test can check each side's success or error text on its own;
// one side failing does not hide what the other reported.
struct Outcome {
    px::Result<SecureStream> client;
    px::Result<SecureStream> server;
};

// Runs server(accepted socket) on a thread and client("127.0.0.1:port") here.
template <class Server, class Client> Outcome exchange(Server server, Client client) {
    // Port 0 lets the system pick a free port, and the bound port is read back so the client knows
    // where to connect.
    auto listener = network::listen_on("127.0.0.1:0");
    // EXPECT rather than ASSERT because gtest's ASSERT macros cannot be used in a function that
    // returns a value, so a failed listen only records a failure.
    EXPECT_TRUE(listener);
    const auto port = network::port_of(*network::local_address(listener->get()));
    // The accept and the server handshake run on another thread because the client handshake on
    // this thread must proceed at the same time. Capturing by reference holds because
    // accepting.get() runs before exchange returns.
    auto accepting = std::async(std::launch::async, [&] {
        auto fd = network::accept(listener->get());
        return server(std::move(**fd));
    });
    // get() blocks until the server handshake has finished, so both results are complete when the
    // Outcome is built.
    auto connected = client("127.0.0.1:" + std::to_string(port));
    return {std::move(connected), accepting.get()};
}

class PairedTransport : public ::testing::Test {
protected:
    void SetUp() override {
        // stranger has the same Mac role as mac but is never trusted, so refusals of it come from
        // identity, not role.
        mac = vault_fixture::open_vault(identity::kRoleMac);
        windows = vault_fixture::open_vault(identity::kRoleWindows);
        stranger = vault_fixture::open_vault(identity::kRoleMac);
        ASSERT_TRUE(mac && windows && stranger);
        ASSERT_TRUE(vault_fixture::trust_each_other(*mac, *windows));
        // Device ids are kept so tests can pin each side to the other.
        mac_id = *mac->device_id();
        windows_id = *windows->device_id();
    }

    std::shared_ptr<identity::Vault> mac, windows, stranger;
    std::string mac_id, windows_id;
};

TEST_F(PairedTransport, TrustedPeersConnectWithPhasesAndAgreeOnExports) {
    auto attempt = std::make_shared<ConnectAttempt>();
    // The server pins mac and requests the pairing protocol, while the client pins windows and
    // requests the SAS protocol. Both still end on kTrustedAlpn, because naming an expected peer
    // overrides the requested protocol on each side.
    auto out = exchange(
        [&](files::Fd fd) {
            return pt::accept_tls(windows, mac_id, std::move(fd), nullptr, pt::kPairingAlpn);
        },
        [&](const std::string& address) {
            // An expected peer forces the trusted id whatever the caller passes.
            return pt::connect_tls(mac, windows_id, address, attempt, pt::kSasAlpn);
        });
    ASSERT_TRUE(out.client) << out.client.error().text;
    ASSERT_TRUE(out.server) << out.server.error().text;
    EXPECT_EQ(attempt->phase(), ConnectionPhase::kConnected);
    EXPECT_EQ(out.client->alpn(), pt::kTrustedAlpn);
    EXPECT_EQ(out.server->alpn(), pt::kTrustedAlpn);
    EXPECT_EQ(SSL_version(out.client->ssl()), TLS1_3_VERSION);
    // The stream keeps the attempt it was connected with, so the phase checked above belongs to
    // this very connection.
    EXPECT_EQ(out.client->attempt(), attempt);

    EXPECT_EQ(*pt::peer_id(*out.client), windows_id);
    EXPECT_EQ(*pt::peer_id(*out.server), mac_id);
    // The platform comes from the peer's certificate, so each side sees the other's role, not its
    // own.
    EXPECT_EQ(*pt::peer_platform(*out.client), pt::kPlatformWindows);
    EXPECT_EQ(*pt::peer_platform(*out.server), pt::kPlatformMac);

    auto a = pt::sas_exporter(*out.client);
    auto b = pt::sas_exporter(*out.server);
    auto c = pt::exporter(*out.client);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->size(), pt::kExportSize);
    EXPECT_TRUE(*a == *b);
    // The SAS export and the general export of the same connection differ, so one cannot stand in
    // for the other. Both sides agree on the SAS export.
    EXPECT_FALSE(*a == *c);

    // No session ticket reaches the client, even after data has flowed.
    const std::uint8_t ping[] = {1, 2, 3};
    // Sending from server to client and reading it makes the client process any messages the
    // server sent after the handshake, such as TLS 1.3 session tickets, before the ticket check
    // runs.
    ASSERT_TRUE(out.server->write_all(ping));
    std::uint8_t got[3];
    ASSERT_TRUE(out.client->read_exact(got));
    EXPECT_EQ(SSL_SESSION_has_ticket(SSL_get0_session(out.client->ssl())), 0);
}

TEST_F(PairedTransport, RefusedPeers) {
    // A server that is not the expected peer: the connecting side's pin check refuses it.
    auto attempt = std::make_shared<ConnectAttempt>();
    auto out = exchange(
        [&](files::Fd fd) {
            // The stranger accepts with no expected peer, so its side raises no objection and the
            // refusal can only come from the client's pin on windows_id.
            return pt::accept_tls(stranger, std::nullopt, std::move(fd), nullptr, pt::kTrustedAlpn);
        },
        [&](const std::string& address) {
            return pt::connect_tls(mac, windows_id, address, attempt, pt::kTrustedAlpn);
        });
    ASSERT_FALSE(out.client);
    EXPECT_EQ(out.client.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(out.client.error().text, "peer is not trusted");
    // The phase stays at kAuthenticating because the failure came during certificate checking, so
    // the attempt never reached kConnected.
    EXPECT_EQ(attempt->phase(), ConnectionPhase::kAuthenticating);

    // A client the server does not trust: the accepting side refuses it.
    out = exchange(
        [&](files::Fd fd) {
            return pt::accept_tls(windows, mac_id, std::move(fd), nullptr, pt::kPairingAlpn);
        },
        [&](const std::string& address) {
            // This time the client has no expected peer, so only the server's pin on mac_id can
            // reject the stranger's certificate.
            return pt::connect_tls(stranger, std::nullopt, address, nullptr, pt::kTrustedAlpn);
        });
    ASSERT_FALSE(out.server);
    EXPECT_EQ(out.server.error().text, "peer is not trusted");

    // A revoked peer is refused before any TCP connection.
    ASSERT_TRUE(mac->revoke(windows_id));
    // PermissionDenied, rather than a connection error from port 1, shows that the vault's revoked
    // record was consulted first.
    auto revoked = pt::connect_tls(mac, windows_id, "127.0.0.1:1", nullptr, pt::kTrustedAlpn);
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().kind, ErrorKind::PermissionDenied);
    // Creating an endpoint for a revoked peer fails as well.
    EXPECT_FALSE(pt::Endpoint::create(mac, windows_id));
}

TEST_F(PairedTransport, NoCommonApplicationProtocolOnBothSides) {
    auto out = exchange(
        [&](files::Fd fd) {
            // Neither side names an expected peer, so each offers only what it asked for: SAS on
            // the server and pairing on the client, leaving no overlap.
            return pt::accept_tls(windows, std::nullopt, std::move(fd), nullptr, pt::kSasAlpn);
        },
        [&](const std::string& address) {
            return pt::connect_tls(mac, std::nullopt, address, nullptr, pt::kPairingAlpn);
        });
    ASSERT_FALSE(out.server);
    EXPECT_EQ(out.server.error().text, transport::kNoCommonProtocol);
    // Both sides report the same text and cause, so callers can tell a protocol mismatch apart
    // from a trust failure.
    EXPECT_EQ(out.server.error().cause, px::Cause::NoCommonProtocol);
    ASSERT_FALSE(out.client);
    EXPECT_EQ(out.client.error().text, transport::kNoCommonProtocol);
    EXPECT_EQ(out.client.error().cause, px::Cause::NoCommonProtocol);
}

TEST_F(PairedTransport, FileLinkKeepsItsOwnProtocol) {
    // The endpoint is pinned to windows_id and created before the exchange, then handed to
    // file_connect.
    auto endpoint = pt::Endpoint::create(mac, windows_id);
    ASSERT_TRUE(endpoint);
    auto attempt = std::make_shared<ConnectAttempt>();
    auto out = exchange(
        [&](files::Fd fd) {
            return pt::accept_tls(windows, mac_id, std::move(fd), nullptr, pt::kFileAlpn);
        },
        [&](const std::string& address) {
            // The address text is resolved and its first entry is wrapped as a successful
            // optional, the shape file_connect takes for where the peer is.
            auto resolved = network::resolve(address);
            px::Result<std::optional<network::SocketAddress>> where =
                std::optional<network::SocketAddress>(resolved->front());
            return pt::file_connect(*endpoint, where, attempt);
        });
    ASSERT_TRUE(out.client) << out.client.error().text;
    // Unlike connect_tls with an expected peer, the file link negotiates kFileAlpn instead of
    // being switched to the trusted protocol.
    EXPECT_EQ(out.client->alpn(), pt::kFileAlpn);
    EXPECT_EQ(attempt->phase(), ConnectionPhase::kConnected);
}

TEST_F(PairedTransport, CancelStopsHandshakesOnBothSides) {
    // The peer of each side never speaks TLS.
    auto quiet_server = network::listen_on("127.0.0.1:0");
    // Nobody ever accepts on quiet_server, so the connecting side's handshake bytes sit unread.
    // listener supplies the accepting side with a raw TCP client that never writes.
    auto listener = network::listen_on("127.0.0.1:0");
    ASSERT_TRUE(quiet_server && listener);
    const auto quiet_address = *network::local_address(quiet_server->get());
    const auto text = "127.0.0.1:" + std::to_string(network::port_of(quiet_address));

    auto connecting_attempt = std::make_shared<ConnectAttempt>();
    auto connecting = std::async(std::launch::async, [&] {
        return pt::connect_tls(mac, windows_id, text, connecting_attempt, pt::kTrustedAlpn);
    });
    // A plain TCP connection with a one-second connect timeout. It never sends, so accept_tls
    // waits for a handshake that does not come.
    auto silent_client = network::connect(*network::local_address(listener->get()), 1s, nullptr);
    ASSERT_TRUE(silent_client);
    auto accepted = network::accept(listener->get());
    ASSERT_TRUE(accepted && *accepted);
    auto accepting_attempt = std::make_shared<ConnectAttempt>();
    auto accepting = std::async(std::launch::async, [&] {
        return pt::accept_tls(windows, mac_id, std::move(**accepted), accepting_attempt,
                              pt::kTrustedAlpn);
    });
    // The connecting side has sent its first handshake bytes and waits for an answer.
    ASSERT_TRUE(test_support::eventually(
        [&] { return test_support::unreadBytesAt(network::port_of(quiet_address)); }));
    // Bytes waiting at the quiet port prove the client handshake is under way, so its phase must
    // already be kAuthenticating.
    EXPECT_EQ(connecting_attempt->phase(), ConnectionPhase::kAuthenticating);
    // The time is taken just before the cancels so the bound below measures only how fast both
    // blocked handshakes return.
    const auto cancelled_at = std::chrono::steady_clock::now();
    connecting_attempt->cancel();
    accepting_attempt->cancel();
    auto c = connecting.get();
    auto s = accepting.get();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
    ASSERT_FALSE(c);
    ASSERT_FALSE(s);
    // Either ConnectionAborted or Interrupted is accepted from each side; the test does not fix
    // which of the two a cancel yields.
    for (const auto* r : {&c, &s}) {
        const auto kind = r->error().kind;
        EXPECT_TRUE(kind == ErrorKind::ConnectionAborted || kind == ErrorKind::Interrupted)
            << r->error().text;
    }
}

TEST_F(PairedTransport, PinCheckTable) {
    test_certs::Dir dir;
    // plain is self-signed with no role name. issued is signed by the separate issuer certificate,
    // so its issuer and subject differ.
    const auto plain = test_certs::slurp(test_certs::self_signed(dir, "plain").certificate);
    // The issuer is created in dir first so issued_by below can sign with it.
    test_certs::self_signed(dir, "issuer");
    const auto issued =
        test_certs::slurp(test_certs::issued_by(dir, "issuer", "issued").certificate);
    const auto windows_cert = windows->tls_identity()->certificate;
    // A valid device certificate followed by one zero byte. The table expects it to fail the
    // self-issued check rather than the size or parse check.
    auto trailing = windows_cert;
    trailing.push_back(0);

    // pinned accepts only windows_id. pairing has no expected peer and so accepts any well-formed
    // device certificate with a role name.
    const pt::Verifier pinned(windows_id, mac);
    const pt::Verifier pairing(std::nullopt, mac);
    struct Case {
        const char* why;
        const pt::Verifier& verifier;
        std::vector<std::uint8_t> der;
        std::size_t intermediates;
        std::string error; // empty: accepted
    };
    // Each row gives the error text expected from both directions, and an empty string means both
    // accept. The 8193-byte row sits one byte over the 8192 limit named in its description.
    const Case cases[] = {
        {"the expected peer", pinned, windows_cert, 0, ""},
        {"any device certificate while pairing", pairing, windows_cert, 0, ""},
        {"sent with an intermediate", pinned, windows_cert, 1, "invalid identity certificate"},
        {"not a certificate", pairing, {1, 2, 3}, 0, "invalid identity certificate"},
        {"longer than 8192 bytes", pairing, std::vector<std::uint8_t>(8193, 0x30), 0,
         "invalid identity certificate"},
        {"bytes after the certificate", pairing, trailing, 0, "invalid self-issued identity"},
        {"issued by another", pairing, issued, 0, "invalid self-issued identity"},
        {"another device", pinned, stranger->tls_identity()->certificate, 0, "peer is not trusted"},
        {"self-signed without a role name", pairing, plain, 0, "invalid peer platform role"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The same DER goes through both verify_server and verify_client, so a check missing from
        // either direction would show up here.
        auto server = c.verifier.verify_server(c.der, c.intermediates);
        auto client = c.verifier.verify_client(c.der, c.intermediates);
        if (c.error.empty()) {
            EXPECT_TRUE(server) << server.error().text;
            EXPECT_TRUE(client) << client.error().text;
        } else {
            ASSERT_FALSE(server);
            EXPECT_EQ(server.error().text, c.error);
            ASSERT_FALSE(client);
            EXPECT_EQ(client.error().text, c.error);
        }
    }
    // After revocation, the same pinned verifier refuses the certificate it accepted in the first
    // row, so trust is looked up at each verify call and not when the verifier was built.
    ASSERT_TRUE(mac->revoke(windows_id));
    auto revoked = pinned.verify_server(windows_cert, 0);
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().text, "peer is not trusted");
}

// Device certificates made with one key pair: the pin check and the path check must each refuse
// what the other lets through.
TEST_F(PairedTransport, PinCheckRefusesForgedExpiredAndPendingDevices) {
    auto key = identity::KeyPair::generate();
    auto other_key = identity::KeyPair::generate();
    ASSERT_TRUE(key && other_key);
    const std::string device = *key->device_id();
    // fresh is issued at the current time, and expired at time 1000. The table below expects the
    // expired one to fail with the platform-role error text.
    const auto fresh = *identity::issue_certificate(*key, identity::kRoleWindows, identity::now());
    const auto expired = *identity::issue_certificate(*key, identity::kRoleWindows, 1000);
    // Issuer and subject still agree, but another key made the signature.
    auto forged_cert = transport::parse_certificate(fresh);
    ASSERT_TRUE(forged_cert);
    ASSERT_GT(
        X509_sign(forged_cert.get(), static_cast<EVP_PKEY*>(other_key->native()), EVP_sha256()), 0);
    const auto forged = transport::certificate_der(forged_cert.get());

    // The device is recorded as pending only: a pairing attempt that never activated it.
    auto ticket = mac->begin_pairing(mac->current_time());
    ASSERT_TRUE(ticket);
    ASSERT_TRUE(mac->prepare(device, *identity::random16(), *ticket));

    const pt::Verifier pairing(std::nullopt, mac);
    const pt::Verifier pinned(device, mac);
    struct Case {
        const char* why;
        const pt::Verifier& verifier;
        std::vector<std::uint8_t> der;
        std::string error; // empty: accepted
    };
    // A pending record is enough for the unpinned pairing verifier to accept fresh, but not for a
    // verifier pinned to that device.
    const Case cases[] = {
        {"a fresh certificate while pairing", pairing, fresh, ""},
        {"signed by another key", pairing, forged, "invalid self-issued identity"},
        {"expired", pairing, expired, "invalid peer platform role"},
        {"the expected peer while its record is pending", pinned, fresh, "peer is not trusted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case runs in both directions. ASSERT_FALSE here ends the whole test on the first
        // verdict that was wrongly accepted.
        for (bool server : {true, false}) {
            auto verdict =
                server ? c.verifier.verify_server(c.der, 0) : c.verifier.verify_client(c.der, 0);
            if (c.error.empty()) {
                EXPECT_TRUE(verdict) << verdict.error().text;
            } else {
                ASSERT_FALSE(verdict);
                EXPECT_EQ(verdict.error().text, c.error);
            }
        }
    }
}

TEST_F(PairedTransport, EndpointsBindSessionsToLeases) {
    auto client = pt::Endpoint::create(mac, windows_id);
    auto server = pt::Endpoint::create(windows, mac_id);
    ASSERT_TRUE(client && server);
    // A 64-character id with no record in mac's vault is refused when the endpoint is created.
    EXPECT_FALSE(pt::Endpoint::create(mac, std::string(64, 'A')));

    // The placeholder error is overwritten by accepting.get(); it only gives the Result a value to
    // start with.
    px::Result<pt::Endpoint::Session> accepted = px::fail(ErrorKind::Other, "not run");
    auto listener = network::listen_on("127.0.0.1:0");
    ASSERT_TRUE(listener);
    const auto port = network::port_of(*network::local_address(listener->get()));
    auto accepting = std::async(std::launch::async, [&] {
        auto fd = network::accept(listener->get());
        return server->accept(std::move(**fd));
    });
    auto attempt = std::make_shared<ConnectAttempt>();
    // connect_attempt takes the caller's attempt, whereas the plain connect at the end does not.
    auto connected = client->connect_attempt("127.0.0.1:" + std::to_string(port), attempt);
    accepted = accepting.get();
    ASSERT_TRUE(connected) << connected.error().text;
    ASSERT_TRUE(accepted) << accepted.error().text;
    EXPECT_EQ(connected->lease->peer_id(), windows_id);
    EXPECT_EQ(accepted->lease->peer_id(), mac_id);
    EXPECT_TRUE(connected->lease->check());

    // Revoking the peer ends the lease of its live session at its next check.
    ASSERT_TRUE(mac->revoke(windows_id));
    // The lease of a session that is already established now fails its check, even though its
    // stream was never reconnected.
    EXPECT_FALSE(connected->lease->check());
    auto again = client->connect("127.0.0.1:" + std::to_string(port));
    ASSERT_FALSE(again);
    // The new connect is refused with PermissionDenied, the same kind a revoked peer gets from
    // connect_tls.
    EXPECT_EQ(again.error().kind, ErrorKind::PermissionDenied);
}

// Endpoints keep their TLS configurations and the vault its verified document between
// handshakes; a document changed in storage behind the vault's back still counts at the next one.
TEST_F(PairedTransport, DocumentChangedInStorageCountsAtTheNextHandshake) {
    struct Case {
        const char* why;
        // change receives the server vault's storage and the other vault's storage, and alters the
        // first behind server_vault's back.
        std::function<void(identity::MemoryStorage& stored, identity::MemoryStorage& other)> change;
        bool old_identity_connects;
        bool new_identity_connects;
    };
    // Writes other's document into stored by compare-and-swap against the hash of the current
    // contents. The server vault's storage then holds other_vault's identity.
    const auto replace = [](identity::MemoryStorage& stored, identity::MemoryStorage& other) {
        auto now = stored.load();
        auto next = other.load();
        ASSERT_TRUE(now && *now && next && *next);
        ASSERT_TRUE(stored.compare_exchange(identity::hash((*now)->span()), (*next)->span()));
    };
    // unchanged: only the old identity connects. Revoked: the server no longer trusts mac, so
    // neither connects. Replaced: the server now presents other_vault's identity, so only to_new
    // passes its pin.
    const Case cases[] = {
        {"unchanged", [](auto&, auto&) {}, true, false},
        {"another writer revokes the client",
         [&](identity::MemoryStorage& stored, auto&) {
             // The deleter does nothing, so this second vault shares stored without owning it. Its
             // revoke of mac_id changes the document that server_vault has cached.
             auto writer = vault_fixture::open_vault(
                 identity::kRoleWindows,
                 std::shared_ptr<identity::MemoryStorage>(&stored, [](auto*) {}));
             ASSERT_TRUE(writer && writer->revoke(mac_id));
         },
         false, false},
        {"the document is replaced by another identity", replace, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Fresh storage per case keeps one case's change from leaking into the next.
        auto stored = std::make_shared<identity::MemoryStorage>();
        auto other_stored = std::make_shared<identity::MemoryStorage>();
        auto server_vault = vault_fixture::open_vault(identity::kRoleWindows, stored);
        auto other_vault = vault_fixture::open_vault(identity::kRoleWindows, other_stored);
        ASSERT_TRUE(server_vault && other_vault);
        ASSERT_TRUE(vault_fixture::trust_each_other(*mac, *server_vault));
        // mac trusts both server_vault's and other_vault's identities, so either can pass a client
        // pin once the document has been replaced.
        ASSERT_TRUE(vault_fixture::trust_each_other(*mac, *other_vault));
        auto to_old = pt::Endpoint::create(mac, *server_vault->device_id());
        auto to_new = pt::Endpoint::create(mac, *other_vault->device_id());
        auto server = pt::Endpoint::create(server_vault, mac_id);
        ASSERT_TRUE(to_old && to_new && server);
        // Returns true only if both sides finish the handshake. The server lambda moves the stream
        // out of its session so exchange receives a SecureStream.
        const auto connect = [&](const pt::Endpoint& client) {
            px::Result<pt::Endpoint::Session> accepted = px::fail(ErrorKind::Other, "not run");
            auto out = exchange(
                [&](files::Fd fd) {
                    accepted = server->accept(std::move(fd));
                    return accepted ? px::Result<SecureStream>(std::move(accepted->stream))
                                    : px::unexpected(accepted.error());
                },
                [&](const std::string& address) -> px::Result<SecureStream> {
                    auto session = client.connect(address);
                    if (!session) return px::unexpected(session.error());
                    return std::move(session->stream);
                });
            return out.client && out.server;
        };
        ASSERT_TRUE(connect(*to_old)) << "the first connect warms every cache";
        c.change(*stored, *other_stored);
        EXPECT_EQ(connect(*to_old), c.old_identity_connects);
        // to_new pins other_vault's id, so it succeeds only when the server presents that replaced
        // identity.
        EXPECT_EQ(connect(*to_new), c.new_identity_connects);
    }
}

TEST(PeerPlatform, FirstRoleNameAmongTheNamesDecides) {
    test_certs::Dir dir;
    struct Case {
        const char* why;
        const char* names;
        std::optional<std::uint8_t> platform;
    };
    // Only role names decide the platform: an unrelated name before the Windows name is skipped,
    // and when both role names appear the first one wins.
    const Case cases[] = {
        {"unrelated name before the Windows name", "DNS:other.example,DNS:windows.pontivex.local",
         pt::kPlatformWindows},
        {"Mac name first", "DNS:mac.pontivex.local,DNS:windows.pontivex.local", pt::kPlatformMac},
        {"no role name", "DNS:other.example,IP:127.0.0.1", std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case writes its own numbered file, so no certificate or key from an earlier case is
        // reused.
        const auto cert = dir.file("c" + std::to_string(n++) + ".der");
        // The openssl command line makes a one-day self-signed P-256 certificate with the case's
        // subjectAltName, written as DER next to its key.
        test_certs::run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                        " -days 1 -subj /CN=x -addext subjectAltName=" +
                        std::string(c.names) + " -keyout " + cert + ".key -outform DER -out " +
                        cert);
        auto platform = pt::certificate_platform(test_certs::slurp(cert));
        ASSERT_EQ(bool(platform), c.platform.has_value());
        if (platform) {
            EXPECT_EQ(*platform, *c.platform);
        } else {
            // With no role name, the failure must be one that is_denied recognises rather than
            // some other error.
            EXPECT_TRUE(identity::is_denied(platform.error()));
        }
    }
}

} // namespace
