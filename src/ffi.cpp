// C entry points of connections and of the shared desk, input routing, clipboard and files.
#include "pontivex.h"

#include <filesystem>
#include <tuple>
#include <type_traits>

#include "ffi_handles.hpp"
#include "ffi_support.hpp"
#include "pairing_ffi.hpp"
#include "pointer_motion.hpp"
#include "protocol.hpp"

// ---- the numbers the header names for the application ----

namespace {

// Turns an enum into its underlying integer, so the checks below compare the header's numbers with
// the C++ enums; renumbering either side stops the build.
template <class E> constexpr auto number(E value) {
    return static_cast<std::underlying_type_t<E>>(value);
}

using protocol::FrameType;
// The C header's frame sizes must equal the protocol's, so buffers the application sizes from them
// fit what the encoders here write.
static_assert(PX_FRAME_HEADER_SIZE == protocol::kHeaderSize);
static_assert(PX_FRAME_MAX_SIZE == protocol::kMaxFrame);
static_assert(PX_EVENT_FRAME_CAPACITY == protocol::kMaxEventFrame);
// Each frame-type macro must equal the enum's underlying value, so a type number the application
// reads from a frame header names the same frame type on both sides.
static_assert(PX_FRAME_MOTION == number(FrameType::Motion));
static_assert(PX_FRAME_POSITION == number(FrameType::Position));
static_assert(PX_FRAME_BUTTON == number(FrameType::Button));
static_assert(PX_FRAME_SCROLL == number(FrameType::Scroll));
static_assert(PX_FRAME_KEY == number(FrameType::Key));
static_assert(PX_FRAME_CODE == number(FrameType::Code));
static_assert(PX_FRAME_RELEASE_ALL == number(FrameType::ReleaseAll));
static_assert(PX_FRAME_HEARTBEAT == number(FrameType::Heartbeat));
static_assert(PX_FRAME_HEARTBEAT_ACK == number(FrameType::HeartbeatAck));
static_assert(PX_FRAME_TOPOLOGY == number(FrameType::Topology));
static_assert(PX_FRAME_DISPLAY_SELECTION == number(FrameType::DisplaySelection));
static_assert(PX_FRAME_PAIRING == number(FrameType::Pairing));
static_assert(PX_FRAME_DESK_SNAPSHOT == number(FrameType::DeskSnapshot));
static_assert(PX_FRAME_CLIPBOARD == number(FrameType::Clipboard));
static_assert(PX_FRAME_POINTER_MOTION == number(FrameType::PointerMotion));
static_assert(PX_FRAME_POINTER_RETURN == number(FrameType::PointerReturn));
static_assert(PX_FRAME_POINTER_ENTERED == number(FrameType::PointerEntered));
static_assert(PX_FRAME_POINTER_POSITION == number(FrameType::PointerPosition));
static_assert(PX_FRAME_FILE_CONTROL == number(FrameType::FileControl));

static_assert(PX_CAP_INPUT == protocol::flag::kInput);
// The names differ across the boundary: the virtual-desk capability is the display-selection flag,
// and reverse control is the desk-snapshot flag.
static_assert(PX_CAP_VIRTUAL_DESK == protocol::flag::kDisplaySelection);
static_assert(PX_CAP_REVERSE_CONTROL == protocol::flag::kDeskSnapshot);
static_assert(PX_CAP_CLIPBOARD == protocol::flag::kClipboard);
static_assert(PX_CAP_CONTROLLER == protocol::flag::kController);
static_assert(PX_CAP_RECEIVER == protocol::flag::kReceiver);
static_assert(PX_CAP_NATIVE_POINTER == protocol::flag::kPointerMessages);
static_assert(PX_CAP_SHARED_POSITIONS == protocol::flag::kPointerPosition);

// The four pointer-message frame sizes in the header must match pointer_motion's constants.
static_assert(PX_POINTER_MOTION_SIZE == pointer_motion::kMotionFrame);
static_assert(PX_POINTER_RETURN_SIZE == pointer_motion::kReturnFrame);
static_assert(PX_POINTER_ENTERED_SIZE == pointer_motion::kEnteredFrame);
static_assert(PX_POINTER_POSITION_SIZE == pointer_motion::kPositionFrame);

using duplex::DuplexAction;
using duplex::DuplexState;
// px_duplex_state casts the state straight to uint8_t, so these equalities are what make its
// answer agree with the header.
static_assert(PX_DUPLEX_CLOSED == number(DuplexState::Closed));
static_assert(PX_DUPLEX_LOCAL == number(DuplexState::Local));
static_assert(PX_DUPLEX_SELECTING == number(DuplexState::Selecting));
static_assert(PX_DUPLEX_SENDING == number(DuplexState::Sending));
static_assert(PX_DUPLEX_RECEIVING == number(DuplexState::Receiving));
static_assert(PX_DUPLEX_RETURNED == number(DuplexState::Returned));
// Action number 1 exists on neither side, and duplex_action below has no case for it.
static_assert(PX_DUPLEX_ACTION_CLOSE == number(DuplexAction::Close));
static_assert(PX_DUPLEX_ACTION_SELECT == number(DuplexAction::Select));
static_assert(PX_DUPLEX_ACTION_SELECTION_ACCEPTED == number(DuplexAction::SelectionAccepted));
static_assert(PX_DUPLEX_ACTION_RECEIVE == number(DuplexAction::Receive));
static_assert(PX_DUPLEX_ACTION_BACK_TO_LOCAL == number(DuplexAction::BackToLocal));
static_assert(PX_DUPLEX_ACTION_YIELD == number(DuplexAction::Yield));
static_assert(PX_DUPLEX_ACTION_POINTER_RETURNED == number(DuplexAction::PointerReturned));

using routing::RouterState;
// px_router_state casts RouterState straight to uint8_t and relies on these equalities.
static_assert(PX_ROUTER_LOCAL == number(RouterState::Local));
static_assert(PX_ROUTER_ENTERING == number(RouterState::Entering));
static_assert(PX_ROUTER_REMOTE == number(RouterState::Remote));
static_assert(PX_ROUTER_RETURNING == number(RouterState::Returning));
static_assert(PX_ROUTER_DISCONNECTED == number(RouterState::Disconnected));

static_assert(PX_SELECTION_REQUEST == number(selection::Kind::Request));
static_assert(PX_SELECTION_ACCEPTED == number(selection::Kind::Accepted));
static_assert(PX_SELECTION_REJECTED == number(selection::Kind::Rejected));

} // namespace

// ---- session frames, input events and capability word ----

namespace {

// The event px_encode_event builds from its arguments, or none when they are out of range.
std::optional<input::EventKind> event_from_args(std::uint16_t type, std::uint32_t a,
                                                std::uint32_t b, std::uint32_t c) {
    // Type 1 builds Motion, 2 Position, 3 Button, 4 Scroll, 5 Key, 7 ReleaseAll, 8 Heartbeat and 9
    // HeartbeatAck. Signed fields come from the unsigned arguments by conversion: as a motion, a =
    // 5 and b = 0xFFFFFFFB give the pair 5 and -5.
    switch (type) {
    case 1:
        return input::Motion{static_cast<std::int32_t>(a), static_cast<std::int32_t>(b)};
    case 2:
        // For a position, a is a route id and may not exceed kMaxRouteId.
        if (a > topology::kMaxRouteId) return std::nullopt;
        return input::Position{a, static_cast<std::int32_t>(b), static_cast<std::int32_t>(c)};
    case 3: {
        const auto button = static_cast<std::uint8_t>(a);
        // Only buttons 1 to 4 are accepted; b becomes a flag, and any nonzero value counts as
        // true.
        if (button < 1 || button > 4) return std::nullopt;
        return input::Button{button, b != 0};
    }
    case 4:
        return input::Scroll{static_cast<std::int32_t>(a), static_cast<std::int32_t>(b)};
    case 5:
        // a must fit in 16 bits, b is cut to its low 8 bits, and c becomes a flag.
        if (a > 0xffff) return std::nullopt;
        return input::Key{static_cast<std::uint16_t>(a), static_cast<std::uint8_t>(b), c != 0};
    case 7:
        return input::ReleaseAll{};
    case 8:
        return input::Heartbeat{};
    case 9:
        // a is the high word and b the low word: a = 1 with b = 2 gives 0x100000002.
        return input::HeartbeatAck{(std::uint64_t{a} << 32) | b};
    default:
        return std::nullopt; // 6 (code) is never built here
    }
}

} // namespace

