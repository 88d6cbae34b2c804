// The pinned transport between two devices: TLS 1.3 with the vault's self-issued identity on both
// sides, each side pinning the other's certificate to the vault's trust records, and the stored
// endpoints that bind a session connection to a session lease.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "identity.hpp"
#include "network.hpp"
#include "result.hpp"
#include "secret.hpp"
#include "transport.hpp"

namespace paired_transport {

// ALPN ids: every connection offers, and every listener accepts, exactly one.
inline constexpr std::string_view kTrustedAlpn = "tandemdesk-trusted/1";
inline constexpr std::string_view kFileAlpn = "korvan-file/1";
inline constexpr std::string_view kPairingAlpn = "tandemdesk-pairing/1";
inline constexpr std::string_view kSasAlpn = "pontivex-pairing-sas/2";

inline constexpr std::string_view kSasExporterLabel = "EXPORTER-Pontivex-pairing-sas-v2";
inline constexpr std::string_view kExporterLabel = "EXPORTER-Tandemdesk-pairing-v1";
inline constexpr std::size_t kExportSize = 32;

// Largest identity certificate a peer may present.
inline constexpr std::size_t kMaxCertificate = 8192;

// Peer platforms as the connection entry points report them.
inline constexpr std::uint8_t kPlatformMac = 1;
inline constexpr std::uint8_t kPlatformWindows = 2;

// The certificate verifier of both TLS sides for one connection.
class Verifier {
public:
    static constexpr std::string_view kDebugName = "TandemdeskVerifier";

    Verifier(std::optional<std::string> expected, std::shared_ptr<identity::Vault> vault)
        : expected_(std::move(expected)), vault_(std::move(vault)) {}

    // The checks both roles run first on the peer's end-entity certificate. Failures carry the
    // text that the handshake error reports.
    px::Status pin_check(std::span<const std::uint8_t> der, std::size_t intermediates) const;
    // The connecting side's verdict on the server, and the accepting side's on the client.
    px::Status verify_server(std::span<const std::uint8_t> der, std::size_t intermediates) const;
    px::Status verify_client(std::span<const std::uint8_t> der, std::size_t intermediates) const;

    // Installs this verifier as the configuration's certificate verifier; the verifier must
    // outlive every connection made from the configuration.
    void install(SSL_CTX* ctx, bool server) const;

    enum class Check { Pin, Server, Client };
    // One of the checks above over a certificate decoded once: `parsed` is the certificate of
    // `der` when the caller already holds it decoded, else null.
    px::Status judge(Check check, std::span<const std::uint8_t> der, X509* parsed,
                     std::size_t intermediates) const;

private:
    // The last certificate whose self-signature verified, shared by copies: a signature over the
    // same bytes verifies again, so only new bytes are checked. Trust is judged every time.
    struct Verified {
        std::mutex lock;
        std::vector<std::uint8_t> der;
    };
    bool self_signed(X509* certificate, std::span<const std::uint8_t> der) const;

    std::optional<std::string> expected_;
    std::shared_ptr<identity::Vault> vault_;
    std::shared_ptr<Verified> verified_ = std::make_shared<Verified>();
};

// A TLS configuration of one side and the verifier it calls.
struct TlsSetup {
    transport::TlsConfig config;
    std::shared_ptr<Verifier> verifier;
};

// The TLS configurations one endpoint has built, one per side and application protocol, each kept
// while the vault's identity is the generation it was built from.
class ConfigCache {
public:
    std::optional<TlsSetup> find(bool server, std::string_view alpn,
                                 std::uint64_t generation) const;
    void keep(bool server, std::string_view alpn, std::uint64_t generation, const TlsSetup& setup);

private:
    struct Entry {
        bool server;
        std::string alpn;
        std::uint64_t generation;
        TlsSetup setup;
    };
    mutable std::mutex lock_;
    std::vector<Entry> entries_;
};

// Blocking mode, no-delay, 3-second read and write time-outs, in this order.
px::Status socket_config(int fd);

// Opens a pinned TLS 1.3 connection to "host:port". With an expected peer the ALPN id is always
// "tandemdesk-trusted/1". The attempt, when given, receives the phases 3, 4 and 5 and can stop
// every step from another thread. With a cache the side's TLS configuration is taken from it.
px::Result<transport::SecureStream>
connect_tls(std::shared_ptr<identity::Vault> vault, std::optional<std::string> expected,
            std::string_view address, std::shared_ptr<network::ConnectAttempt> attempt,
            std::string_view alpn, ConfigCache* cache = nullptr);
// The accepting side over an accepted TCP connection (closed on every failure).
px::Result<transport::SecureStream> accept_tls(std::shared_ptr<identity::Vault> vault,
                                               std::optional<std::string> expected,
                                               files::Fd socket,
                                               std::shared_ptr<network::ConnectAttempt> attempt,
                                               std::string_view alpn, ConfigCache* cache = nullptr);
// The same in two steps for a caller that drives several handshakes at once: the TLS state over
// the accepted socket (3 seconds for the handshake, not yet run), then the checks once the
// handshake completed.
px::Result<transport::SecureStream> accept_open(std::shared_ptr<identity::Vault> vault,
                                                std::optional<std::string> expected,
                                                files::Fd socket,
                                                std::shared_ptr<network::ConnectAttempt> attempt,
                                                std::string_view alpn, ConfigCache* cache = nullptr);
px::Result<transport::SecureStream> accept_checks(transport::SecureStream stream,
                                                  const std::optional<std::string>& expected,
                                                  std::string_view alpn);

// 32 bytes of keying material with the label and no context value.
px::Result<px::SecretBytes> export_keying_material(const transport::SecureStream& stream,
                                                   std::string_view label);
px::Result<px::SecretBytes> sas_exporter(const transport::SecureStream& stream);
px::Result<px::SecretBytes> exporter(const transport::SecureStream& stream);

// The device id of the certificate the peer presented.
px::Result<std::string> peer_id(const transport::SecureStream& stream);
// kPlatformMac or kPlatformWindows, from the first role DNS name among the peer's names.
px::Result<std::uint8_t> peer_platform(const transport::SecureStream& stream);
// The same judgement over one certificate (DER).
px::Result<std::uint8_t> certificate_platform(std::span<const std::uint8_t> der);

// One trusted peer with the shared vault. Immutable but for its cache of TLS configurations (shared
// by its copies); its trust is checked on every connection.
class Endpoint {
public:
    struct Session {
        transport::SecureStream stream;
        std::shared_ptr<identity::SessionLease> lease;
    };

