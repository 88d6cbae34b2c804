// Handing the pointer to the peer and back, and choosing the display it enters on.
//
// Before this side sends input for a peer display it asks for that display with a selection
// request; the request id becomes the pointer lease that every later pointer message carries.
// The peer may ask for one of ours the same way (reverse control). With native pointer messages
// the side whose display shows the pointer keeps moving it with its own pointing device and
// reports that motion; with cursor confirmation entries and returns wait for the peer's word.
// Each wait is bounded by the tick.
#include <cmath>
#include <limits>

#include "Session/MacSessionController.hpp"
#include "Session/SessionFrameBytes.hpp"

using namespace sessionFrame;

namespace {

// Selection frames: message kind, request id (the lease) and, in an acceptance, its display.
constexpr std::size_t kSelectionKind = 36;
constexpr std::size_t kRequestId = 38;
constexpr std::size_t kAcceptedRoute = 62;
constexpr std::uint8_t kSelectionRequest = 0;
constexpr std::uint8_t kSelectionAccepted = 1;

// Pointer messages: motion (dx, dy, clear flag), return (display, x, y) and entered (lease).
constexpr std::size_t kMotionDx = 42;
constexpr std::size_t kMotionDy = 46;
constexpr std::size_t kMotionClear = 50;
constexpr std::size_t kReturnRoute = 42;
constexpr std::size_t kReturnX = 46;
constexpr std::size_t kReturnY = 50;
constexpr std::size_t kEnteredLease = 34;
constexpr std::size_t kEnteredSize = 42;

constexpr std::uint8_t kDuplexSelecting = 2;
constexpr std::uint8_t kDuplexSending = 3;
constexpr std::uint8_t kDuplexReceiving = 4;
constexpr std::uint8_t kToSelecting = 2;
constexpr std::uint8_t kToSending = 3;
constexpr std::uint8_t kToLocal = 5;
constexpr std::uint8_t kToReturned = 7;

constexpr std::uint16_t kPositionEvent = 2;
constexpr std::size_t kDeferredLimit = 64;

using TopologyHandle = std::unique_ptr<PxTopology, decltype(&px_topology_free)>;

TopologyHandle decodeTopology(const std::vector<std::uint8_t>& frame) {
    return TopologyHandle(px_topology_decode(frame.data(), frame.size()), &px_topology_free);
}

platform::Rect bounds(const MacDisplayInfo& d) {
    return {static_cast<double>(d.x), static_cast<double>(d.y), static_cast<double>(d.width),
            static_cast<double>(d.height)};
}

} // namespace

// ---- Selecting a peer display -----------------------------------------------------------------

bool MacSessionController::requestDisplaySelection(std::uint32_t routeId) {
    if (!remoteSnapshot_ || !duplex_) return false;
    const RemoteDisplay* target = nullptr;
    for (const auto& d : remoteSnapshot_->displays)
        if (d.info.routeId == routeId) target = &d;
    auto peer = decodeTopology(remoteSnapshot_->frame);
    if (!target || !peer) return false;

    if (px_duplex_state(duplex_) == kDuplexSending) px_duplex_action(duplex_, kToLocal);
    if (!px_duplex_action(duplex_, kToSelecting)) return false;

    ++sequence_;
    std::vector<std::uint8_t> frame(kMaxFrame, 0);
    const auto n = px_selection_request(peer.get(), localTopologyGeneration_, routeId, session_,
                                        sequence_, frame.data(), frame.size());
    if (n <= 0) return false;
    frame.resize(static_cast<std::size_t>(n));

    sendingPointerLease_ = readU64(frame, kRequestId);
    peerPointerClear_ = true;
    selectedRemote_ = *target;
    selectionRequest_ = frame;
    selectionStartedMs_ = nowMs();

    // With confirmation the cursor hides as soon as the claim is made.
    if ((peerCapabilities() & capability::kCursorConfirmation) &&
        (!tap_ || !tap_->setRemoteActive(true)))
        return false;
    send(std::move(frame), 0);
    return true;
}

void MacSessionController::handleDisplaySelection(const std::vector<std::uint8_t>& frame) {
    if (frame.size() <= kSelectionKind) {
        disconnect("invalid reverse display request");
        return;
    }
    if (frame[kSelectionKind] == kSelectionRequest)
        handleReverseSelection(frame);
    else
        handleSelectionAnswer(frame);
}

bool MacSessionController::abandonClaim(const char* failure) {
    selectionRequest_.reset();
    deferredInput_.clear();
    pendingCaptured_.clear();
    sourceKeys_.clear();
    targetCounts_.clear();
    entryAwaitingAck_ = false;
    if (tap_) tap_->setRemoteActive(false);
    if (router_ && (px_router_begin_local(router_) != 0 || px_router_local_entered(router_) != 0)) {
        disconnect(failure);
        return false;
    }
    return true;
}

