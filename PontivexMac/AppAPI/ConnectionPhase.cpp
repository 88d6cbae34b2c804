/*
 * Maps connection phases among core phase bytes, case names, JSON strings and localized titles.
 * kRawValues is indexed by the enum's numeric value, so its order must follow kConnectionPhases
 * and the enum.
 */
#include "AppAPI/ConnectionPhase.hpp"

#include "AppAPI/L10n.hpp"

namespace {

// Entry i is the case name of the phase with code i; for example, entry 7 is
// "authenticationFailed".
constexpr std::array<std::string_view, kConnectionPhases.size()> kRawValues = {
    "offline",      "discovering",          "pairing",
    "connecting",   "authenticating",       "connected",
    "reconnecting", "authenticationFailed", "incompatibleVersion",
};

} // namespace

// Byte 0 is left out along with 9 and above, but offline is code 0 anyway, so 0 and 200 both give
// offline while 5 gives connected.
ConnectionPhase connectionPhase(std::uint8_t attemptPhase) {
    if (attemptPhase >= 1 && attemptPhase < kConnectionPhases.size())
        return kConnectionPhases[attemptPhase];
    return ConnectionPhase::offline;
}

std::string_view rawValue(ConnectionPhase phase) {
    const auto code = static_cast<std::size_t>(phase);
    // A value outside the enum, such as one cast from 12, reads as "offline" instead of indexing
    // past the table.
    return code < kRawValues.size() ? kRawValues[code] : kRawValues[0];
}

std::optional<ConnectionPhase> connectionPhaseFromRawValue(std::string_view raw) {
    // The match is exact and case-sensitive, so "Offline" yields none.
    for (std::size_t code = 0; code < kRawValues.size(); ++code)
        if (kRawValues[code] == raw) return kConnectionPhases[code];
    return std::nullopt;
}

std::string title(ConnectionPhase phase) {
    switch (phase) {
    case ConnectionPhase::offline:
        return L10n::text("Offline — sterowanie lokalne");
    case ConnectionPhase::discovering:
        return L10n::text("Wykrywanie urządzeń…");
    case ConnectionPhase::pairing:
        return L10n::text("Parowanie…");
    case ConnectionPhase::connecting:
        return L10n::text("Łączenie…");
    case ConnectionPhase::authenticating:
        return L10n::text("Uwierzytelnianie…");
    case ConnectionPhase::connected:
        return L10n::text("Połączono — sterowanie lokalne");
    case ConnectionPhase::reconnecting:
        return L10n::text("Ponowne łączenie…");
    case ConnectionPhase::authenticationFailed:
        return L10n::text("Uwierzytelnienie odrzucone");
    case ConnectionPhase::incompatibleVersion:
        return L10n::text("Niezgodna wersja — zaktualizuj oba urządzenia");
    }
    // Reached only for a value outside the named cases, which shows the offline title.
    return L10n::text("Offline — sterowanie lokalne");
}

json::Value toJson(ConnectionPhase phase) {
    return json::Value::string(rawValue(phase));
}

px::Result<ConnectionPhase> connectionPhaseFromJson(const json::Value& value) {
    auto raw = value.string();
    auto phase = raw ? connectionPhaseFromRawValue(*raw) : std::nullopt;
    // A non-string value and an unknown name fail alike, with the same message.
    if (!phase) return px::fail(px::ErrorKind::InvalidData, "unknown connection phase");
    return *phase;
}
