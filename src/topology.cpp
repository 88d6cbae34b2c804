/*
 * Encodes and decodes type-10 topology frames, checks every update against the rules in validate,
 * and keeps the peer's latest topology. encode validates, checks text lengths and the payload
 * size, writes the payload after room left for the header, then fills the header once the length
 * is known. decode reads the fields in the same order, reads the optional capability extension,
 * and validates the result before returning it. TopologyState::replace accepts a decoded update
 * only if it passes validate and continues the held one. It also reports whether the selected
 * display moved or went away.
 */
#include "topology.hpp"

#include <cstring>

namespace topology {

using protocol::DecodeKind;
using protocol::refuse;

namespace {

// decode refuses any other version with the Version kind and passes on the version it read.
constexpr std::uint16_t kPayloadVersion = 1;
// Right and bottom edges are summed in 64 bits, so an i32 plus a u32 cannot overflow. For example,
// x = 2^31 - 10 with width 20 reaches 2^31 + 10, which is refused.
constexpr std::int64_t kCoordinateLimit = std::int64_t{1} << 31;
// Texts carry a u16 length prefix, so this is the longest length the prefix can express.
constexpr std::size_t kMaxText = 0xffff;

bool valid_rotation(std::uint16_t r) {
    return r == 0 || r == 90 || r == 180 || r == 270;
}

// The application reads these texts as C strings: an embedded NUL would cut an id short and make
// two ids collide.
bool has_nul(std::string_view text) {
    // Any NUL byte, anywhere in the text, counts.
    return text.find('\0') != std::string_view::npos;
}

} // namespace

// Returns an empty success, or refuse(Payload) at the first rule broken. The device id must be
// non-empty and free of NULs, and generation 0 is never a valid update.
protocol::Decoded<void> TopologyUpdate::validate() const {
    if (device_id.empty() || has_nul(device_id) || generation == 0)
        return refuse(DecodeKind::Payload);
    // This is the same limit decode applies before reading any display.
    if (displays.size() > kMaxDisplays) return refuse(DecodeKind::Payload);
    for (std::size_t i = 0; i < displays.size(); ++i) {
        const auto& d = displays[i];
        // A display name may be empty, but its id may not.
        if (d.id.empty() || has_nul(d.id) || has_nul(d.name)) return refuse(DecodeKind::Payload);
        if (d.route_id > kMaxRouteId || d.width == 0 || d.height == 0)
            return refuse(DecodeKind::Payload);
        // A negative x or y is allowed; only the far edge is bounded.
        if (std::int64_t{d.x} + d.width > kCoordinateLimit ||
            std::int64_t{d.y} + d.height > kCoordinateLimit)
            return refuse(DecodeKind::Payload);
        if (d.logical_width == 0 || d.logical_height == 0 || d.native_width == 0 ||
            d.native_height == 0 || d.scale_milli == 0 || !valid_rotation(d.rotation))
            return refuse(DecodeKind::Payload);
        // Every display is compared with each display before it, so two displays sharing an id or
        // a route id are refused. With at most 64 displays this is at most 2016 comparisons.
        for (std::size_t j = 0; j < i; ++j)
            if (displays[j].id == d.id || displays[j].route_id == d.route_id)
                return refuse(DecodeKind::Payload);
    }
    return {};
}

// Linear search that returns the first display with this id, or null. Once validate has passed,
// ids are unique, so at most one can match.
const DisplayDescriptor* TopologyUpdate::selected(std::string_view id) const {
    for (const auto& d : displays)
        if (d.id == id) return &d;
    return nullptr;
}

// Returns the first display flagged primary. If none is flagged, it returns the first display, and
// null only when the list is empty.
const DisplayDescriptor* TopologyUpdate::preferred() const {
    for (const auto& d : displays)
        if (d.primary) return &d;
    return displays.empty() ? nullptr : &displays.front();
}

// The result is the whole frame: header plus payload, ready to send.
protocol::Decoded<std::vector<std::uint8_t>>
encode(const TopologyUpdate& update, std::uint64_t stream_id, std::uint64_t sequence) {
    if (auto valid = update.validate(); !valid) return px::unexpected(valid.error());
    // The limit matches the u16 length prefix each text gets on the wire.
    auto too_long = [](const std::string& s) { return s.size() > kMaxText; };
    if (too_long(update.device_id)) return refuse(DecodeKind::Length);
    for (const auto& d : update.displays)
        if (too_long(d.id) || too_long(d.name)) return refuse(DecodeKind::Length);

    // Texts are each at most 65535 bytes and there are at most 129 of them: no overflow.
    std::size_t size = 2 + 2 + update.device_id.size() + 8 + 2 + 2 + kCapabilityExtension;
    // Per display: route 4, two length prefixes 4, x and y 8, width and height 8, logical 8,
    // native 8, scale 4, rotation 2, primary 1 and extension length 2, which makes 49. For
    // example, id "a" with an empty name adds 50.
    for (const auto& d : update.displays)
        size += 49 + d.id.size() + d.name.size();
    // The size is checked here, before anything is written.
    if (size > protocol::kMaxPayload) return refuse(DecodeKind::Length);

    protocol::Writer w(protocol::kHeaderSize + size);
    // Zeroed room for the header, which is filled in last at the front of the frame because it
    // needs the payload length.
    w.buffer().resize(protocol::kHeaderSize);
    w.u16(kPayloadVersion);
    w.u16(static_cast<std::uint16_t>(update.device_id.size()));
    w.text_bytes(update.device_id);
    w.u64(update.generation);
    w.u16(static_cast<std::uint16_t>(update.displays.size()));
    for (const auto& d : update.displays) {
        w.u32(d.route_id);
        w.u16(static_cast<std::uint16_t>(d.id.size()));
        w.text_bytes(d.id);
        w.u16(static_cast<std::uint16_t>(d.name.size()));
        w.text_bytes(d.name);
        w.i32(d.x);
        w.i32(d.y);
        w.u32(d.width);
        w.u32(d.height);
        w.u32(d.logical_width);
        w.u32(d.logical_height);
        w.u32(d.native_width);
        w.u32(d.native_height);
        w.u32(d.scale_milli);
        w.u16(d.rotation);
        w.u8(d.primary ? 1 : 0);
        // A display extension of zero length; decode reads and skips whatever length it finds
        // here.
        w.u16(0); // display extension
    }
    // The 64-bit capabilities word is split into versions and flags for the 12-byte extension: the
    // 4-byte tag, u16 min, u16 max and u32 flags.
    const auto hello = protocol::Hello::from_word(update.capabilities);
    w.u16(static_cast<std::uint16_t>(kCapabilityExtension));
    w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(kCapabilityTag), 4));
    w.u16(hello.min_version);
    w.u16(hello.max_version);
    w.u32(hello.flags);

    auto frame = w.take();
    protocol::FrameHeader h;
    h.type = static_cast<std::uint16_t>(protocol::FrameType::Topology);
    h.stream_id = stream_id;
    h.sequence = sequence;
    h.payload_length = static_cast<std::uint16_t>(size);
    protocol::write_header(
        h, std::span<std::uint8_t, protocol::kHeaderSize>(frame.data(), protocol::kHeaderSize));
    return frame;
}

