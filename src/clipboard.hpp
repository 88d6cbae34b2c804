// Clipboard messages: the state message that tells the peer whether clipboard sync is on, and the
// numbered chunks of a plain text (type-14 frames).
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "protocol.hpp"

namespace clipboard {

inline constexpr std::size_t kMaxText = 1'048'576;
inline constexpr std::size_t kMaxChunk = 12'288;
inline constexpr std::size_t kStateFrame = 40;
inline constexpr std::size_t kChunkFrameOverhead = 57; // a chunk frame is 57 + n bytes

struct State {
    bool ready = false; // the sender's clipboard sync is on
};

struct Chunk {
    std::vector<std::uint8_t> bytes;
    std::uint64_t sequence = 0; // the text's number, non-zero
    std::uint32_t total = 0;    // length of the whole text
    std::uint32_t offset = 0;   // position of `bytes` in the text
};

// At most kMaxChunk bytes, a non-zero sequence, a total of at most kMaxText, the bytes inside the
// text, and no empty chunk except the one of the empty text.
bool chunk_valid(std::uint64_t sequence, std::uint32_t total, std::uint32_t offset,
                 std::size_t length);
inline bool chunk_valid(const Chunk& c) {
    return chunk_valid(c.sequence, c.total, c.offset, c.bytes.size());
}

using Message = std::variant<State, Chunk>;

protocol::Decoded<std::vector<std::uint8_t>> encode(const Message& message, std::uint64_t stream_id,
                                                    std::uint64_t sequence);
protocol::Decoded<Message> decode(std::span<const std::uint8_t> bytes);

} // namespace clipboard
