/*
 * Builds TLS 1.3 connections whose peers prove themselves with a pinned, self-signed certificate
 * instead of a certificate authority. prepare checks for a cancel, the vault's role and the
 * expected peer, then renews the own identity and takes the TLS configuration from a ConfigCache
 * keyed by side, protocol id and identity generation, building it when missing. build installs a
 * Verifier whose judge runs in place of the library's chain check, through verify_callback. A
 * connect runs prepare, connect, attach, socket_config and then the handshake, and moves the
 * attempt through its phases. An accept is split into accept_open and accept_checks, so a caller
 * can drive the handshake in between. Endpoint ties a vault to one peer id and turns each finished
 * stream into a Session that holds a SessionLease.
 */
#include "paired_transport.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <functional>

#include "connection_status.hpp"

namespace paired_transport {

using px::ErrorKind;
using transport::SecureStream;

namespace {

// Every pin or trust rejection in this file carries ErrorKind::InvalidData, whatever its text.
px::Error refused(std::string_view text) {
    return {ErrorKind::InvalidData, std::string(text)};
}

// The failed-Status form of refused, used by judge's early returns.
px::Status fail_with(std::string_view text) {
    return px::unexpected(refused(text));
}

// A first call with a null output only measures the length; the second writes into the buffer and
// advances p. An encoding failure gives an empty vector.
std::vector<std::uint8_t> name_der(X509_NAME* name) {
    const int len = i2d_X509_NAME(name, nullptr);
    if (len <= 0) return {};
    std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
    unsigned char* p = der.data();
    i2d_X509_NAME(name, &p);
    return der;
}

// The library's standard path validation with the certificate as its own and only anchor.
bool path_valid(X509* certificate, int purpose, std::optional<std::string_view> host) {
    // The only anchor is the certificate itself, so validation succeeds only when it signs itself
    // and passes the purpose check and, when given, the host check.
    transport::X509StorePtr store(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        X509_STORE_CTX_free);
    // Each step runs only when the one before succeeded, so a failed allocation or setup gives
    // false without verifying.
    bool ok = store && ctx && X509_STORE_add_cert(store.get(), certificate) == 1 &&
              X509_STORE_CTX_init(ctx.get(), store.get(), certificate, nullptr) == 1 &&
              X509_STORE_CTX_set_purpose(ctx.get(), purpose) == 1;
    // With a host, one of the certificate's names must match it, for example one of the two role
    // DNS names.
    if (ok && host) {
        ok = X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), host->data(),
                                         host->size()) == 1;
    }
    ok = ok && X509_verify_cert(ctx.get()) == 1;
    // A failed verification leaves entries in the thread's error queue; clearing them keeps a
    // later reader of that queue from seeing them.
    ERR_clear_error();
    return ok;
}

// Whether the certificate passes the server path check for one of the two role names.
bool names_a_role(X509* certificate) {
    // Short-circuits: the Windows name is tried only when the Mac name fails.
    return path_valid(certificate, X509_PURPOSE_SSL_SERVER, identity::kMacDnsName) ||
           path_valid(certificate, X509_PURPOSE_SSL_SERVER, identity::kWindowsDnsName);
}

// Installed through SSL_CTX_set_cert_verify_callback, so it replaces the library's whole chain
// verification. arg is the Verifier given in install. Returning 1 accepts the peer and 0 fails the
// handshake.
int verify_callback(X509_STORE_CTX* store_ctx, void* arg) {
    const auto* verifier = static_cast<const Verifier*>(arg);
    auto* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
    // Without the connection or the leaf certificate nothing can be judged, so the peer is
    // refused.
    if (!ssl || !leaf) return 0;
    // The stack the peer sent starts with its end-entity certificate.
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store_ctx);
    // With no stack the leaf alone is counted. A peer that sends its leaf and one authority gives
    // count 2, so intermediates is 1 and judge refuses it.
    const int count = sent ? sk_X509_num(sent) : 1;
    const std::size_t intermediates = count > 1 ? static_cast<std::size_t>(count - 1) : 0;
    const auto der = transport::certificate_der(leaf);
    // Each side judges the other: a server checks a client certificate, and a client checks a
    // server certificate.
    const auto check = SSL_is_server(ssl) ? Verifier::Check::Client : Verifier::Check::Server;
    auto verdict = verifier->judge(check, der, leaf, intermediates);
    if (verdict) return 1;
    // The verdict text goes to note_verify_failure for this connection, and the store error
    // becomes CERT_REJECTED, so the handshake fails.
    transport::note_verify_failure(ssl, verdict.error().text);
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_CERT_REJECTED);
    return 0;
}

} // namespace

