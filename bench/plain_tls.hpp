// Plain OpenSSL TLS 1.3 with ECDSA P-256 identities, the baseline the benchmarks set our
// transport beside: one context per side, the peer pinned by a callback that compares its
// certificate with the one expected, no session resumption.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "identity.hpp"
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

} // namespace plain_tls
