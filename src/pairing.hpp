// Pairing: the messages both pairing protocols exchange, the attempt and control that bound a
// run, and code-entry pairing (SPAKE2 over a six-digit code, protocol version 1).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto.hpp"
#include "result.hpp"
#include "secret.hpp"

namespace pairing {

inline constexpr std::size_t kOperationSize = 16;
inline constexpr std::size_t kExporterSize = 32;
inline constexpr std::size_t kProofSize = 32;
inline constexpr std::size_t kCodeDigits = 6;
// Random values at or above this bound would bias the code, so they are drawn again.
inline constexpr std::uint32_t kCodeDrawBound = 4'294'000'000u;

using Operation = std::array<std::uint8_t, kOperationSize>;
using Exporter = std::array<std::uint8_t, kExporterSize>;
using Digest = crypto::Digest;
using Bytes = std::span<const std::uint8_t>;

inline constexpr std::string_view kRejectedText = "identity or trust operation rejected";

// The one error every pairing refusal answers.
inline px::Unexpected<px::Error> rejected() {
    return px::fail(px::ErrorKind::PermissionDenied, std::string(kRejectedText));
}

// HMAC-SHA256 key bytes; wiped when released.
using Key = px::SecretBytes;

// Proof of one stage: HMAC-SHA256(key, transcript || stage).
Digest proof(const Key& key, const Digest& transcript, std::uint8_t stage);
// Checks a received proof in constant time; the rejection error when it differs.
px::Status verify(const Key& key, const Digest& transcript, std::uint8_t stage, Bytes received);

// ---- code entry (protocol version 1) ----

inline constexpr std::string_view kCodeEntryAlpn = "tandemdesk-pairing/1";
inline constexpr std::string_view kCodeEntryExporterLabel = "EXPORTER-Tandemdesk-pairing-v1";
inline constexpr std::string_view kKeyConfirmationLabel = "Tandemdesk/PAIRING_V1/key-confirmation";
inline constexpr std::string_view kTranscriptLabel = "Tandemdesk/PAIRING_V1/transcript";

// A fresh six-digit code from the operating system's random source.
px::Result<px::SecretBytes> new_code();
// The same with the 32-bit draws supplied by the caller (a failed draw is an empty result).
px::Result<px::SecretBytes> new_code(const std::function<px::Result<std::uint32_t>()>& draw);

// The SPAKE2 password of a code: exactly six ASCII digits, taken as those bytes.
px::Result<px::SecretBytes> password(std::string_view code);

// SPAKE2 identities A and B, bound to both device ids and the TLS session.
std::pair<std::string, std::string>
identities(std::string_view initiator_id, std::string_view responder_id, const Exporter& exporter);

// Confirmation key from the SPAKE2 key; the SPAKE2 key is wiped.
px::Result<Key> confirmation_key(px::SecretBytes& spake_key, const Exporter& exporter);

Digest transcript(const Operation& operation, std::string_view initiator_id,
                  std::string_view responder_id, const Exporter& exporter, Bytes message_a,
                  Bytes message_b);

// Upper-case hexadecimal text of bytes.
std::string upper_hex(Bytes bytes);

} // namespace pairing
