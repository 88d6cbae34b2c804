// The layout proposal: an arrangement edited on the side that does not coordinate, staged in a file
// beside the desk file until the coordinator answers it, and sent in a desk frame marked as a
// proposal; and what each side reads of the other's desk frames. JSON and the C ABI only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "json.hpp"

namespace layout_proposal {

// A desk document with its NUL, and the largest staged proposal file.
inline constexpr std::size_t kDeskBuffer = 131073;
inline constexpr std::size_t kFileLimit = 16384;
inline constexpr const char* kFileSuffix = ".proposal";

// A peer's proposal frame, on the coordinating side. A field is none when missing or not of its
// kind: such a proposal cannot be checked, and the unchanged arrangement answers it.
struct PeerProposal {
    std::optional<std::uint64_t> source_generation;
    std::optional<std::uint64_t> target_generation;
    std::optional<std::string> config; // compact JSON of whatever "config" holds

    // None when the payload is no JSON object or its "proposal" is not true.
    static std::optional<PeerProposal> decode(std::span<const std::uint8_t> frame);
};

// The arrangement ("config") of the coordinator's snapshot frame, or none.
std::optional<json::Value> snapshotConfig(std::span<const std::uint8_t> frame);

// Keys in ascending order, compact: documents differing only in key order or spacing compare equal.
std::string canonical(const json::Value& value);

// Whether a staged document is a JSON object; one that is not stays staged and is not sent.
bool isDocument(std::span<const std::uint8_t> staged);

// Whether the coordinator's arrangement adopted the staged document. Only the placements count:
// the coordinator stores a proposal under its own modifier and scroll settings.
bool adopted(std::span<const std::uint8_t> staged, const json::Value& arrangement);

// The proposal frame of a layout document, or none when it is no JSON object or does not fit one
// frame.
std::optional<std::vector<std::uint8_t>> frameOf(std::span<const std::uint8_t> document,
                                                 std::uint64_t sourceGeneration,
                                                 std::uint64_t targetGeneration,
                                                 std::uint64_t stream, std::uint64_t sequence);

} // namespace layout_proposal
