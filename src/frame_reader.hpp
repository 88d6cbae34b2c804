// The one reader of received session frames: the header is read and judged once (version, the
// types and size limits of the reading side), the body runs through the decoder of its type, and
// what comes out is a frame whose header travels with it, so nothing downstream parses it again.
// The event writer lives here too, beside its reader.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol.hpp"
#include "result.hpp"
#include "transport.hpp"

namespace frame_reader {

// A whole received frame (header included) whose body passed the decoder of its type.
struct Frame {
    protocol::FrameHeader header;
    std::vector<std::uint8_t> bytes;
};

// The same, over bytes the reader still owns.
struct FrameView {
    protocol::FrameHeader header;
    std::span<const std::uint8_t> bytes;
};

// The header of a frame that `channel` is about to read, judged before its payload is read:
// "invalid frame header" for a bad magic or version or a type the channel does not take, "frame
// exceeds limit" for a frame length outside the type's limit on that channel. Channels that read:
// StreamReceive and ConnectionPoll.
px::Result<protocol::FrameHeader> check_header(std::span<const std::uint8_t> head,
                                               protocol::Channel channel);

// Runs the decoder of the header's type over the whole frame; the decoded value is dropped. A type
// without a session decoder (0, 12, 20 and above) fails with kind Type.
px::Result<void, protocol::DecodeError> validate(const protocol::FrameHeader& header,
                                                 std::span<const std::uint8_t> frame);
// The same for a frame whose header has not been read yet.
px::Result<void, protocol::DecodeError> validate(std::span<const std::uint8_t> frame);

// The invalid-data error of a frame that failed its decoder: "protocol error: " and the word.
px::Error protocol_error(const protocol::DecodeError& error);

// A frame arriving in pieces on a polling reader: keeps what has arrived between polls, judges the
// header once when its last byte is in, and hands the frame on when its last byte is in.
class Assembler {
public:
    explicit Assembler(protocol::Channel channel);

    // Reads what the stream has now without waiting. A frame once one is whole and valid (its
    // bytes stay valid until the next poll); none while bytes are missing; an error for a refused
    // header or body, or a failed stream.
    px::Result<std::optional<FrameView>> poll(transport::SecureStream& stream);

private:
    // Bytes the frame still needs; an error once its header is refused.
    px::Result<std::size_t> missing();

    protocol::Channel channel_;
    std::vector<std::uint8_t> pending_;
    std::optional<protocol::FrameHeader> header_;
    bool handed_out_ = false; // pending_ holds a frame already handed on
};

// One whole frame of types 1 to 11 and 13 to 18 (the StreamReceive channel). A cancellable stream
// must deliver it within 3 seconds.
px::Result<Frame> receive_frame(transport::SecureStream& stream);
px::Result<protocol::Event> receive_event(transport::SecureStream& stream);
// Writes the encoded event and flushes, so it leaves before the call returns.
px::Status send_event(transport::SecureStream& stream, const protocol::Event& event);

} // namespace frame_reader
