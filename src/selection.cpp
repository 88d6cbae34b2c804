/*
 * Encodes and decodes display-selection frames and decides whether a request is accepted. The
 * sender builds a request with request_for from the peer's topology. The receiver decodes it,
 * answers with evaluate and arms its SelectionGate with accept on that answer. The sender matches
 * the reply with acknowledges or busy_for. A SelectionGate runs topology, then accept, then enter;
 * a new topology or answer first drops acceptance and entry.
 */
#include "selection.hpp"

#include "topology.hpp"

#include <algorithm>

namespace selection {

using protocol::DecodeKind;
using protocol::refuse;

namespace {

constexpr std::uint16_t kPayloadVersion = 1;
constexpr std::size_t kFixedFrame = 66; // header and the fixed fields, up to the device id
constexpr std::size_t kMaxText = 0xffff;

bool reason_fits(Kind kind, Reason reason) {
    // Rejected must carry a reason, and every other kind must carry None.
    return (kind == Kind::Rejected) == (reason != Reason::None);
}

} // namespace

protocol::Decoded<std::vector<std::uint8_t>> encode(const Selection& s, std::uint64_t stream_id,
                                                    std::uint64_t sequence) {
    if (s.request_id == 0 || s.source_generation == 0 || s.target_generation == 0 ||
        s.device_id.empty() || s.display_id.empty() || s.route_id > topology::kMaxRouteId)
        return refuse(DecodeKind::Payload);
    if (s.device_id.size() > kMaxText || s.display_id.size() > kMaxText)
        return refuse(DecodeKind::Length);
    // The fixed fields after the header take 32 bytes (2+1+1+8+8+8+4), followed by two text length
    // prefixes and the extension length, 2 bytes each. For example, ids "ab" and "d1" give
    // 32+2+2+2+2+2 = 42.
    const std::size_t payload = (kFixedFrame - protocol::kHeaderSize) + 2 + s.device_id.size() + 2 +
                                s.display_id.size() + 2;
    if (payload > protocol::kMaxPayload) return refuse(DecodeKind::Length);

    protocol::Writer w(payload);
    w.u16(kPayloadVersion);
    w.u8(static_cast<std::uint8_t>(s.kind));
    w.u8(static_cast<std::uint8_t>(s.reason));
    w.u64(s.request_id);
    w.u64(s.source_generation);
    w.u64(s.target_generation);
    w.u32(s.route_id);
    w.u16(static_cast<std::uint16_t>(s.device_id.size()));
    w.text_bytes(s.device_id);
    w.u16(static_cast<std::uint16_t>(s.display_id.size()));
    w.text_bytes(s.display_id);
    // The extension is written empty, while decode accepts and skips any length.
    w.u16(0); // extension
    return protocol::build_frame(protocol::FrameType::DisplaySelection, stream_id, sequence, 0,
                                 w.buffer());
}

protocol::Decoded<Selection> decode(std::span<const std::uint8_t> bytes) {
    PX_TRY(header, protocol::check_frame(bytes, protocol::FrameType::DisplaySelection));
    protocol::Reader r(bytes.subspan(protocol::kHeaderSize));
    PX_TRY(version, r.u16());
    if (*version != kPayloadVersion) return refuse(DecodeKind::Version, *version);
    PX_TRY(kind, r.u8());
    if (*kind > static_cast<std::uint8_t>(Kind::Rejected)) return refuse(DecodeKind::Payload);
    PX_TRY(reason, r.u8());
    if (*reason > static_cast<std::uint8_t>(Reason::Busy)) return refuse(DecodeKind::Payload);
    Selection s;
    s.kind = static_cast<Kind>(*kind);
    s.reason = static_cast<Reason>(*reason);
    if (!reason_fits(s.kind, s.reason)) return refuse(DecodeKind::Payload);
    // Once this holds the four fixed fields below are present, so they are read without a failure
    // check.
    if (bytes.size() < kFixedFrame) return refuse(DecodeKind::Length);
    s.request_id = *r.u64();
    s.source_generation = *r.u64();
    s.target_generation = *r.u64();
    s.route_id = *r.u32();
    PX_TRY(device_id, r.text());
    PX_TRY(display_id, r.text());
    PX_TRY(ext_length, r.u16());
    PX_TRY(ext, r.bytes(*ext_length));
    if (!r.at_end()) return refuse(DecodeKind::Length);
    s.device_id = std::move(*device_id);
    s.display_id = std::move(*display_id);
    // A decoded selection always satisfies the encoder's rules.
    PX_TRY(again, encode(s, 1, 1));
    return s;
}

bool Selection::same_request(const Selection& o) const {
    // Kind and reason are left out, so a reply matches the request it answers.
    return request_id == o.request_id && source_generation == o.source_generation &&
           target_generation == o.target_generation && route_id == o.route_id &&
           device_id == o.device_id && display_id == o.display_id;
}

Selection Selection::evaluate(const topology::TopologyUpdate& local,
                              const topology::TopologyUpdate& remote) const {
    // The answer copies every field of the request, so it echoes the ids and generations the
    // requester compares.
    Selection answer = *this;
    answer.kind = Kind::Rejected;
    auto reject = [&](Reason reason) {
        answer.reason = reason;
        return answer;
    };
    // Checks run in a fixed order and the first failure names the reason: device, then
    // capabilities, then generations, then display. Any kind other than Request is also reported
    // as OtherDevice.
    if (kind != Kind::Request || device_id != local.device_id) return reject(Reason::OtherDevice);
    auto n = protocol::Hello::negotiate_input(local.capabilities, remote.capabilities);
    if (!n || !(n->flags & protocol::flag::kDisplaySelection) || !n->can_receive_input)
        return reject(Reason::Capabilities);
    // The request's source must be the peer's current generation and its target ours, so a
    // topology change on either side since the request refuses it.
    if (source_generation != remote.generation || target_generation != local.generation)
        return reject(Reason::Generations);
    const auto* display = local.selected(display_id);
    if (!display || display->route_id != route_id) return reject(Reason::UnknownDisplay);
    answer.kind = Kind::Accepted;
    answer.reason = Reason::None;
    return answer;
}

bool Selection::busy_for(const Selection& request) const {
    return kind == Kind::Rejected && reason == Reason::Busy && request.kind == Kind::Request &&
           request.reason == Reason::None && same_request(request);
}

bool Selection::acknowledges(const Selection& request) const {
    return request.kind == Kind::Request && kind == Kind::Accepted && reason == Reason::None &&
           same_request(request);
}

bool speaks_input(std::uint64_t word) {
    const auto hello = protocol::Hello::from_word(word);
    return (hello.flags & protocol::flag::kInput) &&
           std::max<std::uint16_t>(hello.min_version, 1) == protocol::kVersion &&
           hello.max_version >= protocol::kVersion;
}

bool peer_receives(std::uint64_t word) {
    std::uint32_t f = protocol::Hello::from_word(word).flags;
    // A peer that states no explicit roles is given the default role bits before the check.
    if (!(f & protocol::flag::kExplicitRoles)) f |= protocol::flag::kRoleDefault;
    constexpr std::uint32_t need = protocol::flag::kRoleRequired | protocol::flag::kReceiver;
    return (f & need) == need;
}

std::optional<Selection> request_for(const topology::TopologyUpdate& remote,
                                     std::uint64_t local_generation, std::uint32_t route_id,
                                     std::uint64_t sequence) {
    if (!speaks_input(remote.capabilities) || !peer_receives(remote.capabilities))
        return std::nullopt;
    // The first display with that route id is used; kind and reason keep their defaults, Request
    // and None.
    for (const auto& d : remote.displays) {
        if (d.route_id != route_id) continue;
        Selection s;
        s.device_id = remote.device_id;
        s.display_id = d.id;
        s.request_id = sequence;
        s.source_generation = local_generation;
        s.target_generation = remote.generation;
        s.route_id = route_id;
        return s;
    }
    return std::nullopt;
}

bool SelectionGate::valid() const {
    return flags_known_ &&
           ((flags_ & protocol::flag::kReceiver) || !(flags_ & protocol::flag::kExplicitRoles));
}

bool SelectionGate::selection_required() const {
    return flags_ & protocol::flag::kDisplaySelection;
}

bool SelectionGate::topology(std::uint32_t flags) {
    invalidate();
    // The first flags with input are stored, and later calls succeed only with the same flags. Any
    // failure sets disabled_, which nothing in this class clears, so the gate stays closed.
    if ((flags & protocol::flag::kInput) && !disabled_ && (!flags_known_ || flags == flags_)) {
        flags_known_ = true;
        flags_ = flags;
        return true;
    }
    disabled_ = true;
    flags_known_ = false;
    return false;
}

bool SelectionGate::accept(std::span<const std::uint8_t> answer) {
    // Invalidating first means a refused answer also withdraws any earlier acceptance.
    invalidate();
    auto s = decode(answer);
    if (!s || !valid() || !selection_required() || s->kind != Kind::Accepted ||
        s->reason != Reason::None)
        return false;
    accepted_ = true;
    accepted_route_ = s->route_id;
    return true;
}

bool SelectionGate::allows_input(std::uint64_t route) const {
    if (route > topology::kMaxRouteId && route != kAnyDisplay) return false;
    if (!valid()) return false;
    // Without required selection, a valid gate admits every route in range, even before enter.
    if (!selection_required()) return true;
    if (!accepted_) return false;
    // kAnyDisplay is admitted only after enter, while a specific route only has to match the
    // accepted route.
    if (route == kAnyDisplay) return entered_;
    return route == accepted_route_;
}

bool SelectionGate::enter(std::uint32_t route) {
    if (!valid()) return false;
    // With selection required, only the accepted route may be entered. Without it, any route of a
    // valid gate sets entered_.
    if (selection_required() && (!accepted_ || route != accepted_route_)) return false;
    entered_ = true;
    return true;
}

} // namespace selection
