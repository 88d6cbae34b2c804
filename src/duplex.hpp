// Desk snapshots (frame type 13): the pair's arrangement sent to the peer at the start of a
// session, or, marked as a proposal, an arrangement edited on the other side sent back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "desk_router.hpp"
#include "protocol.hpp"
#include "result.hpp"

namespace duplex {

inline constexpr std::uint16_t kSnapshotVersion = 1;
// A proposal text handed in by the application is read up to one frame's size.
inline constexpr std::size_t kMaxSnapshotText = protocol::kMaxFrame;

struct DeskSnapshot {
    bool proposal = false;
    std::uint16_t version = kSnapshotVersion;
    std::uint64_t source_generation = 0; // the sender's own topology
    std::uint64_t target_generation = 0; // the receiver's topology as the sender knows it
    config::DeskConfig config;

    bool operator==(const DeskSnapshot&) const = default;

    // Version 1, both generations non-zero, a valid arrangement; else Payload.
    protocol::Decoded<void> validate() const;
};

// Compact JSON: "proposal" (only when true), "version", "source_generation",
// "target_generation", "config".
std::string write_json(const DeskSnapshot& snapshot);
// Reads the document (at most kMaxSnapshotText bytes); not validated. Fails with Payload.
protocol::Decoded<DeskSnapshot> read_json(std::string_view text);

// The type-13 frame: Payload for an invalid snapshot or a zero stream id or sequence, Length when
// the JSON text exceeds the largest payload.
protocol::Decoded<std::vector<std::uint8_t>>
encode(const DeskSnapshot& snapshot, std::uint64_t stream_id, std::uint64_t sequence);
// A validated snapshot from a type-13 frame. A wrong header version or type is Payload here.
protocol::Decoded<DeskSnapshot> decode(std::span<const std::uint8_t> bytes);

// A desk router from a received snapshot: not a proposal, generations matching both topologies,
// desk snapshots negotiated, and the arrangement resolving. Nothing is written to disk.
std::optional<virtual_desk::DeskRouter>
router_from_snapshot(std::span<const std::uint8_t> frame, const topology::TopologyUpdate& local,
                     const topology::TopologyUpdate& remote);

// ---- hand-over ----

enum class DuplexState : std::uint8_t {
    Closed = 0,
    Local = 1,     // this side owns its pointer, nothing in progress
    Selecting = 2, // this side asked the peer for a display
    Sending = 3,   // this side controls the peer
    Receiving = 4, // the peer controls this side
    Returned = 5,  // control was handed back; this side may receive again
};

enum class DuplexAction : std::uint8_t {
    Close = 0,
    Select = 2,
    SelectionAccepted = 3,
    Receive = 4,
    BackToLocal = 5,
    Yield = 6,
    PointerReturned = 7,
};

// Who owns the pointer within one connection, and the pointer lease token whose entry the peer
// must confirm before its pointer messages count.
class Duplex {
public:
    // Answers whether the action applied; a refused action changes nothing.
    bool apply(DuplexAction action);
    bool await_entry(std::uint64_t token);
    bool confirm_entry(std::uint64_t token);
    // Whether the peer's request to control this side can be taken: ready, and nothing of our
    // own in progress, or a selection of ours that loses on precedence.
    bool can_receive(bool precedence, bool ready) const;
    bool receive(bool precedence, bool ready);

    DuplexState state() const { return state_; }
    std::uint64_t awaited_token() const { return awaited_token_; }
    bool confirmed() const { return confirmed_; }

private:
    std::uint64_t awaited_token_ = 0;
    DuplexState state_ = DuplexState::Local;
    bool confirmed_ = false;
};

} // namespace duplex