extern "C" int64_t px_encode_event(uint64_t stream_id, uint64_t sequence, uint64_t timestamp,
                                   uint16_t type, uint32_t a, uint32_t b, uint32_t c, uint8_t* out,
                                   size_t capacity) {
    return ffi::guard<int64_t>(-1, [&]() -> int64_t {
        // The buffer must hold the largest event frame, whatever the event, because encode_into
        // writes into a span of exactly that size. The answer is the count encode_into returns; a
        // null out, a small buffer or rejected arguments answer -1.
        if (!out || capacity < protocol::kMaxEventFrame) return -1;
        auto kind = event_from_args(type, a, b, c);
        if (!kind) return -1;
        return static_cast<int64_t>(protocol::encode_into(
            {*kind, stream_id, sequence, timestamp},
            std::span<std::uint8_t, protocol::kMaxEventFrame>(out, protocol::kMaxEventFrame)));
    });
}

// ---- display topology ----

namespace {

// Copies the C record field by field into a descriptor; primary is true only for exactly 1, so any
// other nonzero value counts as false.
topology::DisplayDescriptor descriptor_from(std::string_view id, std::string_view name,
                                            const PxDisplayInfo& info) {
    topology::DisplayDescriptor d;
    d.id = std::string(id);
    d.name = std::string(name);
    d.route_id = info.routeId;
    d.x = info.x;
    d.y = info.y;
    d.width = info.width;
    d.height = info.height;
    d.logical_width = info.logicalWidth;
    d.logical_height = info.logicalHeight;
    d.native_width = info.nativeWidth;
    d.native_height = info.nativeHeight;
    d.scale_milli = info.scaleMilli;
    d.rotation = info.rotationDegrees;
    d.primary = info.primary == 1;
    return d;
}

// The record is value-initialized first, so any field not copied here reads as zero.
PxDisplayInfo info_from(const topology::DisplayDescriptor& d) {
    PxDisplayInfo info{};
    info.routeId = d.route_id;
    info.x = d.x;
    info.y = d.y;
    info.width = d.width;
    info.height = d.height;
    info.logicalWidth = d.logical_width;
    info.logicalHeight = d.logical_height;
    info.nativeWidth = d.native_width;
    info.nativeHeight = d.native_height;
    info.scaleMilli = d.scale_milli;
    info.rotationDegrees = d.rotation;
    info.primary = d.primary ? 1 : 0;
    return info;
}

} // namespace

extern "C" PxTopology* px_topology_new(const char* device_id, uint64_t generation) {
    return ffi::guard<PxTopology*>(nullptr, [&]() -> PxTopology* {
        // A new topology has no displays and this build's capabilities. The caller owns it and
        // releases it with px_topology_free.
        auto id = ffi::text_arg(device_id);
        if (!id) return nullptr;
        auto* t = new PxTopology;
        t->value.device_id = std::string(*id);
        t->value.generation = generation;
        t->value.capabilities = protocol::LOCAL_CAPABILITIES;
        return t;
    });
}

extern "C" int px_topology_add_display(PxTopology* topology, const char* display_id,
                                       const char* name, const PxDisplayInfo* info) {
    return ffi::guard(0, [&] {
        auto id = ffi::text_arg(display_id);
        auto display_name = ffi::text_arg(name);
        // A null handle or info, or a text argument that text_arg rejects, answers 0 before
        // anything is added.
        if (!topology || !info || !id || !display_name) return 0;
        auto& displays = topology->value.displays;
        // The display is appended first because validate checks the whole topology. If validate
        // refuses, the display is removed again, so a refused call leaves the topology exactly as
        // it was.
        displays.push_back(descriptor_from(*id, *display_name, *info));
        if (!topology->value.validate()) {
            displays.pop_back();
            return 0;
        }
        return 1;
    });
}

extern "C" size_t px_topology_display_count(const PxTopology* topology) {
    // A null handle counts as 0 displays, the same as an empty topology.
    return ffi::guard<size_t>(0, [&] { return topology ? topology->value.displays.size() : 0; });
}

extern "C" int px_topology_display_info(const PxTopology* topology, size_t index,
                                        PxDisplayInfo* out) {
    return ffi::guard(0, [&] {
        // An index past the end answers 0 and leaves out untouched.
        if (!topology || !out || index >= topology->value.displays.size()) return 0;
        *out = info_from(topology->value.displays[index]);
        return 1;
    });
}

extern "C" int64_t px_topology_string(const PxTopology* topology, size_t index, uint8_t kind,
                                      char* out, size_t capacity) {
    return ffi::guard<int64_t>(-1, [&]() -> int64_t {
        if (!topology || !out) return -1;
        const auto& t = topology->value;
        // Kind 0 is the device id, and index is ignored for it. Kind 1 is a display's id and kind
        // 2 its name. Any other kind, or an index past the end for kinds 1 and 2, answers -1.
        if (kind == 0) return ffi::copy_text(t.device_id, out, capacity);
        if ((kind != 1 && kind != 2) || index >= t.displays.size()) return -1;
        const auto& d = t.displays[index];
        return ffi::copy_text(kind == 1 ? d.id : d.name, out, capacity);
    });
}

extern "C" uint64_t px_topology_generation(const PxTopology* topology) {
    // A null handle answers 0.
    return ffi::guard<uint64_t>(0, [&] { return topology ? topology->value.generation : 0; });
}

extern "C" int64_t px_topology_encode(const PxTopology* topology, uint64_t stream_id,
                                      uint64_t sequence, uint8_t* out, size_t capacity) {
    return ffi::guard<int64_t>(-1, [&]() -> int64_t {
        if (!topology || !out) return -1;
        // -1 when topology::encode refuses; otherwise the answer is copy_bytes' own result, which
        // is negative when out is too small.
        auto frame = topology::encode(topology->value, stream_id, sequence);
        return frame ? ffi::copy_bytes(*frame, out, capacity) : -1;
    });
}

extern "C" PxTopology* px_topology_decode(const uint8_t* bytes, size_t length) {
    return ffi::guard<PxTopology*>(nullptr, [&]() -> PxTopology* {
        // Lengths above one frame are refused before decoding, and the decoded topology belongs to
        // the caller.
        if (!bytes || length > protocol::kMaxFrame) return nullptr;
        auto update = topology::decode({bytes, length});
        if (!update) return nullptr;
        return new PxTopology{std::move(*update)};
    });
}

extern "C" int px_topology_input_compatible(const PxTopology* topology) {
    return ffi::guard(0, [&] {
        // Compatible means that negotiate_input finds a result between this build's capabilities
        // and the topology's.
        return topology && protocol::Hello::negotiate_input(protocol::LOCAL_CAPABILITIES,
                                                            topology->value.capabilities)
                   ? 1
                   : 0;
    });
}

extern "C" uint32_t px_topology_capabilities(const PxTopology* topology) {
    // Answers the flags that effective_flags derives from the topology's capability set, not the
    // raw set; a null handle answers 0.
    return ffi::guard<uint32_t>(
        0, [&] { return topology ? topology::effective_flags(topology->value.capabilities) : 0; });
}

