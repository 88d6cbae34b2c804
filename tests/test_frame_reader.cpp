/*
 * Checks the two gates of frame_reader. validate sends a whole frame to the decoder for its header
 * type. check_header judges a header against the channel reading it and returns the payload
 * length, or an InvalidData error with fixed text. Valid frames come from the real encoders, and
 * raw headers from the px_test helpers.
 */
#include <gtest/gtest.h>

#include "file_transfer.hpp"
#include "frame_bytes.hpp"
#include "frame_reader.hpp"
#include "pointer_motion.hpp"
#include "protocol.hpp"

namespace {

using protocol::DecodeError;
using protocol::DecodeKind;
using px_test::Bytes;

// Each type reaches its own decoder: a valid frame of that type passes, whichever decoder a
// mix-up handed it to would refuse it with kind "type".
TEST(FrameReader, ValidatesEachTypeWithItsDecoder) {
    // One frame each of three types, built by their own encoders, so any decoder other than the
    // matching one would refuse them.
    const Bytes event = protocol::encode(protocol::Event{input::Key{0x04, 0, true}, 7, 9, 123});
    const Bytes entered = *pointer_motion::encode_entered(pointer_motion::PointerEntered{5}, 1, 1);
    file_transfer::TransferId id;
    id.fill(0xA5);
    const Bytes cancel = *file_transfer::encode(file_transfer::Cancel{id}, 6, 7);
    for (const Bytes* frame : {&event, &entered, &cancel}) {
        auto header = protocol::read_header(*frame);
        ASSERT_TRUE(header);
        SCOPED_TRACE(header->type);
        EXPECT_TRUE(frame_reader::validate(*header, *frame));
        EXPECT_TRUE(frame_reader::validate(*frame));
    }
    // Types 0, 12 and 20 have no decoder here. validate reports kind Type and carries the type
    // number.
    for (std::uint16_t type : {0, 12, 20}) {
        auto r = frame_reader::validate(px_test::frame(type, 1, 1, 0, {}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (DecodeError{DecodeKind::Type, type}));
    }
    // Ten zero bytes are too short to hold a header, so the kind is Short.
    EXPECT_EQ(frame_reader::validate(Bytes(10, 0)).error().kind, DecodeKind::Short);
    EXPECT_EQ(frame_reader::protocol_error({DecodeKind::Length, 0}).text, "protocol error: length");
}

TEST(FrameReader, HeaderJudgedForTheReadingChannel) {
    using protocol::Channel;
    struct Case {
        const char* why;
        Bytes head;
        Channel channel;
        const char* error; // empty: accepted
    };
    // The same event header passes polling with payload 30 and exceeds the limit with 31, per the
    // case names' 64- and 65-byte frames. File control is refused outright on the stream reader
    // but accepted by polling.
    const Case cases[] = {
        {"file control on the stream reader", px_test::header(19, 1, 1, 0, 34),
         Channel::StreamReceive, "invalid frame header"},
        {"file control by polling", px_test::header(19, 1, 1, 0, 34), Channel::ConnectionPoll, ""},
        {"event payload 30 passes the stream filter", px_test::header(1, 1, 1, 0, 30),
         Channel::StreamReceive, ""},
        {"event frame of 64 bytes by polling", px_test::header(1, 1, 1, 0, 30),
         Channel::ConnectionPoll, ""},
        {"event frame of 65 bytes by polling", px_test::header(1, 1, 1, 0, 31),
         Channel::ConnectionPoll, "frame exceeds limit"},
        {"version 2", px_test::header(1, 1, 1, 0, 8, 2), Channel::ConnectionPoll,
         "invalid frame header"},
        {"pointer entered of 43 bytes", px_test::header(17, 1, 1, 0, 9), Channel::StreamReceive,
         "frame exceeds limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto r = frame_reader::check_header(c.head, c.channel);
        if (*c.error == '\0') {
            ASSERT_TRUE(r) << r.error().text;
            // The accepted payload length is read big-endian from header bytes 32 and 33.
            EXPECT_EQ(r->payload_length, (c.head[32] << 8) | c.head[33]);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, px::ErrorKind::InvalidData);
            EXPECT_EQ(r.error().text, c.error);
        }
    }
}

} // namespace
