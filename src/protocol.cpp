/*
 * Defines the binary wire format. Each frame is a fixed header (magic, version, type, stream id,
 * sequence, timestamp and payload length, all big-endian) followed by a payload. The file decides
 * which frame types each channel accepts and how long they may be, and gives Reader and Writer
 * cursors over payloads. It also keeps the per-stream sequence rule, encodes and decodes the nine
 * input event frames, and packs and negotiates the Hello capability word. Decoders parse the
 * header with read_header, then check version, type and length either themselves or through
 * check_frame, and report each fault as a DecodeKind.
 */
#include "protocol.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

#include "text.hpp"

namespace protocol {

namespace {

// Every multi-byte field goes through these helpers, so all fields on the wire are stored most
// significant byte first. For example, bytes 01 02 load as 0x0102.
std::uint16_t load16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t load32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
std::uint64_t load64(const std::uint8_t* p) {
    // The first four bytes form the high half.
    return (std::uint64_t{load32(p)} << 32) | load32(p + 4);
}
void store16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void store32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void store64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

// The one sequence number SequenceRule always refuses.
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

// Payload sizes of the event types 1 to 9.
constexpr std::size_t kEventPayload[10] = {0, 8, 12, 2, 8, 4, 2, 0, 0, 8};

} // namespace

// Only the pointer frame types have a fixed size. These values match pointer_motion's
// kMotionFrame, kReturnFrame, kEnteredFrame and kPositionFrame.
std::optional<std::size_t> exact_frame_size(std::uint16_t type) {
    switch (type) {
    case 15:
        return 51;
    case 16:
        return 54;
    case 17:
        return 42;
    case 18:
        return 54;
    default:
        return std::nullopt;
    }
}

bool accepts(Channel channel, std::uint16_t type) {
    // Types 1 to 18 except 12 are session frames. Type 12 belongs only to the pairing channel and
    // type 19 only to the connection channels. For example, type 12 on StreamReceive gives false,
    // and type 19 on ConnectionSend gives true.
    const bool session = type >= 1 && type <= 18 && type != 12;
    switch (channel) {
    case Channel::StreamReceive:
        return session;
    case Channel::ConnectionPoll:
    case Channel::ConnectionSend:
        return session || type == 19;
    case Channel::EventReceive:
        return is_event_type(type);
    case Channel::Pairing:
        return type == 12;
    }
    // Reached only with a channel value outside the enum.
    return false;
}

std::optional<FrameLimit> stream_receive_limit(std::uint16_t type) {
    // On a stream, an event frame may be at most the header plus kMaxEventPayloadHeader. nullopt
    // means no limit is defined here for that type.
    if (is_event_type(type)) return FrameLimit{kHeaderSize + kMaxEventPayloadHeader, false};
    if (auto exact = exact_frame_size(type)) return FrameLimit{*exact, true};
    // Types 10, 11, 13 and 14 vary in size up to kMaxFrame.
    if (type == 10 || type == 11 || type == 13 || type == 14) return FrameLimit{kMaxFrame, false};
    return std::nullopt;
}

std::optional<FrameLimit> connection_poll_limit(std::uint16_t type) {
    // Unlike on the stream path, events here may be as long as kMaxEventFrame, and type 19 is
    // allowed as well.
    if (is_event_type(type)) return FrameLimit{kMaxEventFrame, false};
    if (auto exact = exact_frame_size(type)) return FrameLimit{*exact, true};
    if (type == 10 || type == 11 || type == 13 || type == 14 || type == 19)
        return FrameLimit{kMaxFrame, false};
    return std::nullopt;
}

bool within(FrameLimit limit, std::size_t frame_length) {
    // For example, an exact limit of 51 takes only 51 bytes, while a non-exact limit of 51 takes 0
    // to 51.
    return limit.exact ? frame_length == limit.max_frame : frame_length <= limit.max_frame;
}

std::string_view word(DecodeKind kind) {
    switch (kind) {
    case DecodeKind::Short:
        return "short";
    case DecodeKind::Magic:
        return "magic";
    case DecodeKind::Version:
        return "version";
    case DecodeKind::Length:
        return "length";
    case DecodeKind::Type:
        return "type";
    case DecodeKind::Payload:
        return "payload";
    }
    // Fallback for a value outside the enum.
    return "payload";
}

Decoded<FrameHeader> read_header(std::span<const std::uint8_t> bytes) {
    // Only the length and the magic are checked here; version, type and payload length are left to
    // check_frame, decode and other callers. After the magic, the fields sit at offsets 4, 6, 8,
    // 16, 24 and 32.
    if (bytes.size() < kHeaderSize) return refuse(DecodeKind::Short);
    const std::uint8_t* p = bytes.data();
    if (std::memcmp(p, kMagic, sizeof kMagic) != 0) return refuse(DecodeKind::Magic);
    FrameHeader h;
    h.version = load16(p + 4);
    h.type = load16(p + 6);
    h.stream_id = load64(p + 8);
    h.sequence = load64(p + 16);
    h.timestamp = load64(p + 24);
    h.payload_length = load16(p + 32);
    return h;
}

void write_header(const FrameHeader& header, std::span<std::uint8_t, kHeaderSize> out) {
    std::uint8_t* p = out.data();
    std::memcpy(p, kMagic, sizeof kMagic);
    store16(p + 4, header.version);
    store16(p + 6, header.type);
    store64(p + 8, header.stream_id);
    store64(p + 16, header.sequence);
    store64(p + 24, header.timestamp);
    store16(p + 32, header.payload_length);
}

Decoded<FrameHeader> check_frame(std::span<const std::uint8_t> bytes, FrameType type,
                                 std::size_t max_frame) {
    auto header = read_header(bytes);
    if (!header) return header;
    // The received version goes back as the error's detail.
    if (header->version != kVersion) return refuse(DecodeKind::Version, header->version);
    if (header->type != static_cast<std::uint16_t>(type))
        return refuse(DecodeKind::Type, header->type);
    // A frame must not exceed max_frame and must be exactly the header plus its declared payload,
    // so one extra byte or a short payload both give Length.
    if (bytes.size() > max_frame || kHeaderSize + header->payload_length != bytes.size())
        return refuse(DecodeKind::Length);
    return header;
}

std::vector<std::uint8_t> build_frame(FrameType type, std::uint64_t stream_id,
                                      std::uint64_t sequence, std::uint64_t timestamp,
                                      std::span<const std::uint8_t> payload) {
    // The vector is sized up front so the header and the payload are written in place.
    std::vector<std::uint8_t> frame(kHeaderSize + payload.size());
    FrameHeader h;
    h.type = static_cast<std::uint16_t>(type);
    h.stream_id = stream_id;
    h.sequence = sequence;
    h.timestamp = timestamp;
    h.payload_length = static_cast<std::uint16_t>(payload.size());
    write_header(h, std::span<std::uint8_t, kHeaderSize>(frame.data(), kHeaderSize));
    // An empty payload is skipped, so memcpy is never handed a span's possibly null data pointer.
    if (!payload.empty()) std::memcpy(frame.data() + kHeaderSize, payload.data(), payload.size());
    return frame;
}

// ---- Reader / Writer ----

Decoded<std::uint8_t> Reader::u8() {
    // Each read refuses with Length, without moving the cursor, when too few bytes remain.
    if (remaining() < 1) return refuse(DecodeKind::Length);
    return bytes_[at_++];
}

Decoded<std::uint16_t> Reader::u16() {
    if (remaining() < 2) return refuse(DecodeKind::Length);
    auto v = load16(bytes_.data() + at_);
    at_ += 2;
    return v;
}

Decoded<std::uint32_t> Reader::u32() {
    if (remaining() < 4) return refuse(DecodeKind::Length);
    auto v = load32(bytes_.data() + at_);
    at_ += 4;
    return v;
}

Decoded<std::int32_t> Reader::i32() {
    auto v = u32();
    if (!v) return px::unexpected(v.error());
    // The bits are reinterpreted, so 0xFFFFFFFF reads as -1.
    return static_cast<std::int32_t>(*v);
}

Decoded<std::uint64_t> Reader::u64() {
    if (remaining() < 8) return refuse(DecodeKind::Length);
    auto v = load64(bytes_.data() + at_);
    at_ += 8;
    return v;
}

Decoded<std::span<const std::uint8_t>> Reader::bytes(std::size_t count) {
    // The returned view points into the reader's underlying bytes, not into a copy.
    if (remaining() < count) return refuse(DecodeKind::Length);
    auto view = bytes_.subspan(at_, count);
    at_ += count;
    return view;
}

Decoded<std::string> Reader::text() {
    // Text is a u16 byte length followed by that many bytes, which must be valid UTF-8. A failure
    // after the length has been read leaves the cursor past the two length bytes.
    auto length = u16();
    if (!length) return px::unexpected(length.error());
    auto raw = bytes(*length);
    if (!raw) return px::unexpected(raw.error());
    std::string_view view(reinterpret_cast<const char*>(raw->data()), raw->size());
    if (!text::valid_utf8(view)) return refuse(DecodeKind::Payload);
    return std::string(view);
}

void Writer::u16(std::uint16_t v) {
    std::uint8_t b[2];
    store16(b, v);
    out_.insert(out_.end(), b, b + 2);
}

void Writer::u32(std::uint32_t v) {
    std::uint8_t b[4];
    store32(b, v);
    out_.insert(out_.end(), b, b + 4);
}

void Writer::u64(std::uint64_t v) {
    std::uint8_t b[8];
    store64(b, v);
    out_.insert(out_.end(), b, b + 8);
}

void Writer::text_bytes(std::string_view s) {
    // Writes the bytes only. A caller that expects Reader::text to read them back must first write
    // the u16 length.
    out_.insert(out_.end(), s.begin(), s.end());
}

// ---- sequence rule ----

bool SequenceRule::allows(std::uint64_t stream_id, std::uint64_t sequence) const {
    // Before the first accept, any stream and any sequence except all-ones is allowed. After it,
    // only the same stream with exactly the next sequence is allowed. For example, after accept(7,
    // 5), allows(7, 6) is true, while (7, 5), (7, 7) and (8, 6) are false.
    if (sequence == kAllOnes) return false;
    if (!stream_id_) return true;
    return stream_id == *stream_id_ && sequence == next_;
}

bool SequenceRule::accept(std::uint64_t stream_id, std::uint64_t sequence) {
    if (!allows(stream_id, sequence)) return false;
    // State changes only for an allowed pair, so a refused frame leaves the expected sequence as
    // it was.
    stream_id_ = stream_id;
    next_ = sequence + 1; // never wraps: the all-ones sequence is refused above
    return true;
}

// ---- event codec ----

FrameType frame_type(const input::EventKind& kind) {
    // Event types are the variant index plus one, so the order of input::EventKind's alternatives
    // fixes the frame type numbers.
    return static_cast<FrameType>(kind.index() + 1);
}

std::size_t encode_into(const Event& event, std::span<std::uint8_t, kMaxEventFrame> frame) {
    const auto type = frame_type(event.kind);
    // The payload length comes from the table, not from what the visitor writes, so the two must
    // agree for every type.
    const std::size_t payload = kEventPayload[static_cast<std::size_t>(type)];
    FrameHeader h;
    h.type = static_cast<std::uint16_t>(type);
    h.stream_id = event.stream_id;
    h.sequence = event.sequence;
    h.timestamp = event.timestamp;
    h.payload_length = static_cast<std::uint16_t>(payload);
    write_header(h, std::span<std::uint8_t, kHeaderSize>(frame.data(), kHeaderSize));
    std::uint8_t* p = frame.data() + kHeaderSize;
    // Signed fields are stored as their two's-complement bits. Kinds without a branch here write
    // no payload bytes.
    std::visit(
        [p](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, input::Motion>) {
                store32(p, static_cast<std::uint32_t>(e.dx));
                store32(p + 4, static_cast<std::uint32_t>(e.dy));
            } else if constexpr (std::is_same_v<T, input::Position>) {
                store32(p, e.route_id);
                store32(p + 4, static_cast<std::uint32_t>(e.x));
                store32(p + 8, static_cast<std::uint32_t>(e.y));
            } else if constexpr (std::is_same_v<T, input::Button>) {
                p[0] = e.button;
                p[1] = e.pressed ? 1 : 0;
            } else if constexpr (std::is_same_v<T, input::Scroll>) {
                store32(p, static_cast<std::uint32_t>(e.vertical));
                store32(p + 4, static_cast<std::uint32_t>(e.horizontal));
            } else if constexpr (std::is_same_v<T, input::Key>) {
                store16(p, e.usage);
                p[2] = e.location;
                p[3] = e.pressed ? 1 : 0;
            } else if constexpr (std::is_same_v<T, input::Code>) {
                store16(p, e.code);
            } else if constexpr (std::is_same_v<T, input::HeartbeatAck>) {
                store64(p, e.value);
            }
        },
        event.kind);
    // Bytes of the buffer past this length are left untouched.
    return kHeaderSize + payload;
}

