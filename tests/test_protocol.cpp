/*
 * These tests pin down the event frame codec, the C entry point px_encode_event, capability
 * negotiation, the sequence rule and the size limits each channel puts on a frame type. Event
 * frames carry the same 34-byte header as other frames, with types 1 to 9 in the order of the
 * event variant. Decoding checks size, magic, version, total length, payload length field, type,
 * the type's payload size and finally the payload values, and reports the first failure with its
 * kind. Capability words hold the highest version in the top 16 bits, the lowest in the next 16,
 * and flags below.
 */
#include <gtest/gtest.h>

#include "frame_bytes.hpp"
#include "pontivex.h"
#include "protocol.hpp"

namespace {

using namespace px_test;
using protocol::DecodeKind;

struct Golden {
    const char* why;
    input::EventKind kind;
    Bytes payload; // written from the payload table
};

// Header of stream 0x0102030405060708, sequence 9, time stamp 0x1122334455667788.
Bytes event_frame(std::uint16_t type, const Bytes& payload) {
    return frame(type, 0x0102030405060708ULL, 9, 0x1122334455667788ULL, payload);
}

TEST(EventCodec, GoldenFramesForEveryType) {
    const Golden cases[] = {
        {"motion dx -2 dy 3", input::Motion{-2, 3}, hex("FFFFFFFE 00000003")},
        {"position route 7 x -1 y 1080", input::Position{7, -1, 1080},
         hex("00000007 FFFFFFFF 00000438")},
        {"button 2 pressed", input::Button{2, true}, hex("02 01")},
        {"scroll vertical -120 horizontal 5", input::Scroll{-120, 5}, hex("FFFFFF88 00000005")},
        {"key usage 0xE1 left pressed", input::Key{0xE1, 1, true}, hex("00E1 01 01")},
        {"code 0xBEEF", input::Code{0xBEEF}, hex("BEEF")},
        {"release all", input::ReleaseAll{}, {}},
        {"heartbeat", input::Heartbeat{}, {}},
        {"heartbeat ack 2^32+2", input::HeartbeatAck{0x100000002ULL}, hex("00000001 00000002")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Types follow the variant's order, so Motion is type 1 and HeartbeatAck is type 9.
        const auto type = static_cast<std::uint16_t>(c.kind.index() + 1);
        const Bytes want = event_frame(type, c.payload);
        protocol::Event event{c.kind, 0x0102030405060708ULL, 9, 0x1122334455667788ULL};
        EXPECT_EQ(protocol::encode(event), want);
        auto back = protocol::decode(want);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->kind.index(), c.kind.index());
        EXPECT_EQ(back->stream_id, 0x0102030405060708ULL);
        EXPECT_EQ(back->sequence, 9u);
        EXPECT_EQ(back->timestamp, 0x1122334455667788ULL);
        // Re-encoding the decoded event gives back the very same bytes.
        EXPECT_EQ(protocol::encode(*back), want);
    }
}

TEST(EventCodec, FirstHeaderWrittenOutInFull) {
    // After the four magic bytes come version 1, type 1 (motion), stream 1, sequence 2, time stamp
    // 3, payload length 8, and then dx 16 and dy -16.
    const Bytes want = hex("50545658 0001 0001 0000000000000001 0000000000000002"
                           "0000000000000003 0008 00000010 FFFFFFF0");
    // The brace order is kind, stream id, sequence, time stamp.
    EXPECT_EQ(protocol::encode({input::Motion{16, -16}, 1, 2, 3}), want);
}

TEST(EventCodec, DecodeErrorsInCheckOrder) {
    const Bytes button = event_frame(3, hex("01 00"));
    Bytes long_frame = event_frame(7, Bytes(31, 0)); // 65 bytes, payload length consistent
    // This is a header for an unknown type 99 with a payload length of 31, padded to 65 bytes.
    Bytes bad_type_long = header(99, 1, 1, 0, 31);
    bad_type_long.resize(65);
    // The fourth field is the value reported with the error: the version for Version and the type
    // number for Type. Paired cases show the order. Bad magic wins over a bad version, and a frame
    // over 64 bytes fails on Length before its unknown type is seen.
    const DecodeCase cases[] = {
        {"33 bytes is short", Bytes(button.begin(), button.begin() + 33), DecodeKind::Short, 0},
        {"magic PTVY", with_byte(button, 3, 'Y'), DecodeKind::Magic, 0},
        {"bad magic is found before version 2", with_byte(with_byte(button, 5, 2), 0, 'Q'),
         DecodeKind::Magic, 0},
        {"header version 2", with_byte(button, 5, 2), DecodeKind::Version, 2},
        {"65 bytes fails before the type is looked at", bad_type_long, DecodeKind::Length, 0},
        {"65-byte release all", long_frame, DecodeKind::Length, 0},
        {"payload length field one short", with_byte(button, 33, 1), DecodeKind::Length, 0},
        {"type 10 in an event frame", with_byte(button, 7, 10), DecodeKind::Type, 10},
        {"type 0", with_byte(button, 7, 0), DecodeKind::Type, 0},
        {"release all with one payload byte", event_frame(7, hex("00")), DecodeKind::Length, 0},
        {"motion frame whose payload length says 9", event_frame(1, Bytes(9, 0)),
         DecodeKind::Length, 0},
        {"button 0", with_byte(button, 34, 0), DecodeKind::Payload, 0},
        {"button 5", with_byte(button, 34, 5), DecodeKind::Payload, 0},
        {"button pressed byte 2", with_byte(button, 35, 2), DecodeKind::Payload, 0},
        {"key pressed byte 2", event_frame(5, hex("0004 00 02")), DecodeKind::Payload, 0},
    };
    expect_refusals([](const Bytes& b) { return protocol::decode(b); }, cases);
}

TEST(EventCodec, UncheckedValuesDecode) {
    // The key location byte, the Position route and the Code value are not range-checked on
    // decode. A route of 2^31 decodes here, though decode_return and px_encode_event refuse it.
    EXPECT_TRUE(protocol::decode(event_frame(5, hex("0004 09 01"))));                 // location 9
    EXPECT_TRUE(protocol::decode(event_frame(2, hex("80000000 00000000 00000000")))); // route 2^31
    EXPECT_TRUE(protocol::decode(event_frame(6, hex("FFFF"))));
}

TEST(DecodeWords, FixedWordPerKind) {
    EXPECT_EQ(protocol::word(DecodeKind::Short), "short");
    EXPECT_EQ(protocol::word(DecodeKind::Magic), "magic");
    EXPECT_EQ(protocol::word(DecodeKind::Version), "version");
    EXPECT_EQ(protocol::word(DecodeKind::Length), "length");
    EXPECT_EQ(protocol::word(DecodeKind::Type), "type");
    EXPECT_EQ(protocol::word(DecodeKind::Payload), "payload");
}

TEST(EncodeEvent, ArgumentsToFrames) {
    struct Case {
        const char* why;
        std::uint16_t type;
        std::uint32_t a, b, c;
        Bytes payload; // empty with length -1: refused
        int64_t length;
    };
    const Case cases[] = {
        {"motion reinterprets as signed", 1, 0xFFFFFFFF, 2, 99, hex("FFFFFFFF 00000002"), 42},
        {"position", 2, 5, 10, 0xFFFFFFFE, hex("00000005 0000000A FFFFFFFE"), 46},
        {"position route 2^31", 2, 0x80000000u, 0, 0, {}, -1},
        {"button: only the low byte counts", 3, 0x101, 1, 0, hex("01 01"), 36},
        {"button 0", 3, 0, 1, 0, {}, -1},
        {"button 5", 3, 5, 1, 0, {}, -1},
        {"scroll", 4, 3, 0xFFFFFFFD, 0, hex("00000003 FFFFFFFD"), 42},
        {"key released", 5, 4, 0x102, 0, hex("0004 02 00"), 38},
        {"key pressed 7 means pressed", 5, 4, 1, 7, hex("0004 01 01"), 38},
        {"key usage 65536", 5, 65536, 0, 1, {}, -1},
        {"code is never built", 6, 1, 0, 0, {}, -1},
        {"release all", 7, 1, 2, 3, {}, 34},
        {"heartbeat", 8, 0, 0, 0, {}, 34},
        {"ack of 2^32+2", 9, 1, 2, 3, hex("00000001 00000002"), 42},
        {"type 0", 0, 0, 0, 0, {}, -1},
        {"type 10", 10, 0, 0, 0, {}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::uint8_t out[64];
        // The 0xAA fill shows whether a refused call left the buffer untouched.
        std::fill(std::begin(out), std::end(out), 0xAA);
        // The arguments are stream 5, sequence 6 and time stamp 7, followed by the type and a, b,
        // c. Each type reads only what it needs. Button and key keep the low byte of their flags,
        // a nonzero key pressed becomes 01, and the ack writes a as the high word and b as the
        // low.
        const int64_t n = px_encode_event(5, 6, 7, c.type, c.a, c.b, c.c, out, sizeof out);
        ASSERT_EQ(n, c.length);
        if (n < 0) {
            EXPECT_EQ(out[0], 0xAA) << "nothing written on failure";
            continue;
        }
        EXPECT_EQ(Bytes(out, out + n), frame(c.type, 5, 6, 7, c.payload));
    }
}

TEST(EncodeEvent, BufferRules) {
    std::uint8_t out[64];
    EXPECT_EQ(px_encode_event(1, 1, 1, 8, 0, 0, 0, nullptr, 64), -1);
    // The capacity must be at least 64 even when the frame is the 34-byte heartbeat.
    EXPECT_EQ(px_encode_event(1, 1, 1, 8, 0, 0, 0, out, 63), -1);
    EXPECT_EQ(px_encode_event(1, 1, 1, 8, 0, 0, 0, out, 64), 34);
}

TEST(Negotiation, Examples) {
    using protocol::Hello;
    const auto local = protocol::LOCAL_CAPABILITIES;
    struct Case {
        const char* why;
        std::uint64_t l, p;
        bool ok;
        DecodeKind kind;
        std::uint32_t flags;
        bool send, receive;
    };
    // In the receiver-only case, the peer's 0x40 comes back as 0x20 in the agreed flags, with
    // sending allowed and receiving not. A stated role without 0x2, or no role at all under
    // explicit roles, is refused as Payload.
    const Case cases[] = {
        {"peer speaks only version 2", local, 0x0002000200003fffULL, false, DecodeKind::Version, 0,
         false, false},
        {"peer versions 0 to 1", local, 0x0001000000003fffULL, true, {}, 0x3fff, true, true},
        {"local against itself", local, local, true, {}, 0x3fff, true, true},
        {"peer without the extension",
         local,
         protocol::LEGACY_CAPABILITIES,
         true,
         {},
         0x3e3,
         true,
         true},
        {"peer is a receiver only",
         local,
         0x0001000100000000ULL | 0x1 | 0x182 | 0x200 | 0x40,
         true,
         {},
         0x1 | 0x182 | 0x200 | 0x20,
         true,
         false},
        {"peer states roles without bit 1", local,
         0x0001000100000000ULL | 0x1 | 0x180 | 0x200 | 0x60, false, DecodeKind::Payload, 0, false,
         false},
        {"no input in common", local, 0x0001000100003ffeULL, false, DecodeKind::Payload, 0, false,
         false},
        {"no explicit roles: common flags unchanged even without 0x2",
         0x0001000100000015ULL,
         0x0001000100000011ULL,
         true,
         {},
         0x11,
         true,
         true},
        {"explicit roles, peer neither controller nor receiver", local,
         0x0001000100000000ULL | 0x1 | 0x182 | 0x200, false, DecodeKind::Payload, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto n = Hello::negotiate_input(c.l, c.p);
        ASSERT_EQ(bool(n), c.ok);
        if (!c.ok) {
            EXPECT_EQ(n.error().kind, c.kind);
            continue;
        }
        EXPECT_EQ(n->flags, c.flags);
        EXPECT_EQ(n->version, 1);
        EXPECT_EQ(n->can_send_input, c.send);
        EXPECT_EQ(n->can_receive_input, c.receive);
    }
}

TEST(Negotiation, ErrorDetails) {
    auto v = protocol::Hello::negotiate_input(protocol::LOCAL_CAPABILITIES, 0x0002000200003fffULL);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().value, 1); // the smaller highest version
    auto p = protocol::Hello::negotiate_input(protocol::LOCAL_CAPABILITIES, 0x000100010001fffeULL);
    ASSERT_FALSE(p);
    // A Payload refusal carries the flags both sides share: here 0x3ffe, which lacks bit 0x1.
    EXPECT_EQ(p.error().value, 0x3ffe);
    auto agreed =
        protocol::Hello::negotiate(protocol::LOCAL_CAPABILITIES, protocol::LEGACY_CAPABILITIES);
    ASSERT_TRUE(agreed);
    EXPECT_EQ(agreed->flags, 0x3e3u);
}

TEST(SequenceRule, OneStreamOneSequence) {
    protocol::SequenceRule rule;
    EXPECT_FALSE(rule.accept(7, ~0ULL)) << "first frame with the all-ones sequence";
    // A refused first frame fixes nothing, so the rule stays fresh and the next frame may start
    // anywhere.
    EXPECT_TRUE(rule.fresh());
    EXPECT_TRUE(rule.accept(7, 0));
    EXPECT_FALSE(rule.accept(7, 0)) << "repeated sequence";
    EXPECT_FALSE(rule.accept(8, 1)) << "other stream id";
    EXPECT_FALSE(rule.accept(7, 2)) << "gap";
    // After 0 on stream 7, only sequence 1 on stream 7 is accepted, and refusals do not move that
    // expectation.
    EXPECT_TRUE(rule.accept(7, 1)) << "refusals changed nothing";

    protocol::SequenceRule high;
    // A stream may start at all-ones minus one, but its next expected value, all-ones, is always
    // refused, so the stream cannot continue.
    EXPECT_TRUE(high.accept(1, ~0ULL - 1));
    EXPECT_FALSE(high.accept(1, ~0ULL)) << "the next expected is all ones, never accepted";
}

TEST(FrameLimits, ReadersAndWriters) {
    using protocol::Channel;
    // Types 0, 12 and 20 have no stream or poll limit and cannot be sent on a connection.
    for (std::uint16_t t : {0, 12, 20}) {
        SCOPED_TRACE(t);
        EXPECT_FALSE(protocol::stream_receive_limit(t));
        EXPECT_FALSE(protocol::connection_poll_limit(t));
        EXPECT_FALSE(protocol::accepts(Channel::ConnectionSend, t));
    }
    EXPECT_FALSE(protocol::stream_receive_limit(19));
    EXPECT_FALSE(protocol::accepts(Channel::StreamReceive, 19));
    // Type 19 is read only by polling the connection, not on a stream.
    EXPECT_TRUE(protocol::accepts(Channel::ConnectionPoll, 19));
    EXPECT_TRUE(protocol::accepts(Channel::Pairing, 12));
    EXPECT_FALSE(protocol::accepts(Channel::EventReceive, 10));

    auto event = *protocol::stream_receive_limit(1);
    // Event frames may carry up to 30 payload bytes, so 64 bytes in all is accepted and 65 is not.
    EXPECT_TRUE(protocol::within(event, 34 + 30));
    EXPECT_FALSE(protocol::within(event, 34 + 31));
    EXPECT_EQ(protocol::connection_poll_limit(9)->max_frame, 64u);

    // Motion frames are accepted only at exactly 51 bytes.
    auto motion = *protocol::connection_poll_limit(15);
    EXPECT_FALSE(protocol::within(motion, 50));
    EXPECT_TRUE(protocol::within(motion, 51));
    EXPECT_FALSE(protocol::within(motion, 52));
    EXPECT_EQ(protocol::exact_frame_size(16), 54u);
    EXPECT_EQ(protocol::exact_frame_size(17), 42u);
    EXPECT_EQ(protocol::exact_frame_size(18), 54u);

    // Type 10 on a stream allows frames of up to 16384 bytes.
    auto topo = *protocol::stream_receive_limit(10);
    EXPECT_TRUE(protocol::within(topo, 16384));
    EXPECT_FALSE(protocol::within(topo, 16385));
}

} // namespace
