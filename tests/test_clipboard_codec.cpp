/*
 * Pins the clipboard wire format with golden frames and checks the encoder and decoder against the
 * same rules. encode takes a State or Chunk plus two frame numbers and returns bytes only when the
 * message is valid and both numbers are nonzero; decode returns the message as a variant or a
 * refusal of a named kind. The frame and hex helpers wrap a payload in a whole frame, so each
 * refusal case changes a single byte or field of an otherwise good frame.
 */
#include <gtest/gtest.h>

#include "clipboard.hpp"
#include "frame_bytes.hpp"

namespace {

using namespace px_test;
using protocol::DecodeKind;

// The ready State frame; its 40 bytes are the state frame size, as the 39-byte refusal case shows,
// and the decoder cases mutate copies of it.
const Bytes kState = frame(14, 4, 5, 0, hex("0001 00 01 0000"));
// Text sequence 3, total 10, offset 8, the two bytes "hi".
const Bytes kChunk =
    frame(14, 4, 5, 0, hex("0001 01 0000000000000003 0000000A 00000008 0002 6869 0000"));

TEST(ClipboardCodec, GoldenFrames) {
    EXPECT_EQ(kState.size(), clipboard::kStateFrame);
    // The same message and numbers must encode to exactly the golden bytes, byte for byte.
    EXPECT_EQ(*clipboard::encode(clipboard::State{true}, 4, 5), kState);
    clipboard::Chunk chunk{{'h', 'i'}, 3, 10, 8};
    EXPECT_EQ(*clipboard::encode(chunk, 4, 5), kChunk);

    auto state = clipboard::decode(kState);
    ASSERT_TRUE(state);
    EXPECT_TRUE(std::get<clipboard::State>(*state).ready);
    auto got = clipboard::decode(kChunk);
    ASSERT_TRUE(got);
    const auto& c = std::get<clipboard::Chunk>(*got);
    EXPECT_EQ(c.bytes, Bytes({'h', 'i'}));
    EXPECT_EQ(c.sequence, 3u);
    EXPECT_EQ(c.total, 10u);
    EXPECT_EQ(c.offset, 8u);

    auto with_ext = clipboard::decode(frame(14, 4, 5, 0, hex("0001 00 00 0002 ABCD")));
    ASSERT_TRUE(with_ext) << "extension bytes are skipped";
    // A chunk with no bytes and total 0 is the empty text.
    auto empty_text = clipboard::encode(clipboard::Chunk{{}, 1, 0, 0}, 1, 1);
    ASSERT_TRUE(empty_text);
    // The smallest chunk frame; the refusal table shows a 56-byte chunk frame is refused.
    EXPECT_EQ(empty_text->size(), 57u);
    EXPECT_TRUE(clipboard::decode(*empty_text));
}

TEST(ClipboardCodec, ChunkRules) {
    struct Case {
        const char* why;
        clipboard::Chunk chunk;
        bool valid;
    };
    // The largest chunk carries 12,288 bytes and may end exactly at the 1 MiB total; one byte more
    // in either is refused.
    const Case cases[] = {
        {"largest chunk", {Bytes(12288, 'a'), 1, 1048576, 1048576 - 12288}, true},
        {"chunk of 12289 bytes", {Bytes(12289, 'a'), 1, 1048576, 0}, false},
        {"total past 1 MiB", {Bytes(1, 'a'), 1, 1048577, 0}, false},
        {"sequence 0", {Bytes(1, 'a'), 0, 1, 0}, false},
        {"bytes past the total", {Bytes(2, 'a'), 1, 5, 4}, false},
        {"offset near 2^32 does not wrap", {Bytes(2, 'a'), 1, 5, 0xFFFFFFFF}, false},
        {"empty chunk of a 5-byte text", {{}, 1, 5, 0}, false},
        {"empty text", {{}, 1, 0, 0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(clipboard::chunk_valid(c.chunk), c.valid);
        // encode refuses exactly the chunks that chunk_valid refuses.
        EXPECT_EQ(bool(clipboard::encode(c.chunk, 1, 1)), c.valid);
    }
    // A zero in either frame number makes encoding fail.
    EXPECT_FALSE(clipboard::encode(clipboard::State{}, 0, 1));
    EXPECT_FALSE(clipboard::encode(clipboard::State{}, 1, 0));
}

// Each case breaks one thing in a frame that is otherwise good, so the first check that fails
// decides the kind, and the order of the table follows the decoder's checks.
TEST(ClipboardCodec, DecoderRefusalsInCheckOrder) {
    Bytes trailing = kState;
    trailing.push_back(0);
    // Appending a byte and raising the byte that the length case alters keeps the frame's lengths
    // agreeing, so the decoder reaches the trailing byte and refuses it as a Length error.
    trailing[33] += 1;
    const DecodeCase cases[] = {
        {"39 bytes", Bytes(kState.begin(), kState.end() - 1), DecodeKind::Short},
        {"magic", with_byte(kState, 2, 'x'), DecodeKind::Magic},
        {"protocol version 2", with_byte(kState, 5, 2), DecodeKind::Payload},
        {"type 13", with_byte(kState, 7, 13), DecodeKind::Payload},
        {"stream id 0", with_byte(kState, 15, 0), DecodeKind::Payload},
        {"sequence 0", with_byte(kState, 23, 0), DecodeKind::Payload},
        {"payload length off", with_byte(kState, 33, 5), DecodeKind::Length},
        {"payload version 2", with_byte(kState, 35, 2), DecodeKind::Payload},
        {"kind 2", with_byte(kState, 36, 2), DecodeKind::Payload},
        {"ready 2", with_byte(kState, 37, 2), DecodeKind::Payload},
        {"chunk frame of 56 bytes",
         frame(14, 1, 1, 0, hex("0001 01 0000000000000001 00000001 00000000 0001 61")),
         DecodeKind::Payload},
        {"empty chunk with total 5",
         frame(14, 1, 1, 0, hex("0001 01 0000000000000001 00000005 00000000 0000 0000")),
         DecodeKind::Payload},
        {"chunk length past the frame",
         frame(14, 1, 1, 0, hex("0001 01 0000000000000001 00000005 00000000 0004 6162 0000")),
         DecodeKind::Length},
        {"missing extension",
         frame(14, 1, 1, 0, hex("0001 01 0000000000000001 00000002 00000000 0002 6162")),
         DecodeKind::Length},
        {"extension truncated", frame(14, 1, 1, 0, hex("0001 00 00 0003 AB")), DecodeKind::Length},
        {"bytes after the extension", trailing, DecodeKind::Length},
    };
    // expect_refusals runs each case through decode and compares the refusal kind.
    expect_refusals([](const Bytes& b) { return clipboard::decode(b); }, cases);
}

} // namespace
