/*
 * Builds and parses Clipboard frames, and ClipboardSync runs the exchange of clipboard text with
 * one peer. A frame carries either a state payload (ready or not) or a chunk of text. peer()
 * records the peer's capability and queues the state announcement. next_frame sends that
 * announcement first, then the text that observe() started, one chunk per call. receive() records
 * the peer's state, picks between competing texts by sequence and side, and reassembles chunks in
 * order into received_. local_changed() makes every sequence seen so far ignored.
 */
#include "clipboard.hpp"

#include <algorithm>

#include "text.hpp"

namespace clipboard {

using protocol::DecodeKind;
using protocol::refuse;

namespace {

constexpr std::uint16_t kPayloadVersion = 1;
constexpr std::uint8_t kStateKind = 0;
constexpr std::uint8_t kChunkKind = 1;

} // namespace

// Sequence 0 is refused. The chunk must lie within the text: total 10, offset 8, length 4 ends at
// 12 and fails. An empty chunk is allowed only as the whole of an empty text (total 0, offset 0).
bool chunk_valid(std::uint64_t sequence, std::uint32_t total, std::uint32_t offset,
                 std::size_t length) {
    if (sequence == 0 || length > kMaxChunk || total > kMaxText) return false;
    if (std::uint64_t{offset} + length > total) return false; // 64-bit: no wrap
    return length > 0 || (total == 0 && offset == 0);
}

namespace {

// Chunk payload, in order: version, kind 1, text sequence, total, offset, byte length, the bytes,
// then an empty extension.
protocol::Decoded<std::vector<std::uint8_t>>
encode_chunk(std::uint64_t text_sequence, std::uint32_t total, std::uint32_t offset,
             std::span<const std::uint8_t> bytes, std::uint64_t stream_id, std::uint64_t sequence) {
    if (stream_id == 0 || sequence == 0 || !chunk_valid(text_sequence, total, offset, bytes.size()))
        return refuse(DecodeKind::Payload);
    protocol::Writer w(kChunkFrameOverhead + bytes.size());
    w.u16(kPayloadVersion);
    w.u8(kChunkKind);
    w.u64(text_sequence);
    w.u32(total);
    w.u32(offset);
    w.u16(static_cast<std::uint16_t>(bytes.size()));
    w.bytes(bytes);
    w.u16(0); // extension
    return protocol::build_frame(protocol::FrameType::Clipboard, stream_id, sequence, 0,
                                 w.buffer());
}

} // namespace

// State payload, in order: version, kind 0, a ready byte (1 or 0), then an empty extension. Chunks
// go through encode_chunk and its checks.
protocol::Decoded<std::vector<std::uint8_t>> encode(const Message& message, std::uint64_t stream_id,
                                                    std::uint64_t sequence) {
    if (const auto* chunk = std::get_if<Chunk>(&message))
        return encode_chunk(chunk->sequence, chunk->total, chunk->offset, chunk->bytes, stream_id,
                            sequence);
    if (stream_id == 0 || sequence == 0) return refuse(DecodeKind::Payload);
    protocol::Writer w(kStateFrame);
    w.u16(kPayloadVersion);
    w.u8(kStateKind);
    w.u8(std::get<State>(message).ready ? 1 : 0);
    w.u16(0); // extension
    return protocol::build_frame(protocol::FrameType::Clipboard, stream_id, sequence, 0,
                                 w.buffer());
}

protocol::Decoded<Message> decode(std::span<const std::uint8_t> bytes) {
    // Needs at least kStateFrame bytes before the header is read. The frame must then be
    // Clipboard, the current version, with nonzero stream and sequence, and exactly as long as its
    // header says.
    if (bytes.size() < kStateFrame) return refuse(DecodeKind::Short);
    PX_TRY(header, protocol::read_header(bytes));
    if (header->version != protocol::kVersion ||
        header->type != static_cast<std::uint16_t>(protocol::FrameType::Clipboard) ||
        header->stream_id == 0 || header->sequence == 0)
        return refuse(DecodeKind::Payload);
    if (bytes.size() > protocol::kMaxFrame ||
        protocol::kHeaderSize + header->payload_length != bytes.size())
        return refuse(DecodeKind::Length);

