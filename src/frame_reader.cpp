/*
 * Reads session frames from a secure stream, either blocking (receive_frame, receive_event) or
 * polling (Assembler), and checks each one in two stages. First, check_header judges the
 * fixed-size header against the reading channel's accepted types and length limits before any
 * payload byte is read. Then validate runs the decoder for that type, looked up in a table indexed
 * by frame type, over the whole frame. Assembler keeps partial bytes in pending_ across polls and
 * reuses that buffer once the caller is done with the view it handed out. protocol_error turns a
 * decoder failure into an invalid-data error.
 */
#include "frame_reader.hpp"

#include <array>
#include <cstring>
#include <utility>

#include "clipboard.hpp"
#include "duplex.hpp"
#include "file_transfer.hpp"
#include "pointer_motion.hpp"
#include "selection.hpp"
#include "topology.hpp"

namespace frame_reader {

using protocol::DecodeError;
using protocol::DecodeKind;
using protocol::FrameType;
using px::ErrorKind;

namespace {

using Validator = px::Result<void, DecodeError> (*)(std::span<const std::uint8_t>);

// Runs one decoder and drops what it decoded.
template <auto Decode> px::Result<void, DecodeError> run(std::span<const std::uint8_t> frame) {
    // Each decoder returns a different type; only its error is kept, so every decoder fits the one
    // Validator signature.
    auto decoded = Decode(frame);
    if (!decoded) return px::unexpected(decoded.error());
    return {};
}

// The table ends at FileControl, so any type value of kTypes or more has no entry and fails in
// validate.
constexpr std::size_t kTypes = static_cast<std::size_t>(FrameType::FileControl) + 1;

// The decoder of every session frame type; none for the pairing message, which never travels on a
// session connection.
constexpr std::array<Validator, kTypes> kValidators = [] {
    // Value-initialised, so every type not set below stays nullptr and validate reports it as
    // DecodeKind::Type.
    std::array<Validator, kTypes> table{};
    // The plain input and heartbeat types all share protocol::decode, the event decoder.
    for (auto type : {FrameType::Motion, FrameType::Position, FrameType::Button, FrameType::Scroll,
                      FrameType::Key, FrameType::Code, FrameType::ReleaseAll, FrameType::Heartbeat,
                      FrameType::HeartbeatAck})
        table[static_cast<std::size_t>(type)] = run<protocol::decode>;
    table[static_cast<std::size_t>(FrameType::Topology)] = run<topology::decode>;
    table[static_cast<std::size_t>(FrameType::DisplaySelection)] = run<selection::decode>;
    table[static_cast<std::size_t>(FrameType::DeskSnapshot)] = run<duplex::decode>;
    table[static_cast<std::size_t>(FrameType::Clipboard)] = run<clipboard::decode>;
    table[static_cast<std::size_t>(FrameType::PointerMotion)] = run<pointer_motion::decode>;
    table[static_cast<std::size_t>(FrameType::PointerReturn)] = run<pointer_motion::decode_return>;
    table[static_cast<std::size_t>(FrameType::PointerEntered)] =
        run<pointer_motion::decode_entered>;
    table[static_cast<std::size_t>(FrameType::PointerPosition)] =
        run<pointer_motion::decode_position>;
    table[static_cast<std::size_t>(FrameType::FileControl)] = run<file_transfer::decode>;
    return table;
}();

// ConnectionPoll has its own limits; every other channel, StreamReceive included, uses the stream
// receive limits. A type without a limit gives nullopt, which check_header refuses.
std::optional<protocol::FrameLimit> limit(protocol::Channel channel, std::uint16_t type) {
    if (channel == protocol::Channel::ConnectionPoll) return protocol::connection_poll_limit(type);
    return protocol::stream_receive_limit(type);
}

// A timeout or an interrupt means that nothing is readable yet, not that the stream broke; poll
// turns these into "no frame yet".
bool transient(const px::Error& e) {
    return e.kind == ErrorKind::TimedOut || e.kind == ErrorKind::Interrupted;
}

// The frame deadline of a cancellable stream, cleared on every return.
class FrameDeadline {
public:
    // Armed on construction, so the header and body reads of one frame share a single
    // transport::kFrameTimeout.
    explicit FrameDeadline(transport::SecureStream& stream) : stream_(stream) {
        stream_.set_deadline(transport::kFrameTimeout);
    }
    // Clearing in the destructor removes the deadline on every path out of read_frame, the early
    // error returns included.
    ~FrameDeadline() { stream_.set_deadline(std::nullopt); }
    FrameDeadline(const FrameDeadline&) = delete;
    FrameDeadline& operator=(const FrameDeadline&) = delete;

private:
    transport::SecureStream& stream_;
};

} // namespace

px::Result<protocol::FrameHeader> check_header(std::span<const std::uint8_t> head,
                                               protocol::Channel channel) {
    auto header = protocol::read_header(head);
    // A bad header, a wrong version and a type the channel does not take all give the same
    // message.
    if (!header || header->version != protocol::kVersion ||
        !protocol::accepts(channel, header->type))
        return px::fail(ErrorKind::InvalidData, "invalid frame header");
    const auto allowed = limit(channel, header->type);
    // The limit applies to the whole frame length, header plus payload, not to the payload alone.
    if (!allowed || !protocol::within(*allowed, protocol::kHeaderSize + header->payload_length))
        return px::fail(ErrorKind::InvalidData, "frame exceeds limit");
    return *header;
}

px::Result<void, DecodeError> validate(const protocol::FrameHeader& header,
                                       std::span<const std::uint8_t> frame) {
    // The index is bounds-checked first; a type at or past kTypes, or one with no entry, fails as
    // DecodeKind::Type carrying the type value.
    const Validator decoder = header.type < kTypes ? kValidators[header.type] : nullptr;
    if (!decoder) return px::unexpected(DecodeError{DecodeKind::Type, header.type});
    return decoder(frame);
}

px::Result<void, DecodeError> validate(std::span<const std::uint8_t> frame) {
    auto header = protocol::read_header(frame);
    // A header that cannot be read passes its own DecodeError through unchanged.
    if (!header) return px::unexpected(header.error());
    return validate(*header, frame);
}

px::Error protocol_error(const DecodeError& error) {
    return {ErrorKind::InvalidData, "protocol error: " + std::string(protocol::word(error.kind))};
}

// ---- polling ----

Assembler::Assembler(protocol::Channel channel) : channel_(channel) {
    // Room for the largest frame is reserved once, so growing pending_ in poll does not reallocate
    // while it stays within kMaxFrame.
    pending_.reserve(protocol::kMaxFrame);
}

// Two phases. Until kHeaderSize bytes are in, it asks only for the rest of the header, so no
// payload byte is read before the header is judged. It then judges the header once, caches it in
// header_, and asks for the rest of the payload. For example, with 3 header bytes held it asks for
// kHeaderSize - 3. It returns 0 once the frame is whole.
px::Result<std::size_t> Assembler::missing() {
    if (pending_.size() < protocol::kHeaderSize) return protocol::kHeaderSize - pending_.size();
    if (!header_) {
        auto header = check_header(pending_, channel_);
        if (!header) return px::unexpected(header.error());
        header_ = *header;
    }
    return protocol::kHeaderSize + header_->payload_length - pending_.size();
}

px::Result<std::optional<FrameView>> Assembler::poll(transport::SecureStream& stream) {
    // The view from the last poll points into pending_, so the buffer is cleared only at the start
    // of the next poll, not when the frame is handed out.
    if (std::exchange(handed_out_, false)) {
        pending_.clear();
        header_.reset();
    }
    for (;;) {
        auto need = missing();
        if (!need) return px::unexpected(need.error());
        if (*need == 0) break;
        const std::size_t at = pending_.size();
        // The buffer grows to take the bytes asked for; the next line shrinks it back to what
        // actually arrived.
        pending_.resize(at + *need);
        auto n = stream.try_read(std::span(pending_).subspan(at, *need));
        // An error, an empty optional or a zero count leaves pending_ as it was before this read.
        pending_.resize(at + (n && *n ? **n : 0));
        if (!n) {
            // Partial bytes and the cached header_ stay, so the next poll resumes where this one
            // stopped.
            if (transient(n.error())) return std::optional<FrameView>();
            return px::unexpected(n.error());
        }
        if (!*n) return std::optional<FrameView>(); // nothing more has arrived yet
        // A zero-byte read is end of stream, whether it comes between frames or in the middle of
        // one.
        if (**n == 0) return px::fail(ErrorKind::ConnectionAborted, "end of stream");
    }
    if (auto v = validate(*header_, pending_); !v) return px::unexpected(protocol_error(v.error()));
    // Marks pending_ as lent out, so the next poll clears it before reading.
    handed_out_ = true;
    return std::optional<FrameView>(FrameView{*header_, pending_});
}

// ---- blocking reads ----

namespace {

// A whole frame whose header passed the StreamReceive checks; its body is not decoded yet.
px::Result<Frame> read_frame(transport::SecureStream& stream) {
    FrameDeadline deadline(stream);
    std::uint8_t head[protocol::kHeaderSize];
    // The header goes into a stack buffer first, so the payload size is known and judged before
    // the body is read.
    if (auto s = stream.read_exact(head); !s) return px::unexpected(s.error());
    auto header = check_header(head, protocol::Channel::StreamReceive);
    if (!header) return px::unexpected(header.error());
    // The buffer size comes from payload_length, which check_header has already bounded by the
    // type's limit.
    Frame frame{*header, std::vector<std::uint8_t>(protocol::kHeaderSize + header->payload_length)};
    // The header is copied in so that frame.bytes holds the whole frame, which is what the
    // decoders take.
    std::memcpy(frame.bytes.data(), head, sizeof head);
    if (auto s = stream.read_exact(std::span(frame.bytes).subspan(protocol::kHeaderSize)); !s)
        return px::unexpected(s.error());
    return frame;
}

} // namespace

px::Result<Frame> receive_frame(transport::SecureStream& stream) {
    auto frame = read_frame(stream);
    // Stream and header errors pass through as they are; only decoder failures become "protocol
    // error".
    if (!frame) return frame;
    if (auto v = validate(frame->header, frame->bytes); !v)
        return px::unexpected(protocol_error(v.error()));
    return frame;
}

px::Result<protocol::Event> receive_event(transport::SecureStream& stream) {
    auto frame = read_frame(stream);
    if (!frame) return px::unexpected(frame.error());
    // The event decoder is the validator of event types; other types pass their own decoder
    // first, so their errors read as they would from receive_frame.
    if (!protocol::is_event_type(frame->header.type))
        if (auto v = validate(frame->header, frame->bytes); !v)
            return px::unexpected(protocol_error(v.error()));
    // Every frame, event type or not, must also decode as an Event here.
    auto event = protocol::decode(frame->bytes);
    if (!event) return px::unexpected(protocol_error(event.error()));
    return std::move(*event);
}

px::Status send_event(transport::SecureStream& stream, const protocol::Event& event) {
    const auto frame = protocol::encode(event);
    // Returns the first failure, from the write or from the flush.
    if (auto s = stream.write_all(frame); !s) return s;
    return stream.flush();
}

} // namespace frame_reader
