// Hand-written frame bytes: hex text with spaces, and a header builder that spells the 34-byte
// layout out field by field. Needs nothing of the core, so application tests use it too.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace px_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(std::string_view text) {
    Bytes out;
    int high = -1;
    for (char ch : text) {
        int v;
        if (ch >= '0' && ch <= '9')
            v = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            v = ch - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

inline void put_be(Bytes& out, std::uint64_t v, int size) {
    for (int i = size - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void put_text(Bytes& out, std::string_view text) {
    put_be(out, text.size(), 2);
    out.insert(out.end(), text.begin(), text.end());
}

// "PTVX", version, type, stream id, sequence, time stamp, payload length.
inline Bytes header(std::uint16_t type, std::uint64_t stream, std::uint64_t sequence,
                    std::uint64_t timestamp, std::uint16_t payload_length,
                    std::uint16_t version = 1) {
    Bytes out = {'P', 'T', 'V', 'X'};
    put_be(out, version, 2);
    put_be(out, type, 2);
    put_be(out, stream, 8);
    put_be(out, sequence, 8);
    put_be(out, timestamp, 8);
    put_be(out, payload_length, 2);
    return out;
}

inline Bytes frame(std::uint16_t type, std::uint64_t stream, std::uint64_t sequence,
                   std::uint64_t timestamp, const Bytes& payload) {
    Bytes out =
        header(type, stream, sequence, timestamp, static_cast<std::uint16_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

} // namespace px_test
