// Hashes and key derivation from OpenSSL: SHA-256, HMAC-SHA256 and HKDF-SHA256 as published.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include <openssl/types.h>

#include "result.hpp"
#include "secret.hpp"

namespace crypto {

inline constexpr std::size_t kSha256Size = 32;
using Digest = std::array<std::uint8_t, kSha256Size>;
using Bytes = std::span<const std::uint8_t>;

// SHA-256 fed in pieces, for content that passes through in blocks.
class Sha256 {
public:
    static px::Result<Sha256> start();
    px::Status update(Bytes bytes);
    px::Result<Digest> finish();

private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const noexcept;
    };
    explicit Sha256(EVP_MD_CTX* ctx) noexcept : ctx_(ctx) {}
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// SHA-256 over the concatenation of the parts. Only a failed allocation stops it, reported as
// std::bad_alloc like any other.
Digest sha256(std::initializer_list<Bytes> parts);

// HMAC-SHA256 over the concatenation of the parts; an empty optional-like failure is an error.
px::Result<Digest> hmac_sha256(Bytes key, std::initializer_list<Bytes> parts);

// HKDF-SHA256 (extract and expand) into out.
px::Status hkdf_sha256(Bytes salt, Bytes key_material, Bytes info, std::span<std::uint8_t> out);

// Fills out from the operating system's random source.
px::Status random_bytes(std::span<std::uint8_t> out);

// Compares without stopping at the first difference.
bool equal(Bytes a, Bytes b) noexcept;

inline Bytes bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace crypto
