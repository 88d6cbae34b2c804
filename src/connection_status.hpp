// Connection status: the phase codes of a connection attempt, and the one rule that turns the error
// of a failed connection into the phase shown for it.
#pragma once

#include <cstdint>

#include "result.hpp"

namespace connection_status {

struct ConnectionPhase {
    static constexpr std::uint8_t kNone = 0; // not started, or failed for another reason
    static constexpr std::uint8_t kConnecting = 3;
    static constexpr std::uint8_t kAuthenticating = 4; // TCP is up, the TLS handshake runs
    static constexpr std::uint8_t kConnected = 5;
    static constexpr std::uint8_t kAuthenticationFailed = 7;
    static constexpr std::uint8_t kIncompatibleVersion = 8;

    // 8 when the two sides share no application protocol, 7 when the peer's identity or its data
    // was refused (permission denied, invalid data), else 0.
    static std::uint8_t failure(const px::Error& error);
};

} // namespace connection_status
