/*
 * Converts desk snapshots between compact JSON and type-13 frames, builds a desk router from a
 * received frame, and tracks pointer hand-over for one connection. encode validates the snapshot,
 * writes its JSON and wraps it with build_frame. decode checks the header version, the type and
 * the exact length before it runs read_json and then validate. Duplex keeps a state, an awaited
 * lease token and that token's confirmation. A token is set only while Sending, and apply clears
 * both on every transition except SelectionAccepted.
 */
#include "duplex.hpp"

namespace duplex {
namespace {

using protocol::DecodeKind;
using protocol::refuse;

// Fails when the key is missing or integer<T> yields nothing; out is written only on success.
template <class T> bool read_integer(const json::Value& doc, std::string_view key, T& out) {
    const json::Value* v = doc.find(key);
    if (!v) return false;
    auto n = v->integer<T>();
    if (n) out = *n;
    return n.has_value();
}

} // namespace

protocol::Decoded<void> DeskSnapshot::validate() const {
    if (version != kSnapshotVersion || source_generation == 0 || target_generation == 0 ||
        !config.validate())
        return refuse(DecodeKind::Payload);
    return {};
}

// The proposal key is left out rather than written as false; read_json reads a missing key as
// false, so both forms give the same snapshot.
std::string write_json(const DeskSnapshot& s) {
    json::Value doc = json::Value::object();
    if (s.proposal) doc.add("proposal", json::Value::boolean(true));
    doc.add("version", json::Value::integer(s.version))
        .add("source_generation", json::Value::integer(s.source_generation))
        .add("target_generation", json::Value::integer(s.target_generation))
        .add("config", config::to_json(s.config));
    return json::write(doc, json::Form::Compact);
}

// Only the five known keys are read. No ranges are checked here: a version of 2 or a zero
// generation still parses, and validate refuses it later.
protocol::Decoded<DeskSnapshot> read_json(std::string_view text) {
    auto doc = json::parse(text, kMaxSnapshotText);
    if (!doc || !doc->is_object()) return refuse(DecodeKind::Payload);
    DeskSnapshot s;
    if (const json::Value* proposal = doc->find("proposal")) {
        auto b = proposal->boolean();
        if (!b) return refuse(DecodeKind::Payload);
        s.proposal = *b;
    }
    if (!read_integer(*doc, "version", s.version) ||
        !read_integer(*doc, "source_generation", s.source_generation) ||
        !read_integer(*doc, "target_generation", s.target_generation))
        return refuse(DecodeKind::Payload);
    const json::Value* desk = doc->find("config");
    if (!desk) return refuse(DecodeKind::Payload);
    auto desk_config = config::from_json(*desk);
    if (!desk_config) return refuse(DecodeKind::Payload);
    s.config = std::move(*desk_config);
    return s;
}

protocol::Decoded<std::vector<std::uint8_t>>
encode(const DeskSnapshot& snapshot, std::uint64_t stream_id, std::uint64_t sequence) {
    // Zero ids are refused before validation. Length can arise only for a valid snapshot whose
    // JSON exceeds kMaxPayload.
    if (stream_id == 0 || sequence == 0) return refuse(DecodeKind::Payload);
    if (auto valid = snapshot.validate(); !valid) return px::unexpected(valid.error());
    const std::string text = write_json(snapshot);
    if (text.size() > protocol::kMaxPayload) return refuse(DecodeKind::Length);
    return protocol::build_frame(protocol::FrameType::DeskSnapshot, stream_id, sequence, 0,
                                 {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

protocol::Decoded<DeskSnapshot> decode(std::span<const std::uint8_t> bytes) {
    auto header = protocol::read_header(bytes);
    if (!header) return px::unexpected(header.error());
    if (header->version != protocol::kVersion ||
        header->type != static_cast<std::uint16_t>(protocol::FrameType::DeskSnapshot))
        return refuse(DecodeKind::Payload);
    // When a header declares 40 payload bytes, a buffer one byte longer or one byte shorter than
    // header plus 40 is refused as Length.
    if (bytes.size() > protocol::kMaxFrame ||
        protocol::kHeaderSize + header->payload_length != bytes.size())
        return refuse(DecodeKind::Length);
    const auto payload = bytes.subspan(protocol::kHeaderSize);
    auto snapshot = read_json({reinterpret_cast<const char*>(payload.data()), payload.size()});
    if (!snapshot) return snapshot;
    if (auto valid = snapshot->validate(); !valid) return px::unexpected(valid.error());
    return snapshot;
}

std::optional<virtual_desk::DeskRouter>
router_from_snapshot(std::span<const std::uint8_t> frame, const topology::TopologyUpdate& local,
                     const topology::TopologyUpdate& remote) {
    // Proposals are refused here. Generations match crosswise: with local generation 7 and remote
    // generation 3, the frame must carry target 7 and source 3.
    if (frame.size() > protocol::kMaxFrame) return std::nullopt;
    auto snapshot = decode(frame);
    if (!snapshot || snapshot->proposal || snapshot->target_generation != local.generation ||
        snapshot->source_generation != remote.generation)
        return std::nullopt;
    auto n = protocol::Hello::negotiate_input(local.capabilities, remote.capabilities);
    // The desk-snapshot flag must survive negotiation of both sides' capabilities, not merely
    // appear in the remote's.
    if (!n || !(n->flags & protocol::flag::kDeskSnapshot)) return std::nullopt;
    auto desk = virtual_desk::VirtualDeskV1::resolve(snapshot->config.placements, local, remote);
    if (!desk) return std::nullopt;
    return virtual_desk::DeskRouter(std::move(*desk), std::move(snapshot->config));
}

// Close applies from any state. Select and Receive apply only from Local, and Yield only from
// Selecting. BackToLocal applies from every state but Closed. PointerReturned applies only from
// Sending, and only when no token is awaited or the awaited one was confirmed. A refused action
// returns before any field changes.
bool Duplex::apply(DuplexAction action) {
    using A = DuplexAction;
    using S = DuplexState;
    std::optional<S> next;
    switch (action) {
    case A::Close:
        next = S::Closed;
        break;
    case A::Select:
        if (state_ == S::Local) next = S::Selecting;
        break;
    case A::SelectionAccepted:
        // The token and its confirmation carry over into Sending.
        if (state_ != S::Selecting) return false;
        state_ = S::Sending;
        return true;
    case A::Receive:
        if (state_ == S::Local) next = S::Receiving;
        break;
    case A::BackToLocal:
        if (state_ != S::Closed) next = S::Local;
        break;
    case A::Yield:
        if (state_ == S::Selecting) next = S::Receiving;
        break;
    case A::PointerReturned:
        // With token 42 awaited but unconfirmed, the return is refused; after confirm_entry(42) it
        // applies, and the token is cleared below.
        if (state_ == S::Sending && (awaited_token_ == 0 || confirmed_)) next = S::Returned;
        break;
    }
    if (!next) return false;
    state_ = *next;
    awaited_token_ = 0;
    confirmed_ = false;
    return true;
}

bool Duplex::await_entry(std::uint64_t token) {
    // One token at a time: a second await fails until a transition clears the first. Zero means
    // none.
    if (state_ != DuplexState::Sending || token == 0 || awaited_token_ != 0) return false;
    awaited_token_ = token;
    confirmed_ = false;
    return true;
}

bool Duplex::confirm_entry(std::uint64_t token) {
    // After await_entry(42), confirming 41 fails, confirming 42 succeeds, and confirming 42 again
    // fails.
    if (state_ != DuplexState::Sending || token == 0 || token != awaited_token_ || confirmed_)
        return false;
    confirmed_ = true;
    return true;
}

bool Duplex::can_receive(bool precedence, bool ready) const {
    if (!ready) return false;
    return state_ == DuplexState::Local || state_ == DuplexState::Returned ||
           (state_ == DuplexState::Selecting && !precedence);
}

bool Duplex::receive(bool precedence, bool ready) {
    if (!can_receive(precedence, ready)) return false;
    // No token reset is needed here: only await_entry sets a token, and only in Sending, which
    // can_receive excludes.
    state_ = DuplexState::Receiving;
    return true;
}

} // namespace duplex