void MacSessionController::handleSelectionAnswer(const std::vector<std::uint8_t>& frame) {
    // The busy answer to a claim this side gave up when it yielded to the peer's.
    if (cancelledSelection_ &&
        px_selection_is_busy(cancelledSelection_->data(), cancelledSelection_->size(), frame.data(),
                             frame.size())) {
        cancelledSelection_.reset();
        return;
    }
    if (!selectionRequest_ || !duplex_) {
        disconnect("unexpected display acknowledgement");
        return;
    }
    const auto& request = *selectionRequest_;
    const bool accepted =
        px_selection_acknowledges(request.data(), request.size(), frame.data(), frame.size()) != 0;
    const bool busy =
        px_selection_is_busy(request.data(), request.size(), frame.data(), frame.size()) != 0;

    if (busy) {
        // The peer holds input, awaits a layout answer or won a simultaneous claim: back to
        // local at once.
        if (!abandonClaim("busy return failed")) return;
        px_duplex_action(duplex_, kToLocal);
        px_desk_reset(desk_);
        publishSnapshot();
        return;
    }
    if (!accepted || !px_duplex_action(duplex_, kToSending)) {
        disconnect("display selection rejected or stale");
        return;
    }

    selectionRequest_.reset();
    auto deferred = std::exchange(deferredInput_, {});
    const bool confirmed = (peerCapabilities() & capability::kCursorConfirmation) != 0;
    entryAwaitingAck_ = confirmed;
    pointerTransitionStarted_ = nowMs();
    if (confirmed && !px_duplex_await_entry(duplex_, sendingPointerLease_)) {
        disconnect("cursor confirmation gate failed");
        return;
    }
    // The entry position goes out even while its confirmation is awaited; later input waits.
    const auto serial = connectionSerial_;
    for (const auto& entry : deferred) {
        sendDeferredEvent(entry);
        if (connectionSerial_ != serial) return;
    }
    if (!confirmed) replayPendingCaptured();
}

void MacSessionController::handlePointerEntered(const std::vector<std::uint8_t>& frame) {
    if (!(peerCapabilities() & capability::kCursorConfirmation) || !duplex_) {
        disconnect("unnegotiated cursor confirmation");
        return;
    }
    if (!entryAwaitingAck_ || frame.size() < kEnteredSize ||
        !px_duplex_confirm_entry(duplex_, readU64(frame, kEnteredLease)))
        return;
    entryAwaitingAck_ = false;
    replayPendingCaptured();
    publishSnapshot();
}

// ---- The peer selects one of ours (reverse control) -------------------------------------------

void MacSessionController::handleReverseSelection(const std::vector<std::uint8_t>& frame) {
    if (!duplex_ || !receiveGate_ || !remoteSnapshot_ ||
        !(remoteSnapshot_->capabilities & capability::kReverseControl) || !desk_) {
        disconnect("reverse selection unavailable");
        return;
    }
    TopologyHandle local(buildLocalTopology(), &px_topology_free);
    auto peer = decodeTopology(remoteSnapshot_->frame);
    if (!local || !peer) {
        disconnect("reverse selection unavailable");
        return;
    }

    ++sequence_;
    const bool clear = tap_ && tap_->isClearToTransfer() && injector_.isClear();
    const bool canReceive =
        !stagedDeskSent_ && px_duplex_can_receive(duplex_, coordinator_, clear) != 0;
    std::vector<std::uint8_t> answer(kMaxFrame, 0);
    const auto n = canReceive
                       ? px_selection_reply(frame.data(), frame.size(), local.get(), peer.get(),
                                            session_, sequence_, answer.data(), answer.size())
                       : px_selection_busy(frame.data(), frame.size(), session_, sequence_,
                                           answer.data(), answer.size());
    if (n <= 0 || frame.size() < kRequestId + 8) {
        disconnect("invalid reverse display request");
        return;
    }
    answer.resize(static_cast<std::size_t>(n));
    if (answer[kSelectionKind] != kSelectionAccepted) {
        send(std::move(answer), 0);
        publishSnapshot();
        return;
    }

    // Both sides claimed at once and this one does not coordinate: it gives its claim up.
    const bool yield = px_duplex_state(duplex_) == kDuplexSelecting && !coordinator_;
    const auto routeId = readU32(answer, kAcceptedRoute);
    const MacDisplayInfo* display = nullptr;
    for (const auto& d : localDisplays_)
        if (d.routeId == routeId) display = &d;
    if (!display || !px_selection_gate_accept(receiveGate_, answer.data(), answer.size()) ||
        !px_duplex_receive(duplex_, coordinator_, clear)) {
        disconnect("reverse ownership rejected");
        return;
    }
    const MacDisplayInfo chosen = *display;

    if (yield) {
        cancelledSelection_ = selectionRequest_;
        if (!abandonClaim("yielding pending claim failed")) return;
        px_desk_reset(desk_);
    }
    // The peer taking the pointer back is what confirms this side's return.
    if (returningPointer_) {
        if (tap_) tap_->setRemoteActive(false);
        services_.cursor->warpCursor(platform::Point{static_cast<double>(returningPointer_->x),
                                                     static_cast<double>(returningPointer_->y)});
        returningPointer_.reset();
    }

    receivingDisplay_ = chosen;
    receivingStartedMs_ = nowMs();
    receivingPointerLease_ = readU64(frame, kRequestId);
    injector_.select(bounds(chosen));
    send(std::move(answer), 0);
    publishSnapshot();
}

