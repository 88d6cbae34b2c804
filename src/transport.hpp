// Secure streams: the TLS stream every session, pairing and file connection runs over, and the
// certificate-file endpoints that pin one peer certificate.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "network.hpp"
#include "result.hpp"
#include "secret.hpp"

namespace transport {

inline constexpr std::string_view kFileAlpn = "pontivex/1";
// Bound on a whole handshake and on a whole blocking frame read.
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(3);
inline constexpr auto kFrameTimeout = std::chrono::seconds(3);
// Text of the handshake error that tells the peer speaks none of our application protocols,
// whether this side found no common id or the peer's alert said so; the error's cause is
// px::Cause::NoCommonProtocol.
inline constexpr std::string_view kNoCommonProtocol = "no application protocol";

struct SslFree {
    void operator()(SSL* p) const noexcept { SSL_free(p); }
    void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
    void operator()(X509* p) const noexcept { X509_free(p); }
    void operator()(X509_STORE* p) const noexcept { X509_STORE_free(p); }
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
using X509Ptr = std::unique_ptr<X509, SslFree>;
using X509StorePtr = std::unique_ptr<X509_STORE, SslFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, SslFree>;
// A TLS configuration, immutable once built and shared by every connection made from it.
using TlsConfig = std::shared_ptr<SSL_CTX>;
TlsConfig share(SSL_CTX* ctx);

// The text of the newest error on this thread's TLS error queue (the queue is cleared).
std::string library_error(std::string_view fallback);
// A whole DER certificate (no bytes after it), or none.
X509Ptr parse_certificate(std::span<const std::uint8_t> der);
std::vector<std::uint8_t> certificate_der(X509* certificate);

// Makes a server configuration accept exactly one ALPN id and refuse any other with the fatal
// "no application protocol" alert; a client configuration offers exactly that id.
px::Status set_alpn_server(SSL_CTX* ctx, std::string_view id);
px::Status set_alpn_client(SSL_CTX* ctx, std::string_view id);

// Installs the own certificate and its private key, decoded by the caller; a key that the library
// refuses or that does not match the certificate fails with kind other.
px::Status use_identity(SSL_CTX* ctx, X509* certificate, EVP_PKEY* key);
// The same from the certificate (DER, the whole chain) and its PKCS#8 DER private key.
px::Status use_identity(SSL_CTX* ctx, std::span<const std::uint8_t> certificate,
                        std::span<const std::uint8_t> pkcs8_key);

// Lets a caller-supplied certificate verifier say why it refused; the handshake error carries it.
void note_verify_failure(SSL* ssl, std::string_view text);

struct Link;

class SecureStream {
public:
    enum class Kind { PlainClient, PlainServer, CancellableClient, CancellableServer };

    // A TLS connection state over a socket; the handshake has not run yet.
    static px::Result<SecureStream> open(SslPtr ssl, bool server, files::Fd socket);
    static px::Result<SecureStream> open(SslPtr ssl, bool server,
                                         network::CancellableSocket socket);
    // The same TLS connection over a cancellable socket tied to attempt; a stream that is already
    // cancellable keeps its own attempt.
    static px::Result<SecureStream> cancellable(SecureStream stream,
                                                std::shared_ptr<network::ConnectAttempt> attempt);

    SecureStream(SecureStream&&) noexcept;
    SecureStream& operator=(SecureStream&&) noexcept;
    ~SecureStream();

    // Runs the handshake until it completes (interrupted once the attempt is cancelled), then the
    // socket's check; the deadline is cleared afterwards.
    px::Status handshake();
    // One step of the handshake in single-call mode, for callers that wait on the socket
    // themselves: true once complete (the deadline is then cleared), false while it waits for the
    // socket (SSL_want_write tells for which direction).
    px::Result<bool> handshake_step();

