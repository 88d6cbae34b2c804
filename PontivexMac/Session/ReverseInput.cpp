// The peer's input while it controls this Mac: checked against the selection gate and injected.
#include "Session/PointerHandover.hpp"
#include "Session/SessionFrameBytes.hpp"

using namespace sessionFrame;

namespace {

constexpr std::uint64_t kAnyDisplay = ~std::uint64_t{0};

// Payload fields at absolute offsets of the frame; the header ends at byte 34.
constexpr std::size_t kPositionEnd = 46;
constexpr std::size_t kPointerPositionEnd = 54;

constexpr const char* kNotNegotiated = "reverse input was not negotiated";
constexpr const char* kOutsideSelection = "reverse input before selection or stale display";
constexpr const char* kInjectionFailed = "reverse injection failed or input before entry";
constexpr const char* kBadSharedPosition = "invalid shared pointer position";

// The bytes each reverse input type is read from; a shorter frame is invalid.
std::size_t reverseInputLength(std::uint16_t type) {
    switch (type) {
    case inputEvent::kMotion:
    case inputEvent::kScroll:
        return 42;
    case inputEvent::kPosition:
        return kPositionEnd;
    case inputEvent::kButton:
        return 36;
    case inputEvent::kKey:
        return 38;
    default:
        return kHeaderSize;
    }
}

} // namespace

// ---- Reverse input ----------------------------------------------------------------------------

void PointerHandover::handleReverseInput(const std::vector<std::uint8_t>& frame,
                                         std::uint64_t receivedNs) {
    if (!(peerFlags() & capability::kReverseControl) || !duplex_ || !receiveGate_) {
        host_.disconnect(kNotNegotiated);
        return;
    }
    const auto type = readU16(frame, 6);
    if (type == message::kReleaseAll) {
        // The peer's pointer left the display it selected here, or the peer is leaving.
        localPointer_.reset();
        host_.injector().releaseAll();
        px_selection_gate_invalidate(receiveGate_.get());
        if (px_duplex_state(duplex_.get()) == duplexState::kReceiving)
            px_duplex_action(duplex_.get(), duplexState::kBackToLocal);
        receivingDisplay_.reset();
        if (PxDesk* desk = host_.desk()) px_desk_reset(desk);
        host_.publishSnapshot();
        return;
    }
    if (px_duplex_state(duplex_.get()) != duplexState::kReceiving || !receivingDisplay_ ||
        !host_.displayStillCurrent(*receivingDisplay_)) {
        host_.disconnect(kOutsideSelection);
        return;
    }
    if (frame.size() < reverseInputLength(type)) {
        host_.disconnect(kInjectionFailed);
        return;
    }

    if (type == inputEvent::kPosition) {
        // The entry of the peer's pointer onto the display this side accepted.
        const auto route = readU32(frame, 34);
        const auto x = readI32(frame, 38);
        const auto y = readI32(frame, 42);
        if (!px_selection_gate_allows_input(receiveGate_.get(), route)) {
            host_.disconnect(kOutsideSelection);
            return;
        }
        if (!host_.injector().absolute(x, y)) {
            host_.disconnect(kInjectionFailed);
            return;
        }
        const auto& d = *receivingDisplay_;
        localPointer_.reset(px_pointer_local_new(d.x, d.y, d.width, d.height, x, y));
        if (!localPointer_ || !px_selection_gate_enter(receiveGate_.get(), route)) {
            host_.disconnect(kInjectionFailed);
            return;
        }
        if (peerFlags() & capability::kCursorConfirmation) {
            const auto sequence = host_.nextSequence();
            std::vector<std::uint8_t> entered(kEventBuffer, 0);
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
        return;
    }

    if (!px_selection_gate_allows_input(receiveGate_.get(), kAnyDisplay)) {
        host_.disconnect(kOutsideSelection);
        return;
    }
    bool injected = false;
    switch (type) {
    case inputEvent::kMotion: {
        const auto dx = readI32(frame, 34);
        const auto dy = readI32(frame, 38);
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
    case inputEvent::kButton:
        injected = host_.injector().button(std::int64_t{frame[34]} - 1, frame[35] == 1);
        break;
    case inputEvent::kScroll:
        injected = host_.injector().scroll(readI32(frame, 34), readI32(frame, 38));
        break;
    case inputEvent::kKey:
        injected = host_.injector().key(readU16(frame, 34), frame[37] == 1);
        break;
    default: // two-byte codes, pairing and unknown types cannot be injected
        break;
    }
    if (!injected) {
        host_.disconnect(kInjectionFailed);
        return;
    }
    countInjected(type, receivedNs);
}

void PointerHandover::handleSharedPosition(const std::vector<std::uint8_t>& frame,
                                           std::uint64_t receivedNs) {
    if (!duplex_ || !receiveGate_ || !receivingDisplay_ || !drivenByPeer() ||
        !host_.displayStillCurrent(*receivingDisplay_) || frame.size() < kPointerPositionEnd ||
        !px_pointer_position_applies(duplex_.get(), receivingPointerLease_, peerFlags(),
                                     frame.data(), frame.size()))
        return;
    const auto route = readU32(frame, 42);
    if (route != receivingDisplay_->routeId ||
        !px_selection_gate_allows_input(receiveGate_.get(), kAnyDisplay) || !localPointer_) {
        host_.disconnect(kBadSharedPosition);
        return;
    }
    const auto x = readI32(frame, 46);
    const auto y = readI32(frame, 50);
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
    countInjected(inputEvent::kPosition, receivedNs);
}

void PointerHandover::countInjected(std::uint16_t type, std::uint64_t receivedNs) {
    statistics_.injected(type, receivedNs, nowNs());
}