extern "C" void px_topology_free(PxTopology* topology) {
    // Deleting a null pointer does nothing, so this free function, like the others here, accepts a
    // null handle.
    ffi::guard_void([&] { delete topology; });
}

// ---- reconnect lifecycle ----

extern "C" PxLifecycle* px_lifecycle_new(void) {
    return ffi::guard<PxLifecycle*>(nullptr, [] { return new PxLifecycle{}; });
}

extern "C" void px_lifecycle_free(PxLifecycle* lifecycle) {
    ffi::guard_void([&] { delete lifecycle; });
}

extern "C" uint64_t px_lifecycle_start(PxLifecycle* lifecycle, uint64_t now_ms) {
    // Each lifecycle entry point forwards its arguments unchanged to the value; a null handle
    // answers 0.
    return ffi::guard<uint64_t>(0, [&] { return lifecycle ? lifecycle->value.start(now_ms) : 0; });
}

extern "C" int px_lifecycle_connected(PxLifecycle* lifecycle, uint64_t attempt, uint64_t now_ms) {
    // connected, acknowledged and expired answer 1 only for a non-null handle whose call returns
    // true.
    return ffi::guard(
        0, [&] { return lifecycle && lifecycle->value.connected(attempt, now_ms) ? 1 : 0; });
}

extern "C" int px_lifecycle_acknowledged(PxLifecycle* lifecycle, uint64_t attempt,
                                         uint64_t now_ms) {
    return ffi::guard(
        0, [&] { return lifecycle && lifecycle->value.acknowledged(attempt, now_ms) ? 1 : 0; });
}

extern "C" int px_lifecycle_expired(const PxLifecycle* lifecycle, uint64_t now_ms) {
    return ffi::guard(0, [&] { return lifecycle && lifecycle->value.expired(now_ms) ? 1 : 0; });
}

extern "C" uint64_t px_lifecycle_failed(PxLifecycle* lifecycle, uint64_t attempt, uint64_t now_ms) {
    // failed passes on the value's own number.
    return ffi::guard<uint64_t>(
        0, [&] { return lifecycle ? lifecycle->value.failed(attempt, now_ms) : 0; });
}

extern "C" void px_lifecycle_network_changed(PxLifecycle* lifecycle, uint64_t now_ms) {
    ffi::guard_void([&] {
        if (lifecycle) lifecycle->value.network_changed(now_ms);
    });
}

// ---- scroll and modifier mapping ----

extern "C" PxScroll* px_scroll_new(uint32_t scale_permille) {
    return ffi::guard<PxScroll*>(nullptr, [&]() -> PxScroll* {
        // Null when create refuses the scale.
        auto normalizer = scroll::ScrollNormalizer::create(scale_permille);
        return normalizer ? new PxScroll{*normalizer} : nullptr;
    });
}

extern "C" void px_scroll_free(PxScroll* scroll) {
    ffi::guard_void([&] { delete scroll; });
}

extern "C" int px_scroll_convert(PxScroll* scroll, int32_t vertical, int32_t horizontal,
                                 int32_t* out_vertical, int32_t* out_horizontal) {
    return ffi::guard(0, [&] {
        if (!scroll || !out_vertical || !out_horizontal) return 0;
        // convert returns a pair: std::tie writes its first member to the vertical output and its
        // second to the horizontal one.
        std::tie(*out_vertical, *out_horizontal) = scroll->value.convert(vertical, horizontal);
        return 1;
    });
}

extern "C" uint16_t px_default_map_modifier(uint16_t usage) {
    return ffi::guard(usage, [&] { return scroll::command_to_control(usage); });
}

// The unnamed second argument is not used; only usage and policy reach map_modifier.
extern "C" uint16_t px_map_modifier(uint16_t usage, uint32_t, int32_t policy) {
    return ffi::guard(usage, [&] { return scroll::map_modifier(usage, policy); });
}

// The second argument is unused here as well.
extern "C" uint16_t px_map_source_modifier(uint16_t usage, uint32_t, uint8_t swap,
                                           uint8_t physical) {
    return ffi::guard(usage, [&] { return scroll::map_source_modifier(usage, swap, physical); });
}

// ---- desk router and edge tracker ----

namespace {

PxDeskStep to_c(const virtual_desk::DeskStep& step) {
    // The step kind crosses the boundary as its number, next to the route id and point.
    return {static_cast<uint32_t>(step.kind), step.route_id, step.x, step.y};
}

} // namespace

extern "C" PxDesk* px_desk_new(const PxTopology* local, const PxTopology* remote, const char* path,
                               int32_t modifier_override, uint32_t scroll_override) {
    // The router is opened from both topologies and the path, with both overrides passed on
    // unchanged. The answer is null when a topology or the path is missing, or when open refuses.
    return ffi::guard<PxDesk*>(nullptr, [&]() -> PxDesk* {
        auto p = ffi::text_arg(path);
        if (!local || !remote || !p) return nullptr;
        auto router =
            virtual_desk::DeskRouter::open(local->value, remote->value, std::filesystem::path(*p),
                                           modifier_override, scroll_override);
        if (!router) return nullptr;
        return new PxDesk{std::move(*router)};
    });
}

extern "C" void px_desk_free(PxDesk* desk) {
    ffi::guard_void([&] { delete desk; });
}

extern "C" int px_desk_local_motion(PxDesk* desk, int32_t x, int32_t y, int32_t dx, int32_t dy,
                                    bool allow, PxDeskStep* out) {
    return ffi::guard(0, [&] {
        // With a non-null desk and out, out is written on every call with whatever step
        // local_motion produces, and the answer is 1.
        if (!desk || !out) return 0;
        *out = to_c(desk->router.local_motion(x, y, dx, dy, allow));
        return 1;
    });
}

extern "C" int px_desk_remote_motion(PxDesk* desk, int32_t dx, int32_t dy, bool allow,
                                     PxDeskStep* out) {
    return ffi::guard(0, [&] {
        if (!desk || !out) return 0;
        *out = to_c(desk->router.remote_motion(dx, dy, allow));
        return 1;
    });
}

extern "C" int px_desk_scaled_remote_motion(PxDesk* desk, int32_t dx, int32_t dy, bool allow,
                                            PxDeskStep* out) {
    return ffi::guard(0, [&] {
        if (!desk || !out) return 0;
        // A scaled step can be absent; then the answer is 0 and out stays untouched.
        auto step = desk->router.scaled_remote_motion(dx, dy, allow);
        if (!step) return 0;
        *out = to_c(*step);
        return 1;
    });
}

extern "C" int px_desk_capture_source(PxDesk* desk, uint32_t route_id) {
    return ffi::guard(0, [&] { return desk && desk->router.capture_source(route_id) ? 1 : 0; });
}

extern "C" int px_desk_continue_remote(PxDesk* desk, uint32_t route_id, int32_t x, int32_t y,
                                       PxDeskStep* out) {
    return ffi::guard(0, [&] {
        if (!desk || !out) return 0;
        // Same contract as scaled motion: no step answers 0.
        auto step = desk->router.continue_remote(route_id, x, y);
        if (!step) return 0;
        *out = to_c(*step);
        return 1;
    });
}

extern "C" void px_desk_reset(PxDesk* desk) {
    ffi::guard_void([&] {
        if (desk) desk->router.reset();
    });
}

extern "C" int px_desk_modifier(const PxDesk* desk) {
    return ffi::guard(0, [&] {
        // 1 only for the physical-modifiers policy; any other policy, or a null desk, answers 0.
        return desk && desk->router.desk_config().modifier_policy == config::kPhysicalModifiers ? 1
                                                                                                : 0;
    });
}

extern "C" uint32_t px_desk_scroll_scale(const PxDesk* desk) {
    return ffi::guard(config::kDefaultScrollScale, [&] {
        // A null desk reports the default scale rather than 0.
        return desk ? desk->router.desk_config().scroll_scale_permille
                    : config::kDefaultScrollScale;
    });
}

