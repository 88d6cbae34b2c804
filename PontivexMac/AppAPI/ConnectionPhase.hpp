// The connection phase shown to the user. Its JSON form is the case name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"
#include "result.hpp"

enum class ConnectionPhase : std::uint8_t {
    offline,
    discovering,
    pairing,
    connecting,
    authenticating,
    connected,
    reconnecting,
    authenticationFailed,
    incompatibleVersion,
};

inline constexpr std::array<ConnectionPhase, 9> kConnectionPhases = {
    ConnectionPhase::offline,
    ConnectionPhase::discovering,
    ConnectionPhase::pairing,
    ConnectionPhase::connecting,
    ConnectionPhase::authenticating,
    ConnectionPhase::connected,
    ConnectionPhase::reconnecting,
    ConnectionPhase::authenticationFailed,
    ConnectionPhase::incompatibleVersion,
};

// The phase of a core connection attempt's phase byte (3 connecting, 4 authenticating,
// 5 connected, 7 authentication failed, 8 incompatible version): bytes 1 to 8 give the phase with
// that code, every other byte offline.
ConnectionPhase connectionPhase(std::uint8_t attemptPhase);

// The case name ("offline", "authenticationFailed", ...), and the phase of a case name.
std::string_view rawValue(ConnectionPhase phase);
std::optional<ConnectionPhase> connectionPhaseFromRawValue(std::string_view raw);

// The text shown for the phase, in the interface language (read anew on every call).
std::string title(ConnectionPhase phase);

json::Value toJson(ConnectionPhase phase);
px::Result<ConnectionPhase> connectionPhaseFromJson(const json::Value& value);
