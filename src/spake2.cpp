#include "spake2.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "crypto.hpp"

namespace spake2 {
namespace {

using Element = std::array<std::uint8_t, kElementSize>;
using Scalar = std::array<std::uint8_t, kScalarSize>;

// The blinding elements hash the seeds "M" and "N" to points of the prime-order subgroup (HKDF
// with the info "SPAKE2 arbitrary element", the first valid y at or after the hash, times 8).
// Every peer uses these exact encodings.
constexpr Element kM = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                        0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                        0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr Element kN = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                        0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                        0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

constexpr std::string_view kPasswordInfo = "SPAKE2 pw";
// 16 bytes beyond the scalar size keep the reduction modulo the group order unbiased.
constexpr std::size_t kPasswordExpansion = kScalarSize + 16;
constexpr std::size_t kWideScalarSize = crypto_core_ed25519_NONREDUCEDSCALARBYTES;

px::Unexpected<px::Error> group_failure() {
    return px::fail(px::ErrorKind::Other, "SPAKE2 arithmetic failed");
}

px::Unexpected<px::Error> refused() {
    return px::fail(px::ErrorKind::PermissionDenied, "SPAKE2 message refused");
}

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Wipes a local secret on every path out of a function.
template <class T> struct WipeOnExit {
    T& value;
    ~WipeOnExit() { px::wipe(value.data(), value.size()); }
};

} // namespace

const Element& element_m() noexcept {
    return kM;
}
const Element& element_n() noexcept {
    return kN;
}

px::Result<Scalar> password_scalar(std::span<const std::uint8_t> password) {
    // The zero salt equals the empty salt: HMAC pads its key with zeros.
    const std::array<std::uint8_t, crypto::kSha256Size> salt{};
    std::array<std::uint8_t, kPasswordExpansion> wide{};
    WipeOnExit<decltype(wide)> wipe_wide{wide};
    if (!crypto::hkdf_sha256(salt, password, crypto::bytes(kPasswordInfo), wide))
        return group_failure();
    // The expansion is a big-endian number; libsodium reduces little-endian 64-byte numbers.
    std::array<std::uint8_t, kWideScalarSize> little{};
    WipeOnExit<decltype(little)> wipe_little{little};
    std::reverse_copy(wide.begin(), wide.end(), little.begin());
    Scalar out{};
    crypto_core_ed25519_scalar_reduce(out.data(), little.data());
    return out;
}

px::Result<Exchange> Exchange::start(Side side, std::span<const std::uint8_t> password,
                                     std::span<const std::uint8_t> id_a,
                                     std::span<const std::uint8_t> id_b) {
    if (!sodium_ready()) return group_failure();
    Exchange ex;
    ex.side_ = side;
    auto pw = password_scalar(password);
    if (!pw) return px::unexpected(pw.error());
    ex.password_scalar_ = *pw;
    px::wipe(pw->data(), pw->size());
    ex.password_hash_ = crypto::sha256({password});
    ex.id_a_hash_ = crypto::sha256({id_a});
    ex.id_b_hash_ = crypto::sha256({id_b});

    // A zero scalar would make the element the identity; libsodium refuses it, so draw again.
    do {
        crypto_core_ed25519_scalar_random(ex.scalar_.data());
    } while (sodium_is_zero(ex.scalar_.data(), ex.scalar_.size()));

    Element own{}, blinding{};
    WipeOnExit<Element> wipe_own{own};
    WipeOnExit<Element> wipe_blinding{blinding};
    const Element& blind_base = side == Side::A ? kM : kN;
    if (crypto_scalarmult_ed25519_base_noclamp(own.data(), ex.scalar_.data()) != 0 ||
        crypto_scalarmult_ed25519_noclamp(blinding.data(), ex.password_scalar_.data(),
                                          blind_base.data()) != 0 ||
        crypto_core_ed25519_add(ex.outbound_.data() + 1, own.data(), blinding.data()) != 0)
        return group_failure();
    ex.outbound_[0] = static_cast<std::uint8_t>(side);
    return ex;
}

Exchange::Exchange(Exchange&& other) noexcept
    : side_(other.side_), finished_(other.finished_), scalar_(other.scalar_),
      password_scalar_(other.password_scalar_), password_hash_(other.password_hash_),
      id_a_hash_(other.id_a_hash_), id_b_hash_(other.id_b_hash_), outbound_(other.outbound_) {
    other.wipe();
    other.finished_ = true;
}

Exchange::~Exchange() {
    wipe();
}

void Exchange::wipe() noexcept {
    px::wipe(scalar_.data(), scalar_.size());
    px::wipe(password_scalar_.data(), password_scalar_.size());
    px::wipe(password_hash_.data(), password_hash_.size());
}

px::Result<px::SecretBytes> Exchange::finish(std::span<const std::uint8_t> peer_message) {
    if (finished_) return refused();
    finished_ = true;
    const auto peer_side = side_ == Side::A ? Side::B : Side::A;
    if (peer_message.size() != kMessageSize ||
        peer_message[0] != static_cast<std::uint8_t>(peer_side))
        return refused();
    const auto peer = peer_message.subspan(1);
    // A reflected message would let an attacker answer without knowing the password.
    if (std::memcmp(peer.data(), outbound_.data() + 1, kElementSize) == 0) return refused();
    // Canonical, on the curve, in the prime-order subgroup and not of small order.
    if (crypto_core_ed25519_is_valid_point(peer.data()) != 1) return refused();

    Scalar negated{};
    Element unblinding{}, unblinded{}, shared{};
    WipeOnExit<Scalar> w1{negated};
    WipeOnExit<Element> w2{unblinding};
    WipeOnExit<Element> w3{unblinded};
    WipeOnExit<Element> w4{shared};
    const Element& peer_blind = side_ == Side::A ? kN : kM;
    crypto_core_ed25519_scalar_negate(negated.data(), password_scalar_.data());
    if (crypto_scalarmult_ed25519_noclamp(unblinding.data(), negated.data(), peer_blind.data()) !=
            0 ||
        crypto_core_ed25519_add(unblinded.data(), peer.data(), unblinding.data()) != 0)
        return group_failure();
    // The unblinded element is the identity only for a peer that built its message from our
    // blinding alone; libsodium refuses to multiply it, and so do we.
    if (crypto_scalarmult_ed25519_noclamp(shared.data(), scalar_.data(), unblinded.data()) != 0)
        return refused();

    const std::span<const std::uint8_t> own = std::span(outbound_).subspan(1);
    const auto& element_a = side_ == Side::A ? own : peer;
    const auto& element_b = side_ == Side::A ? peer : own;
    auto digest =
        crypto::sha256({password_hash_, id_a_hash_, id_b_hash_, element_a, element_b, shared});
    px::SecretBytes key{std::span<const std::uint8_t>(digest)};
    px::wipe(digest.data(), digest.size());
    wipe();
    return key;
}

} // namespace spake2
