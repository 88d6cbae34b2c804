// Connection status: the phase code shown for a connection that failed.
#pragma once

#include <cstdint>

#include "result.hpp"

namespace connection_status {

struct ConnectionPhase {
    static constexpr std::uint8_t kNone = 0;
    static constexpr std::uint8_t kAuthenticationFailed = 7;
    static constexpr std::uint8_t kIncompatibleVersion = 8;

    // 8 when the two sides share no application protocol, 7 when the peer's identity or its data
    // was refused (permission denied, invalid data), else 0.
    static std::uint8_t failure(const px::Error& error);
};

} // namespace connection_status
