// Plain text on this computer's pasteboard and on the peer's clipboard, kept in step for one
// connection. The core's clipboard sync owns the protocol (readiness, chunking, sequence numbers,
// the tie-break between simultaneous copies); this class connects it to the pasteboard. A new one
// is made for every connection, and the pasteboard's contents at that moment count as seen, so
// nothing copied before the connection (or while sync was off) is ever sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Adapters/MacClipboard.hpp"
#include "pontivex.h"

class MacClipboardSession {
public:
    static constexpr std::size_t kFrameBuffer = 16384;
    static constexpr std::size_t kTextBuffer = 1048576;

    // None when the core gives no sync for the connection. The side that coordinates the layout
    // wins the tie-break between simultaneous copies.
    static std::unique_ptr<MacClipboardSession> create(const PxConnection* connection, bool enabled,
                                                       bool coordinator,
                                                       platform::Pasteboard& board);
    ~MacClipboardSession();
    MacClipboardSession(const MacClipboardSession&) = delete;
    MacClipboardSession& operator=(const MacClipboardSession&) = delete;

    // The peer's capability flags (0x10: clipboard support).
    void peer(std::uint32_t capabilities);
    // One whole type-14 frame; false when the core refuses it.
    bool receive(const std::vector<std::uint8_t>& frame);
    // Offers a new local copy and writes a text the peer sent, while allowed() holds.
    void poll(const std::function<bool()>& allowed);
    // The next frame to send with this stream id and sequence, if any.
    std::optional<std::vector<std::uint8_t>> nextFrame(std::uint64_t stream,
                                                       std::uint64_t sequence);
    // The state for the user, as the Polish source text.
    std::string statusText() const;

private:
    MacClipboardSession(PxClipboard* state, platform::Pasteboard& board);
    void applyRemoteText(const std::function<bool()>& allowed);

    PxClipboard* state_;
    MacClipboard clipboard_;
    bool ready_ = false;
    bool firstEnable_ = true;
    std::vector<std::uint8_t> text_; // one received text; allocated once per connection
};