std::vector<std::uint8_t> encode(const Event& event) {
    // Encodes into a stack buffer of the largest event size and copies out only the bytes used.
    std::array<std::uint8_t, kMaxEventFrame> frame{};
    const std::size_t length = encode_into(event, frame);
    return {frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(length)};
}

Decoded<Event> decode(std::span<const std::uint8_t> bytes) {
    auto header = read_header(bytes);
    if (!header) return px::unexpected(header.error());
    if (header->version != kVersion) return refuse(DecodeKind::Version, header->version);
    // The overall size is bounded before the declared length is compared, so an oversized frame is
    // refused as Length even when its header is consistent.
    if (bytes.size() > kMaxEventFrame) return refuse(DecodeKind::Length);
    if (kHeaderSize + header->payload_length != bytes.size()) return refuse(DecodeKind::Length);
    const std::uint16_t type = header->type;
    if (!is_event_type(type)) return refuse(DecodeKind::Type, type);
    // kEventPayload is indexed only after is_event_type has admitted the type. Each type's payload
    // must have exactly its table size.
    if (header->payload_length != kEventPayload[type]) return refuse(DecodeKind::Length);

    const std::uint8_t* p = bytes.data() + kHeaderSize;
    Event event;
    event.stream_id = header->stream_id;
    event.sequence = header->sequence;
    event.timestamp = header->timestamp;
    switch (static_cast<FrameType>(type)) {
    case FrameType::Motion:
        event.kind = input::Motion{static_cast<std::int32_t>(load32(p)),
                                   static_cast<std::int32_t>(load32(p + 4))};
        break;
    case FrameType::Position:
        event.kind = input::Position{load32(p), static_cast<std::int32_t>(load32(p + 4)),
                                     static_cast<std::int32_t>(load32(p + 8))};
        break;
    case FrameType::Button:
        // Buttons 1 to 4 are valid, and the pressed byte must be 0 or 1.
        if (p[0] < 1 || p[0] > 4 || p[1] > 1) return refuse(DecodeKind::Payload);
        event.kind = input::Button{p[0], p[1] == 1};
        break;
    case FrameType::Scroll:
        event.kind = input::Scroll{static_cast<std::int32_t>(load32(p)),
                                   static_cast<std::int32_t>(load32(p + 4))};
        break;
    case FrameType::Key:
        // Only the pressed byte is range-checked; the usage and location bytes are taken as they
        // are.
        if (p[3] > 1) return refuse(DecodeKind::Payload);
        event.kind = input::Key{load16(p), p[2], p[3] == 1};
        break;
    case FrameType::Code:
        event.kind = input::Code{load16(p)};
        break;
    case FrameType::ReleaseAll:
        event.kind = input::ReleaseAll{};
        break;
    case FrameType::Heartbeat:
        event.kind = input::Heartbeat{};
        break;
    case FrameType::HeartbeatAck:
        event.kind = input::HeartbeatAck{load64(p)};
        break;
    default:
        // A type that is_event_type admits but no case handles is refused as Type.
        return refuse(DecodeKind::Type, type);
    }
    return event;
}

