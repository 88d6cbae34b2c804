/*
 * Reads and builds desk layout proposals, whose JSON payloads follow the core's frame header.
 * Decoding parses the payload as an object and picks out the proposal flag, the two generations
 * and the config. frameOf wraps a staged config document in a versioned proposal object and has
 * the core encode it into a frame. Layouts are compared through canonical text (compact JSON with
 * keys sorted), so key order and spacing do not affect a match.
 */
#include "Session/LayoutProposal.hpp"

#include <string_view>

#include "pontivex.h"

namespace layout_proposal {
namespace {

std::string_view textOf(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A JSON object parsed from bytes, or none.
std::optional<json::Value> parseObject(std::span<const std::uint8_t> bytes, std::size_t limit) {
    auto parsed = json::parse(textOf(bytes), limit);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

// The payload of a desk frame as a JSON object.
std::optional<json::Value> payloadObject(std::span<const std::uint8_t> frame) {
    // A frame no longer than its header has no payload, and this check keeps the subspan below
    // from starting past the end.
    if (frame.size() <= PX_FRAME_HEADER_SIZE) return std::nullopt;
    return parseObject(frame.subspan(PX_FRAME_HEADER_SIZE), PX_FRAME_MAX_SIZE);
}

std::optional<std::string> placementsOf(const json::Value& config) {
    const json::Value* placements = config.find("placements");
    if (!placements) return std::nullopt;
    return canonical(*placements);
}

} // namespace

std::optional<PeerProposal> PeerProposal::decode(std::span<const std::uint8_t> frame) {
    const auto document = payloadObject(frame);
    const json::Value* flag = document ? document->find("proposal") : nullptr;
    // Only a payload whose proposal field is the boolean true decodes. Generations or config that
    // are missing keep the values of a default-constructed PeerProposal.
    if (!flag || flag->boolean() != true) return std::nullopt;
    PeerProposal proposal;
    if (const json::Value* source = document->find("source_generation"))
        proposal.source_generation = source->integer<std::uint64_t>();
    if (const json::Value* target = document->find("target_generation"))
        proposal.target_generation = target->integer<std::uint64_t>();
    if (const json::Value* config = document->find("config"))
        proposal.config = json::write(*config, json::Form::Compact);
    return proposal;
}

std::optional<json::Value> snapshotConfig(std::span<const std::uint8_t> frame) {
    auto document = payloadObject(frame);
    const json::Value* config = document ? document->find("config") : nullptr;
    if (!config) return std::nullopt;
    return *config;
}

std::string canonical(const json::Value& value) {
    return json::write(value, json::Form::Compact, json::KeyOrder::Ascending);
}

bool isDocument(std::span<const std::uint8_t> staged) {
    return parseObject(staged, kDeskBuffer).has_value();
}

bool adopted(std::span<const std::uint8_t> staged, const json::Value& arrangement) {
    const auto document = parseObject(staged, kDeskBuffer);
    const auto proposed = document ? placementsOf(*document) : std::nullopt;
    // Both sides must have placements: a staged document without them is never adopted, even when
    // the arrangement lacks them too. The comparison is on canonical text.
    return proposed && proposed == placementsOf(arrangement);
}

std::optional<std::vector<std::uint8_t>> frameOf(std::span<const std::uint8_t> document,
                                                 std::uint64_t sourceGeneration,
                                                 std::uint64_t targetGeneration,
                                                 std::uint64_t stream, std::uint64_t sequence) {
    auto config = parseObject(document, kDeskBuffer);
    if (!config) return std::nullopt;
    json::Value proposal = json::Value::object();
    proposal.add("version", json::Value::integer(1))
        .add("proposal", json::Value::boolean(true))
        .add("source_generation", json::Value::integer(sourceGeneration))
        .add("target_generation", json::Value::integer(targetGeneration))
        .add("config", std::move(*config));
    const std::string text = json::write(proposal, json::Form::Compact);
    // The buffer starts at the largest frame size for the core to write into. A result of zero or
    // less means no frame was produced; otherwise the vector is cut to the bytes written.
    std::vector<std::uint8_t> frame(PX_FRAME_MAX_SIZE, 0);
    const auto n = px_desk_proposal_encode(text.data(), text.size(), stream, sequence, frame.data(),
                                           frame.size());
    if (n <= 0) return std::nullopt;
    frame.resize(static_cast<std::size_t>(n));
    return frame;
}

} // namespace layout_proposal