extern "C" PxEdge* px_edge_new(int32_t local_x, int32_t local_y, uint32_t local_width,
                               uint32_t local_height, int32_t remote_x, int32_t remote_y,
                               uint32_t remote_width, uint32_t remote_height) {
    return ffi::guard<PxEdge*>(nullptr, [&]() -> PxEdge* {
        // The fifth rectangle field is 0 for both rectangles, and the inset and re-arm distance
        // are the defaults, 8 and 16.
        auto tracker =
            edge::EdgeTracker::create({local_x, local_y, local_width, local_height, 0},
                                      {remote_x, remote_y, remote_width, remote_height, 0},
                                      edge::kDefaultInset, edge::kDefaultRearm);
        return tracker ? new PxEdge{*tracker} : nullptr;
    });
}

extern "C" void px_edge_free(PxEdge* edge) {
    ffi::guard_void([&] { delete edge; });
}

extern "C" int px_edge_local_motion(PxEdge* edge, int32_t x, int32_t y, int32_t dx, bool allow,
                                    int32_t* out_x, int32_t* out_y) {
    // -1 for missing arguments, 0 when no crossing happened, and 1 with the remote entry point
    // written.
    return ffi::guard(-1, [&] {
        if (!edge || !out_x || !out_y) return -1;
        auto entry = edge->tracker.local_motion(x, y, dx, allow);
        if (!entry) return 0;
        *out_x = entry->x;
        *out_y = entry->y;
        return 1;
    });
}

extern "C" int px_edge_remote_motion(PxEdge* edge, int32_t dx, int32_t dy, bool allow,
                                     int32_t* out_x, int32_t* out_y) {
    return ffi::guard(-1, [&] {
        if (!edge) return -1;
        layout::Point at;
        const auto result = edge->tracker.remote_motion(dx, dy, allow, at);
        if (!out_x || !out_y) return -1;
        // 0 when the pointer is not on the remote side. Otherwise the answer is the result's
        // number: 2 for Moved with the new remote position, or 3 for Returned with the local entry
        // point.
        if (result == edge::RemoteResult::NotRemote) return 0;
        *out_x = at.x;
        *out_y = at.y;
        return static_cast<int>(result);
    });
}

extern "C" void px_edge_reset(PxEdge* edge) {
    ffi::guard_void([&] {
        if (edge) edge->tracker.reset();
    });
}

// ---- connections, endpoints and connect attempts ----

namespace {

// Null when nothing was made, as when a server had nobody waiting.
PxConnection* release(px::Result<connection::ConnectionPtr> made) {
    // A failed result and a successful one holding a null connection both give null; otherwise the
    // new handle owns the connection.
    return made && *made ? new PxConnection{std::move(*made)} : nullptr;
}

template <class Handle, class Value> Handle* boxed(px::Result<Value> made) {
    // A failed result gives null; otherwise the new handle owns the moved value.
    return made ? new Handle{std::move(*made)} : nullptr;
}

std::shared_ptr<identity::Vault> vault_of(const PxVault* vault) {
    // The copied shared pointer shares ownership of the vault with whatever it is handed to.
    return vault ? vault->vault : nullptr;
}

} // namespace

extern "C" PxClient* px_client_new(const char* certificate_path, const char* key_path,
                                   const char* trusted_server_path) {
    return ffi::guard<PxClient*>(nullptr, [&] {
        // The three paths reach file_client as given, without going through text_arg.
        return boxed<PxClient>(
            connection::file_client(certificate_path, key_path, trusted_server_path));
    });
}

extern "C" PxClient* px_stored_client_new(const PxVault* vault, const char* peer_id) {
    return ffi::guard<PxClient*>(nullptr, [&]() -> PxClient* {
        auto peer = ffi::text_arg(peer_id);
        if (!peer || !vault) return nullptr;
        return boxed<PxClient>(connection::stored_client(vault_of(vault), *peer));
    });
}

extern "C" void px_client_free(PxClient* client) {
    ffi::guard_void([&] { delete client; });
}

extern "C" PxConnection* px_client_connect(PxClient* client, const char* address,
                                           const char* server_name) {
    return ffi::guard<PxConnection*>(nullptr, [&]() -> PxConnection* {
        auto where = ffi::text_arg(address);
        if (!client || !where) return nullptr;
        // Only the address must pass text_arg; for server_name, text_arg's result is passed on
        // whether or not it holds a value.
        return release(connection::connect(client->client, *where, ffi::text_arg(server_name)));
    });
}

extern "C" PxConnection* px_client_connect_attempt(PxClient* client, const char* address,
                                                   PxConnectAttempt* attempt) {
    return ffi::guard<PxConnection*>(nullptr, [&]() -> PxConnection* {
        auto where = ffi::text_arg(address);
        if (!client || !where || !attempt) return nullptr;
        // connect_attempt receives the same ConnectAttempt object that px_connect_attempt_cancel
        // calls cancel on for this handle.
        return release(connection::connect_attempt(client->client, *where, attempt->attempt));
    });
}

extern "C" PxConnectAttempt* px_connect_attempt_new(void) {
    // Allocation failure is the only way out; the process cannot go on without memory anyway.
    return ffi::guard<PxConnectAttempt*>(
        nullptr, [] { return new PxConnectAttempt{std::make_shared<network::ConnectAttempt>()}; });
}

extern "C" void px_connect_attempt_cancel(PxConnectAttempt* attempt) {
    ffi::guard_void([&] {
        if (attempt) attempt->attempt->cancel();
    });
}

extern "C" void px_connect_attempt_free(PxConnectAttempt* attempt) {
    // Freeing drops this handle's share of the attempt; a handle made by
    // px_connection_cancellation holds its own share.
    ffi::guard_void([&] { delete attempt; });
}

extern "C" uint8_t px_connect_attempt_phase(const PxConnectAttempt* attempt) {
    // A null handle answers 0; otherwise the answer is the attempt's own phase number.
    return ffi::guard<uint8_t>(0, [&] { return attempt ? attempt->attempt->phase() : 0; });
}

extern "C" PxConnectAttempt* px_connection_cancellation(PxConnection* c) {
    return ffi::guard<PxConnectAttempt*>(nullptr, [&]() -> PxConnectAttempt* {
        if (!c) return nullptr;
        // Null when the connection yields no cancellation; otherwise the answer is a new handle
        // that the caller frees with px_connect_attempt_free.
        auto attempt = connection::cancellation(*c->connection);
        return attempt ? new PxConnectAttempt{std::move(*attempt)} : nullptr;
    });
}

extern "C" void px_connection_set_clock(PxConnection* c, void* context, PxClockNow now) {
    ffi::guard_void([&] {
        if (!c) return;
        auto& connection = *c->connection;
        // The callback answers nanoseconds on its own scale. The context pointer is kept inside
        // the stored function, so it must stay valid for as long as the connection may read the
        // clock. A null callback empties the function.
        if (now)
            connection.now = [context, now] {
                return network::Clock::time_point(std::chrono::nanoseconds(now(context)));
            };
        else
            connection.now = nullptr;
        // A time taken on the former clock means nothing on this one.
        connection.poll_started.reset();
    });
}

extern "C" void px_connection_free(PxConnection* c) {
    ffi::guard_void([&] { delete c; });
}

extern "C" uint8_t px_connection_peer_platform(PxConnection* c) {
    // A null handle answers 0; otherwise the answer is peer_platform's number for the connection.
    return ffi::guard<uint8_t>(
        0, [&]() -> uint8_t { return c ? connection::peer_platform(*c->connection) : 0; });
}

