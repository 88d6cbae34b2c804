// Hand-written frame bytes for golden tests (wire_bytes.hpp), and the refusals a decoder must
// report.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "protocol.hpp"
#include "wire_bytes.hpp"

namespace px_test {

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