namespace {

// Reads the fields in the order encode writes them. Geometry rules are left to validate, which
// decode runs on the whole update.
protocol::Decoded<DisplayDescriptor> read_display(protocol::Reader& r) {
    DisplayDescriptor d;
    PX_TRY(route, r.u32());
    PX_TRY(id, r.text());
    PX_TRY(name, r.text());
    PX_TRY(x, r.i32());
    PX_TRY(y, r.i32());
    PX_TRY(width, r.u32());
    PX_TRY(height, r.u32());
    PX_TRY(lw, r.u32());
    PX_TRY(lh, r.u32());
    PX_TRY(nw, r.u32());
    PX_TRY(nh, r.u32());
    PX_TRY(scale, r.u32());
    PX_TRY(rotation, r.u16());
    PX_TRY(primary, r.u8());
    // Only 0 or 1 is accepted, so a byte with stray bits is refused rather than read as true.
    if (*primary > 1) return refuse(DecodeKind::Payload);
    PX_TRY(ext_length, r.u16());
    // The display extension is read and discarded, so a display carrying extra bytes still
    // decodes.
    PX_TRY(ext, r.bytes(*ext_length));
    d.route_id = *route;
    d.id = std::move(*id);
    d.name = std::move(*name);
    d.x = *x;
    d.y = *y;
    d.width = *width;
    d.height = *height;
    d.logical_width = *lw;
    d.logical_height = *lh;
    d.native_width = *nw;
    d.native_height = *nh;
    d.scale_milli = *scale;
    d.rotation = *rotation;
    d.primary = *primary == 1;
    return d;
}

} // namespace

