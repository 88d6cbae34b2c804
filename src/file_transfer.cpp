#include "file_transfer.hpp"

#include <algorithm>
#include <optional>

#include "ffi_support.hpp"

namespace file_transfer {

using protocol::DecodeKind;
using protocol::refuse;

namespace {

constexpr std::uint8_t kPayloadVersion = 1;
constexpr std::uint8_t kOfferKind = 1;
constexpr std::uint8_t kCancelKind = 2;

// Decodes one code point of valid UTF-8 starting at `at`; the text is checked first.
char32_t next_code_point(std::string_view s, std::size_t& at) {
    const auto c = static_cast<unsigned char>(s[at]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[at + k]) & 0x3F);
    at += len;
    return cp;
}

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t at = 0; at < s.size();)
        out.push_back(next_code_point(s, at));
    return out;
}

bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool forbidden(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069))
        return true;
    constexpr std::u32string_view kPathCharacters = U"\"*/:<>?\\|";
    return kPathCharacters.find(c) != std::u32string_view::npos;
}

bool reserved_stem(std::u32string stem) {
    while (!stem.empty() && white_space(stem.back()))
        stem.pop_back();
    for (auto& c : stem)
        if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
    static const std::u32string_view kReserved[] = {
        U"CON",  U"PRN",  U"AUX",  U"NUL",  U"COM0", U"COM1", U"COM2",   U"COM3",
        U"COM4", U"COM5", U"COM6", U"COM7", U"COM8", U"COM9", U"LPT0",   U"LPT1",
        U"LPT2", U"LPT3", U"LPT4", U"LPT5", U"LPT6", U"LPT7", U"LPT8",   U"LPT9",
        U"COM¹", U"COM²", U"COM³", U"LPT¹", U"LPT²", U"LPT³", U"CONIN$", U"CONOUT$",
    };
    return std::find(std::begin(kReserved), std::end(kReserved), stem) != std::end(kReserved);
}

bool zero_id(const TransferId& id) {
    return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

} // namespace

bool safe_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxName || !ffi::valid_utf8(name)) return false;
    const auto cps = code_points(name);
    if (white_space(cps.front()) || white_space(cps.back())) return false;
    if (cps.front() == U'.' || cps.back() == U'.') return false;
    if (std::any_of(cps.begin(), cps.end(), forbidden)) return false;
    const auto dot = std::find(cps.begin(), cps.end(), U'.');
    return !reserved_stem(std::u32string(cps.begin(), dot));
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

protocol::Decoded<std::vector<std::uint8_t>> encode(const Message& message, std::uint64_t stream_id,
                                                    std::uint64_t sequence) {
    if (stream_id == 0 || sequence == 0) return refuse(DecodeKind::Payload);
    protocol::Writer w(kMaxControlFrame - protocol::kHeaderSize);
    w.u8(kPayloadVersion);
    if (const auto* offer = std::get_if<Offer>(&message)) {
        if (zero_id(offer->id) || offer->port == 0 || offer->size > kMaxFileSize ||
            !safe_name(offer->name))
            return refuse(DecodeKind::Payload);
        w.u8(kOfferKind);
        w.bytes(offer->id);
        w.u16(offer->port);
        w.u64(offer->size);
        w.text_bytes(offer->name);
    } else {
        const auto& cancel = std::get<Cancel>(message);
        if (zero_id(cancel.id)) return refuse(DecodeKind::Payload);
        w.u8(kCancelKind);
        w.bytes(cancel.id);
    }
    return protocol::build_frame(protocol::FrameType::FileControl, stream_id, sequence, 0,
                                 w.buffer());
}

protocol::Decoded<Message> decode(std::span<const std::uint8_t> bytes) {
    PX_TRY(header,
           protocol::check_frame(bytes, protocol::FrameType::FileControl, kMaxControlFrame));
    if (header->stream_id == 0 || header->sequence == 0 || header->timestamp != 0)
        return refuse(DecodeKind::Payload);
    if (bytes.size() < kCancelFrame) return refuse(DecodeKind::Length);
    protocol::Reader r(bytes.subspan(protocol::kHeaderSize));
    const std::uint8_t version = *r.u8();
    if (version != kPayloadVersion) return refuse(DecodeKind::Version, version);
    const std::uint8_t kind = *r.u8();
    TransferId id;
    const auto raw = *r.bytes(id.size());
    std::copy(raw.begin(), raw.end(), id.begin());
    if (zero_id(id)) return refuse(DecodeKind::Payload);
    if (kind == kCancelKind) {
        if (bytes.size() != kCancelFrame) return refuse(DecodeKind::Length);
        return Message{Cancel{id}};
    }
    if (kind != kOfferKind) return refuse(DecodeKind::Payload);
    if (bytes.size() < kMinOfferFrame) return refuse(DecodeKind::Length);
    Offer offer;
    offer.id = id;
    offer.port = *r.u16();
    offer.size = *r.u64();
    const auto name = *r.bytes(r.remaining());
    offer.name.assign(name.begin(), name.end());
    if (offer.port == 0 || offer.size > kMaxFileSize || !safe_name(offer.name))
        return refuse(DecodeKind::Payload);
    return Message{std::move(offer)};
}

bool validate_frame(std::span<const std::uint8_t> bytes) {
    return bool(decode(bytes));
}

} // namespace file_transfer