extern "C" intptr_t px_connection_poll(PxConnection* c, uint8_t* out, size_t capacity) {
    return ffi::guard<intptr_t>(-1, [&]() -> intptr_t {
        // The buffer must hold at least kPollCapacity bytes; the answer is the byte count poll
        // reports, or -1.
        if (!c || !out || capacity < connection::kPollCapacity) return -1;
        auto n = connection::poll(*c->connection, {out, capacity});
        return n ? static_cast<intptr_t>(*n) : -1;
    });
}

extern "C" intptr_t px_connection_receive(PxConnection* c, uint8_t* out, size_t capacity) {
    return ffi::guard<intptr_t>(-1, [&]() -> intptr_t {
        // Same contract as polling, with kReceiveCapacity as the smallest buffer.
        if (!c || !out || capacity < connection::kReceiveCapacity) return -1;
        auto n = connection::receive(*c->connection, {out, capacity});
        return n ? static_cast<intptr_t>(*n) : -1;
    });
}

extern "C" int32_t px_connection_send(PxConnection* c, const uint8_t* frame, size_t length) {
    return ffi::guard<int32_t>(-1, [&]() -> int32_t {
        // Frames longer than kMaxFrame are refused before they reach send. 0 means sent; -1 means
        // refused or failed.
        if (!c || !frame || length > protocol::kMaxFrame) return -1;
        return connection::send(*c->connection, {frame, length}) ? 0 : -1;
    });
}

extern "C" PxServer* px_server_new(const char* listen_address, const char* certificate_path,
                                   const char* key_path, const char* trusted_client_path) {
    return ffi::guard<PxServer*>(nullptr, [&]() -> PxServer* {
        // The listen address must pass text_arg, while the paths reach file_server as given.
        auto where = ffi::text_arg(listen_address);
        if (!where) return nullptr;
        return boxed<PxServer>(
            connection::file_server(*where, certificate_path, key_path, trusted_client_path));
    });
}

extern "C" PxServer* px_stored_server_auto_new(const PxVault* vault, uint16_t port,
                                               const char* peer_id) {
    return ffi::guard<PxServer*>(nullptr, [&]() -> PxServer* {
        auto peer = ffi::text_arg(peer_id);
        if (!vault || !peer) return nullptr;
        // This is the port form of stored_server; the next entry point uses a listen address
        // instead.
        return boxed<PxServer>(connection::stored_server(vault_of(vault), *peer, port));
    });
}

extern "C" PxServer* px_stored_server_new(const PxVault* vault, const char* listen_address,
                                          const char* peer_id) {
    return ffi::guard<PxServer*>(nullptr, [&]() -> PxServer* {
        auto peer = ffi::text_arg(peer_id);
        auto where = ffi::text_arg(listen_address);
        if (!vault || !peer || !where) return nullptr;
        return boxed<PxServer>(connection::stored_server(vault_of(vault), *peer, *where));
    });
}

extern "C" PxConnection* px_server_accept(PxServer* server) {
    // The plain accept is the progress form with no callback and no context.
    return px_server_accept_progress(server, nullptr, nullptr);
}

extern "C" PxConnection* px_server_accept_progress(PxServer* server, void* context,
                                                   PxAcceptProgress callback) {
    return ffi::guard<PxConnection*>(nullptr, [&]() -> PxConnection* {
        if (!server) return nullptr;
        // Each phase that accept reports reaches the callback together with the context; with no
        // callback, the phases are dropped. A null answer also covers an accept that made no
        // connection.
        return release(connection::accept(server->server, [&](uint8_t phase) {
            if (callback) callback(context, phase);
        }));
    });
}

extern "C" void px_server_free(PxServer* server) {
    ffi::guard_void([&] { delete server; });
}

extern "C" uint16_t px_server_local_port(const PxServer* server) {
    return ffi::guard<uint16_t>(
        0, [&]() -> uint16_t { return server ? connection::local_port(server->server) : 0; });
}

extern "C" bool px_server_supports_ipv6(const PxServer* server) {
    return ffi::guard(false, [&] { return server && connection::supports_ipv6(server->server); });
}

// ---- duplex hand-over and desk snapshots ----

namespace {

// No null check here: every caller tests the pointer first.
std::span<const std::uint8_t> frame_span(const uint8_t* frame, size_t length) {
    return {frame, length};
}

int64_t copy_encoded(const protocol::Decoded<std::vector<std::uint8_t>>& frame, uint8_t* out,
                     size_t capacity) {
    // -1 when the encoder refused; otherwise copy_bytes' answer.
    return frame ? ffi::copy_bytes(*frame, out, capacity) : -1;
}

} // namespace

namespace {

// The hand-over action a C number names; none for numbers no action has.
std::optional<duplex::DuplexAction> duplex_action(uint8_t action) {
    using A = duplex::DuplexAction;
    // The numbers match the DuplexAction values checked above; 1 and anything above 7 have no
    // action.
    switch (action) {
    case 0:
        return A::Close;
    case 2:
        return A::Select;
    case 3:
        return A::SelectionAccepted;
    case 4:
        return A::Receive;
    case 5:
        return A::BackToLocal;
    case 6:
        return A::Yield;
    case 7:
        return A::PointerReturned;
    default:
        return std::nullopt;
    }
}

} // namespace

extern "C" PxDuplex* px_duplex_new(const PxConnection* connection) {
    return ffi::guard<PxDuplex*>(nullptr, [&]() -> PxDuplex* {
        // A duplex is made only for a connection that ffi::connection_usable accepts, though it
        // keeps no reference to that connection.
        if (!ffi::connection_usable(connection)) return nullptr;
        return new PxDuplex{};
    });
}

extern "C" void px_duplex_free(PxDuplex* duplex) {
    ffi::guard_void([&] { delete duplex; });
}

extern "C" uint8_t px_duplex_state(const PxDuplex* duplex) {
    // A null handle reads as 0, the Closed number.
    return ffi::guard<uint8_t>(
        0, [&] { return duplex ? static_cast<uint8_t>(duplex->value.state()) : 0; });
}

extern "C" int px_duplex_action(PxDuplex* duplex, uint8_t action) {
    return ffi::guard(0, [&] {
        const auto kind = duplex_action(action);
        // An unknown number and a refused action both answer 0, and a refused action leaves the
        // duplex unchanged.
        return duplex && kind && duplex->value.apply(*kind) ? 1 : 0;
    });
}

extern "C" int px_duplex_await_entry(PxDuplex* duplex, uint64_t token) {
    // await_entry and confirm_entry answer 1 only when the duplex takes the token.
    return ffi::guard(0, [&] { return duplex && duplex->value.await_entry(token) ? 1 : 0; });
}

extern "C" int px_duplex_confirm_entry(PxDuplex* duplex, uint64_t token) {
    return ffi::guard(0, [&] { return duplex && duplex->value.confirm_entry(token) ? 1 : 0; });
}

extern "C" int px_duplex_can_receive(const PxDuplex* duplex, bool precedence, bool ready) {
    // Answers 1 when the peer's request could be taken now; nothing changes.
    return ffi::guard(
        0, [&] { return duplex && duplex->value.can_receive(precedence, ready) ? 1 : 0; });
}

extern "C" int px_duplex_receive(PxDuplex* duplex, bool precedence, bool ready) {
    // receive applies the same test and, when it passes, moves the duplex to Receiving.
    return ffi::guard(0,
                      [&] { return duplex && duplex->value.receive(precedence, ready) ? 1 : 0; });
}

extern "C" int64_t px_desk_snapshot(const PxDesk* desk, uint64_t source_generation,
                                    uint64_t target_generation, uint64_t stream_id,
                                    uint64_t sequence, uint8_t* out, size_t capacity) {
    return ffi::guard<int64_t>(-1, [&]() -> int64_t {
        if (!desk || !out) return -1;
        // A fresh snapshot is not a proposal and has version 1, and its arrangement is the
        // router's current configuration. encode refuses zero generations, a zero stream id and a
        // zero sequence.
        duplex::DeskSnapshot snapshot;
        snapshot.source_generation = source_generation;
        snapshot.target_generation = target_generation;
        snapshot.config = desk->router.desk_config();
        return copy_encoded(duplex::encode(snapshot, stream_id, sequence), out, capacity);
    });
}

