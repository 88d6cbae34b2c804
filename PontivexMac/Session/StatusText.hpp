// Text that came from the peer, made safe for one status line: control characters (and the
// backslash that introduces an escape) are written as escapes, so a display name cannot end a line
// or forge another.
#pragma once

#include <string>
#include <string_view>

namespace statusText {

inline std::string escaped(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace statusText