    // Fails with the vault's error unless the peer has an active trust record.
    static px::Result<Endpoint> create(std::shared_ptr<identity::Vault> vault, std::string peer_id);

    px::Result<Session> connect(std::string_view address) const;
    px::Result<Session> connect_attempt(std::string_view address,
                                        std::shared_ptr<network::ConnectAttempt> attempt) const;
    px::Result<Session> accept(files::Fd socket) const;
    // accept in two steps: the TLS state, then the checks and the lease after the handshake.
    px::Result<transport::SecureStream> accept_open(files::Fd socket) const;
    px::Result<Session> accept_checks(transport::SecureStream stream) const;

    const std::string& peer_id() const { return peer_id_; }
    const std::shared_ptr<identity::Vault>& vault() const { return vault_; }
    ConfigCache* configs() const { return configs_.get(); }

private:
    Endpoint(std::shared_ptr<identity::Vault> vault, std::string peer_id)
        : peer_id_(std::move(peer_id)), vault_(std::move(vault)),
          configs_(std::make_shared<ConfigCache>()) {}
    px::Result<Session> with_lease(transport::SecureStream stream,
                                   const network::ConnectAttempt* attempt) const;

    std::string peer_id_;
    std::shared_ptr<identity::Vault> vault_;
    std::shared_ptr<ConfigCache> configs_;
};

// The file data link: always the endpoint's peer and "korvan-file/1"; the address is the one the
// caller found (none, or the error met while getting it, fail as they are).
px::Result<transport::SecureStream>
file_connect(const Endpoint& endpoint,
             const px::Result<std::optional<network::SocketAddress>>& address,
             std::shared_ptr<network::ConnectAttempt> attempt);
px::Result<transport::SecureStream> file_accept(const Endpoint& endpoint, files::Fd socket,
                                                std::shared_ptr<network::ConnectAttempt> attempt);
px::Result<transport::SecureStream> file_accept_open(const Endpoint& endpoint, files::Fd socket);
px::Result<transport::SecureStream> file_accept_checks(const Endpoint& endpoint,
                                                       transport::SecureStream stream);

// Pairing connections: no expected peer.
px::Result<transport::SecureStream>
enrollment_connect(std::shared_ptr<identity::Vault> vault, std::string_view address,
                   std::shared_ptr<network::ConnectAttempt> attempt);
px::Result<transport::SecureStream>
sas_enrollment_connect(std::shared_ptr<identity::Vault> vault, std::string_view address,
                       std::shared_ptr<network::ConnectAttempt> attempt);
px::Result<transport::SecureStream>
sas_enrollment_accept(std::shared_ptr<identity::Vault> vault, files::Fd socket,
                      std::shared_ptr<network::ConnectAttempt> attempt);
px::Result<transport::SecureStream>
accept_attempt(std::shared_ptr<identity::Vault> vault, std::optional<std::string> expected,
               files::Fd socket, std::shared_ptr<network::ConnectAttempt> attempt);
px::Result<transport::SecureStream> pairing_connect(std::shared_ptr<identity::Vault> vault,
                                                    std::optional<std::string> expected,
                                                    std::string_view address);

} // namespace paired_transport
