// Pairing messages: the type-12 frame with its JSON body, its limits and its validity rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pairing.hpp"

namespace {

using Frame = std::vector<std::uint8_t>;

// Joins the numbers with commas and no spaces inside brackets, giving JSON array text: {1,2}
// becomes "[1,2]" and an empty vector becomes "[]".
std::string numbers(const std::vector<int>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i)
        out += (i ? "," : "") + std::to_string(v[i]);
    return out + "]";
}

// Returns n consecutive numbers starting at from; counting(1, 16) gives 1..16, which is the
// operation used throughout.
std::vector<int> counting(int from, int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i)
        v.push_back(from + i);
    return v;
}

// The defaults describe a header that fits the default body of operation 1..16 at stage 3. Each
// refusal case copies it and changes one field, so that field is the only thing wrong.
struct Header {
    std::string magic = "PTVX";
    std::uint16_t version = 1;
    std::uint16_t type = 12;
    // Written big-endian, 0x0102030405060708 becomes the bytes 1,2,...,8, which are the first
    // eight bytes of kOp.
    std::uint64_t stream = 0x0102030405060708; // operation bytes 1..8
    std::uint64_t sequence = 3;
    std::uint64_t third = 0;
    // Any value from zero up is written as it stands, so a header can announce a length the body
    // does not have.
    int length = -1; // -1: the body's length
};

// Builds a 34-byte header followed by the body: 4 magic bytes, then version (2), type (2), stream
// (8), sequence (8), third (8) and length (2), each big-endian.
Frame frame(const Header& h, const std::string& body) {
    Frame f(h.magic.begin(), h.magic.end());
    // Appends the n low bytes of v, most significant first; put(12, 2) appends 0 and then 12.
    auto put = [&](std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i)
            f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(h.version, 2);
    put(h.type, 2);
    put(h.stream, 8);
    put(h.sequence, 8);
    put(h.third, 8);
    // The length field has two bytes, which is enough for the longest body used here (2015).
    put(h.length < 0 ? body.size() : static_cast<std::size_t>(h.length), 2);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// Writes the members in a fixed order: version, operation, stage, data. The extra text goes after
// data and before the closing brace, so it must begin with a comma; tests use it to add unknown or
// repeated members.
std::string body(int version, const std::vector<int>& op, int stage, const std::vector<int>& data,
                 const std::string& extra = "") {
    return "{\"version\":" + std::to_string(version) + ",\"operation\":" + numbers(op) +
           ",\"stage\":" + std::to_string(stage) + ",\"data\":" + numbers(data) + extra + "}";
}

// These match what message() builds, so encoded output and decoded fields can be compared against
// them directly.
const std::vector<int> kOp = counting(1, 16);
const std::vector<int> kData32(32, 7);

// Builds a message whose operation is 1..16, like kOp and the default header's stream, with
// data_size bytes of 7.
pairing::Message message(std::uint16_t version, std::uint8_t stage, std::size_t data_size) {
    pairing::Message m;
    m.version = version;
    for (int i = 0; i < 16; ++i)
        m.operation[i] = static_cast<std::uint8_t>(i + 1);
    m.stage = stage;
    m.data.assign(data_size, 7);
    return m;
}

TEST(PairingMessage, EncodesTheFrameByteForByte) {
    // Header written out from the frame table: magic, version 1, type 12, stream id = operation
    // bytes 0..7, sequence = stage, third word 0, payload length.
    const std::string text = body(2, kOp, 3, kData32);
    // The last two header bytes carry the body length, high byte first: a 300-byte body would give
    // 1, 44.
    Frame want = {'P',
                  'T',
                  'V',
                  'X',
                  0,
                  1,
                  0,
                  12,
                  1,
                  2,
                  3,
                  4,
                  5,
                  6,
                  7,
                  8,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  3,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  static_cast<std::uint8_t>(text.size() >> 8),
                  static_cast<std::uint8_t>(text.size())};
    want.insert(want.end(), text.begin(), text.end());
    // The encoder must produce exactly the hand-built bytes, header and JSON text both.
    auto encoded = pairing::Message::encode(message(2, 3, 32));
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, want);

    auto decoded = pairing::Message::decode(want);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->version, 2);
    EXPECT_EQ(decoded->stage, 3);
    // The header's stream field carries only operation bytes 1..8, so the expected 16 in the last
    // byte can only come from the JSON operation array.
    EXPECT_EQ(decoded->operation[15], 16);
    EXPECT_EQ(decoded->data, std::vector<std::uint8_t>(32, 7));
}