// ---- Verifier ----

px::Status Verifier::pin_check(std::span<const std::uint8_t> der, std::size_t intermediates) const {
    // Only judge's pin stage runs, with no role-name or client-purpose checks; der is decoded
    // inside judge because no parsed certificate is passed.
    return judge(Check::Pin, der, nullptr, intermediates);
}

px::Status Verifier::verify_server(std::span<const std::uint8_t> der,
                                   std::size_t intermediates) const {
    return judge(Check::Server, der, nullptr, intermediates);
}

px::Status Verifier::verify_client(std::span<const std::uint8_t> der,
                                   std::size_t intermediates) const {
    return judge(Check::Client, der, nullptr, intermediates);
}

// Remembers the DER of the last certificate whose self-signature verified, so the same peer
// connecting again skips X509_verify. The lock is not held during verification, so two threads may
// both verify, and the later one stores its DER.
bool Verifier::self_signed(X509* certificate, std::span<const std::uint8_t> der) const {
    {
        std::lock_guard guard(verified_->lock);
        if (std::equal(der.begin(), der.end(), verified_->der.begin(), verified_->der.end()))
            return true;
    }
    // A get0 accessor, so the key stays owned by the certificate and is not freed here.
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    // The signature must verify under the certificate's own public key; on failure the error queue
    // is cleared and nothing is stored.
    if (!key || X509_verify(certificate, key) != 1) {
        ERR_clear_error();
        return false;
    }
    std::lock_guard guard(verified_->lock);
    verified_->der.assign(der.begin(), der.end());
    return true;
}

