/*
 * Memory zeroing and the SecretBytes buffer. Operations that replace, grow or shrink its storage
 * wipe the old bytes first, and equality compares equal-sized contents with a constant-time
 * compare.
 */
#include "secret.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#ifdef __GLIBC__
#include <string.h> // explicit_bzero
#endif

namespace px {

void wipe(void* data, std::size_t size) noexcept {
    if (!data || !size) return;
#ifdef __GLIBC__
    explicit_bzero(data, size); // a plain memset the compiler may not drop: several times faster
#else
    OPENSSL_cleanse(data, size);
#endif
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    if (this != &other) {
        clear();
        bytes_ = other.bytes_;
    }
    return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        clear();
        bytes_ = std::move(other.bytes_);
        other.clear();
    }
    return *this;
}

void SecretBytes::reserve(std::size_t n) {
    // Growth copies into a fresh block, then wipes the whole capacity of the old one before it is
    // released.
    if (n <= bytes_.capacity()) return;
    std::vector<std::uint8_t> grown;
    grown.reserve(n);
    grown.assign(bytes_.begin(), bytes_.end());
    clear();
    bytes_ = std::move(grown);
}

void SecretBytes::append(std::span<const std::uint8_t> more) {
    // Doubling the needed size keeps later appends from moving, and wiping, the bytes again on
    // each call.
    if (bytes_.size() + more.size() > bytes_.capacity()) reserve((bytes_.size() + more.size()) * 2);
    bytes_.insert(bytes_.end(), more.begin(), more.end());
}

void SecretBytes::resize(std::size_t n) {
    reserve(n);
    if (n < bytes_.size()) wipe(bytes_.data() + n, bytes_.size() - n);
    bytes_.resize(n);
}

void SecretBytes::clear() noexcept {
    // The whole capacity is wiped, not just the size, since bytes past the end may still hold data
    // left by an earlier shrink.
    wipe(bytes_.data(), bytes_.capacity());
    bytes_.clear();
}

bool SecretBytes::operator==(const SecretBytes& other) const noexcept {
    return bytes_.size() == other.bytes_.size() &&
           CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0;
}

} // namespace px
