#include "selection.hpp"

#include "topology.hpp"

namespace selection {

using protocol::DecodeKind;
using protocol::refuse;

namespace {

constexpr std::uint16_t kPayloadVersion = 1;
constexpr std::size_t kFixedFrame = 66; // header and the fixed fields, up to the device id
constexpr std::size_t kMaxText = 0xffff;

bool reason_fits(Kind kind, Reason reason) {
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

} // namespace selection