// The stages run in order: size and chain length, decoding, issuer equal to subject,
// self-signature, and the expected peer with its epoch. Pin stops there, Server adds the role
// names, and Client also needs client purpose. The callback passes an already parsed certificate;
// the public checks pass none.
px::Status Verifier::judge(Check check, std::span<const std::uint8_t> der, X509* parsed,
                           std::size_t intermediates) const {
    // The pin check, which both roles run first.
    if (intermediates > 0 || der.size() > kMaxCertificate)
        return fail_with("invalid identity certificate");
    // Owns the certificate only when judge decodes it itself; a certificate passed in by the
    // callback stays borrowed.
    transport::X509Ptr decoded;
    if (!parsed) {
        const unsigned char* p = der.data();
        // d2i advances p past the bytes it consumed, and the check below relies on that.
        decoded.reset(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        if (!decoded) {
            ERR_clear_error();
            return fail_with("invalid identity certificate");
        }
        // Trailing bytes are refused. A 900-byte buffer whose certificate ends at byte 880 stops
        // here.
        if (p != der.data() + der.size()) return fail_with("invalid self-issued identity");
        parsed = decoded.get();
    }
    X509_NAME* issuer = X509_get_issuer_name(parsed);
    X509_NAME* subject = X509_get_subject_name(parsed);
    // Issuer and subject must match by the library's comparison and also byte for byte in DER, so
    // names that compare equal but are encoded differently are refused.
    if (X509_NAME_cmp(issuer, subject) != 0 || name_der(issuer) != name_der(subject))
        return fail_with("invalid self-issued identity");
    // From the callback, der is the library's re-encoding of the leaf, so the cache in self_signed
    // compares like with like.
    if (!self_signed(parsed, der)) return fail_with("invalid self-issued identity");
    // With an expected peer, the certificate's id must equal it and the vault must still report an
    // active epoch for it. Without one, as in enrollment, any self-signed certificate passes this
    // stage.
    if (expected_) {
        auto id = identity::decoded_certificate_id(der);
        if (!id) return fail_with("invalid peer");
        if (*id != *expected_) return fail_with("peer is not trusted");
        if (!vault_->active_epoch(*expected_)) return fail_with("peer is not trusted");
    }
    transport::X509StorePtr anchors(X509_STORE_new());
    if (!anchors || X509_STORE_add_cert(anchors.get(), parsed) != 1)
        return fail_with(transport::library_error("invalid trust anchor"));
    // Pin callers only need the identity checks above.
    if (check == Check::Pin) return {};

    // A server names one of the two roles; a client is, in addition, fit for client use.
    if (!names_a_role(parsed)) return fail_with("invalid peer platform role");
    // Clients also need a path valid for client use, with no host check.
    if (check == Check::Client && !path_valid(parsed, X509_PURPOSE_SSL_CLIENT, std::nullopt))
        return fail_with("invalid peer certificate");
    return {};
}

// A server fails the handshake when the client sends no certificate; a client only asks to verify.
// The Verifier must outlive the context, which is why TlsSetup carries it and open_stream keeps it
// on the stream.
void Verifier::install(SSL_CTX* ctx, bool server) const {
    SSL_CTX_set_verify(
        ctx, server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verify_callback, const_cast<Verifier*>(this));
}

// ---- connecting and accepting ----

px::Status socket_config(int fd) {
    // Blocking mode is set whatever the socket's source, then the transport's own options are
    // applied. The first failure is returned.
    if (auto s = network::set_nonblocking(fd, false); !s) return s;
    return transport::configure_socket(fd);
}

// ---- TLS configurations ----

std::optional<TlsSetup> ConfigCache::find(bool server, std::string_view alpn,
                                          std::uint64_t generation) const {
    // An entry whose generation differs is a miss, so a renewed identity forces a rebuild.
    std::lock_guard guard(lock_);
    for (const auto& e : entries_)
        if (e.server == server && e.alpn == alpn && e.generation == generation) return e.setup;
    return std::nullopt;
}

// At most one entry is kept per side and protocol id, so the list grows only with new pairs, never
// with renewals.
void ConfigCache::keep(bool server, std::string_view alpn, std::uint64_t generation,
                       const TlsSetup& setup) {
    std::lock_guard guard(lock_);
    for (auto& e : entries_) {
        if (e.server == server && e.alpn == alpn) {
            e.generation = generation; // the configuration of an older identity goes
            e.setup = setup;
            return;
        }
    }
    entries_.push_back({server, std::string(alpn), generation, setup});
}

namespace {

// Pinning both the lowest and highest version to 1.3 refuses every other protocol version.
px::Result<TlsSetup> build(const std::shared_ptr<identity::Vault>& vault,
                           const std::optional<std::string>& expected,
                           const identity::Credentials& own, bool server, std::string_view alpn) {
    // Leaves only entries raised by the calls below in the queue that library_error may read.
    ERR_clear_error();
    transport::TlsConfig ctx =
        transport::share(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    if (!ctx) return px::fail(ErrorKind::Other, transport::library_error("TLS refused"));
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1)
        return px::fail(ErrorKind::Other, transport::library_error("TLS version refused"));
    // The key is rebuilt from its scalar, not through the library's generic decoder (most of a
    // millisecond).
    auto key = identity::KeyPair::from_pkcs8(own.private_key.span());
    // A malformed stored key fails the build before any context state depends on it.
    if (!key) return px::fail(ErrorKind::Other, "invalid private key");
    auto certificate = transport::parse_certificate(own.certificate);
    if (!certificate) return px::fail(ErrorKind::Other, "invalid certificate");
    if (auto s = transport::use_identity(ctx.get(), certificate.get(),
                                         static_cast<EVP_PKEY*>(key->native()));
        !s)
        return px::unexpected(s.error());
    // Shared, so every copy of this TlsSetup taken from the cache uses the same Verifier and its
    // self-signature cache.
    auto verifier = std::make_shared<Verifier>(expected, vault);
    verifier->install(ctx.get(), server);
    // Every connection runs the full handshake, so the pin check and trust lookup always run.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    // One socket read takes whatever has arrived instead of a record header and then its body.
    SSL_CTX_set_read_ahead(ctx.get(), 1);
    // With no tickets sent, a client holds nothing to resume with, which matches the disabled
    // session cache.
    if (server) SSL_CTX_set_num_tickets(ctx.get(), 0);
    // The server selects from the offered ids, and the client offers this single id.
    auto set = server ? transport::set_alpn_server(ctx.get(), alpn)
                      : transport::set_alpn_client(ctx.get(), alpn);
    if (!set) return px::unexpected(set.error());
    return TlsSetup{std::move(ctx), std::move(verifier)};
}

// Steps before any socket: a cancelled attempt, the vault's role, the expected peer's record and
// the own identity (renewed when due); then the TLS configuration of the side, taken from the
// cache while the identity it was built from is still the vault's.
px::Result<TlsSetup> prepare(const std::shared_ptr<identity::Vault>& vault,
                             const std::optional<std::string>& expected,
                             const network::ConnectAttempt* attempt, bool server,
                             std::string_view alpn, ConfigCache* cache) {
    // A cancel that comes before any work returns Interrupted without touching the vault or the
    // network.
    if (attempt && attempt->cancelled()) return px::fail(ErrorKind::Interrupted, "cancelled");
    if (!identity::valid_role(vault->role())) return identity::denied();
    auto own = vault->renewed();
    if (!own) return px::unexpected(own.error());
    // The expected peer is checked against the same snapshot the own identity comes from.
    if (expected && !identity::active_epoch((*own)->snapshot, *expected)) return identity::denied();
    // The generation keys the cache. After a renewal it differs, find misses, and a configuration
    // with the new certificate is built.
    const std::uint64_t generation = (*own)->identity_generation;
    if (cache)
        if (auto hit = cache->find(server, alpn, generation)) return std::move(*hit);
    auto setup = build(vault, expected, (*own)->snapshot.identity, server, alpn);
    // Only a successful build is cached; a failure is returned and leaves the cache unchanged.
    if (setup && cache) cache->keep(server, alpn, generation, *setup);
    return setup;
}

// The TLS state over the socket on the attempt (a fresh one when none is given), with 3 seconds
// for the handshake.
px::Result<SecureStream> open_stream(TlsSetup setup, bool server, files::Fd socket,
                                     std::shared_ptr<network::ConnectAttempt> attempt) {
    ERR_clear_error();
    // Each connection gets its own TLS state on the shared configuration.
    transport::SslPtr ssl(SSL_new(setup.config.get()));
    if (!ssl) return px::fail(ErrorKind::Other, transport::library_error("TLS refused"));
    // A client always sends the Windows role name as the server name, whichever peer it reaches.
    if (!server) {
        const std::string name(identity::kWindowsDnsName);
        if (SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1)
            return px::fail(ErrorKind::Other, transport::library_error("server name refused"));
    }
    // A private attempt means the CancellableSocket always has one, and only dropping the socket
    // cancels it.
    if (!attempt) attempt = std::make_shared<network::ConnectAttempt>();
    auto cancellable = network::CancellableSocket::wrap(std::move(socket), std::move(attempt));
    if (!cancellable) return px::unexpected(cancellable.error());
    // The deadline counts from now, so it bounds the handshake that follows.
    cancellable->set_operation_timeout(transport::kHandshakeTimeout);
    auto stream = SecureStream::open(std::move(ssl), server, std::move(*cancellable));
    if (!stream) return stream;
    // Keeps the Verifier alive as long as the stream, because the context's callback argument
    // points to it.
    stream->keep(setup.verifier);
    return stream;
}

// The handshake over the socket, bounded by 3 seconds, then the agreed application protocol.
px::Result<SecureStream> handshake(TlsSetup setup, bool server, files::Fd socket,
                                   std::shared_ptr<network::ConnectAttempt> attempt,
                                   std::string_view alpn) {
    auto stream = open_stream(std::move(setup), server, std::move(socket), std::move(attempt));
    if (!stream) return stream;
    if (auto s = stream->handshake(); !s) return px::unexpected(s.error());
    // A peer that passed verification but agreed on another protocol id is still denied.
    if (stream->alpn() != alpn) return identity::denied();
    return stream;
}

// The id the accepting side agrees to: the caller's for pairing, the file id for file links,
// else the trusted session id.
std::string_view accepted_alpn(const std::optional<std::string>& expected, std::string_view alpn) {
    // With an expected peer and kPairingAlpn the server accepts kTrustedAlpn. With kFileAlpn it
    // stays kFileAlpn, and without an expected peer the caller's id is used unchanged.
    return !expected ? alpn : alpn == kFileAlpn ? kFileAlpn : kTrustedAlpn;
}

using AddressSource = std::function<px::Result<network::SocketAddress>()>;

// prepare runs before the address is resolved, so a cancel, a refused role or a stale peer fails
// without any network traffic.
px::Result<SecureStream> connect_to(std::shared_ptr<identity::Vault> vault,
                                    std::optional<std::string> expected, std::string_view alpn,
                                    std::shared_ptr<network::ConnectAttempt> attempt,
                                    const AddressSource& address, ConfigCache* cache) {
    auto setup = prepare(vault, expected, attempt.get(), false, alpn, cache);
    if (!setup) return px::unexpected(setup.error());
    if (attempt) attempt->set_phase(connection_status::ConnectionPhase::kConnecting);
    // Resolved only after prepare, and only once.
    auto target = address();
    if (!target) return px::unexpected(target.error());
    // Polls the attempt, so a cancel from another thread ends the connect within one slice.
    auto socket = network::connect(*target, network::kConnectTimeout, attempt.get());
    if (!socket) return px::unexpected(socket.error());
    if (attempt) {
        // Attaching lets a later cancel shut the socket down during the handshake. An attempt
        // cancelled meanwhile refuses the attach, so the connect ends here.
        if (auto s = attempt->attach(socket->get()); !s) return px::unexpected(s.error());
        attempt->set_phase(connection_status::ConnectionPhase::kAuthenticating);
    }
    // Runs after attach so a cancel in between still reaches the socket.
    if (auto s = socket_config(socket->get()); !s) return px::unexpected(s.error());
    auto stream = handshake(std::move(*setup), false, std::move(*socket), attempt, alpn);
    // Only a finished handshake sets Connected. A failure leaves the phase at the last step
    // reached.
    if (stream && attempt) attempt->set_phase(connection_status::ConnectionPhase::kConnected);
    return stream;
}

} // namespace

px::Result<SecureStream> connect_tls(std::shared_ptr<identity::Vault> vault,
                                     std::optional<std::string> expected, std::string_view address,
                                     std::shared_ptr<network::ConnectAttempt> attempt,
                                     std::string_view alpn, ConfigCache* cache) {
    // With an expected peer the client always offers kTrustedAlpn, which is what accepted_alpn
    // makes the server agree to; enrollment keeps the caller's id.
    const std::string_view chosen = expected ? kTrustedAlpn : alpn;
    return connect_to(
        std::move(vault), std::move(expected), chosen, std::move(attempt),
        [address]() -> px::Result<network::SocketAddress> {
            // Only the first address is tried.
            auto all = network::resolve(address);
            if (!all) return px::unexpected(all.error());
            // The other addresses, in the system resolver's order, are dropped.
            return all->front();
        },
        cache);
}

px::Result<SecureStream> accept_open(std::shared_ptr<identity::Vault> vault,
                                     std::optional<std::string> expected, files::Fd socket,
                                     std::shared_ptr<network::ConnectAttempt> attempt,
                                     std::string_view alpn, ConfigCache* cache) {
    // The server is configured for the id it will accept, not for the caller's id.
    auto prepared =
        prepare(vault, expected, attempt.get(), true, accepted_alpn(expected, alpn), cache);
    if (!prepared) return px::unexpected(prepared.error());
    if (auto s = socket_config(socket.get()); !s) return px::unexpected(s.error());
    // Returns before the handshake, so the caller drives the handshake and then calls
    // accept_checks.
    return open_stream(std::move(*prepared), true, std::move(socket), std::move(attempt));
}

px::Result<SecureStream> accept_checks(SecureStream stream,
                                       const std::optional<std::string>& expected,
                                       std::string_view alpn) {
    // Checked after the handshake, because the agreed id is known only then.
    if (stream.alpn() != accepted_alpn(expected, alpn)) return identity::denied();
    return stream;
}

px::Result<SecureStream> accept_tls(std::shared_ptr<identity::Vault> vault,
                                    std::optional<std::string> expected, files::Fd socket,
                                    std::shared_ptr<network::ConnectAttempt> attempt,
                                    std::string_view alpn, ConfigCache* cache) {
    auto stream = accept_open(vault, expected, std::move(socket), std::move(attempt), alpn, cache);
    if (!stream) return stream;
    if (auto s = stream->handshake(); !s) return px::unexpected(s.error());
    return accept_checks(std::move(*stream), expected, alpn);
}

px::Result<px::SecretBytes> export_keying_material(const SecureStream& stream,
                                                   std::string_view label) {
    // No context value is passed, so both ends derive the same bytes from the label and the
    // session alone.
    px::SecretBytes out(kExportSize);
    ERR_clear_error();
    // The label separates the SAS exporter from the session exporter, giving unrelated bytes from
    // one session.
    if (SSL_export_keying_material(stream.ssl(), out.data(), out.size(), label.data(), label.size(),
                                   nullptr, 0, 0) != 1)
        return px::fail(ErrorKind::Other, transport::library_error("export refused"));
    return out;
}

px::Result<px::SecretBytes> sas_exporter(const SecureStream& stream) {
    return export_keying_material(stream, kSasExporterLabel);
}

px::Result<px::SecretBytes> exporter(const SecureStream& stream) {
    return export_keying_material(stream, kExporterLabel);
}

px::Result<std::string> peer_id(const SecureStream& stream) {
    auto der = stream.peer_certificate();
    // No peer certificate, for example before a handshake, is answered as a denial.
    if (!der) return identity::denied();
    return identity::decoded_certificate_id(*der); // the TLS library decoded it
}

px::Result<std::uint8_t> peer_platform(const SecureStream& stream) {
    auto der = stream.peer_certificate();
    if (!der) return identity::denied();
    return certificate_platform(*der);
}

// The first DNS name that equals a role name decides the platform; other name types and other DNS
// names are skipped.
px::Result<std::uint8_t> certificate_platform(std::span<const std::uint8_t> der) {
    auto cert = transport::parse_certificate(der);
    if (!cert) return identity::denied();
    std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(
        static_cast<GENERAL_NAMES*>(
            X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)),
        GENERAL_NAMES_free);
    // Clears what a missing or malformed alternative-name extension leaves in the error queue
    // before deciding.
    ERR_clear_error();
    if (!names) return identity::denied();
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        if (name->type != GEN_DNS) continue;
        const std::string_view dns(
            reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
            static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
        if (dns == identity::kMacDnsName) return kPlatformMac;
        if (dns == identity::kWindowsDnsName) return kPlatformWindows;
    }
    return identity::denied();
}

