// Plain OpenSSL TLS 1.3 with ECDSA P-256 identities, the baseline the benchmarks set our
// transport beside: one context per side, the peer pinned by a callback that compares its
// certificate with the one expected, no session resumption.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "files.hpp"
#include "identity.hpp"
#include "network.hpp"
#include "secret.hpp"

namespace plain_tls {

using Bytes = std::vector<std::uint8_t>;
using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

struct PlainIdentity {
    Bytes certificate;
    px::SecretBytes key; // PKCS#8
};

inline PlainIdentity make_identity(std::string_view role) {
    auto key = identity::KeyPair::generate();
    auto certificate = identity::issue_certificate(*key, role, identity::now());
    return {std::move(*certificate), std::move(*key->pkcs8())};
}

// The pin: the peer's end-entity certificate must be byte for byte the one expected.
inline int pin_callback(X509_STORE_CTX* store, void* arg) {
    const auto* expected = static_cast<const Bytes*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    unsigned char buffer[4096];
    unsigned char* p = buffer;
    const int len = leaf ? i2d_X509(leaf, nullptr) : -1;
    if (len <= 0 || len > static_cast<int>(sizeof buffer)) return 0;
    i2d_X509(leaf, &p);
    return expected->size() == static_cast<std::size_t>(len) &&
           std::memcmp(expected->data(), buffer, expected->size()) == 0;
}

inline CtxPtr plain_context(bool server, const PlainIdentity& own, const Bytes& peer) {
    CtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
    const unsigned char* c = own.certificate.data();
    X509* cert = d2i_X509(nullptr, &c, static_cast<long>(own.certificate.size()));
    const unsigned char* k = own.key.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(own.key.size()));
    SSL_CTX_use_certificate(ctx.get(), cert);
    SSL_CTX_use_PrivateKey(ctx.get(), key);
    X509_free(cert);
    EVP_PKEY_free(key);
    SSL_CTX_set_verify(ctx.get(),
                       server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER,
                       nullptr);
    SSL_CTX_set_cert_verify_callback(ctx.get(), pin_callback, const_cast<Bytes*>(&peer));
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    if (server) SSL_CTX_set_num_tickets(ctx.get(), 0);
    return ctx;
}

// Between empty reads the readers sleep in poll(2) instead of spinning, so that on a loaded
// machine a waiting thread does not use up its time slice; the wait is short, so bytes that a TLS
// library already holds are not left waiting.
inline void wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 1);
}

// Both ends of one plain TLS 1.3 connection over loopback TCP with no-delay, non-blocking as a
// poller's are. Frames are 42 bytes.
struct PlainEnds {
    plain_tls::PlainIdentity client_identity = plain_tls::make_identity(identity::kRoleMac);
    plain_tls::PlainIdentity server_identity = plain_tls::make_identity(identity::kRoleWindows);
    plain_tls::CtxPtr client_ctx =
        plain_tls::plain_context(false, client_identity, server_identity.certificate);
    plain_tls::CtxPtr server_ctx =
        plain_tls::plain_context(true, server_identity, client_identity.certificate);
    files::Fd a, b;
    SSL* sender = nullptr;
    SSL* receiver = nullptr;
    bool ok = false;

    PlainEnds() {
        auto listener = network::listen_on("127.0.0.1:0");
        auto address = network::local_address(listener->get());
        a = std::move(*network::connect(*address, network::kConnectTimeout, nullptr));
        b = std::move(**network::accept(listener->get()));
        for (int fd : {a.get(), b.get()}) {
            (void)network::set_nonblocking(fd, false);
            (void)network::set_nodelay(fd);
        }
        sender = SSL_new(client_ctx.get());
        receiver = SSL_new(server_ctx.get());
        SSL_set_fd(sender, a.get());
        SSL_set_fd(receiver, b.get());
        auto accepting = std::async(std::launch::async, [&] { return SSL_accept(receiver); });
        const bool connected = SSL_connect(sender) == 1;
        ok = connected && accepting.get() == 1;
        (void)network::set_nonblocking(b.get(), true);
        (void)network::set_nonblocking(a.get(), true);
    }
    ~PlainEnds() {
        SSL_free(sender);
        SSL_free(receiver);
    }

    static void send(SSL* ssl, std::span<const std::uint8_t> frame) {
        std::size_t done = 0;
        while (done < frame.size()) {
            std::size_t n = 0;
            if (SSL_write_ex(ssl, frame.data() + done, frame.size() - done, &n) == 1) done += n;
        }
    }
    static std::size_t receive(SSL* ssl, Bytes& buffer, const std::atomic<bool>* stop = nullptr) {
        constexpr std::size_t kFrame = 42;
        std::size_t done = 0;
        while (done < kFrame && !(stop && *stop)) {
            std::size_t n = 0;
            if (SSL_read_ex(ssl, buffer.data() + done, kFrame - done, &n) == 1)
                done += n;
            else
                wait_readable(SSL_get_fd(ssl));
        }
        return done == kFrame ? kFrame : 0;
    }
};

} // namespace plain_tls