protocol::Decoded<TopologyUpdate> decode(std::span<const std::uint8_t> bytes) {
    PX_TRY(header, protocol::check_frame(bytes, protocol::FrameType::Topology));
    protocol::Reader r(bytes.subspan(protocol::kHeaderSize));
    // A payload of zero or one byte is refused as Length before the version is read.
    if (r.remaining() < 2) return refuse(DecodeKind::Length);
    PX_TRY(version, r.u16());
    if (*version != kPayloadVersion) return refuse(DecodeKind::Version, *version);

    TopologyUpdate update;
    PX_TRY(device_id, r.text());
    PX_TRY(generation, r.u64());
    PX_TRY(count, r.u16());
    // Checked before reserve, so reserve never asks for more than kMaxDisplays entries.
    if (*count > kMaxDisplays) return refuse(DecodeKind::Payload);
    update.device_id = std::move(*device_id);
    update.generation = *generation;
    update.displays.reserve(*count);
    for (std::uint16_t i = 0; i < *count; ++i) {
        PX_TRY(display, read_display(r));
        update.displays.push_back(std::move(*display));
    }
    PX_TRY(ext_length, r.u16());
    PX_TRY(ext, r.bytes(*ext_length));
    // Bytes left over after the payload extension make the frame invalid.
    if (!r.at_end()) return refuse(DecodeKind::Length);
    // A frame without the capability extension is treated as coming from a legacy peer.
    update.capabilities = protocol::LEGACY_CAPABILITIES;
    // An extension that does not start with the tag is ignored, and the legacy capabilities stay.
    if (ext->size() >= 4 && std::memcmp(ext->data(), kCapabilityTag, 4) == 0) {
        // A tagged extension needs all 12 bytes. Any bytes past 12 are ignored.
        if (ext->size() < kCapabilityExtension) return refuse(DecodeKind::Length);
        // The size check above guarantees the eight bytes these three unchecked reads consume.
        protocol::Reader word(ext->subspan(4, 8));
        protocol::Hello hello;
        hello.min_version = *word.u16();
        hello.max_version = *word.u16();
        hello.flags = *word.u32();
        update.capabilities = hello.word();
    }
    // Decoded updates face the same rules as encoded ones.
    if (auto valid = update.validate(); !valid) return px::unexpected(valid.error());
    return update;
}

// The first update is accepted from any device; later ones must keep the device id and raise the
// generation.
protocol::Decoded<bool> TopologyState::replace(TopologyUpdate update,
                                               std::optional<std::string_view> selected_id) {
    if (auto valid = update.validate(); !valid) return px::unexpected(valid.error());
    // For example, if the held generation is 5, an update with 5 is refused and one with 6 is
    // accepted.
    if (current_ &&
        (update.device_id != current_->device_id || update.generation <= current_->generation))
        return refuse(DecodeKind::Payload);
    bool changed = false;
    // Changed is true when the selected display is missing from the new update, or when a held
    // copy differs in route or geometry. A display that appears only now leaves it false, and so
    // do changes to name or primary.
    if (selected_id) {
        const auto* next = update.selected(*selected_id);
        const auto* held = current_ ? current_->selected(*selected_id) : nullptr;
        if (!next) {
            changed = true;
        } else if (held) {
            changed = held->route_id != next->route_id || held->x != next->x ||
                      held->y != next->y || held->width != next->width ||
                      held->height != next->height || held->scale_milli != next->scale_milli ||
                      held->rotation != next->rotation ||
                      held->logical_width != next->logical_width ||
                      held->logical_height != next->logical_height ||
                      held->native_width != next->native_width ||
                      held->native_height != next->native_height;
        }
    }
    // The update is stored whether or not the selection changed.
    current_ = std::move(update);
    return changed;
}

// Returns 0 when input negotiation between the local and given capability words fails.
std::uint32_t effective_flags(std::uint64_t capabilities) {
    auto n = protocol::Hello::negotiate_input(protocol::LOCAL_CAPABILITIES, capabilities);
    return n ? n->flags : 0;
}

} // namespace topology