// ---- Endpoint ----

px::Result<Endpoint> Endpoint::create(std::shared_ptr<identity::Vault> vault, std::string peer_id) {
    // An Endpoint exists only for a peer the vault reports an active epoch for.
    if (!vault) return identity::denied();
    if (auto epoch = vault->active_epoch(peer_id); !epoch) return px::unexpected(epoch.error());
    return Endpoint(std::move(vault), std::move(peer_id));
}

// The lease is taken for the id in the certificate the handshake accepted, not for peer_id_.
px::Result<Endpoint::Session> Endpoint::with_lease(SecureStream stream,
                                                   const network::ConnectAttempt* attempt) const {
    auto der = stream.peer_certificate();
    if (!der) return identity::denied();
    auto id = identity::decoded_certificate_id(*der); // the TLS library decoded it
    if (!id) return px::unexpected(id.error());
    auto lease = identity::SessionLease::create(vault_, std::move(*id));
    if (!lease) return px::unexpected(lease.error());
    // A cancel that arrives while the lease is created is still honoured before the session is
    // returned.
    if (attempt && attempt->cancelled()) return px::fail(ErrorKind::Interrupted, "cancelled");
    if (auto s = (*lease)->check(); !s) return px::unexpected(s.error());
    return Session{std::move(stream), std::shared_ptr<identity::SessionLease>(std::move(*lease))};
}

