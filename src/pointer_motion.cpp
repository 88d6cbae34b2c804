/*
 * Encodes and decodes the four fixed-size pointer frames, whose payloads all begin with the
 * hand-over's lease, and decides whether a received one counts. Decoding first checks the exact
 * frame length. read_fixed then checks the header's version, type and payload length and that the
 * stream id, sequence and lease are nonzero, after which the fields are read. Motion frames are
 * also re-encoded, so the decoder admits only what encode would write. The *_applies functions
 * combine the decoder with the peer's capability flag, the duplex state and a lease match.
 */
#include "pointer_motion.hpp"

#include "topology.hpp"

namespace pointer_motion {

using protocol::DecodeKind;
using protocol::FrameType;
using protocol::refuse;

namespace {

protocol::Decoded<void> check_ids(std::uint64_t stream_id, std::uint64_t sequence,
                                  std::uint64_t lease) {
    // A zero stream id, sequence or lease is refused on both encode and decode.
    if (stream_id == 0 || sequence == 0 || lease == 0) return refuse(DecodeKind::Payload);
    return {};
}

bool valid_delta(std::int32_t d) {
    // Both ends of the range are allowed. Encode refuses anything outside it, and decode does too
    // through its re-encode.
    return d >= -kMaxDelta && d <= kMaxDelta;
}

// The header and the lease of a frame of `type`: the length must be exactly `size` (Length);
// every other fault of the header or lease is Payload.
protocol::Decoded<std::uint64_t> read_fixed(std::span<const std::uint8_t> bytes, FrameType type,
                                            std::size_t size, protocol::Reader& payload) {
    // The caller has already pointed payload just past the header. A wrong size is caught here
    // before any field is read.
    if (bytes.size() != size) return refuse(DecodeKind::Length);
    auto header = protocol::read_header(bytes);
    // The declared payload length must equal the frame size minus the header size, so the header
    // cannot disagree with the fixed size.
    if (!header || header->version != protocol::kVersion ||
        header->type != static_cast<std::uint16_t>(type) ||
        header->payload_length != size - protocol::kHeaderSize)
        return refuse(DecodeKind::Payload);
    auto lease = payload.u64();
    if (!lease) return refuse(DecodeKind::Payload);
    if (auto ids = check_ids(header->stream_id, header->sequence, *lease); !ids)
        return px::unexpected(ids.error());
    return *lease;
}

template <class M>
protocol::Decoded<Frame> encode_located(const M& m, FrameType type, std::uint64_t stream_id,
                                        std::uint64_t sequence) {
    PX_TRY(ids, check_ids(stream_id, sequence, m.lease));
    if (m.route_id > topology::kMaxRouteId) return refuse(DecodeKind::Payload);
    // The payload is 20 bytes: lease 8, route id 4, x 4 and y 4.
    protocol::Writer w(20);
    w.u64(m.lease);
    w.u32(m.route_id);
    w.i32(m.x);
    w.i32(m.y);
    // Pointer frames carry a zero timestamp.
    return protocol::build_frame(type, stream_id, sequence, 0, w.buffer());
}

template <class M>
protocol::Decoded<M> decode_located(std::span<const std::uint8_t> bytes, FrameType type) {
    // A frame shorter than the header gives an empty reader, and read_fixed then refuses it on
    // length.
    protocol::Reader r(bytes.subspan(std::min(bytes.size(), protocol::kHeaderSize)));
    // Return and position frames have the same size, so this one length check serves both.
    PX_TRY(lease, read_fixed(bytes, type, kReturnFrame, r));
    M m;
    m.lease = *lease;
    // After the exact length check, the 12 bytes after the lease are present, so these reads are
    // dereferenced unchecked.
    m.route_id = *r.u32();
    m.x = *r.i32();
    m.y = *r.i32();
    // The route id bound that encode enforces is enforced on decode too.
    if (m.route_id > topology::kMaxRouteId) return refuse(DecodeKind::Payload);
    return m;
}

} // namespace

protocol::Decoded<Frame> encode(const PointerMotion& m, std::uint64_t stream_id,
                                std::uint64_t sequence) {
    PX_TRY(ids, check_ids(stream_id, sequence, m.lease));
    if (!valid_delta(m.dx) || !valid_delta(m.dy)) return refuse(DecodeKind::Payload);
    // The payload is 17 bytes: lease 8, dx 4, dy 4 and the clear byte.
    protocol::Writer w(17);
    w.u64(m.lease);
    w.i32(m.dx);
    w.i32(m.dy);
    w.u8(m.clear ? 1 : 0);
    return protocol::build_frame(FrameType::PointerMotion, stream_id, sequence, 0, w.buffer());
}

protocol::Decoded<Frame> encode_return(const PointerReturn& m, std::uint64_t stream_id,
                                       std::uint64_t sequence) {
    return encode_located(m, FrameType::PointerReturn, stream_id, sequence);
}

protocol::Decoded<Frame> encode_entered(const PointerEntered& m, std::uint64_t stream_id,
                                        std::uint64_t sequence) {
    PX_TRY(ids, check_ids(stream_id, sequence, m.lease));
    protocol::Writer w(8);
    w.u64(m.lease);
    return protocol::build_frame(FrameType::PointerEntered, stream_id, sequence, 0, w.buffer());
}

protocol::Decoded<Frame> encode_position(const PointerPosition& m, std::uint64_t stream_id,
                                         std::uint64_t sequence) {
    return encode_located(m, FrameType::PointerPosition, stream_id, sequence);
}

protocol::Decoded<PointerMotion> decode(std::span<const std::uint8_t> bytes) {
    protocol::Reader r(bytes.subspan(std::min(bytes.size(), protocol::kHeaderSize)));
    PX_TRY(lease, read_fixed(bytes, FrameType::PointerMotion, kMotionFrame, r));
    PointerMotion m;
    m.lease = *lease;
    m.dx = *r.i32();
    m.dy = *r.i32();
    const std::uint8_t clear = *r.u8();
    // Only 0 and 1 are valid clear bytes.
    if (clear > 1) return refuse(DecodeKind::Payload);
    m.clear = clear == 1;
    // A motion frame must be one the encoder would write.
    const auto header = *protocol::read_header(bytes);
    // Re-encoding applies the delta range check. The header can be dereferenced because read_fixed
    // already parsed it.
    PX_TRY(again, encode(m, header.stream_id, header.sequence));
    return m;
}

protocol::Decoded<PointerReturn> decode_return(std::span<const std::uint8_t> bytes) {
    return decode_located<PointerReturn>(bytes, FrameType::PointerReturn);
}

protocol::Decoded<PointerEntered> decode_entered(std::span<const std::uint8_t> bytes) {
    protocol::Reader r(bytes.subspan(std::min(bytes.size(), protocol::kHeaderSize)));
    PX_TRY(lease, read_fixed(bytes, FrameType::PointerEntered, kEnteredFrame, r));
    return PointerEntered{*lease};
}

protocol::Decoded<PointerPosition> decode_position(std::span<const std::uint8_t> bytes) {
    return decode_located<PointerPosition>(bytes, FrameType::PointerPosition);
}

bool motion_applies(const duplex::Duplex& duplex, std::uint64_t lease, std::uint32_t flags,
                    std::span<const std::uint8_t> frame) {
    // The size check runs before decoding, so frames of other sizes are refused without parsing.
    if (frame.size() != kMotionFrame) return false;
    auto m = decode(frame);
    // Motion counts only while this side's duplex is Sending and the peer's flags include pointer
    // messages.
    if (!m || !(flags & protocol::flag::kPointerMessages) ||
        duplex.state() != duplex::DuplexState::Sending)
        return false;
    // While an entry is awaited, motion counts only once the peer confirmed it.
    if (duplex.awaited_token() != 0 && !duplex.confirmed()) return false;
    // A held lease of zero means there is no hand-over, and it matches nothing.
    return lease != 0 && lease == m->lease;
}

bool return_applies(const duplex::Duplex& duplex, std::uint64_t lease, std::uint32_t flags,
                    std::span<const std::uint8_t> frame) {
    if (frame.size() != kReturnFrame) return false;
    auto m = decode_return(frame);
    // A return counts only in the Receiving state and needs the same lease match as motion.
    return m && (flags & protocol::flag::kPointerMessages) &&
           duplex.state() == duplex::DuplexState::Receiving && lease != 0 && lease == m->lease;
}

bool position_applies(const duplex::Duplex& duplex, std::uint64_t lease, std::uint32_t flags,
                      std::span<const std::uint8_t> frame) {
    // A position needs its own capability flag, which is checked before the size and the decoder.
    if (!(flags & protocol::flag::kPointerPosition) || frame.size() != kPositionFrame) return false;
    auto m = decode_position(frame);
    return m && duplex.state() == duplex::DuplexState::Receiving && lease != 0 && lease == m->lease;
}

} // namespace pointer_motion