// ---- capability word ----

Hello Hello::from_word(std::uint64_t word) {
    // Bits 0-31 hold the flags, bits 32-47 the minimum version and bits 48-63 the maximum. For
    // example, word 0x0003000100000005 gives flags 5, min 1 and max 3, and word() packs those back
    // into the same value.
    return Hello{static_cast<std::uint32_t>(word), static_cast<std::uint16_t>(word >> 32),
                 static_cast<std::uint16_t>(word >> 48)};
}

std::uint64_t Hello::word() const {
    return (std::uint64_t{max_version} << 48) | (std::uint64_t{min_version} << 32) | flags;
}

Decoded<Negotiated> Hello::negotiate_input(std::uint64_t local, std::uint64_t peer) {
    const Hello l = from_word(local);
    const Hello p = from_word(peer);
    const std::uint16_t lo = std::max(l.min_version, p.min_version);
    const std::uint16_t hi = std::min(l.max_version, p.max_version);
    // The two version ranges must overlap and include kVersion, and the result is always kVersion.
    // For example, local 1..3 and peer 2..4 overlap in 2..3. On failure, hi is returned as the
    // detail.
    if (!(lo <= hi && lo <= kVersion && hi >= kVersion)) return refuse(DecodeKind::Version, hi);

    const std::uint32_t common = l.flags & p.flags;
    const auto detail = static_cast<std::uint16_t>(common);
    // Both sides must share kInput. The low 16 bits of the shared flags go out as the detail.
    if (!(common & flag::kInput)) return refuse(DecodeKind::Payload, detail);

    Negotiated out;
    out.version = kVersion;
    // When neither side sets explicit roles, input runs both ways and the common flags are kept as
    // they are.
    if (!((l.flags | p.flags) & flag::kExplicitRoles)) {
        out.flags = common;
        out.can_send_input = true;
        out.can_receive_input = true;
        return out;
    }
    auto expand = [](std::uint32_t f) {
        // A side without explicit roles counts as holding the default role bits.
        return (f & flag::kExplicitRoles) ? f : (f | flag::kRoleDefault);
    };
    const std::uint32_t le = expand(l.flags);
    const std::uint32_t pe = expand(p.flags);
    bool send = false;
    bool receive = false;
    // Both sides must carry every kRoleRequired bit. This side then sends when it is a controller
    // facing a receiver, and receives in the mirrored case.
    if ((le & flag::kRoleRequired) == flag::kRoleRequired &&
        (pe & flag::kRoleRequired) == flag::kRoleRequired) {
        send = (le & flag::kController) && (pe & flag::kReceiver);
        receive = (le & flag::kReceiver) && (pe & flag::kController);
    }
    if (!send && !receive) return refuse(DecodeKind::Payload, detail);

    // The result's role bits come from the negotiated directions, not from the common flags, and
    // the result is always marked as using explicit roles.
    std::uint32_t f = common & ~(flag::kController | flag::kReceiver | flag::kExplicitRoles);
    if (send) f |= flag::kController;
    if (receive) f |= flag::kReceiver;
    f |= flag::kRoleRequired | flag::kExplicitRoles;
    out.flags = f;
    out.can_send_input = send;
    out.can_receive_input = receive;
    return out;
}

Decoded<Hello::Agreement> Hello::negotiate(std::uint64_t local, std::uint64_t peer) {
    // Keeps only the version and the flags, dropping the two direction booleans.
    auto n = negotiate_input(local, peer);
    if (!n) return px::unexpected(n.error());
    return Agreement{n->version, n->flags};
}

} // namespace protocol