// No attempt is given, so only the connect and handshake time limits bound this call.
px::Result<Endpoint::Session> Endpoint::connect(std::string_view address) const {
    auto stream = connect_tls(vault_, peer_id_, address, nullptr, kPairingAlpn, configs());
    if (!stream) return px::unexpected(stream.error());
    return with_lease(std::move(*stream), nullptr);
}

px::Result<Endpoint::Session>
Endpoint::connect_attempt(std::string_view address,
                          std::shared_ptr<network::ConnectAttempt> attempt) const {
    auto stream = connect_tls(vault_, peer_id_, address, attempt, kPairingAlpn, configs());
    if (!stream) return px::unexpected(stream.error());
    return with_lease(std::move(*stream), attempt.get());
}

// The three steps in one call, for callers that do not drive the handshake themselves.
px::Result<Endpoint::Session> Endpoint::accept(files::Fd socket) const {
    auto stream = accept_open(std::move(socket));
    if (!stream) return px::unexpected(stream.error());
    if (auto s = stream->handshake(); !s) return px::unexpected(s.error());
    return accept_checks(std::move(*stream));
}

px::Result<SecureStream> Endpoint::accept_open(files::Fd socket) const {
    return paired_transport::accept_open(vault_, peer_id_, std::move(socket), nullptr, kPairingAlpn,
                                         configs());
}

