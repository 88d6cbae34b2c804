// Hand-written frame bytes for golden tests: hex text with spaces, and a header builder that
// spells the 34-byte layout out field by field.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "protocol.hpp"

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

// A copy of b with the byte at `at` replaced.
inline Bytes with_byte(Bytes b, std::size_t at, std::uint8_t v) {
    b.at(at) = v;
    return b;
}

// One frame a decoder must refuse, with the kind (and version or type value) it must report.
struct DecodeCase {
    const char* why;
    Bytes frame;
    protocol::DecodeKind kind;
    std::uint16_t value = 0;
};

template <class Decoder, std::size_t N>
void expect_refusals(Decoder decode, const DecodeCase (&cases)[N]) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto r = decode(c.frame);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().value, c.value);
    }
}

} // namespace px_test
