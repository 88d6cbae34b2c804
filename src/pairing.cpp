#include "pairing.hpp"

#include <cstdio>

namespace pairing {

Digest proof(const Key& key, const Digest& transcript, std::uint8_t stage) {
    const std::uint8_t stage_byte[1] = {stage};
    auto tag = crypto::hmac_sha256(key.span(), {transcript, stage_byte});
    // HMAC over fixed sizes fails only when OpenSSL cannot allocate.
    if (!tag) throw std::bad_alloc();
    return *tag;
}

px::Status verify(const Key& key, const Digest& transcript, std::uint8_t stage, Bytes received) {
    const Digest expected = proof(key, transcript, stage);
    if (!crypto::equal(expected, received)) return rejected();
    return {};
}

px::Result<px::SecretBytes> new_code(const std::function<px::Result<std::uint32_t>()>& draw) {
    for (;;) {
        auto v = draw();
        if (!v) return rejected();
        if (*v >= kCodeDrawBound) continue;
        char text[kCodeDigits + 1];
        std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(*v % 1'000'000u));
        px::SecretBytes code{std::string_view(text, kCodeDigits)};
        px::wipe(text, sizeof text);
        return code;
    }
}

px::Result<px::SecretBytes> new_code() {
    return new_code([]() -> px::Result<std::uint32_t> {
        std::uint8_t b[4];
        if (!crypto::random_bytes(b)) return px::fail(px::ErrorKind::Other, "random source failed");
        const std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                (std::uint32_t{b[2]} << 8) | b[3];
        px::wipe(b, sizeof b);
        return v;
    });
}

px::Result<px::SecretBytes> password(std::string_view code) {
    if (code.size() != kCodeDigits) return rejected();
    for (char c : code)
        if (c < '0' || c > '9') return rejected();
    return px::SecretBytes{code};
}

std::string upper_hex(Bytes bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::pair<std::string, std::string>
identities(std::string_view initiator_id, std::string_view responder_id, const Exporter& exporter) {
    // The initiator takes the "mac=" place whatever platform it runs on.
    std::string base = "Tandemdesk/PAIRING_V1/mac=";
    base += initiator_id;
    base += "/windows=";
    base += responder_id;
    base += "/tls=";
    base += upper_hex(exporter);
    return {"A/" + base, "B/" + base};
}

px::Result<Key> confirmation_key(px::SecretBytes& spake_key, const Exporter& exporter) {
    Key key(crypto::kSha256Size);
    auto derived = crypto::hkdf_sha256(exporter, spake_key.span(),
                                       crypto::bytes(kKeyConfirmationLabel), key.span());
    spake_key.clear();
    if (!derived) return rejected();
    return key;
}

Digest transcript(const Operation& operation, std::string_view initiator_id,
                  std::string_view responder_id, const Exporter& exporter, Bytes message_a,
                  Bytes message_b) {
    return crypto::sha256({crypto::bytes(kTranscriptLabel), operation, crypto::bytes(initiator_id),
                           crypto::bytes(responder_id), exporter, message_a, message_b});
}

} // namespace pairing
