/*
 * These tests check the pointer messages (frame types 15 to 18: motion, return, entered and
 * position) against golden frames in both directions. They also check the refusals each decoder
 * reports and the C encoders' return values. Each frame is the 34-byte header built by frame()
 * followed by the payload. Motion totals 51 bytes, return and position 54, and entered 42. The C
 * encoders return the frame length on success and -1 when a value is out of range, a lease, stream
 * or sequence is zero, or the buffer is null or too short.
 */
#include <gtest/gtest.h>

#include "frame_bytes.hpp"
#include "pointer_motion.hpp"
#include "pontivex.h"

namespace {

using namespace px_test;
using protocol::DecodeKind;

// Lease 0x0A0B0C0D0E0F1011, stream 2, sequence 3.
const Bytes kMotion = frame(15, 2, 3, 0, hex("0A0B0C0D0E0F1011 FFFF8000 00008000 01"));
// The payload is the lease followed by route 7, x -1 and y 1080 as big-endian 32-bit words.
const Bytes kReturn = frame(16, 2, 3, 0, hex("0A0B0C0D0E0F1011 00000007 FFFFFFFF 00000438"));
const Bytes kEntered = frame(17, 2, 3, 0, hex("0A0B0C0D0E0F1011"));
// Route 0x7fffffff is one below the route of 2^31 that decode_return refuses.
const Bytes kPosition = frame(18, 2, 3, 0, hex("0A0B0C0D0E0F1011 7FFFFFFF 00000000 00000001"));
constexpr std::uint64_t kLease = 0x0A0B0C0D0E0F1011ULL;

TEST(PointerMessages, GoldenFramesBothWays) {
    // dx and dy of -32768 and 32768 are the ends of the accepted range. clear true becomes the
    // final byte 01.
    EXPECT_EQ(*pointer_motion::encode({kLease, -32768, 32768, true}, 2, 3), kMotion);
    EXPECT_EQ(*pointer_motion::encode_return({kLease, 7, -1, 1080}, 2, 3), kReturn);
    EXPECT_EQ(*pointer_motion::encode_entered({kLease}, 2, 3), kEntered);
    EXPECT_EQ(*pointer_motion::encode_position({kLease, 0x7fffffff, 0, 1}, 2, 3), kPosition);

    auto m = pointer_motion::decode(kMotion);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->lease, kLease);
    EXPECT_EQ(m->dx, -32768);
    EXPECT_EQ(m->dy, 32768);
    EXPECT_TRUE(m->clear);
    auto r = pointer_motion::decode_return(kReturn);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->route_id, 7u);
    EXPECT_EQ(r->x, -1);
    EXPECT_EQ(r->y, 1080);
    EXPECT_EQ(pointer_motion::decode_entered(kEntered)->lease, kLease);
    EXPECT_EQ(pointer_motion::decode_position(kPosition)->route_id, 0x7fffffffu);
}

