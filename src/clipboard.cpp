#include "clipboard.hpp"

namespace clipboard {

using protocol::DecodeKind;
using protocol::refuse;

namespace {

constexpr std::uint16_t kPayloadVersion = 1;
constexpr std::uint8_t kStateKind = 0;
constexpr std::uint8_t kChunkKind = 1;

} // namespace

bool chunk_valid(std::uint64_t sequence, std::uint32_t total, std::uint32_t offset,
                 std::size_t length) {
    if (sequence == 0 || length > kMaxChunk || total > kMaxText) return false;
    if (std::uint64_t{offset} + length > total) return false; // 64-bit: no wrap
    return length > 0 || (total == 0 && offset == 0);
}

protocol::Decoded<std::vector<std::uint8_t>> encode(const Message& message, std::uint64_t stream_id,
                                                    std::uint64_t sequence) {
    if (stream_id == 0 || sequence == 0) return refuse(DecodeKind::Payload);
    protocol::Writer w(kChunkFrameOverhead + kMaxChunk);
    w.u16(kPayloadVersion);
    if (const auto* state = std::get_if<State>(&message)) {
        w.u8(kStateKind);
        w.u8(state->ready ? 1 : 0);
    } else {
        const auto& chunk = std::get<Chunk>(message);
        if (!chunk_valid(chunk)) return refuse(DecodeKind::Payload);
        w.u8(kChunkKind);
        w.u64(chunk.sequence);
        w.u32(chunk.total);
        w.u32(chunk.offset);
        w.u16(static_cast<std::uint16_t>(chunk.bytes.size()));
        w.bytes(chunk.bytes);
    }
    w.u16(0); // extension
    return protocol::build_frame(protocol::FrameType::Clipboard, stream_id, sequence, 0,
                                 w.buffer());
}

protocol::Decoded<Message> decode(std::span<const std::uint8_t> bytes) {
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
    PX_TRY(ext_length, r.u16());
    PX_TRY(ext, r.bytes(*ext_length));
    if (!r.at_end()) return refuse(DecodeKind::Length);
    return message;
}

} // namespace clipboard