// ---- Returning the pointer --------------------------------------------------------------------

bool MacSessionController::sendPointerReturn(const PxDeskStep& step) {
    const auto caps = peerCapabilities();
    if (caps & capability::kNativePointer) {
        if (!duplex_ || px_duplex_state(duplex_) != kDuplexSending) {
            disconnect("pointer return before acknowledgement");
            return false;
        }
        const bool confirmed = (caps & capability::kCursorConfirmation) != 0;
        ++sequence_;
        std::vector<std::uint8_t> frame(kEventBuffer, 0);
        const auto n = px_pointer_return_encode(
            sendingPointerLease_, static_cast<std::int32_t>(step.routeId), step.x, step.y, session_,
            sequence_, frame.data(), frame.size());
        if (n <= 0 || !px_duplex_action(duplex_, confirmed ? kToReturned : kToLocal)) {
            disconnect("pointer return failed");
            return false;
        }
        frame.resize(static_cast<std::size_t>(n));
        // The cursor stays hidden until the peer's next selection request takes the pointer.
        if (confirmed) {
            returningPointer_ = step;
            pointerTransitionStarted_ = nowMs();
        }
        send(std::move(frame), 0);
        return connection_ != nullptr;
    }

    if (router_ && duplex_ && connection_) {
        const auto ns = nowNs();
        ++sequence_;
        std::vector<std::uint8_t> frame(kEventBuffer, 0);
        const auto n = px_encode_event(session_, sequence_, ns, message::kReleaseAll, 0, 0, 0,
                                       frame.data(), frame.size());
        if (n <= 0) {
            disconnect("encode");
            return false;
        }
        frame.resize(static_cast<std::size_t>(n));
        px_duplex_action(duplex_, kToLocal);
        send(std::move(frame), ns);
        // Without pointer messages the peer has no way to confirm a return, even when it
        // announces confirmation: the return is complete now, so control comes back here.
        if ((caps & capability::kCursorConfirmation) && tap_) {
            tap_->setRemoteActive(false);
            services_.cursor->warpCursor(
                platform::Point{static_cast<double>(step.x), static_cast<double>(step.y)});
        }
    }
    return connection_ != nullptr;
}

void MacSessionController::handlePointerReturn(const std::vector<std::uint8_t>& frame) {
    if (!duplex_ || !desk_ || !router_ || !receiveGate_ ||
        !(peerCapabilities() & capability::kNativePointer)) {
        disconnect("unnegotiated pointer return");
        return;
    }
    if (!px_pointer_return_applies(duplex_, receivingPointerLease_, peerCapabilities(),
                                   frame.data(), frame.size()))
        return;
    if (!usesNativePointer() || !tap_ || !tap_->isClearToTransfer() || !injector_.isClear()) {
        disconnect("input changed during pointer return");
        return;
    }
    if (!receivingDisplay_) {
        disconnect("missing pointer capture display");
        return;
    }

    const auto former = *receivingDisplay_;
    display_ = bounds(former);
    px_pointer_local_free(std::exchange(localPointer_, nullptr));
    injector_.releaseAll();
    receivingDisplay_.reset();
    receivingPointerLease_ = 0;
    px_selection_gate_invalidate(receiveGate_);
    if (!px_duplex_action(duplex_, kToLocal)) {
        disconnect("pointer return ownership failed");
        return;
    }
    px_desk_reset(desk_);
    if (!px_desk_capture_source(desk_, former.routeId)) {
        disconnect("pointer capture display changed");
        return;
    }

    // This side now drives the pointer on the peer's display, from where the peer left it.
    PxDeskStep step{};
    if (!px_desk_continue_remote(desk_, readU32(frame, kReturnRoute), readI32(frame, kReturnX),
                                 readI32(frame, kReturnY), &step) ||
        px_router_begin_remote(router_) != 0 || px_router_remote_entered(router_) != 0 ||
        !requestDisplaySelection(step.routeId)) {
        disconnect("pointer return geometry failed");
        return;
    }

    if (router_ && duplex_ && connection_) {
        const auto state = px_duplex_state(duplex_);
        if (state == kDuplexSelecting) {
            if (deferredInput_.size() >= kDeferredLimit) {
                disconnect("selection input queue full");
                return;
            }
            deferredInput_.push_back(DeferredEvent{kPositionEvent,
                                                   static_cast<std::int32_t>(step.routeId), step.x,
                                                   step.y, captureStartedNs_, nowNs()});
        } else if (state == kDuplexSending) {
            sendDeferredEvent(DeferredEvent{kPositionEvent, static_cast<std::int32_t>(step.routeId),
                                            step.x, step.y, captureStartedNs_, nowNs()});
        }
    }
    if (connection_ && (!tap_ || !tap_->setRemoteActive(true))) {
        disconnect("pointer return capture failed");
        return;
    }
    publishSnapshot();
}