// The same table runs through encode and through decode, so a message refused on sending is also
// refused on receiving. The table expects the following: version 1 allows stages up to 10 and
// needs 33 data bytes at stages 1 and 2; version 2 allows stages up to 12 and needs 32 bytes at
// stage 1; stage 0, versions 0 and 3, and an all-zero operation are refused.
TEST(PairingMessage, ValidityRulesHoldWhenSendingAndReceiving) {
    struct Case {
        const char* why;
        std::uint16_t version;
        std::uint8_t stage;
        // Number of data bytes, each 7.
        std::size_t data;
        // When true, the operation is sixteen zeros instead of 1..16.
        bool zero_op;
        bool ok;
    };
    const Case cases[] = {
        {"v1 stage 1 with 33 bytes", 1, 1, 33, false, true},
        {"v1 stage 2 with 33 bytes", 1, 2, 33, false, true},
        {"v1 stage 1 with 32 bytes", 1, 1, 32, false, false},
        {"v1 stage 3 with 33 bytes", 1, 3, 33, false, false},
        {"v1 stage 10", 1, 10, 32, false, true},
        {"v1 stage 11", 1, 11, 32, false, false},
        {"v2 stage 1 with 32 bytes", 2, 1, 32, false, true},
        {"v2 stage 1 with 33 bytes", 2, 1, 33, false, false},
        {"v2 stage 12", 2, 12, 32, false, true},
        {"v2 stage 13", 2, 13, 32, false, false},
        {"stage 0", 2, 0, 32, false, false},
        {"version 3", 3, 1, 32, false, false},
        {"version 0", 0, 1, 32, false, false},
        {"all-zero operation id", 2, 1, 32, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto m = message(c.version, c.stage, c.data);
        // std::array::fill sets every operation byte to zero.
        if (c.zero_op) m.operation.fill(0);
        auto encoded = pairing::Message::encode(m);
        EXPECT_EQ(encoded.has_value(), c.ok);

        // The header is made to agree with the body: sequence equals the stage, and stream is zero
        // when the operation is. That way only the validity rule under test can make decoding
        // fail.
        Header h;
        h.sequence = c.stage;
        h.stream = c.zero_op ? 0 : h.stream;
        const std::vector<int> op = c.zero_op ? std::vector<int>(16, 0) : kOp;
        auto decoded = pairing::Message::decode(
            frame(h, body(c.version, op, c.stage, std::vector<int>(c.data, 7))));
        EXPECT_EQ(decoded.has_value(), c.ok);
        if (!decoded) {
            // Each refused case must report PermissionDenied, whichever rule it broke.
            EXPECT_EQ(decoded.error().kind, px::ErrorKind::PermissionDenied);
        }
    }
}

TEST(PairingMessage, DecoderRefusesFaultyFramesAndBodies) {
    // Pads the body with an unknown member to exactly n bytes.
    auto padded = [](std::size_t n) {
        // base ends in "pad":""}. Cutting the last two characters, adding n - base.size() x's and
        // putting back the quote and brace gives exactly n bytes. n must be at least base.size().
        const std::string base = body(2, kOp, 3, kData32, ",\"pad\":\"\"");
        return base.substr(0, base.size() - 2) + std::string(n - base.size(), 'x') + "\"}";
    };
    Header h;
    // Each copy of h differs from it in exactly one field, set below.
    Header magic = h, fversion = h, type = h, third = h, stream = h, sequence = h, longer = h;
    magic.magic = "PTVY";
    fversion.version = 2;
    type.type = 11;
    third.third = 1;
    // The last byte becomes 9, so the stream no longer equals operation bytes 1..8.
    stream.stream = 0x0102030405060709;
    sequence.sequence = 4;
    const std::string good = body(2, kOp, 3, kData32);
    // Announces one byte more than the body holds.
    longer.length = static_cast<int>(good.size()) + 1;

    struct Case {
        const char* why;
        Frame frame;
        bool ok;
    };
    // From these cases: bodies of up to 2014 bytes pass and 2015 fails; unknown members and white
    // space are accepted; a repeated member fails; any header field out of line fails; and only a
    // single JSON object is accepted, with integer members in range and an operation of 16 bytes.
    // Frame(33, 0) is shorter than the 34-byte header.
    const Case cases[] = {
        {"the plain message", frame(h, good), true},
        {"body of exactly 2014 bytes", frame(h, padded(2014)), true},
        {"body of 2015 bytes", frame(h, padded(2015)), false},
        {"unknown key", frame(h, body(2, kOp, 3, kData32, ",\"x\":{\"y\":[1]}")), true},
        {"white space around members", frame(h, " " + good + "\n"), true},
        {"stage twice", frame(h, body(2, kOp, 3, kData32, ",\"stage\":3")), false},
        {"stream id not the operation's first bytes", frame(stream, good), false},
        {"sequence not the stage", frame(sequence, good), false},
        {"magic PTVY", frame(magic, good), false},
        {"frame version 2", frame(fversion, good), false},
        {"frame type 11", frame(type, good), false},
        {"third word not zero", frame(third, good), false},
        {"length longer than the body", frame(longer, good), false},
        {"33 bytes", Frame(33, 0), false},
        {"stage as text",
         frame(h, "{\"version\":2,\"operation\":" + numbers(kOp) +
                      ",\"stage\":\"3\",\"data\":" + numbers(kData32) + "}"),
         false},
        {"stage as 3.0",
         frame(h, "{\"version\":2,\"operation\":" + numbers(kOp) +
                      ",\"stage\":3.0,\"data\":" + numbers(kData32) + "}"),
         false},
        {"data byte 256", frame(h, body(2, kOp, 3, std::vector<int>(32, 256))), false},
        {"data byte -1", frame(h, body(2, kOp, 3, std::vector<int>(32, -1))), false},
        {"operation of 15 bytes", frame(h, body(2, counting(1, 15), 3, kData32)), false},
        {"missing data", frame(h, "{\"version\":2,\"operation\":" + numbers(kOp) + ",\"stage\":3}"),
         false},
        {"text after the object", frame(h, good + "x"), false},
        {"a second object", frame(h, good + "{}"), false},
        {"an array, not an object", frame(h, "[" + good + "]"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto decoded = pairing::Message::decode(c.frame);
        EXPECT_EQ(decoded.has_value(), c.ok);
        if (!decoded) {
            EXPECT_EQ(decoded.error().kind, px::ErrorKind::PermissionDenied);
            // Every refusal carries the same kind and the same text, so the error does not say
            // which check failed.
            EXPECT_EQ(decoded.error().text, "identity or trust operation rejected");
        }
    }
}

// body_length reads just a 34-byte header, built here with an empty body, and returns the
// announced length. It refuses anything over 2014, so a too-long body is refused from the header
// alone.
TEST(PairingMessage, HeaderAnnouncingTooLongABodyIsRefusedBeforeTheBody) {
    Header h;
    h.length = 2015;
    const Frame header = frame(h, "");
    EXPECT_FALSE(pairing::body_length(header));
    h.length = 2014;
    // value_or(0) turns a refusal into 0, so it shows up as a mismatch rather than an exception.
    EXPECT_EQ(pairing::body_length(frame(h, "")).value_or(0), 2014u);
}

} // namespace