extern "C" int64_t px_desk_proposal_encode(const char* json, size_t length, uint64_t stream_id,
                                           uint64_t sequence, uint8_t* out, size_t capacity) {
    return ffi::guard<int64_t>(-1, [&]() -> int64_t {
        // The length is capped before parsing. The parsed document is marked as a proposal
        // whatever its own proposal key said, then encode validates and frames it, so an
        // arrangement that fails validation answers -1.
        if (!json || length > duplex::kMaxSnapshotText || !out) return -1;
        auto snapshot = duplex::read_json(std::string_view(json, length));
        if (!snapshot) return -1;
        snapshot->proposal = true;
        return copy_encoded(duplex::encode(*snapshot, stream_id, sequence), out, capacity);
    });
}

extern "C" PxDesk* px_desk_from_snapshot(const uint8_t* frame, size_t length,
                                         const PxTopology* local, const PxTopology* remote) {
    return ffi::guard<PxDesk*>(nullptr, [&]() -> PxDesk* {
        if (!frame || !local || !remote) return nullptr;
        // The length is not checked here, because router_from_snapshot refuses frames above
        // kMaxFrame before decoding. The new desk takes the resolved router as it is.
        auto router =
            duplex::router_from_snapshot(frame_span(frame, length), local->value, remote->value);
        return router ? new PxDesk{std::move(*router)} : nullptr;
    });
}

// ---- display selection and selection gate ----

namespace {

std::optional<selection::Selection> selection_arg(const uint8_t* frame, size_t length) {
    // Lengths above one frame and frames that do not decode both give none.
    if (!frame || length > protocol::kMaxFrame) return std::nullopt;
    auto s = selection::decode(frame_span(frame, length));
    if (!s) return std::nullopt;
    return std::move(*s);
}

} // namespace

extern "C" int64_t px_selection_request(const PxTopology* remote, uint64_t local_generation,
                                        uint32_t route_id, uint64_t stream_id, uint64_t sequence,
                                        uint8_t* out, size_t capacity) {
    return ffi::guard<int64_t>(-1, [&]() -> int64_t {
        if (!remote || !out) return -1;
        // request_for uses the sequence as well as encode does; -1 when request_for produces
        // nothing.
        auto request = selection::request_for(remote->value, local_generation, route_id, sequence);
        if (!request) return -1;
        return copy_encoded(selection::encode(*request, stream_id, sequence), out, capacity);
    });
}

extern "C" int64_t px_selection_reply(const uint8_t* request, size_t length,
                                      const PxTopology* local, const PxTopology* remote,
                                      uint64_t stream_id, uint64_t sequence, uint8_t* out,
                                      size_t capacity) {
    return ffi::guard<int64_t>(-1, [&]() -> int64_t {
        auto r = selection_arg(request, length);
        if (!r || !local || !remote || !out) return -1;
        // The frame's kind is not checked here: whatever evaluate answers for a decodable frame is
        // encoded and copied.
        auto answer = r->evaluate(local->value, remote->value);
        return copy_encoded(selection::encode(answer, stream_id, sequence), out, capacity);
    });
}

extern "C" int64_t px_selection_busy(const uint8_t* request, size_t length, uint64_t stream_id,
                                     uint64_t sequence, uint8_t* out, size_t capacity) {
    return ffi::guard<int64_t>(-1, [&]() -> int64_t {
        auto r = selection_arg(request, length);
        // Only a Request can be turned into a busy rejection, and its other fields are carried
        // into the reply.
        if (!r || r->kind != selection::Kind::Request || !out) return -1;
        r->kind = selection::Kind::Rejected;
        r->reason = selection::Reason::Busy;
        return copy_encoded(selection::encode(*r, stream_id, sequence), out, capacity);
    });
}

extern "C" int px_selection_is_busy(const uint8_t* request, size_t request_length,
                                    const uint8_t* reply, size_t reply_length) {
    return ffi::guard<int>(0, [&] {
        auto q = selection_arg(request, request_length);
        auto a = selection_arg(reply, reply_length);
        // 1 only when both frames decode and busy_for reports that the reply is busy for that
        // request.
        return q && a && a->busy_for(*q) ? 1 : 0;
    });
}

extern "C" int px_selection_acknowledges(const uint8_t* request, size_t request_length,
                                         const uint8_t* reply, size_t reply_length) {
    return ffi::guard<int>(0, [&] {
        auto q = selection_arg(request, request_length);
        auto a = selection_arg(reply, reply_length);
        return q && a && a->acknowledges(*q) ? 1 : 0;
    });
}

extern "C" PxSelectionGate* px_selection_gate_new(void) {
    return ffi::guard<PxSelectionGate*>(nullptr, [] { return new PxSelectionGate{}; });
}

extern "C" void px_selection_gate_free(PxSelectionGate* gate) {
    ffi::guard_void([&] { delete gate; });
}

extern "C" int px_selection_gate_topology(PxSelectionGate* gate, uint32_t flags) {
    // 1 when the gate takes the given topology flags.
    return ffi::guard(0, [&] { return gate && gate->gate.topology(flags) ? 1 : 0; });
}

extern "C" int px_selection_gate_accept(PxSelectionGate* gate, const uint8_t* answer,
                                        size_t length) {
    return ffi::guard<int>(0, [&] {
        if (!gate) return 0;
        // A null or oversized answer invalidates the gate rather than leaving its earlier
        // acceptance in force.
        if (!answer || length > protocol::kMaxFrame) {
            gate->gate.invalidate();
            return 0;
        }
        return gate->gate.accept(frame_span(answer, length)) ? 1 : 0;
    });
}

extern "C" int px_selection_gate_allows_input(const PxSelectionGate* gate, uint64_t route) {
    // The route is 64 bits here but 32 bits for px_selection_gate_enter.
    return ffi::guard(0, [&] { return gate && gate->gate.allows_input(route) ? 1 : 0; });
}

extern "C" int px_selection_gate_enter(PxSelectionGate* gate, uint32_t route) {
    // 1 when the gate lets the route be entered.
    return ffi::guard(0, [&] { return gate && gate->gate.enter(route) ? 1 : 0; });
}

extern "C" void px_selection_gate_invalidate(PxSelectionGate* gate) {
    ffi::guard_void([&] {
        if (gate) gate->gate.invalidate();
    });
}

// ---- input router ----

extern "C" PxRouter* px_router_new(const PxConnection* connection) {
    return ffi::guard<PxRouter*>(nullptr, [&]() -> PxRouter* {
        // Like the duplex, a router is made only for a usable connection and keeps no reference to
        // it.
        if (!ffi::connection_usable(connection)) return nullptr;
        return new PxRouter{};
    });
}

extern "C" void px_router_free(PxRouter* router) {
    ffi::guard_void([&] { delete router; });
}

extern "C" uint8_t px_router_state(const PxRouter* router) {
    // A null router reads as Disconnected rather than as 0.
    constexpr auto disconnected = static_cast<uint8_t>(routing::RouterState::Disconnected);
    return ffi::guard(disconnected, [&] {
        return router ? static_cast<uint8_t>(router->router.state()) : disconnected;
    });
}

extern "C" int px_router_has_held_inputs(const PxRouter* router) {
    return ffi::guard(0, [&] { return router && router->router.has_remote_held() ? 1 : 0; });
}

extern "C" int px_router_peer_topology(PxRouter* router, const PxTopology* peer) {
    return ffi::guard(0, [&] {
        // Only the peer topology's capabilities reach the router.
        return router && peer && router->router.peer_topology(peer->value.capabilities) ? 1 : 0;
    });
}