// ---- The native pointer while the peer's pointer is on this Mac ------------------------------

bool MacSessionController::drivenByPeer() const {
    return !stopping_ && ticketValid() && connection_ && epoch_ && epoch_->valid() &&
           injector_.isEntered() && receivingPointerLease_ != 0 &&
           px_duplex_state(duplex_) == kDuplexReceiving;
}

bool MacSessionController::usesNativePointer() const {
    return drivenByPeer() && (peerCapabilities() & capability::kNativePointer);
}

void MacSessionController::nativePointerInput(const CapturedInput& input) {
    if (!usesNativePointer()) return;
    const auto* move = std::get_if<captured::Move>(&input);
    if (!move) {
        // Buttons, scrolling and keys reach local applications through the tap; the peer only
        // learns whether this side is still clear to hand the pointer over.
        const bool clear = tap_ && tap_->isClearToTransfer() &&
                           (!localPointer_ || !px_pointer_local_active(localPointer_));
        sendNativeMotion(0, 0, clear);
        return;
    }
    const auto x = wholePixel(move->x);
    const auto y = wholePixel(move->y);
    if (!localPointer_ || !x || !y || !injector_.observeNativePosition(*x, *y)) {
        disconnect("native pointer left selected screen");
        return;
    }
    const auto now = nowMs();
    const auto result = px_pointer_local_motion(localPointer_, *x, *y, move->dx, move->dy,
                                                tap_ && tap_->isClearToTransfer(), now);
    if (result == 0) {
        disconnect("invalid native pointer position");
        return;
    }
    if (result == 2) sendNativeMotion(0, 0, false);
    pollLocalPointer(now);
}

void MacSessionController::pollLocalPointer(std::uint64_t now) {
    if (!usesNativePointer() || !localPointer_) return;
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    const auto result = px_pointer_local_poll(localPointer_, now, &dx, &dy);
    if (result < 0)
        disconnect("native pointer reconciliation timeout");
    else if (result == 1)
        sendNativeMotion(dx, dy, tap_ && tap_->isClearToTransfer());
}

void MacSessionController::sendNativeMotion(std::int32_t dx, std::int32_t dy, bool clear) {
    if (!usesNativePointer()) return;
    ++sequence_;
    std::vector<std::uint8_t> frame(kEventBuffer, 0);
    const auto n = px_pointer_motion_encode(receivingPointerLease_, dx, dy, clear ? 1 : 0, session_,
                                            sequence_, frame.data(), frame.size());
    if (n <= 0) {
        disconnect("pointer motion encoding failed");
        return;
    }
    frame.resize(static_cast<std::size_t>(n));
    send(std::move(frame), 0);
}

void MacSessionController::handlePointerMotion(const std::vector<std::uint8_t>& frame,
                                               std::uint64_t receivedNs) {
    if (!duplex_ || !(peerCapabilities() & capability::kNativePointer)) {
        disconnect("unnegotiated pointer motion");
        return;
    }
    if (!px_pointer_motion_applies(duplex_, sendingPointerLease_, peerCapabilities(), frame.data(),
                                   frame.size()))
        return;
    peerPointerClear_ = frame[kMotionClear] == 1;
    const auto dx = readI32(frame, kMotionDx);
    const auto dy = readI32(frame, kMotionDy);
    if (dx == 0 && dy == 0) return; // only the clear flag
    captureStartedNs_ = receivedNs;
    route(captured::Move{dx, dy, 0, 0}, true);
}
