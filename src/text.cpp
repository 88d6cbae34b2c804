/*
 * Checks, decodes and repairs UTF-8, and formats bytes as hex. valid_utf8 is the strict check.
 * lossy_utf8 applies it one sequence at a time, keeping valid sequences and replacing the rest,
 * while code_points decodes without checking.
 */
#include "text.hpp"

#include <cstring>

namespace text {
namespace {

// Length of the sequence a lead byte starts (1 for ASCII and for bytes that start none).
std::size_t sequence_length(unsigned char c) noexcept {
    return c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
}

} // namespace

bool valid_utf8(std::string_view text) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // Runs of ASCII, the bulk of most texts, are checked eight bytes at a time.
        constexpr std::uint64_t kHighBits = 0x8080808080808080u;
        // memcpy reads the eight bytes with no alignment requirement. A word with any high bit
        // ends the fast path at that word's first byte, which the code below handles.
        for (std::uint64_t word; n - i >= sizeof word; i += sizeof word) {
            std::memcpy(&word, s + i, sizeof word);
            if (word & kHighBits) break;
        }
        if (i == n) break;
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        // Leads C0 and C1 are left out because they only start overlong two-byte forms, and leads
        // above F4 would exceed 0x10FFFF.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Overlong, surrogate and out-of-range values fail: E0 80 80 decodes to 0, which is under
        // 0x800, and ED A0 80 decodes to 0xD800.
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        const std::size_t len = c < 0x80 ? 1 : sequence_length(c);
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        // A sequence cut short by the end of the text uses only the bytes present, and a stray
        // continuation byte is returned as its own value.
        for (std::size_t k = 1; k < len && at + k < text.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
        out.push_back(cp);
        at += len;
    }
    return out;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t len = sequence_length(static_cast<unsigned char>(bytes[i]));
        // An invalid sequence advances one byte, so C0 80 becomes two replacement characters.
        if (i + len <= bytes.size() && valid_utf8(bytes.substr(i, len))) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            // These three bytes are the UTF-8 encoding of U+FFFD, the replacement character.
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

std::string hex(std::span<const std::uint8_t> bytes, Case letters) {
    const char* digits = letters == Case::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        // The high nibble comes first: 0xA5 becomes a5, or A5 with Case::Upper.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

} // namespace text