extern "C" int px_router_begin_remote(PxRouter* router) {
    // The four hand-over calls answer 0 on success and -1 otherwise, and the two begin calls pass
    // 0 for both of their arguments.
    return ffi::guard<int>(-1,
                           [&] { return router && router->router.begin_remote(0, 0) ? 0 : -1; });
}

extern "C" int px_router_remote_entered(PxRouter* router) {
    return ffi::guard(-1, [&] { return router && router->router.remote_entered() ? 0 : -1; });
}

extern "C" int px_router_begin_local(PxRouter* router) {
    return ffi::guard<int>(-1, [&] { return router && router->router.begin_local(0, 0) ? 0 : -1; });
}

extern "C" int px_router_local_entered(PxRouter* router) {
    return ffi::guard(-1, [&] { return router && router->router.local_entered() ? 0 : -1; });
}

extern "C" void px_router_disconnected(PxRouter* router) {
    ffi::guard_void([&] {
        // The result of disconnected is dropped.
        if (router) (void)router->router.disconnected();
    });
}

extern "C" int px_router_route_frame(PxRouter* router, const uint8_t* frame, size_t length) {
    return ffi::guard<int>(-1, [&] {
        // A null router or frame, and any frame that route_frame does not route, answers
        // PX_ROUTE_NOT_EVENT; the length goes to route_frame as given.
        if (!router || !frame) return PX_ROUTE_NOT_EVENT;
        const auto route = routing::route_frame(router->router, frame_span(frame, length));
        if (!route) return PX_ROUTE_NOT_EVENT;
        switch (*route) {
        case routing::Route::Local:
            return PX_ROUTE_KEEP;
        case routing::Route::Remote:
            return PX_ROUTE_TO_PEER;
        case routing::Route::Hold:
            return PX_ROUTE_HOLD;
        }
        // Reached only for a Route value outside the three cases above.
        return PX_ROUTE_NOT_EVENT;
    });
}

// ---- pointer messages and local pointer ----

namespace {

int64_t copy_frame(const protocol::Decoded<std::vector<std::uint8_t>>& frame, uint8_t* out,
                   size_t capacity) {
    return frame ? ffi::copy_bytes(*frame, out, capacity) : -1;
}

} // namespace

extern "C" int64_t px_pointer_motion_encode(uint64_t lease, int32_t dx, int32_t dy, uint8_t clear,
                                            uint64_t stream_id, uint64_t sequence, uint8_t* out,
                                            size_t capacity) {
    return ffi::guard<int64_t>(-1, [&]() -> int64_t {
        // A clear byte above 1 would make a frame the peer's decoder refuses.
        if (!out || clear > 1) return -1;
        return copy_frame(pointer_motion::encode({lease, dx, dy, clear == 1}, stream_id, sequence),
                          out, capacity);
    });
}

extern "C" int64_t px_pointer_return_encode(uint64_t lease, int32_t route_id, int32_t x, int32_t y,
                                            uint64_t stream_id, uint64_t sequence, uint8_t* out,
                                            size_t capacity) {
    return ffi::guard<int64_t>(-1, [&]() -> int64_t {
        // Negative route ids are refused because the cast would turn -1 into 4294967295.
        if (!out || route_id < 0) return -1;
        pointer_motion::PointerReturn m{lease, static_cast<std::uint32_t>(route_id), x, y};
        return copy_frame(pointer_motion::encode_return(m, stream_id, sequence), out, capacity);
    });
}

extern "C" int64_t px_pointer_entered_encode(uint64_t lease, uint64_t stream_id, uint64_t sequence,
                                             uint8_t* out, size_t capacity) {
    return ffi::guard<int64_t>(-1, [&]() -> int64_t {
        if (!out) return -1;
        // The entered message carries only the lease.
        return copy_frame(pointer_motion::encode_entered({lease}, stream_id, sequence), out,
                          capacity);
    });
}

extern "C" int64_t px_pointer_position_encode(uint64_t lease, int32_t route_id, int32_t x,
                                              int32_t y, uint64_t stream_id, uint64_t sequence,
                                              uint8_t* out, size_t capacity) {
    return ffi::guard<int64_t>(-1, [&]() -> int64_t {
        // Same route-id check as the return message.
        if (!out || route_id < 0) return -1;
        pointer_motion::PointerPosition m{lease, static_cast<std::uint32_t>(route_id), x, y};
        return copy_frame(pointer_motion::encode_position(m, stream_id, sequence), out, capacity);
    });
}

extern "C" int px_pointer_motion_applies(const PxDuplex* duplex, uint64_t lease, uint32_t flags,
                                         const uint8_t* frame, size_t length) {
    return ffi::guard<int>(0, [&] {
        if (!duplex || !frame) return 0;
        // Whether a peer's motion frame counts is decided from this duplex's state, the given
        // lease and the flags; a null handle or frame answers 0.
        return pointer_motion::motion_applies(duplex->value, lease, flags,
                                              frame_span(frame, length))
                   ? 1
                   : 0;
    });
}

extern "C" int px_pointer_return_applies(const PxDuplex* duplex, uint64_t lease, uint32_t flags,
                                         const uint8_t* frame, size_t length) {
    return ffi::guard<int>(0, [&] {
        if (!duplex || !frame) return 0;
        // Return frames take the same inputs and are decided by return_applies.
        return pointer_motion::return_applies(duplex->value, lease, flags,
                                              frame_span(frame, length))
                   ? 1
                   : 0;
    });
}

extern "C" int px_pointer_position_applies(const PxDuplex* duplex, uint64_t lease, uint32_t flags,
                                           const uint8_t* frame, size_t length) {
    return ffi::guard<int>(0, [&] {
        if (!duplex || !frame) return 0;
        return pointer_motion::position_applies(duplex->value, lease, flags,
                                                frame_span(frame, length))
                   ? 1
                   : 0;
    });
}

extern "C" PxLocalPointer* px_pointer_local_new(int32_t x, int32_t y, uint32_t width,
                                                uint32_t height, int32_t start_x, int32_t start_y) {
    return ffi::guard<PxLocalPointer*>(nullptr, [&]() -> PxLocalPointer* {
        // The rectangle and start point go to create, and the answer is null when create refuses
        // them.
        auto p = local_pointer::LocalPointer::create({x, y, width, height}, start_x, start_y);
        return p ? new PxLocalPointer{*p} : nullptr;
    });
}

extern "C" void px_pointer_local_free(PxLocalPointer* pointer) {
    ffi::guard_void([&] { delete pointer; });
}

extern "C" int px_pointer_local_active(const PxLocalPointer* pointer) {
    return ffi::guard(0, [&] { return pointer && pointer->pointer.active() ? 1 : 0; });
}

extern "C" int px_pointer_local_motion(PxLocalPointer* pointer, int32_t x, int32_t y, int32_t dx,
                                       int32_t dy, bool edge_push, uint64_t time_ms) {
    // A null handle answers 0; otherwise the answer is motion's own result.
    return ffi::guard(
        0, [&] { return pointer ? pointer->pointer.motion(x, y, dx, dy, edge_push, time_ms) : 0; });
}

extern "C" int px_pointer_local_observe(PxLocalPointer* pointer, int32_t x, int32_t y,
                                        uint64_t time_ms) {
    // A null handle answers 0; otherwise the answer is observe's own result.
    return ffi::guard(0, [&] { return pointer ? pointer->pointer.observe(x, y, time_ms) : 0; });
}

extern "C" int px_pointer_local_poll(PxLocalPointer* pointer, uint64_t now_ms, int32_t* dx,
                                     int32_t* dy) {
    return ffi::guard(-1, [&] {
        if (!pointer || !dx || !dy) return -1;
        local_pointer::Delta d;
        const int result = pointer->pointer.poll(now_ms, d);
        // The deltas are written only when poll answers 1. Every other answer is passed through,
        // and missing arguments answer -1.
        if (result == 1) {
            *dx = d.dx;
            *dy = d.dy;
        }
        return result;
    });
}