    protocol::Reader r(bytes.subspan(protocol::kHeaderSize));
    if (*r.u16() != kPayloadVersion) return refuse(DecodeKind::Payload);
    Message message;
    const std::uint8_t kind = *r.u8();
    if (kind == kStateKind) {
        const std::uint8_t ready = *r.u8();
        if (ready > 1) return refuse(DecodeKind::Payload);
        message = State{ready == 1};
    } else if (kind == kChunkKind) {
        // The fixed chunk fields are read only once the frame is at least kChunkFrameOverhead
        // bytes.
        if (bytes.size() < kChunkFrameOverhead) return refuse(DecodeKind::Payload);
        Chunk chunk;
        chunk.sequence = *r.u64();
        chunk.total = *r.u32();
        chunk.offset = *r.u32();
        const std::uint16_t length = *r.u16();
        if (!chunk_valid(chunk.sequence, chunk.total, chunk.offset, length))
            return refuse(DecodeKind::Payload);
        PX_TRY(data, r.bytes(length));
        chunk.bytes.assign(data->begin(), data->end());
        message = std::move(chunk);
    } else {
        return refuse(DecodeKind::Payload);
    }
    // The extension's contents are skipped, but they must fit in the frame, and nothing may follow
    // them.
    PX_TRY(ext_length, r.u16());
    PX_TRY(ext, r.bytes(*ext_length));
    if (!r.at_end()) return refuse(DecodeKind::Length);
    return message;
}

namespace {

// Text is accepted only when it is valid UTF-8 with no NUL byte, both when it is sent and when it
// is received.
bool acceptable_text(std::string_view text) {
    return text.find('\0') == std::string_view::npos && text::valid_utf8(text);
}

} // namespace

// The state is announced only to a peer that reports clipboard support.
void ClipboardSync::peer(std::uint32_t flags) {
    peer_flags_known_ = true;
    peer_supported_ = flags & protocol::flag::kClipboard;
    state_pending_ = peer_supported_;
}

// The first unmet condition in this order names the status; Ready needs all of them.
Status ClipboardSync::status() const {
    if (!enabled_) return Status::Off;
    if (!peer_flags_known_) return Status::AwaitingCapabilities;
    if (!peer_supported_) return Status::PeerUnsupported;
    if (!peer_state_known_) return Status::AwaitingPeerState;
    if (!peer_enabled_) return Status::PeerOff;
    return Status::Ready;
}

void ClipboardSync::drop_all() {
    outgoing_.active = false;
    incoming_.active = false;
    clear_received();
}

// Refuses when the sequence is at its maximum, since the sequence must grow. A new local text
// cancels both transfers and the received text, and it is then sent from offset 0 under the new
// sequence.
bool ClipboardSync::observe(std::string_view text) {
    if (text.size() > kMaxText || !ready() || !acceptable_text(text) ||
        sequence_ == ~std::uint64_t{0})
        return false;
    ++sequence_;
    sequence_side_ = side_;
    drop_all();
    outgoing_.text.assign(text);
    outgoing_.sequence = sequence_;
    outgoing_.next = 0;
    outgoing_.active = true;
    return true;
}

protocol::Decoded<std::optional<std::vector<std::uint8_t>>>
ClipboardSync::next_frame(std::uint64_t stream_id, std::uint64_t sequence) {
    // If encoding fails, the return happens before state_pending_ is cleared, so the state goes
    // out on a later call.
    if (state_pending_) {
        PX_TRY(frame, encode(State{enabled_}, stream_id, sequence));
        state_pending_ = false;
        return std::optional(std::move(*frame));
    }
    // Example: a text 2.5 chunks long goes out at offsets 0, kMaxChunk and 2·kMaxChunk. After the
    // third chunk, next equals the size and sending stops. An empty text goes out as one chunk
    // with total 0 and ends at once.
    if (ready() && outgoing_.active) {
        const auto& text = outgoing_.text;
        const std::size_t offset = outgoing_.next;
        const std::size_t n = std::min(kMaxChunk, text.size() - offset);
        const auto* p = reinterpret_cast<const std::uint8_t*>(text.data()) + offset;
        PX_TRY(frame,
               encode_chunk(sequence_, static_cast<std::uint32_t>(text.size()),
                            static_cast<std::uint32_t>(offset), {p, n}, stream_id, sequence));
        outgoing_.next = offset + n;
        outgoing_.active = outgoing_.next < text.size();
        return std::optional(std::move(*frame));
    }
    return std::optional<std::vector<std::uint8_t>>();
}

bool ClipboardSync::receive(const Message& message) {
    if (!peer_supported_) return false;
    if (const auto* state = std::get_if<State>(&message)) {
        peer_state_known_ = true;
        peer_enabled_ = state->ready;
        // Unless both ends are enabled, transfers in flight and the received text are dropped.
        if (!(enabled_ && state->ready)) drop_all();
        return true;
    }
    const auto& chunk = std::get<Chunk>(message);
    if (!enabled_ || !peer_enabled_ || !chunk_valid(chunk)) return false;
    // Sequences up to ignore_through_, the local change mark, are accepted and discarded.
    if (chunk.sequence <= ignore_through_) return true;
    // On a tied sequence the end whose side_ is true keeps its own text, and the end whose side_
    // is false gives way to the peer's.
    if (chunk.sequence < sequence_ || (chunk.sequence == sequence_ && side_ && sequence_side_))
        return true; // older, or loses the tie-break
    if (chunk.sequence > sequence_ || (chunk.sequence == sequence_ && !side_ && !sequence_side_)) {
        // A newer text must start at offset 0. It takes over the sequence, marked as the peer's,
        // and cancels any outgoing text.
        if (chunk.offset != 0) return false;
        sequence_ = chunk.sequence;
        sequence_side_ = !side_;
        outgoing_.active = false;
        clear_received();
        incoming_.buffer.clear();
        incoming_.buffer.reserve(chunk.total);
        incoming_.sequence = chunk.sequence;
        incoming_.total = chunk.total;
        incoming_.active = true;
    }
    // The chunk must continue the current transfer exactly. For a total of 100, after chunks 0-60,
    // a chunk at offset 70 is refused.
    if (!incoming_.active || incoming_.sequence != chunk.sequence || incoming_.total != chunk.total)
        return false;
    if (incoming_.buffer.size() != chunk.offset) return false;
    incoming_.buffer.append(chunk.bytes.begin(), chunk.bytes.end());
    // A text with total 0 completes on its first chunk and is received as empty.
    if (incoming_.buffer.size() < incoming_.total) return true;
    incoming_.active = false;
    if (!acceptable_text(incoming_.buffer)) return false;
    // The finished text changes places with the old received buffer, whose memory the next
    // text is assembled in.
    std::swap(received_, incoming_.buffer);
    incoming_.buffer.clear();
    has_received_ = true;
    return true;
}

void ClipboardSync::local_changed() {
    // Every sequence up to now is ignored, so chunks of a peer text still in flight are dropped
    // when they arrive.
    ignore_through_ = sequence_;
    drop_all();
}

} // namespace clipboard
