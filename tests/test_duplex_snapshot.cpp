/*
 * Tests the desk snapshot frame. duplex::encode writes a 34-byte header followed by the JSON that
 * write_json makes, and duplex::decode reverses this, reporting each refusal by its DecodeKind.
 * sample() and kSampleJson form a matched pair, so encoding is checked byte for byte and decoding
 * must reproduce the snapshot.
 */
#include "duplex.hpp"

#include <gtest/gtest.h>

#include "frame_bytes.hpp"

namespace {

using duplex::DeskSnapshot;
using protocol::DecodeKind;
using px_test::Bytes;

Bytes text_bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// The target generation is too large for a double to hold exactly, so the decimal text in
// kSampleJson checks exact 64-bit output. The placement's x of -5 checks negative numbers.
DeskSnapshot sample() {
    DeskSnapshot s;
    s.source_generation = 3;
    s.target_generation = 0x1122334455667788ULL;
    // The two unset optionals are left out of the placement JSON. Meanwhile, the config's
    // modifier_policy and scroll_scale_permille are written with their defaults even though
    // sample() never sets them.
    s.config.placements.push_back({{"L", "1"}, -5, 0, std::nullopt, std::nullopt});
    return s;
}

constexpr std::string_view kSampleJson =
    R"({"version":1,"source_generation":3,"target_generation":1234605616436508552,)"
    R"("config":{"version":1,"placements":[{"display":{"device_id":"L","display_id":"1"},)"
    R"("x":-5,"y":0}],"modifier_policy":"mac-shortcuts","scroll_scale_permille":1000}})";

TEST(DeskSnapshot, EncodesTheDocumentedFrame) {
    auto frame = duplex::encode(sample(), 0x0102030405060708ULL, 9);
    ASSERT_TRUE(frame);
    // The header holds the magic, version 1, type 13, encode's two numeric arguments and a zero
    // field. put_be then appends the payload length as two big-endian bytes.
    Bytes want = px_test::hex("50545658 0001 000d 0102030405060708 0000000000000009 "
                              "0000000000000000");
    px_test::put_be(want, kSampleJson.size(), 2);
    want.insert(want.end(), kSampleJson.begin(), kSampleJson.end());
    EXPECT_EQ(*frame, want);
    auto back = duplex::decode(*frame);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, sample());

    auto proposal = sample();
    proposal.proposal = true;
    // A proposal puts proposal:true first, ahead of version.
    auto text = duplex::write_json(proposal);
    EXPECT_EQ(text.rfind(R"({"proposal":true,"version":1,)", 0), 0u);
}

TEST(DeskSnapshot, EncodeRefusals) {
    // Zero in either numeric argument, a zero source generation, and a scroll scale of 99 are each
    // refused as Payload.
    EXPECT_EQ(duplex::encode(sample(), 0, 1).error().kind, DecodeKind::Payload);
    EXPECT_EQ(duplex::encode(sample(), 1, 0).error().kind, DecodeKind::Payload);
    auto bad = sample();
    bad.source_generation = 0;
    EXPECT_EQ(duplex::encode(bad, 1, 1).error().kind, DecodeKind::Payload);
    bad = sample();
    bad.config.scroll_scale_permille = 99;
    EXPECT_EQ(duplex::encode(bad, 1, 1).error().kind, DecodeKind::Payload);

    // A display id long enough to bring the payload to exactly 16350 bytes, then one more.
    auto big = sample();
    // base is the JSON length with the one-character display id. Each appended 'x' needs no
    // escaping, so it adds exactly one byte, and the payload reaches kMaxPayload.
    const std::size_t base = duplex::write_json(big).size();
    big.config.placements[0].display.display_id.append(protocol::kMaxPayload - base, 'x');
    ASSERT_EQ(duplex::write_json(big).size(), protocol::kMaxPayload);
    EXPECT_TRUE(duplex::encode(big, 1, 1));
    big.config.placements[0].display.display_id += 'x';
    EXPECT_EQ(duplex::encode(big, 1, 1).error().kind, DecodeKind::Length);
}

TEST(DeskSnapshot, DecodeRefusals) {
    // The frame is built independently with type 13, the same header numbers that frame_of gives,
    // and the sample JSON.
    const Bytes good = px_test::frame(13, 1, 1, 0, text_bytes(kSampleJson));
    auto payload = [](std::string_view json) {
        return px_test::frame(13, 1, 1, 0, text_bytes(json));
    };
    struct Case {
        const char* why;
        Bytes frame;
        DecodeKind want;
    };
    Bytes long_field = good;
    // Byte 33 is the low byte of the big-endian length, so adding or subtracting one makes the
    // field disagree with the payload by one byte.
    long_field[33] += 1;
    Bytes short_field = good;
    short_field[33] -= 1;
    // 33 bytes is one short of the header. Bytes 3, 5 and 7 are the last bytes of the magic,
    // version and type, and a wrong version or type counts as Payload, not Magic.
    const Case cases[] = {
        {"33 bytes", Bytes(good.begin(), good.begin() + 33), DecodeKind::Short},
        {"magic", px_test::with_byte(good, 3, 'Y'), DecodeKind::Magic},
        {"header version 2", px_test::with_byte(good, 5, 2), DecodeKind::Payload},
        {"type 12", px_test::with_byte(good, 7, 12), DecodeKind::Payload},
        {"length field one too long", long_field, DecodeKind::Length},
        {"length field one too short", short_field, DecodeKind::Length},
        {"not JSON", payload("{"), DecodeKind::Payload},
        {"empty payload", payload(""), DecodeKind::Payload},
        {"no config", payload(R"({"version":1,"source_generation":1,"target_generation":1})"),
         DecodeKind::Payload},
        {"source generation 0",
         payload(R"({"version":1,"source_generation":0,"target_generation":1,)"
                 R"("config":{"version":1,"placements":[]}})"),
         DecodeKind::Payload},
        {"version 2",
         payload(R"({"version":2,"source_generation":1,"target_generation":1,)"
                 R"("config":{"version":1,"placements":[]}})"),
         DecodeKind::Payload},
        {"proposal not a boolean",
         payload(R"({"proposal":1,"version":1,"source_generation":1,"target_generation":1,)"
                 R"("config":{"version":1,"placements":[]}})"),
         DecodeKind::Payload},
        {"config version 0 is not upgraded here",
         payload(R"({"version":1,"source_generation":1,"target_generation":1,)"
                 R"("config":{"version":0,"placements":[]}})"),
         DecodeKind::Payload},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto r = duplex::decode(c.frame);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.want);
    }
    // Unknown members, nested ones included, are skipped, and proposal is accepted after the other
    // members.
    auto unknown = duplex::decode(payload(
        R"({"extra":[1,{"a":null}],"version":1,"source_generation":1,)"
        R"("target_generation":2,"config":{"version":1,"placements":[]},"proposal":true})"));
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(unknown->proposal);
    EXPECT_EQ(unknown->target_generation, 2u);
    // On decode, the two numeric header fields may be 0 and the third may be nonzero, even though
    // encode refuses 0 in either of its numeric arguments.
    EXPECT_TRUE(duplex::decode(px_test::frame(13, 0, 0, 77, text_bytes(kSampleJson))));
}

} // namespace
