// Session frames and event frames: the fixed header every message travels in, the message types
// with the limits each reader applies, the decoder error every message codec reports, the
// stream-id/sequence discipline of a connection, the event codec and the capability word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "input.hpp"
#include "result.hpp"

namespace protocol {

inline constexpr std::size_t kHeaderSize = 34;
inline constexpr std::size_t kMaxFrame = 16384;
inline constexpr std::size_t kMaxPayload = kMaxFrame - kHeaderSize; // 16350
inline constexpr std::uint16_t kVersion = 1;
inline constexpr char kMagic[4] = {'P', 'T', 'V', 'X'};

// Event frames (types 1 to 9) are small; every event decoder refuses a larger frame.
inline constexpr std::size_t kMaxEventFrame = 64;
// The first filter of the stream reader on event payload lengths, before the exact size check.
inline constexpr std::size_t kMaxEventPayloadHeader = 30;

enum class FrameType : std::uint16_t {
    Motion = 1,
    Position = 2,
    Button = 3,
    Scroll = 4,
    Key = 5,
    Code = 6,
    ReleaseAll = 7,
    Heartbeat = 8,
    HeartbeatAck = 9,
    Topology = 10,
    DisplaySelection = 11,
    Pairing = 12,
    DeskSnapshot = 13,
    Clipboard = 14,
    PointerMotion = 15,
    PointerReturn = 16,
    PointerEntered = 17,
    PointerPosition = 18,
    FileControl = 19,
};

inline constexpr bool is_event_type(std::uint16_t type) {
    return type >= 1 && type <= 9;
}

// Exact frame sizes of the fixed-size pointer messages (types 15 to 18); none for other types.
std::optional<std::size_t> exact_frame_size(std::uint16_t type);

// Which frame types each reader and writer of session frames takes.
enum class Channel : std::uint8_t {
    StreamReceive,  // frame_reader::receive_frame and px_connection_receive
    ConnectionPoll, // px_connection_poll
    EventReceive,   // frame_reader::receive_event
    ConnectionSend, // px_connection_send
    Pairing,        // pairing connections
};
bool accepts(Channel channel, std::uint16_t type);

// The size a reader allows for a frame of this type before it reads the payload: the whole frame
// is at most `max_frame` bytes, or exactly that many when `exact`. None: the type is refused.
struct FrameLimit {
    std::size_t max_frame;
    bool exact;
};
std::optional<FrameLimit> stream_receive_limit(std::uint16_t type);  // frame_reader::receive_frame
std::optional<FrameLimit> connection_poll_limit(std::uint16_t type); // px_connection_poll
bool within(FrameLimit limit, std::size_t frame_length);

// The error value of every message decoder.
enum class DecodeKind : std::uint16_t {
    Short = 0,
    Magic = 1,
    Version = 2,
    Length = 3,
    Type = 4,
    Payload = 5,
};

struct DecodeError {
    DecodeKind kind = DecodeKind::Payload;
    std::uint16_t value = 0; // the version or type found, for those kinds
};

inline bool operator==(const DecodeError& a, const DecodeError& b) {
    return a.kind == b.kind && a.value == b.value;
}

std::string_view word(DecodeKind kind);

template <class T> using Decoded = px::Result<T, DecodeError>;

inline px::Unexpected<DecodeError> refuse(DecodeKind kind, std::uint16_t value = 0) {
    return {DecodeError{kind, value}};
}

struct FrameHeader {
    std::uint16_t version = kVersion;
    std::uint16_t type = 0;
    std::uint64_t stream_id = 0;
    std::uint64_t sequence = 0;
    std::uint64_t timestamp = 0;
    std::uint16_t payload_length = 0;
};

// Reads the header fields without judging them (the magic is checked). Short, Magic.
Decoded<FrameHeader> read_header(std::span<const std::uint8_t> bytes);
void write_header(const FrameHeader& header, std::span<std::uint8_t, kHeaderSize> out);

// The checks every message decoder starts with, in the common order: short, magic, header
// version, frame type, then the frame length against `max_frame` and the payload length field.
// Answers the header; the payload is bytes[kHeaderSize, kHeaderSize + payload_length).
Decoded<FrameHeader> check_frame(std::span<const std::uint8_t> bytes, FrameType type,
                                 std::size_t max_frame = kMaxFrame);

// Builds a whole frame: header (version 1, payload length from the payload) plus payload.
// The payload must be at most kMaxPayload bytes; callers check that first.
std::vector<std::uint8_t> build_frame(FrameType type, std::uint64_t stream_id,
                                      std::uint64_t sequence, std::uint64_t timestamp,
                                      std::span<const std::uint8_t> payload);

// Big-endian readers over a payload. A read past the end fails with Length; a text (u16 byte
// length, then UTF-8 bytes) that is not valid UTF-8 fails with Payload.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    Decoded<std::uint8_t> u8();
    Decoded<std::uint16_t> u16();
    Decoded<std::uint32_t> u32();
    Decoded<std::int32_t> i32();
    Decoded<std::uint64_t> u64();
    Decoded<std::string> text();
    Decoded<std::span<const std::uint8_t>> bytes(std::size_t count);

