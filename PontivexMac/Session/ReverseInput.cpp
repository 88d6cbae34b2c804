// The peer's input while it controls this Mac: checked against the selection gate and injected.
#include <utility>

#include "Session/PointerHandover.hpp"
#include "Session/SessionFrameBytes.hpp"

using namespace sessionFrame;

namespace {

// With the all-ones route, the gate is asked whether input is allowed on any display it accepted,
// not on one particular route.
constexpr std::uint64_t kAnyDisplay = ~std::uint64_t{0};

constexpr const char* kNotNegotiated = "reverse input was not negotiated";
constexpr const char* kOutsideSelection = "reverse input before selection or stale display";
constexpr const char* kInjectionFailed = "reverse injection failed or input before entry";
constexpr const char* kBadSharedPosition = "invalid shared pointer position";

// The bytes each reverse input type is read from; a shorter frame is invalid.
std::size_t reverseInputLength(std::uint16_t type) {
    switch (type) {
    case PX_FRAME_MOTION:
        return PX_EVENT_MOTION_SIZE;
    case PX_FRAME_SCROLL:
        return PX_EVENT_SCROLL_SIZE;
    case PX_FRAME_POSITION:
        return PX_EVENT_POSITION_SIZE;
    case PX_FRAME_BUTTON:
        return PX_EVENT_BUTTON_SIZE;
    case PX_FRAME_KEY:
        return PX_EVENT_KEY_SIZE;
    default:
        return PX_FRAME_HEADER_SIZE;
    }
}

} // namespace

// ---- Reverse input ----------------------------------------------------------------------------

void PointerHandover::handleReverseInput(const std::vector<std::uint8_t>& frame,
                                         std::uint64_t receivedNs) {
    // Any reverse frame arriving without the reverse-control capability, a duplex or a gate ends
    // the connection.
    if (!(peerFlags() & PX_CAP_REVERSE_CONTROL) || !duplex_ || !receiveGate_) {
        host_.disconnect(kNotNegotiated);
        return;
    }
    const auto type = readU16(frame, PX_FRAME_TYPE_OFFSET);
    // Release-all is handled before the receiving check, so it is accepted in any duplex state. It
    // clears the tracker and the placement memory, releases injected input, invalidates the gate,
    // leaves receiving and resets the desk.
    if (type == PX_FRAME_RELEASE_ALL) {
        // The peer's pointer left the display it selected here, or the peer is leaving.
        localPointer_.reset();
        placedCursor_.reset();
        movedSincePlaced_.reset();
        host_.injector().releaseAll();
        px_selection_gate_invalidate(receiveGate_.get());
        if (px_duplex_state(duplex_.get()) == PX_DUPLEX_RECEIVING)
            px_duplex_action(duplex_.get(), PX_DUPLEX_ACTION_BACK_TO_LOCAL);
        receivingDisplay_.reset();
        if (PxDesk* desk = host_.desk()) px_desk_reset(desk);
        host_.publishSnapshot();
        return;
    }
    // Every other frame needs a receiving duplex and a receiving display that is still current.
    if (px_duplex_state(duplex_.get()) != PX_DUPLEX_RECEIVING || !receivingDisplay_ ||
        !host_.displayStillCurrent(*receivingDisplay_)) {
        host_.disconnect(kOutsideSelection);
        return;
    }
    if (frame.size() < reverseInputLength(type)) {
        host_.disconnect(kInjectionFailed);
        return;
    }

    if (type == PX_FRAME_POSITION) {
        // The entry of the peer's pointer onto the display this side accepted.
        const auto route = readU32(frame, PX_EVENT_POSITION_ROUTE_OFFSET);
        const auto x = readI32(frame, PX_EVENT_POSITION_X_OFFSET);
        const auto y = readI32(frame, PX_EVENT_POSITION_Y_OFFSET);
        // The entry is checked against its own route, while later input only needs some display
        // allowed.
        if (!px_selection_gate_allows_input(receiveGate_.get(), route)) {
            host_.disconnect(kOutsideSelection);
            return;
        }
        // Entering where this side's return put the cursor before local input went through
        // again: posted once more it would undo whatever the user's hand did since.
        const bool placed = placedCursor_ && placedCursor_->x == x && placedCursor_->y == y;
        // The recorded hand motion is cleared on every entry, so it never carries over into a
        // later one.
        const auto movedSince = std::exchange(movedSincePlaced_, std::nullopt);
        placedCursor_.reset();
        if (!(placed ? host_.injector().enterAt(x, y) : host_.injector().absolute(x, y))) {
            host_.disconnect(kInjectionFailed);
            return;
        }
        const auto& d = *receivingDisplay_;
        // The tracker is built over the receiving display and starts at the entry point. The
        // gate's enter comes only after the tracker exists.
        localPointer_.reset(px_pointer_local_new(d.x, d.y, d.width, d.height, x, y));
        if (!localPointer_ || !px_selection_gate_enter(receiveGate_.get(), route)) {
            host_.disconnect(kInjectionFailed);
            return;
        }
        // The confirmation is sent only when the peer asked for it, under the receiving lease and
        // with a zero capture time.
        if (peerFlags() & PX_CAP_CURSOR_CONFIRMATION) {
            const auto sequence = host_.nextSequence();
            std::vector<std::uint8_t> entered(PX_EVENT_FRAME_CAPACITY, 0);
            const auto n = px_pointer_entered_encode(receivingPointerLease_, host_.sessionStream(),
                                                     sequence, entered.data(), entered.size());
            if (n <= 0) {
                host_.disconnect("cursor confirmation encode failed");
                return;
            }
            entered.resize(static_cast<std::size_t>(n));
            host_.send(std::move(entered), 0);
        }
        countInjected(type, receivedNs);
        // The tracker starts at the entry; where the hand left the cursor reaches the peer as
        // native motion does.
        if (placed && movedSince)
            nativePointerInput(captured::Move{0, 0, movedSince->x, movedSince->y});
        return;
    }

    // Every non-entry input type requires the gate to allow input on some display.
    if (!px_selection_gate_allows_input(receiveGate_.get(), kAnyDisplay)) {
        host_.disconnect(kOutsideSelection);
        return;
    }
    bool injected = false;
    switch (type) {
    case PX_FRAME_MOTION: {
        const auto dx = readI32(frame, PX_EVENT_MOTION_DX_OFFSET);
        const auto dy = readI32(frame, PX_EVENT_MOTION_DY_OFFSET);
        // Before any entry there is no tracker, and motion is injected as relative deltas. With a
        // tracker, result 1 posts the computed position, 2 counts as injected without posting, and
        // any other value is a failure.
        if (!localPointer_) {
            injected = host_.injector().relative(dx, dy);
            break;
        }
        std::int32_t x = 0;
        std::int32_t y = 0;
        switch (px_pointer_local_relative(localPointer_.get(), dx, dy, &x, &y)) {
        case 1:
            injected = host_.injector().sharedPosition(x, y);
            break;
        case 2: // a native observation is pending: this motion is superseded by it
            injected = true;
            break;
        default:
            break;
        }
        break;
    }
    case PX_FRAME_BUTTON:
        // The wire number is widened before subtracting, so wire 1 becomes button 0 and wire 0
        // becomes -1 rather than wrapping. Only a byte equal to 1 counts as pressed.
        injected = host_.injector().button(std::int64_t{frame[PX_EVENT_BUTTON_NUMBER_OFFSET]} - 1,
                                           frame[PX_EVENT_BUTTON_PRESSED_OFFSET] == 1);
        break;
    case PX_FRAME_SCROLL:
        injected = host_.injector().scroll(readI32(frame, PX_EVENT_SCROLL_VERTICAL_OFFSET),
                                           readI32(frame, PX_EVENT_SCROLL_HORIZONTAL_OFFSET));
        break;
    case PX_FRAME_KEY:
        injected = host_.injector().key(readU16(frame, PX_EVENT_KEY_USAGE_OFFSET),
                                        frame[PX_EVENT_KEY_PRESSED_OFFSET] == 1);
        break;
    default: // two-byte codes, pairing and unknown types cannot be injected
        break;
    }
    // A failed injection ends the connection, and so does any type with no case above.
    if (!injected) {
        host_.disconnect(kInjectionFailed);
        return;
    }
    countInjected(type, receivedNs);
}

