/*
 * Checks the selection frame codec byte for byte. It builds a golden frame by hand, lists encoder
 * refusals for out-of-range fields, and lists decoder refusals in the order the decoder checks
 * them. payload assembles the selection payload field by field and frame wraps it. Each failing
 * case changes one byte or field of an otherwise valid frame.
 */
#include <gtest/gtest.h>

#include "frame_bytes.hpp"
#include "selection.hpp"

namespace {

using namespace px_test;
using protocol::DecodeKind;
using selection::Kind;
using selection::Reason;

// An acceptance: request 9, generations 4 and 5, route 7, device "DEV", display "D1".
Bytes payload(std::uint8_t kind, std::uint8_t reason, std::string_view device = "DEV",
              std::string_view display = "D1", const Bytes& ext = {}) {
    // The payload starts with version 0001, then one kind and one reason byte, three 8-byte
    // big-endian fields and a 4-byte route, then the two texts and a 2-byte extension length
    // followed by the extension.
    Bytes b = hex("0001");
    b.push_back(kind);
    b.push_back(reason);
    for (auto v : hex("0000000000000009 0000000000000004 0000000000000005 00000007"))
        b.push_back(v);
    put_text(b, device);
    put_text(b, display);
    put_be(b, ext.size(), 2);
    b.insert(b.end(), ext.begin(), ext.end());
    return b;
}

selection::Selection accepted() {
    // The C++ value that payload(1, 0) encodes: kind byte 1 is Accepted and reason 0 is None.
    return {"DEV", "D1", 9, 4, 5, 7, Kind::Accepted, Reason::None};
}

TEST(SelectionCodec, GoldenFrame) {
    // encode's arguments 1 and 9 match frame's second and third, and decoding the bytes must give
    // back every field.
    const Bytes want = frame(11, 1, 9, 0, payload(1, 0));
    EXPECT_EQ(*selection::encode(accepted(), 1, 9), want);
    auto s = selection::decode(want);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->device_id, "DEV");
    EXPECT_EQ(s->display_id, "D1");
    EXPECT_EQ(s->request_id, 9u);
    EXPECT_EQ(s->source_generation, 4u);
    EXPECT_EQ(s->target_generation, 5u);
    EXPECT_EQ(s->route_id, 7u);
    EXPECT_EQ(s->kind, Kind::Accepted);

    // Kind 2 with reason 5 decodes as a Busy rejection, even with two extension bytes present.
    auto busy = selection::decode(frame(11, 0, 0, 0, payload(2, 5, "DEV", "D1", hex("ABCD"))));
    ASSERT_TRUE(busy) << "any stream id and sequence; the extension is skipped";
    EXPECT_EQ(busy->reason, Reason::Busy);
}

TEST(SelectionCodec, EncoderRefusals) {
    struct Case {
        const char* why;
        void (*change)(selection::Selection&);
        DecodeKind kind;
    };
    const Case cases[] = {
        {"request id 0", [](selection::Selection& s) { s.request_id = 0; }, DecodeKind::Payload},
        {"source generation 0", [](selection::Selection& s) { s.source_generation = 0; },
         DecodeKind::Payload},
        {"target generation 0", [](selection::Selection& s) { s.target_generation = 0; },
         DecodeKind::Payload},
        {"empty device id", [](selection::Selection& s) { s.device_id.clear(); },
         DecodeKind::Payload},
        {"route 2^31", [](selection::Selection& s) { s.route_id = 1u << 31; }, DecodeKind::Payload},
        {"display id of 65536 bytes",
         [](selection::Selection& s) { s.display_id.assign(65536, 'x'); }, DecodeKind::Length},
        {"payload over 16350", [](selection::Selection& s) { s.display_id.assign(16320, 'x'); },
         DecodeKind::Length},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto s = accepted();
        c.change(s);
        // Each row alters one field of the valid acceptance, and encode must fail with that row's
        // error kind.
        auto r = selection::encode(s, 1, 1);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
    }
}

// Takes the frame by value and drops its last n bytes.
Bytes cut(Bytes b, std::size_t n) {
    b.resize(b.size() - n);
    return b;
}

TEST(SelectionCodec, DecoderRefusalsInCheckOrder) {
    const Bytes good = frame(11, 1, 1, 0, payload(1, 0));
    Bytes trailing = frame(11, 1, 1, 0, payload(1, 0));
    trailing.push_back(0);
    // Byte 33 is the byte the "payload length off" row alters, so raising it by one along with the
    // extra zero keeps the stated length true, and only the payload parser can object.
    trailing[33] += 1;
    const Bytes fixed_part = hex("0001 00 00 0000000000000009");
    // Rows follow the decoder's order: header fields first, then payload version, kind, reason,
    // their pairing, fixed fields, texts and trailing bytes. A fourth value, where present, is the
    // offending version or type; a rejection must carry a reason and an acceptance must not.
    const DecodeCase cases[] = {
        {"33 bytes", Bytes(good.begin(), good.begin() + 33), DecodeKind::Short},
        {"magic", with_byte(good, 1, 'X'), DecodeKind::Magic},
        {"version 3", with_byte(good, 5, 3), DecodeKind::Version, 3},
        {"type 10", with_byte(good, 7, 10), DecodeKind::Type, 10},
        {"payload length off", with_byte(good, 33, good[33] + 1), DecodeKind::Length},
        {"payload of 1 byte", frame(11, 1, 1, 0, hex("00")), DecodeKind::Length},
        {"payload version 2", frame(11, 1, 1, 0, hex("0002 00")), DecodeKind::Version, 2},
        {"no kind byte", frame(11, 1, 1, 0, hex("0001")), DecodeKind::Length},
        {"kind 3", frame(11, 1, 1, 0, hex("0001 03")), DecodeKind::Payload},
        {"no reason byte", frame(11, 1, 1, 0, hex("0001 00")), DecodeKind::Length},
        {"reason 6", frame(11, 1, 1, 0, hex("0001 02 06")), DecodeKind::Payload},
        {"rejected without reason", frame(11, 1, 1, 0, payload(2, 0)), DecodeKind::Payload},
        {"accepted with a reason", frame(11, 1, 1, 0, payload(1, 3)), DecodeKind::Payload},
        {"fixed part incomplete", frame(11, 1, 1, 0, fixed_part), DecodeKind::Length},
        {"display id truncated", frame(11, 1, 1, 0, cut(payload(1, 0), 3)), DecodeKind::Length},
        {"device id not UTF-8", frame(11, 1, 1, 0, payload(0, 0, "\xff")), DecodeKind::Payload},
        {"bytes after the extension", trailing, DecodeKind::Length},
        {"empty display id fails the re-encoding", frame(11, 1, 1, 0, payload(0, 0, "DEV", "")),
         DecodeKind::Payload},
    };
    expect_refusals([](const Bytes& b) { return selection::decode(b); }, cases);
}

} // namespace