    // Application data; 0 at the end of the stream.
    px::Result<std::size_t> read(std::span<std::uint8_t> out);
    // One read that waits for nothing: the byte count (0 at the end of the stream), or none while
    // nothing has arrived.
    px::Result<std::optional<std::size_t>> try_read(std::span<std::uint8_t> out);
    px::Status read_exact(std::span<std::uint8_t> out);
    px::Status write_all(std::span<const std::uint8_t> bytes);
    px::Status flush();

    // Plain: the socket's read time-out. Cancellable: deadline and per-call limit.
    px::Status set_timeout(network::Duration timeout);
    // Cancellable only: a deadline from now, or none.
    void set_deadline(std::optional<network::Duration> from_now);
    // Cancellable only: the clock deadlines and time limits are read on.
    void set_clock(network::Now now);
    // One system call per socket read or write, waiting for nothing (reads of a polling caller).
    void set_single_call(bool on);

    Kind kind() const noexcept;
    bool is_server() const noexcept { return server_; }
    bool is_cancellable() const noexcept;
    // The cancellable socket's attempt; null over a plain socket.
    std::shared_ptr<network::ConnectAttempt> attempt() const;
    // Whether the cancellable socket's attempt was cancelled; false over a plain socket.
    bool cancelled() const noexcept;
    int fd() const noexcept;
    SSL* ssl() const noexcept { return ssl_.get(); }
    // The negotiated ALPN id; empty when none was agreed.
    std::string_view alpn() const;
    // The end-entity certificate the peer presented (DER); none when it presented none.
    std::optional<std::vector<std::uint8_t>> peer_certificate() const;
    // Keeps objects the TLS state refers to (a verifier, a vault) alive as long as the stream.
    void keep(std::shared_ptr<const void> object);

private:
    SecureStream(std::unique_ptr<Link> link, SslPtr ssl, bool server);
    static px::Result<SecureStream> open_link(std::unique_ptr<Link> link, SslPtr ssl, bool server);
    px::Error failure(int rc, std::string_view what);
    px::Result<std::optional<std::size_t>> read_once(std::span<std::uint8_t> out);

    std::unique_ptr<Link> link_;
    SslPtr ssl_;
    bool server_ = false;
    std::vector<std::shared_ptr<const void>> kept_;
};

// ---- certificate-file endpoints ----

// Own certificate (DER) and PKCS#8 DER private key, each a whole file.
struct FileIdentity {
    std::vector<std::uint8_t> certificate;
    px::SecretBytes key;
};

struct ClientSetup {
    std::vector<std::uint8_t> trusted_server;
    TlsConfig config;
};

struct ServerSetup {
    std::vector<std::uint8_t> trusted_client;
    TlsConfig config;
};

// A whole file; none for a null path, text that is not UTF-8, or any read error.
std::optional<std::vector<std::uint8_t>> read_path_bytes(const char* path);
std::optional<FileIdentity> load_file_identity(const char* certificate_path, const char* key_path);

px::Result<ClientSetup> client_config(const FileIdentity& identity,
                                      std::span<const std::uint8_t> trusted_server);
px::Result<ServerSetup> server_config(const FileIdentity& identity,
                                      std::span<const std::uint8_t> trusted_client);

// No-delay and 3-second read and write time-outs.
px::Status configure_socket(int fd);

// The server side of one certificate-file connection; the socket is closed on failure.
px::Result<SecureStream> accept(files::Fd socket, const ServerSetup& setup);
// The same in two steps for a caller that drives the handshake itself: the TLS state over the
// socket (3 seconds for the handshake), then the checks once the handshake completed.
px::Result<SecureStream> accept_open(files::Fd socket, const ServerSetup& setup);
px::Result<SecureStream> accept_checks(SecureStream stream, const ServerSetup& setup);
// The client side: the first resolved address of "host:port", the server name a DNS name or an
// IP address that the server's certificate must carry.
px::Result<SecureStream> connect(const ClientSetup& setup, std::string_view address,
                                 std::string_view server_name);

} // namespace transport
