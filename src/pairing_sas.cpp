/*
 * Derives the values of one numeric-comparison run from a Context that both sides build alike.
 * These are the commitments to each side's random value, a transcript hash over both commitments
 * and both values, keys derived from the operation id and the TLS exporter, and the six-digit
 * code. Every hash input starts with prefix(label), so outputs made under different labels stay
 * apart. check_commitment compares a revealed value with the commitment received earlier.
 * comparison_document serialises the code and the peer for the user's comparison.
 */
#include "pairing_sas.hpp"

#include <cstdio>

#include "json.hpp"

namespace pairing_sas {
namespace {

// Tags at or above the bound would bias the code, so the next counter is tried.
constexpr std::uint32_t kCodeTagBound = pairing::kCodeDrawBound;
constexpr std::uint32_t kCodeModulus = 1'000'000;

} // namespace

// Concatenates label, operation id, initiator id, responder id and exporter in that order. Both
// sides get the same bytes only when their Contexts agree field by field.
std::vector<std::uint8_t> Context::prefix(std::string_view label) const {
    std::vector<std::uint8_t> out;
    out.reserve(label.size() + operation.size() + initiator.size() + responder.size() +
                exporter.size());
    auto add = [&](Bytes b) { out.insert(out.end(), b.begin(), b.end()); };
    add(crypto::bytes(label));
    add(operation);
    add(crypto::bytes(initiator));
    add(crypto::bytes(responder));
    add(exporter);
    return out;
}

Digest Context::commitment(std::uint8_t role, Bytes value) const {
    const std::uint8_t role_byte[1] = {role};
    // The role byte keeps the initiator's and the responder's commitments to the same value
    // distinct.
    return crypto::sha256({prefix(kCommitLabel), role_byte, value});
}

Digest Context::transcript(const Value& initiator_value, const Value& responder_value) const {
    return crypto::sha256({prefix(kTranscriptLabel), commitment(kInitiatorRole, initiator_value),
                           commitment(kResponderRole, responder_value), initiator_value,
                           responder_value});
}

px::Result<pairing::Key> Context::key(std::string_view info) const {
    pairing::Key key(crypto::kSha256Size);
    // Derives a SHA-256-sized key from the operation id and the exporter, with info as the HKDF
    // info. An HKDF failure is reported as the general rejection, not as its own error.
    if (!crypto::hkdf_sha256(operation, exporter, crypto::bytes(info), key.span()))
        return pairing::rejected();
    return key;
}

px::Result<std::string> Context::code(const Digest& transcript) const {
    auto k2 = key(kNumericComparisonLabel);
    if (!k2) return px::unexpected(k2.error());
    for (std::uint32_t counter = 0;; ++counter) {
        // The counter is written big-endian, so counter 1 is 00 00 00 01. Each retry gives a fresh
        // tag over the same transcript.
        const std::uint8_t c[4] = {
            static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
            static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
        auto tag = crypto::hmac_sha256(k2->span(), {transcript, c});
        if (!tag) return pairing::rejected();
        const std::uint32_t v = (std::uint32_t{(*tag)[0]} << 24) |
                                (std::uint32_t{(*tag)[1]} << 16) | (std::uint32_t{(*tag)[2]} << 8) |
                                (*tag)[3];
        // The tag is wiped before the bound check, so neither the retry path nor the return path
        // leaves a copy.
        px::wipe(tag->data(), tag->size());
        if (v >= kCodeTagBound) continue;
        char text[8];
        // Values below the bound are reduced modulo one million and printed with leading zeros.
        // For example, v = 1234567 gives "234567" and v = 42 gives "000042", so the text always
        // holds six digits plus the terminator.
        std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(v % kCodeModulus));
        std::string code(text, pairing::kCodeDigits);
        px::wipe(text, sizeof text);
        return code;
    }
}

px::Result<Value> check_commitment(const Context& context, std::uint8_t role, Bytes commitment,
                                   Bytes value) {
    // Wrong sizes are rejected before any hashing is done.
    if (value.size() != kValueSize || commitment.size() != crypto::kSha256Size)
        return pairing::rejected();
    if (!crypto::equal(context.commitment(role, value), commitment)) return pairing::rejected();
    Value out{};
    std::copy(value.begin(), value.end(), out.begin());
    return out;
}

px::SecretBytes comparison_document(std::string_view code, std::string_view peer) {
    auto doc = json::Value::object();
    doc.add("code", json::Value::string(code)).add("peer", json::Value::string(peer));
    return json::write_secret(doc, json::Form::Compact, json::KeyOrder::Ascending);
}

} // namespace pairing_sas
