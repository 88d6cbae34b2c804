// Numeric-comparison pairing (protocol version 2): both sides commit to random values over a TLS
// session made without trust, derive a six-digit code from it, and the users compare the codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "network.hpp"
#include "pairing.hpp"

namespace identity {
class Vault;
}
namespace paired_transport {
class ConfigCache;
}

namespace pairing_sas {

inline constexpr std::string_view kAlpn = "pontivex-pairing-sas/2";
inline constexpr std::string_view kExporterLabel = "EXPORTER-Pontivex-pairing-sas-v2";
inline constexpr std::string_view kCommitLabel = "Pontivex/PAIRING_SAS_V2/commit";
inline constexpr std::string_view kTranscriptLabel = "Pontivex/PAIRING_SAS_V2/transcript";
inline constexpr std::string_view kKeyConfirmationLabel =
    "Pontivex/PAIRING_SAS_V2/key-confirmation";
inline constexpr std::string_view kNumericComparisonLabel =
    "Pontivex/PAIRING_SAS_V2/numeric-comparison";

inline constexpr std::uint8_t kInitiatorRole = 1;
inline constexpr std::uint8_t kResponderRole = 2;
inline constexpr std::size_t kValueSize = 32;

using pairing::Bytes;
using pairing::Digest;
using Value = std::array<std::uint8_t, kValueSize>;

// One run's shared inputs; both sides build the same one.
struct Context {
    std::string initiator; // device id of the side that connected
    std::string responder; // device id of the side that listened
    pairing::Operation operation{};
    pairing::Exporter exporter{};

    std::vector<std::uint8_t> prefix(std::string_view label) const;
    Digest commitment(std::uint8_t role, Bytes value) const;
    Digest transcript(const Value& initiator_value, const Value& responder_value) const;
    px::Result<pairing::Key> key(std::string_view info) const;
    // The six-digit code the users compare.
    px::Result<std::string> code(const Digest& transcript) const;
};

// The revealed value when it matches its commitment; else the rejection error.
px::Result<Value> check_commitment(const Context& context, std::uint8_t role, Bytes commitment,
                                   Bytes value);

// The comparison document shown with event 5: {"code","peer"}, compact, in that key order.
px::SecretBytes comparison_document(std::string_view code, std::string_view peer);

// Connects to the peer at address ("host:port"), which must present the intended device id.
// With a cache the TLS configuration of the connection is taken from it.
px::Result<std::string> initiator(std::shared_ptr<identity::Vault> vault, std::string_view address,
                                  std::string_view intended_peer, const pairing::Callback& callback,
                                  const std::shared_ptr<pairing::PairControl>& control,
                                  paired_transport::ConfigCache* configs = nullptr);
// Owns the bound listener and closes it on every path.
px::Result<std::string> responder(std::shared_ptr<identity::Vault> vault, files::Fd listener,
                                  const pairing::Callback& callback,
                                  const std::shared_ptr<pairing::PairControl>& control,
                                  paired_transport::ConfigCache* configs = nullptr);

} // namespace pairing_sas
