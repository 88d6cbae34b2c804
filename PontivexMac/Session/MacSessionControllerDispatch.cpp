// Frames from the peer, handed to the part of the session that owns their type; the peer's input
// while it controls this Mac is checked against the selection gate and injected here.
#include "Session/MacSessionController.hpp"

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

void MacSessionController::handleFrame(const std::vector<std::uint8_t>& frame,
                                       std::uint64_t receivedNs) {
    if (frame.size() < kHeaderSize || !connection_ || stopping_ || (gate_ && !ticketValid()))
        return;
    if (frameObserver_) frameObserver_(frame, receivedNs);
    switch (readU16(frame, 6)) {
    case message::kHeartbeat:
        answerHeartbeat(frame);
        break;
    case message::kHeartbeatAck:
        acknowledgementReceived(frame);
        break;
    case message::kTopology:
        if (auto topology = RemoteTopology::decode(frame))
            handlePeerTopology(*topology);
        else
            disconnect("invalid peer topology");
        break;
    case message::kDeskSnapshot:
        if (coordinator_)
            handlePeerProposal(frame);
        else
            handleLayoutProposal(frame);
        break;
    case message::kClipboard:
        handleClipboardFrame(frame);
        break;
    case message::kSelection:
        handleDisplaySelection(frame);
        break;
    case message::kPointerMotion:
        handlePointerMotion(frame, receivedNs);
        break;
    case message::kPointerReturn:
        handlePointerReturn(frame);
        break;
    case message::kPointerEntered:
        handlePointerEntered(frame);
        break;
    case message::kFileControl:
        handleFileControl(frame);
        break;
    case inputEvent::kPointerPosition:
        handleSharedPosition(frame, receivedNs);
        break;
    default:
        handleReverseInput(frame, receivedNs);
        break;
    }
}

// ---- Reverse input ----------------------------------------------------------------------------

void MacSessionController::handleReverseInput(const std::vector<std::uint8_t>& frame,
                                              std::uint64_t receivedNs) {
    if (!(peerCapabilities() & capability::kReverseControl) || !duplex_ || !receiveGate_) {
        disconnect(kNotNegotiated);
        return;
    }
    const auto type = readU16(frame, 6);
    if (type == message::kReleaseAll) {
        // The peer's pointer left the display it selected here, or the peer is leaving.
        px_pointer_local_free(std::exchange(localPointer_, nullptr));
        injector_.releaseAll();
        px_selection_gate_invalidate(receiveGate_);
        if (px_duplex_state(duplex_) == duplexState::kReceiving)
            px_duplex_action(duplex_, duplexState::kBackToLocal);
        receivingDisplay_.reset();
        if (desk_) px_desk_reset(desk_);
        publishSnapshot();
        return;
    }
    if (px_duplex_state(duplex_) != duplexState::kReceiving || !receivingDisplay_ ||
        !MacDisplayTopology::isStillCurrent(*receivingDisplay_, *services_.displays)) {
        disconnect(kOutsideSelection);
        return;
    }
    if (frame.size() < reverseInputLength(type)) {
        disconnect(kInjectionFailed);
        return;
    }

    if (type == inputEvent::kPosition) {
        // The entry of the peer's pointer onto the display this side accepted.
        const auto route = readU32(frame, 34);
        const auto x = readI32(frame, 38);
        const auto y = readI32(frame, 42);
        if (!px_selection_gate_allows_input(receiveGate_, route)) {
            disconnect(kOutsideSelection);
            return;
        }
        if (!injector_.absolute(x, y)) {
            disconnect(kInjectionFailed);
            return;
        }
        const auto& d = *receivingDisplay_;
        px_pointer_local_free(std::exchange(localPointer_, nullptr));
        localPointer_ = px_pointer_local_new(d.x, d.y, d.width, d.height, x, y);
        if (!localPointer_ || !px_selection_gate_enter(receiveGate_, route)) {
            disconnect(kInjectionFailed);
            return;
        }
        if (peerCapabilities() & capability::kCursorConfirmation) {
            ++sequence_;
            std::vector<std::uint8_t> entered(kEventBuffer, 0);
            const auto n = px_pointer_entered_encode(receivingPointerLease_, session_, sequence_,
                                                     entered.data(), entered.size());
            if (n <= 0) {
                disconnect("cursor confirmation encode failed");
                return;
            }
            entered.resize(static_cast<std::size_t>(n));
            send(std::move(entered), 0);
        }
        countInjected(type, receivedNs);
        return;
    }

    if (!px_selection_gate_allows_input(receiveGate_, kAnyDisplay)) {
        disconnect(kOutsideSelection);
        return;
    }
    bool injected = false;
    switch (type) {
    case inputEvent::kMotion: {
        const auto dx = readI32(frame, 34);
        const auto dy = readI32(frame, 38);
        if (!localPointer_) {
            injected = injector_.relative(dx, dy);
            break;
        }
        std::int32_t x = 0;
        std::int32_t y = 0;
        switch (px_pointer_local_relative(localPointer_, dx, dy, &x, &y)) {
        case 1:
            injected = injector_.sharedPosition(x, y);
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
        injected = injector_.button(std::int64_t{frame[34]} - 1, frame[35] == 1);
        break;
    case inputEvent::kScroll:
        injected = injector_.scroll(readI32(frame, 34), readI32(frame, 38));
        break;
    case inputEvent::kKey:
        injected = injector_.key(readU16(frame, 34), frame[37] == 1);
        break;
    default: // two-byte codes, pairing and unknown types cannot be injected
        break;
    }
    if (!injected) {
        disconnect(kInjectionFailed);
        return;
    }
    countInjected(type, receivedNs);
}

void MacSessionController::handleSharedPosition(const std::vector<std::uint8_t>& frame,
                                                std::uint64_t receivedNs) {
    if (!duplex_ || !receiveGate_ || !receivingDisplay_ || !drivenByPeer() ||
        !MacDisplayTopology::isStillCurrent(*receivingDisplay_, *services_.displays) ||
        frame.size() < kPointerPositionEnd ||
        !px_pointer_position_applies(duplex_, receivingPointerLease_, peerCapabilities(),
                                     frame.data(), frame.size()))
        return;
    const auto route = readU32(frame, 42);
    if (route != receivingDisplay_->routeId ||
        !px_selection_gate_allows_input(receiveGate_, kAnyDisplay) || !localPointer_) {
        disconnect(kBadSharedPosition);
        return;
    }
    const auto x = readI32(frame, 46);
    const auto y = readI32(frame, 50);
    switch (px_pointer_local_remote(localPointer_, x, y)) {
    case 1:
        if (!injector_.sharedPosition(x, y)) {
            disconnect(kBadSharedPosition);
            return;
        }
        break;
    case 2: // a native observation is pending
        break;
    default:
        disconnect(kBadSharedPosition);
        return;
    }
    countInjected(inputEvent::kPosition, receivedNs);
}

void MacSessionController::countInjected(std::uint16_t type, std::uint64_t receivedNs) {
    ++receivedInput_;
    categoryTotals_.count(type);
    receiveToInject_.add(receivedNs, nowNs());
}