void PointerHandover::handleSharedPosition(const std::vector<std::uint8_t>& frame,
                                           std::uint64_t receivedNs) {
    // A shared position is ignored silently unless it is receiving-side, current, long enough and
    // accepted by the duplex under the receiving lease.
    if (!duplex_ || !receiveGate_ || !receivingDisplay_ || !drivenByPeer() ||
        !host_.displayStillCurrent(*receivingDisplay_) || frame.size() < PX_POINTER_POSITION_SIZE ||
        !px_pointer_position_applies(duplex_.get(), receivingPointerLease_, peerFlags(),
                                     frame.data(), frame.size()))
        return;
    const auto route = readU32(frame, PX_POINTER_ROUTE_OFFSET);
    // An accepted frame naming another route, a gate that refuses, or no tracker is fatal rather
    // than ignored.
    if (route != receivingDisplay_->routeId ||
        !px_selection_gate_allows_input(receiveGate_.get(), kAnyDisplay) || !localPointer_) {
        host_.disconnect(kBadSharedPosition);
        return;
    }
    const auto x = readI32(frame, PX_POINTER_X_OFFSET);
    const auto y = readI32(frame, PX_POINTER_Y_OFFSET);
    // As for relative motion: 1 posts the position, 2 leaves it to the pending native observation,
    // and anything else ends the connection.
    switch (px_pointer_local_remote(localPointer_.get(), x, y)) {
    case 1:
        if (!host_.injector().sharedPosition(x, y)) {
            host_.disconnect(kBadSharedPosition);
            return;
        }
        break;
    case 2: // a native observation is pending
        break;
    default:
        host_.disconnect(kBadSharedPosition);
        return;
    }
    // Shared positions are counted as position input.
    countInjected(PX_FRAME_POSITION, receivedNs);
}

void PointerHandover::countInjected(std::uint16_t type, std::uint64_t receivedNs) {
    // The statistics get the receive time and the time of injection.
    statistics_.injected(type, receivedNs, nowNs());
}
