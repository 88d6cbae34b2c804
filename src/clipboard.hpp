// Clipboard messages: the state message that tells the peer whether clipboard sync is on, and the
// numbered chunks of a plain text (type-14 frames).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// Readiness as px_clipboard_status reports it, checked in this order.
enum class Status : std::uint8_t {
    Off = 0,
    AwaitingCapabilities = 1,
    PeerUnsupported = 2,
    AwaitingPeerState = 3,
    PeerOff = 4,
    Ready = 5,
};

// Keeps the plain-text clipboards of the two sides of one connection alike: local texts go out
// as numbered chunks, the peer's are reassembled, and the newest text wins, equal numbers being
// settled by the side flags (the side whose flag is true wins).
class ClipboardSync {
public:
    ClipboardSync(bool side, bool enabled) : enabled_(enabled), side_(side) {}

    // The peer's capability flags: whether it syncs clipboards at all.
    void peer(std::uint32_t flags);
    Status status() const;
    bool ready() const { return peer_supported_ && enabled_ && peer_enabled_; }

    // Queues a new local text for sending; false when it was refused.
    bool observe(std::string_view text);
    // The next frame to send, none when nothing is due.
    protocol::Decoded<std::optional<std::vector<std::uint8_t>>> next_frame(std::uint64_t stream_id,
                                                                           std::uint64_t sequence);
    // Takes one message from the peer; false when it was refused (ignored outdated chunks are
    // taken).
    bool receive(const Message& message);

    // A complete text from the peer, waiting to be written to the local clipboard; null when
    // there is none. Valid until the next call that changes this object.
    const std::string* received() const { return has_received_ ? &received_ : nullptr; }
    void applied() { clear_received(); }
    // The local clipboard changed by other means: whatever is in flight is outdated.
    void local_changed();

private:
    // The texts' buffers live as long as this object: a new text of the same size reuses their
    // memory instead of faulting in a fresh megabyte each time.
    struct Outgoing {
        std::string text;
        std::uint64_t sequence = 0;
        std::size_t next = 0; // offset of the next chunk
        bool active = false;  // chunks are left to send (the empty text has one)
    };
    struct Incoming {
        std::string buffer;
        std::uint64_t sequence = 0;
        std::uint32_t total = 0;
        bool active = false;
    };

    void drop_all();
    void clear_received() {
        received_.clear();
        has_received_ = false;
    }

    Outgoing outgoing_;
    Incoming incoming_;
    std::string received_;
    bool has_received_ = false;
    std::uint64_t sequence_ = 0;
    bool sequence_side_ = false;
    std::uint64_t ignore_through_ = 0;
    bool enabled_ = false;
    bool peer_enabled_ = false;
    bool peer_state_known_ = false;
    bool peer_flags_known_ = false;
    bool peer_supported_ = false;
    bool side_ = false;
    bool state_pending_ = false;
};

} // namespace clipboard