    std::size_t remaining() const { return bytes_.size() - at_; }
    bool at_end() const { return at_ == bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// Big-endian writer of a payload or frame.
class Writer {
public:
    Writer() = default;
    explicit Writer(std::size_t reserve) { out_.reserve(reserve); }

    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v);
    void u32(std::uint32_t v);
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void u64(std::uint64_t v);
    void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void text_bytes(std::string_view s); // without a length prefix

    std::size_t size() const { return out_.size(); }
    std::vector<std::uint8_t>& buffer() { return out_; }
    std::vector<std::uint8_t> take() { return std::move(out_); }

private:
    std::vector<std::uint8_t> out_;
};

// The stream-id and sequence discipline of one connection's received frames: the first frame
// fixes the stream id, every later one carries it and the previous sequence plus one, and no
// frame carries the all-ones sequence.
class SequenceRule {
public:
    // Accepts the frame and advances, or refuses it and changes nothing.
    bool accept(std::uint64_t stream_id, std::uint64_t sequence);
    // Whether accept would take the frame, without changing anything.
    bool allows(std::uint64_t stream_id, std::uint64_t sequence) const;
    bool fresh() const { return !stream_id_; }

private:
    std::optional<std::uint64_t> stream_id_;
    std::uint64_t next_ = 0;
};

// One event frame (types 1 to 9) in memory.
struct Event {
    input::EventKind kind;
    std::uint64_t stream_id = 0;
    std::uint64_t sequence = 0;
    std::uint64_t timestamp = 0;
};

FrameType frame_type(const input::EventKind& kind);
// Writes the frame into the start of `frame` and answers its length; nothing is allocated, so
// the per-event send path can encode into a buffer of its own.
std::size_t encode_into(const Event& event, std::span<std::uint8_t, kMaxEventFrame> frame);
std::vector<std::uint8_t> encode(const Event& event);
Decoded<Event> decode(std::span<const std::uint8_t> bytes);

// The capability word: highest version in bits 48-63, lowest in 32-47, feature flags below.
inline constexpr std::uint64_t LOCAL_CAPABILITIES = 0x0001'0001'0000'3fffULL;
// The word a topology without the capability extension stands for.
inline constexpr std::uint64_t LEGACY_CAPABILITIES = 0x0001'0001'0000'0003ULL;

namespace flag {
inline constexpr std::uint32_t kInput = 0x1;
inline constexpr std::uint32_t kRoleBase = 0x2;
inline constexpr std::uint32_t kDisplaySelection = 0x4;
inline constexpr std::uint32_t kDeskSnapshot = 0x8;
inline constexpr std::uint32_t kClipboard = 0x10;
inline constexpr std::uint32_t kController = 0x20;
inline constexpr std::uint32_t kReceiver = 0x40;
inline constexpr std::uint32_t kExplicitRoles = 0x200;
inline constexpr std::uint32_t kPointerMessages = 0x800;
inline constexpr std::uint32_t kPointerPosition = 0x2000;
// Bits both words need whenever explicit roles are in play.
inline constexpr std::uint32_t kRoleRequired = 0x182;
// What a word without explicit roles counts as stating.
inline constexpr std::uint32_t kRoleDefault = 0x1e0;
} // namespace flag

struct Negotiated {
    std::uint32_t flags = 0;
    std::uint16_t version = 0;
    bool can_send_input = false;
    bool can_receive_input = false;
};

struct Hello {
    std::uint32_t flags = 0;
    std::uint16_t min_version = 0;
    std::uint16_t max_version = 0;

    static Hello from_word(std::uint64_t word);
    std::uint64_t word() const;

    // The first word is the local side's; the result is seen from the local side.
    static Decoded<Negotiated> negotiate_input(std::uint64_t local, std::uint64_t peer);

    struct Agreement {
        std::uint16_t version;
        std::uint32_t flags;
    };
    static Decoded<Agreement> negotiate(std::uint64_t local, std::uint64_t peer);
};

} // namespace protocol
