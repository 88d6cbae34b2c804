// Desk snapshots (frame type 13): the pair's arrangement sent to the peer at the start of a
// session, or, marked as a proposal, an arrangement edited on the other side sent back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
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

} // namespace duplex
