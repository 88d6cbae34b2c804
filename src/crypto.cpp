/*
 * Wraps OpenSSL's digest, MAC, KDF and random calls behind px results, turning each OpenSSL
 * failure into an Other-kind error with a short message. Sha256 keeps one digest context through
 * start, update and finish, and sha256 runs those three over its parts. hmac_sha256 and
 * hkdf_sha256 each fetch their algorithm, make a new context, pass a parameter list naming SHA256,
 * and free both through the deleters on every return path.
 */
#include "crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>
#include <new>

namespace crypto {
namespace {

// Deleters that let unique_ptr release the fetched algorithms and their contexts on each early
// return.
struct MacFree {
    void operator()(EVP_MAC* m) const noexcept { EVP_MAC_free(m); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }
};
struct KdfFree {
    void operator()(EVP_KDF* k) const noexcept { EVP_KDF_free(k); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* c) const noexcept { EVP_KDF_CTX_free(c); }
};

px::Unexpected<px::Error> crypto_failure(const char* what) {
    return px::fail(px::ErrorKind::Other, what);
}

// OpenSSL wants non-null pointers even for empty inputs.
void* param_ptr(Bytes b) {
    // A static byte gives a stable non-null address; the size passed with it stays zero, so
    // nothing is read from it.
    static std::uint8_t empty = 0;
    return b.empty() ? &empty : const_cast<std::uint8_t*>(b.data());
}

} // namespace

void Sha256::Free::operator()(EVP_MD_CTX* c) const noexcept {
    EVP_MD_CTX_free(c);
}

px::Result<Sha256> Sha256::start() {
    // The object is built before the check so that a failed EVP_MD_CTX_new and a failed init both
    // end in the same error; the constructor is private, so start is where a usable context comes
    // from.
    Sha256 sha(EVP_MD_CTX_new());
    if (!sha.ctx_ || EVP_DigestInit_ex(sha.ctx_.get(), EVP_sha256(), nullptr) != 1)
        return crypto_failure("SHA-256 unavailable");
    return sha;
}

px::Status Sha256::update(Bytes bytes) {
    if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1)
        return crypto_failure("SHA-256 failed");
    return {};
}

px::Result<Digest> Sha256::finish() {
    Digest out{};
    unsigned int size = 0;
    // Fails unless OpenSSL wrote exactly as many bytes as a Digest holds.
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &size) != 1 || size != out.size())
        return crypto_failure("SHA-256 failed");
    return out;
}

Digest sha256(std::initializer_list<Bytes> parts) {
    auto sha = Sha256::start();
    // ok short-circuits: after the first failed step no further update runs and finish is skipped.
    bool ok = bool(sha);
    for (auto part : parts)
        ok = ok && sha->update(part);
    auto digest = ok ? sha->finish() : px::Result<Digest>(crypto_failure("SHA-256 failed"));
    // Only allocation can fail here; there is no sensible value to go on with.
    if (!digest) throw std::bad_alloc();
    return *digest;
}

px::Result<Digest> hmac_sha256(Bytes key, std::initializer_list<Bytes> parts) {
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) return crypto_failure("HMAC unavailable");
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) return crypto_failure("HMAC unavailable");
    // A writable array because the parameter constructor takes a non-const char pointer; the size
    // 0 lets OpenSSL take the length from the string.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty key is passed as null with length 0.
    if (EVP_MAC_init(ctx.get(), key.empty() ? nullptr : key.data(), key.size(), params) != 1)
        return crypto_failure("HMAC init failed");
    for (auto part : parts)
        if (EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1)
            return crypto_failure("HMAC update failed");
    Digest out{};
    std::size_t size = 0;
    if (EVP_MAC_final(ctx.get(), out.data(), &size, out.size()) != 1 || size != out.size())
        return crypto_failure("HMAC final failed");
    return out;
}

px::Status hkdf_sha256(Bytes salt, Bytes key_material, Bytes info, std::span<std::uint8_t> out) {
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) return crypto_failure("HKDF unavailable");
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return crypto_failure("HKDF unavailable");
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, param_ptr(key_material),
                                          key_material.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, param_ptr(salt), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, param_ptr(info), info.size()),
        OSSL_PARAM_construct_end(),
    };
    // The length of out decides how many bytes HKDF produces; param_ptr keeps empty salt, key or
    // info non-null.
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
        return crypto_failure("HKDF failed");
    return {};
}

px::Status random_bytes(std::span<std::uint8_t> out) {
    // An empty request succeeds without calling OpenSSL.
    if (out.empty()) return {};
    if (RAND_priv_bytes(out.data(), static_cast<int>(out.size())) != 1)
        return crypto_failure("random source failed");
    return {};
}

bool equal(Bytes a, Bytes b) noexcept {
    // Sizes are compared directly; contents of equal length go through CRYPTO_memcmp, whose
    // running time does not depend on where the bytes differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace crypto