px::Result<Endpoint::Session> Endpoint::accept_checks(SecureStream stream) const {
    auto checked = paired_transport::accept_checks(std::move(stream), peer_id_, kPairingAlpn);
    if (!checked) return px::unexpected(checked.error());
    return with_lease(std::move(*checked), nullptr);
}

// ---- thin wrappers ----

px::Result<SecureStream>
file_connect(const Endpoint& endpoint,
             const px::Result<std::optional<network::SocketAddress>>& address,
             std::shared_ptr<network::ConnectAttempt> attempt) {
    // File connections always need an attempt, so they can be cancelled.
    if (!attempt) return px::fail(ErrorKind::InvalidInput, "no connect attempt");
    return connect_to(
        endpoint.vault(), endpoint.peer_id(), kFileAlpn, std::move(attempt),
        [&address]() -> px::Result<network::SocketAddress> {
            if (!address) return px::unexpected(address.error());
            // An address lookup that found nothing is answered as a denial, not as an error.
            if (!*address) return identity::denied();
            return **address;
        },
        endpoint.configs());
}

px::Result<SecureStream> file_accept(const Endpoint& endpoint, files::Fd socket,
                                     std::shared_ptr<network::ConnectAttempt> attempt) {
    return accept_tls(endpoint.vault(), endpoint.peer_id(), std::move(socket), std::move(attempt),
                      kFileAlpn, endpoint.configs());
}