TEST(PointerMessages, DecoderRefusals) {
    Bytes longer = kReturn;
    longer.push_back(0);
    // The offsets count from the 34-byte header. Byte 5 is the version's low byte, 7 the type's,
    // 15 and 23 the low bytes of the stream id and sequence, and 33 the payload length's. dx fills
    // bytes 42 to 45 and clear is byte 50. Only a wrong size gives Length; bad magic and version
    // come back as Payload here. Setting bytes 44 and 45 of dx (FFFF8000) to 7F and FF gives
    // FFFF7FFF, which is -32769.
    const DecodeCase motion[] = {
        {"50 bytes", Bytes(kMotion.begin(), kMotion.end() - 1), DecodeKind::Length},
        {"magic", with_byte(kMotion, 0, 'Q'), DecodeKind::Payload},
        {"version 2", with_byte(kMotion, 5, 2), DecodeKind::Payload},
        {"type 16 frame of 51 bytes", with_byte(kMotion, 7, 16), DecodeKind::Payload},
        {"payload length field 16", with_byte(kMotion, 33, 16), DecodeKind::Payload},
        {"zero stream id", with_byte(kMotion, 15, 0), DecodeKind::Payload},
        {"zero sequence", with_byte(kMotion, 23, 0), DecodeKind::Payload},
        {"clear byte 2", with_byte(kMotion, 50, 2), DecodeKind::Payload},
        {"dx -32769", with_byte(with_byte(kMotion, 44, 0x7F), 45, 0xFF), DecodeKind::Payload},
    };
    expect_refusals([](const Bytes& b) { return pointer_motion::decode(b); }, motion);

    // decode_return takes exactly 54 bytes, so one extra byte gives Length. A position frame of
    // the same size is refused as Payload. Setting byte 42 to 0x80 makes the route 2^31.
    const DecodeCase located[] = {
        {"55 bytes", longer, DecodeKind::Length},
        {"lease 0", frame(16, 2, 3, 0, hex("0000000000000000 00000007 00000000 00000000")),
         DecodeKind::Payload},
        {"route 2^31", with_byte(kReturn, 42, 0x80), DecodeKind::Payload},
        {"a position frame", kPosition, DecodeKind::Payload},
    };
    expect_refusals([](const Bytes& b) { return pointer_motion::decode_return(b); }, located);
    // decode_entered takes exactly 42 bytes, and a zero lease is refused even when the size is
    // right.
    const DecodeCase entered[] = {
        {"41 bytes", Bytes(kEntered.begin(), kEntered.end() - 1), DecodeKind::Length},
        {"zero lease", frame(17, 2, 3, 0, Bytes(8, 0)), DecodeKind::Payload},
    };
    expect_refusals([](const Bytes& b) { return pointer_motion::decode_entered(b); }, entered);
}

TEST(PointerMessages, CEncoders) {
    std::uint8_t out[64];
    struct Case {
        const char* why;
        int64_t got;
        int64_t want;
    };
    // The arguments are lease, the message values, stream, sequence, buffer and capacity, as the
    // golden call below shows. dx and dy accept plus or minus 32768 inclusive, and clear must be 0
    // or 1. The capacity must reach the exact frame size.
    const Case cases[] = {
        {"dx 32768", px_pointer_motion_encode(1, 32768, 0, 0, 1, 1, out, 64), 51},
        {"dx -32768", px_pointer_motion_encode(1, -32768, 0, 0, 1, 1, out, 64), 51},
        {"dx 32769", px_pointer_motion_encode(1, 32769, 0, 0, 1, 1, out, 64), -1},
        {"dy -32769", px_pointer_motion_encode(1, 0, -32769, 0, 1, 1, out, 64), -1},
        {"clear 2", px_pointer_motion_encode(1, 0, 0, 2, 1, 1, out, 64), -1},
        {"lease 0", px_pointer_motion_encode(0, 0, 0, 0, 1, 1, out, 64), -1},
        {"stream 0", px_pointer_entered_encode(1, 0, 1, out, 64), -1},
        {"sequence 0", px_pointer_entered_encode(1, 1, 0, out, 64), -1},
        {"entered", px_pointer_entered_encode(1, 1, 1, out, 42), 42},
        {"entered short buffer", px_pointer_entered_encode(1, 1, 1, out, 41), -1},
        {"return", px_pointer_return_encode(1, 0, 5, 5, 1, 1, out, 54), 54},
        {"return route -1", px_pointer_return_encode(1, -1, 5, 5, 1, 1, out, 64), -1},
        {"position", px_pointer_position_encode(1, 3, -5, 5, 1, 1, out, 54), 54},
        {"position short buffer", px_pointer_position_encode(1, 3, -5, 5, 1, 1, out, 53), -1},
        {"position route -5", px_pointer_position_encode(1, -5, 0, 0, 1, 1, out, 64), -1},
        {"null buffer", px_pointer_return_encode(1, 0, 5, 5, 1, 1, nullptr, 64), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(c.got, c.want);
    }
    // These are the same values as kMotion, with clear passed as 1, so the C path writes the same
    // bytes as the C++ encoder.
    ASSERT_EQ(px_pointer_motion_encode(kLease, -32768, 32768, 1, 2, 3, out, 64), 51);
    EXPECT_EQ(Bytes(out, out + 51), kMotion);
}

} // namespace
