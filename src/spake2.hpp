// SPAKE2 over the Ed25519 group, the asymmetric construction with sides A and B that our peers
// speak: messages are a side letter and a group element, and both sides hash the same transcript.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "result.hpp"
#include "secret.hpp"

namespace spake2 {

inline constexpr std::size_t kElementSize = 32;
inline constexpr std::size_t kScalarSize = 32;
inline constexpr std::size_t kMessageSize = 1 + kElementSize;
inline constexpr std::size_t kKeySize = 32;

enum class Side : std::uint8_t { A = 'A', B = 'B' };

using Message = std::array<std::uint8_t, kMessageSize>;

// One side of one exchange. Holds the secret scalars and the password hash, wiped when it ends.
class Exchange {
public:
    // Picks a random scalar and computes the outbound message. Fails only when the random
    // source or the group arithmetic fails.
    static px::Result<Exchange> start(Side side, std::span<const std::uint8_t> password,
                                      std::span<const std::uint8_t> id_a,
                                      std::span<const std::uint8_t> id_b);

    Exchange(Exchange&& other) noexcept;
    Exchange& operator=(Exchange&&) = delete;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange();

    const Message& message() const noexcept { return outbound_; }

    // Finishes with the peer's message: exactly 33 bytes, the other side's letter, a valid
    // element of the prime-order group other than our own. Answers the 32-byte shared key.
    // An exchange finishes at most once.
    px::Result<px::SecretBytes> finish(std::span<const std::uint8_t> peer_message);

private:
    Exchange() = default;
    void wipe() noexcept;

    Side side_ = Side::A;
    bool finished_ = false;
    std::array<std::uint8_t, kScalarSize> scalar_{};
    std::array<std::uint8_t, kScalarSize> password_scalar_{};
    std::array<std::uint8_t, 32> password_hash_{};
    std::array<std::uint8_t, 32> id_a_hash_{};
    std::array<std::uint8_t, 32> id_b_hash_{};
    Message outbound_{};
};

// The password mapped to a scalar modulo the group order, little-endian.
px::Result<std::array<std::uint8_t, kScalarSize>>
password_scalar(std::span<const std::uint8_t> password);

// The blinding elements of sides A and B.
const std::array<std::uint8_t, kElementSize>& element_m() noexcept;
const std::array<std::uint8_t, kElementSize>& element_n() noexcept;

} // namespace spake2