px::Result<SecureStream> file_accept_open(const Endpoint& endpoint, files::Fd socket) {
    return accept_open(endpoint.vault(), endpoint.peer_id(), std::move(socket), nullptr, kFileAlpn,
                       endpoint.configs());
}

px::Result<SecureStream> file_accept_checks(const Endpoint& endpoint, SecureStream stream) {
    return accept_checks(std::move(stream), endpoint.peer_id(), kFileAlpn);
}

// With no expected peer, any self-signed certificate that names a role is accepted, and
// kPairingAlpn is offered as given.
px::Result<SecureStream> enrollment_connect(std::shared_ptr<identity::Vault> vault,
                                            std::string_view address,
                                            std::shared_ptr<network::ConnectAttempt> attempt) {
    return connect_tls(std::move(vault), std::nullopt, address, std::move(attempt), kPairingAlpn);
}

px::Result<SecureStream> sas_enrollment_connect(std::shared_ptr<identity::Vault> vault,
                                                std::string_view address,
                                                std::shared_ptr<network::ConnectAttempt> attempt) {
    return connect_tls(std::move(vault), std::nullopt, address, std::move(attempt), kSasAlpn);
}

// Accepts whichever self-signed peer completes the handshake with kSasAlpn.
px::Result<SecureStream> sas_enrollment_accept(std::shared_ptr<identity::Vault> vault,
                                               files::Fd socket,
                                               std::shared_ptr<network::ConnectAttempt> attempt) {
    return accept_tls(std::move(vault), std::nullopt, std::move(socket), std::move(attempt),
                      kSasAlpn);
}

px::Result<SecureStream> accept_attempt(std::shared_ptr<identity::Vault> vault,
                                        std::optional<std::string> expected, files::Fd socket,
                                        std::shared_ptr<network::ConnectAttempt> attempt) {
    return accept_tls(std::move(vault), std::move(expected), std::move(socket), std::move(attempt),
                      kPairingAlpn);
}

// No attempt, so this connect cannot be cancelled from another thread.
px::Result<SecureStream> pairing_connect(std::shared_ptr<identity::Vault> vault,
                                         std::optional<std::string> expected,
                                         std::string_view address) {
    return connect_tls(std::move(vault), std::move(expected), address, nullptr, kPairingAlpn);
}

} // namespace paired_transport