extern "C" int px_pointer_local_relative(PxLocalPointer* pointer, int32_t dx, int32_t dy,
                                         int32_t* x, int32_t* y) {
    return ffi::guard(0, [&] {
        if (!pointer) return 0;
        std::int32_t nx = 0;
        std::int32_t ny = 0;
        const int result = pointer->pointer.relative(dx, dy, nx, ny);
        // Each output is optional. When given, it is written even if relative failed, and it holds
        // 0 unless relative set it.
        if (x) *x = nx;
        if (y) *y = ny;
        return result;
    });
}

extern "C" int px_pointer_local_remote(PxLocalPointer* pointer, int32_t x, int32_t y) {
    return ffi::guard(0, [&] { return pointer ? pointer->pointer.remote(x, y) : 0; });
}

// ---- clipboard sync ----

extern "C" PxClipboard* px_clipboard_new(const PxConnection* connection, uint8_t side,
                                         bool enabled) {
    return ffi::guard<PxClipboard*>(nullptr, [&]() -> PxClipboard* {
        // side must be 0 or 1, and side == 1 becomes the constructor's flag.
        if (side > 1 || !ffi::connection_usable(connection)) return nullptr;
        return new PxClipboard{clipboard::ClipboardSync(side == 1, enabled)};
    });
}

extern "C" void px_clipboard_free(PxClipboard* clipboard) {
    ffi::guard_void([&] { delete clipboard; });
}

extern "C" void px_clipboard_peer(PxClipboard* clipboard, uint32_t flags) {
    ffi::guard_void([&] {
        // The peer's capability flags reach the sync here.
        if (clipboard) clipboard->sync.peer(flags);
    });
}

extern "C" uint8_t px_clipboard_status(const PxClipboard* clipboard) {
    // A null handle answers 0; otherwise the answer is the sync's status number.
    return ffi::guard<uint8_t>(
        0, [&] { return clipboard ? static_cast<uint8_t>(clipboard->sync.status()) : 0; });
}

extern "C" int px_clipboard_ready(const PxClipboard* clipboard) {
    return ffi::guard(0, [&] { return clipboard && clipboard->sync.ready() ? 1 : 0; });
}

extern "C" int px_clipboard_observe(PxClipboard* clipboard, const uint8_t* text, size_t length) {
    return ffi::guard<int>(0, [&] {
        if (!clipboard || !text) return 0;
        // The bytes are viewed as text of the given length, so no terminator is needed.
        return clipboard->sync.observe(
                   std::string_view(reinterpret_cast<const char*>(text), length))
                   ? 1
                   : 0;
    });
}

extern "C" int64_t px_clipboard_next(PxClipboard* clipboard, uint64_t stream_id, uint64_t sequence,
                                     uint8_t* out, size_t capacity) {
    return ffi::guard<int64_t>(-1, [&]() -> int64_t {
        // out must hold a full frame. A failed next_frame answers -1, an empty result means
        // nothing to send and answers 0, and otherwise the frame is copied.
        if (!clipboard || !out || capacity < protocol::kMaxFrame) return -1;
        auto frame = clipboard->sync.next_frame(stream_id, sequence);
        if (!frame) return -1;
        if (!*frame) return 0;
        return ffi::copy_bytes(**frame, out, capacity);
    });
}

extern "C" int px_clipboard_receive(PxClipboard* clipboard, const uint8_t* frame, size_t length) {
    return ffi::guard<int>(0, [&] {
        // 1 only when the frame decodes and the sync accepts the message.
        if (!clipboard || !frame || length > protocol::kMaxFrame) return 0;
        auto message = clipboard::decode(frame_span(frame, length));
        return message && clipboard->sync.receive(*message) ? 1 : 0;
    });
}

extern "C" int64_t px_clipboard_text(const PxClipboard* clipboard, uint8_t* out, size_t capacity) {
    return ffi::guard<int64_t>(-1, [&]() -> int64_t {
        // -1 until something has been received.
        if (!clipboard || !clipboard->sync.received()) return -1;
        // The text goes out without a terminator; a buffer too small answers -2.
        const auto n = ffi::copy_bytes(ffi::bytes_of(*clipboard->sync.received()), out, capacity);
        return n < 0 ? -2 : n;
    });
}

extern "C" void px_clipboard_applied(PxClipboard* clipboard) {
    ffi::guard_void([&] {
        // applied and local_changed forward to the sync, and a null handle is ignored.
        if (clipboard) clipboard->sync.applied();
    });
}

extern "C" void px_clipboard_local_changed(PxClipboard* clipboard) {
    ffi::guard_void([&] {
        if (clipboard) clipboard->sync.local_changed();
    });
}

// ---- file transfer ----

// No file-transfer object is created in this build: the session never offers or accepts files.
extern "C" PxFiles* px_files_new(const PxConnection* /*connection*/) {
    return ffi::guard<PxFiles*>(nullptr, [] { return nullptr; });
}

extern "C" void px_files_free(PxFiles* files) {
    ffi::guard_void([&] { delete files; });
}

extern "C" size_t px_files_next(PxFiles* files, uint64_t stream_id, uint64_t sequence, uint8_t* out,
                                size_t capacity) {
    return ffi::guard<size_t>(0, [&]() -> size_t {
        // Zero ids and buffers smaller than kMaxControlFrame answer 0, the same as nothing to send
        // or a copy that did not fit.
        if (!files || !out || stream_id == 0 || sequence == 0 ||
            capacity < file_transfer::kMaxControlFrame)
            return 0;
        // The session either gives a frame or nothing, and nothing answers 0.
        auto frame = files->session.next(stream_id, sequence);
        if (!frame) return 0;
        const auto n = ffi::copy_bytes(*frame, out, capacity);
        return n < 0 ? 0 : static_cast<size_t>(n);
    });
}

extern "C" void px_files_receive(PxFiles* files, const uint8_t* frame, size_t length) {
    ffi::guard_void([&] {
        // Frames above kMaxControlFrame are dropped silently.
        if (files && frame && length <= file_transfer::kMaxControlFrame)
            files->session.receive(frame_span(frame, length));
    });
}

extern "C" int px_files_send(PxFiles* files, const char* path) {
    return ffi::guard<int>(0, [&] {
        auto p = ffi::text_arg(path);
        if (!files || !p) return 0;
        // The path must pass text_arg; 1 only when send takes the file.
        return files->session.send(std::filesystem::path(std::string(*p))) ? 1 : 0;
    });
}

extern "C" int px_files_decide(PxFiles* files, const char* transfer_id, const char* directory) {
    return ffi::guard<int>(0, [&] {
        auto id = ffi::text_arg(transfer_id);
        if (!files || !id) return 0;
        // A null directory rejects the transfer and answers 1; a directory that fails text_arg
        // answers 0 and rejects nothing.
        if (!directory) {
            files->session.reject(*id);
            return 1;
        }
        auto dir = ffi::text_arg(directory);
        if (!dir) return 0;
        // 1 only when the session accepts the transfer into that directory.
        return files->session.accept(*id, std::filesystem::path(std::string(*dir))) ? 1 : 0;
    });
}

extern "C" size_t px_files_status(PxFiles* files, uint8_t* out, size_t capacity) {
    return ffi::guard<size_t>(0, [&]() -> size_t {
        if (!files) return 0;
        // The document goes out without a terminator; 0 when it does not fit.
        const auto n = ffi::copy_bytes(ffi::bytes_of(files->session.status()), out, capacity);
        return n < 0 ? 0 : static_cast<size_t>(n);
    });
}
