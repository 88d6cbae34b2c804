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

#include "Session/PointerHandover.hpp"
#include "Session/SessionFrameBytes.hpp"

using namespace sessionFrame;

namespace {

// An empty handle when the core cannot decode the frame; callers test for that.
TopologyHandle decodeTopology(const std::vector<std::uint8_t>& frame) {
    return TopologyHandle(px_topology_decode(frame.data(), frame.size()));
}

// Copies the integer geometry unchanged: origin x, y, then width and height.
platform::Rect bounds(const MacDisplayInfo& d) {
    return {static_cast<double>(d.x), static_cast<double>(d.y), static_cast<double>(d.width),
            static_cast<double>(d.height)};
}

} // namespace

PointerHandover::PointerHandover(Host& host, SessionStatistics& statistics,
                                 const platform::Clock& clock, platform::Rect homeDisplay)
    : host_(host), statistics_(statistics), clock_(clock), display_(homeDisplay) {}

// 0 until the peer's topology is known, so every capability test fails before then.
std::uint32_t PointerHandover::peerFlags() const {
    const auto& peer = host_.remoteTopology();
    return peer ? peer->capabilities : 0;
}

// ---- A connection begins and ends -------------------------------------------------------------

bool PointerHandover::begin(RouterHandle router, DuplexHandle duplex, SelectionGateHandle gate) {
    // Installs this connection's handles and clears the display choice and key bookkeeping; the
    // answer checks only the duplex and the selection gate, not the router.
    router_ = std::move(router);
    duplex_ = std::move(duplex);
    receiveGate_ = std::move(gate);
    selectedRemote_.reset();
    sourceKeys_.clear();
    targetCounts_.clear();
    return duplex_ && receiveGate_;
}

std::uint8_t PointerHandover::end() {
    // Released first, so no key or button injected for the peer stays down on this Mac.
    host_.injector().releaseAll();
    receivingDisplay_.reset();
    sendingPointerLease_ = 0;
    receivingPointerLease_ = 0;
    peerPointerClear_ = true;
    entryAwaitingAck_ = false;
    returningPointer_.reset();
    placedCursor_.reset();
    movedSincePlaced_.reset();
    pendingCaptured_.clear(); // held for a hand-over of this connection: never replayed later
    duplex_.reset();
    receiveGate_.reset();
    selectionRequest_.reset();
    cancelledSelection_.reset();
    deferredInput_.clear();
    // The state is read while the router is still held, so the value returned is the one from
    // before the disconnection.
    const auto state = px_router_state(router_.get());
    // Moving it out leaves router_ empty; the local handle is released when end returns, after the
    // core has been told.
    const RouterHandle router = std::move(router_);
    px_router_disconnected(router.get());
    sourceKeys_.clear();
    targetCounts_.clear();
    return state;
}

void PointerHandover::checkWaits(std::uint64_t now) {
    // Each wait counts from its own start time: with a limit L, a wait begun at t ends the
    // connection on the first tick at or after t + L.
    if ((entryAwaitingAck_ || returningPointer_) &&
        now - pointerTransitionStarted_ >= kHandOverLimitMs)
        host_.disconnect("cursor transition confirmation timeout");
    if (selectionRequest_ && now - selectionStartedMs_ >= kHandOverLimitMs)
        host_.disconnect("selection timeout");
    // The peer took one of our displays but its pointer has not entered it yet.
    if (receivingDisplay_ && !host_.injector().isEntered() &&
        now - receivingStartedMs_ >= kHandOverLimitMs)
        host_.disconnect("reverse entry timeout");
}

bool PointerHandover::acceptPeerTopology(const PxTopology* topology) {
    // False while no router is installed.
    return router_ && px_router_peer_topology(router_.get(), topology);
}

bool PointerHandover::acceptPeerCapabilities(std::uint32_t capabilities) {
    return receiveGate_ && px_selection_gate_topology(receiveGate_.get(), capabilities);
}

void PointerHandover::choosePeerDisplay(const RemoteTopology& topology) {
    // The first display marked primary wins, else the first one listed; none for an empty list.
    // Example: [A (primary 0), B (primary 1)] gives B, and [A, B] with no primary gives A.
    selectedRemote_.reset();
    for (const auto& d : topology.displays) {
        if (d.info.primary == 1) {
            selectedRemote_ = d;
            break;
        }
    }
    if (!selectedRemote_ && !topology.displays.empty()) selectedRemote_ = topology.displays.front();
}

// ---- Selecting a peer display -----------------------------------------------------------------

bool PointerHandover::requestDisplaySelection(std::uint32_t routeId) {
    if (!host_.remoteTopology() || !duplex_) return false;
    const RemoteDisplay* target = nullptr;
    // There is no break, so when two displays share the route id the last one is taken.
    for (const auto& d : host_.remoteTopology()->displays)
        if (d.info.routeId == routeId) target = &d;
    auto peer = decodeTopology(host_.remoteTopology()->frame);
    if (!target || !peer) return false;

    // A duplex that is still sending is first taken back to local; only the select action's answer
    // decides.
    if (px_duplex_state(duplex_.get()) == PX_DUPLEX_SENDING)
        px_duplex_action(duplex_.get(), PX_DUPLEX_ACTION_BACK_TO_LOCAL);
    if (!px_duplex_action(duplex_.get(), PX_DUPLEX_ACTION_SELECT)) return false;
    placedCursor_.reset(); // this side drives the pointer again
    movedSincePlaced_.reset();

    const auto sequence = host_.nextSequence();
    std::vector<std::uint8_t> frame(PX_FRAME_MAX_SIZE, 0);
    const auto n =
        px_selection_request(peer.get(), host_.localTopologyGeneration(), routeId,
                             host_.sessionStream(), sequence, frame.data(), frame.size());
    if (n <= 0) return false;
    frame.resize(static_cast<std::size_t>(n));

    // The lease is the request id read back from the encoded frame.
    sendingPointerLease_ = readU64(frame, PX_SELECTION_REQUEST_ID_OFFSET);
    // A new claim starts with the peer counted as clear until its motion messages say otherwise.
    peerPointerClear_ = true;
    selectedRemote_ = *target;
    // The request is kept whole: the answer is tested against it, and the selection wait in
    // checkWaits runs while it is set.
    selectionRequest_ = frame;
    selectionStartedMs_ = nowMs();

    // With confirmation the cursor hides as soon as the claim is made.
    if ((peerFlags() & PX_CAP_CURSOR_CONFIRMATION) &&
        (!host_.tap() || !host_.tap()->setRemoteActive(true)))
        return false;
    host_.send(std::move(frame), 0);
    return true;
}

void PointerHandover::handleDisplaySelection(const std::vector<std::uint8_t>& frame) {
    // A frame too short to hold the kind byte ends the connection; any kind other than a request
    // is treated as an answer.
    if (frame.size() <= PX_SELECTION_KIND_OFFSET) {
        host_.disconnect("invalid reverse display request");
        return;
    }
    if (frame[PX_SELECTION_KIND_OFFSET] == PX_SELECTION_REQUEST)
        handleReverseSelection(frame);
    else
        handleSelectionAnswer(frame);
}

bool PointerHandover::abandonClaim(const char* failure) {
    // Clears the claim and everything queued for it, takes the tap out of remote mode and moves
    // the router back to local, leaving the duplex to the caller. Returns false, after
    // disconnecting, when either router step answers nonzero.
    selectionRequest_.reset();
    deferredInput_.clear();
    pendingCaptured_.clear();
    sourceKeys_.clear();
    targetCounts_.clear();
    entryAwaitingAck_ = false;
    if (host_.tap()) host_.tap()->setRemoteActive(false);
    if (router_ && (px_router_begin_local(router_.get()) != 0 ||
                    px_router_local_entered(router_.get()) != 0)) {
        host_.disconnect(failure);
        return false;
    }
    return true;
}

void PointerHandover::handleSelectionAnswer(const std::vector<std::uint8_t>& frame) {
    // The busy answer to a claim this side gave up when it yielded to the peer's.
    if (cancelledSelection_ &&
        px_selection_is_busy(cancelledSelection_->data(), cancelledSelection_->size(), frame.data(),
                             frame.size())) {
        // Consumed once: a later answer reaches the tests below.
        cancelledSelection_.reset();
        return;
    }
    // An answer with no claim outstanding is a protocol error.
    if (!selectionRequest_ || !duplex_) {
        host_.disconnect("unexpected display acknowledgement");
        return;
    }
    const auto& request = *selectionRequest_;
    // Both tests compare the answer with the request kept in selectionRequest_.
    const bool accepted =
        px_selection_acknowledges(request.data(), request.size(), frame.data(), frame.size()) != 0;
    const bool busy =
        px_selection_is_busy(request.data(), request.size(), frame.data(), frame.size()) != 0;

    if (busy) {
        // The peer holds input, awaits a layout answer or won a simultaneous claim: back to
        // local at once.
        if (!abandonClaim("busy return failed")) return;
        // Once the router is back to local, the duplex, desk and snapshot follow in that order; a
        // router failure stops before any of them.
        px_duplex_action(duplex_.get(), PX_DUPLEX_ACTION_BACK_TO_LOCAL);
        px_desk_reset(host_.desk());
        host_.publishSnapshot();
        return;
    }
    if (!accepted || !px_duplex_action(duplex_.get(), PX_DUPLEX_ACTION_SELECTION_ACCEPTED)) {
        host_.disconnect("display selection rejected or stale");
        return;
    }

    selectionRequest_.reset();
    // Taken out first, so the list is empty while its entries are sent.
    auto deferred = std::exchange(deferredInput_, {});
    const bool confirmed = (peerFlags() & PX_CAP_CURSOR_CONFIRMATION) != 0;
    entryAwaitingAck_ = confirmed;
    // Start of the confirmation wait that checkWaits bounds.
    pointerTransitionStarted_ = nowMs();
    // The duplex is told which lease the entry confirmation must carry.
    if (confirmed && !px_duplex_await_entry(duplex_.get(), sendingPointerLease_)) {
        host_.disconnect("cursor confirmation gate failed");
        return;
    }
    // The entry position goes out even while its confirmation is awaited; later input waits.
    for (const auto& entry : deferred) {
        sendDeferredEvent(entry);
        // Sending may end the connection; the remaining entries are then dropped.
        if (!host_.isConnected()) return;
    }
    // Captured input held during the claim goes out here only without confirmation; with
    // confirmation, handlePointerEntered replays it.
    if (!confirmed) replayPendingCaptured();
}

void PointerHandover::handlePointerEntered(const std::vector<std::uint8_t>& frame) {
    if (!(peerFlags() & PX_CAP_CURSOR_CONFIRMATION) || !duplex_) {
        host_.disconnect("unnegotiated cursor confirmation");
        return;
    }
    // A late, short or wrongly leased entry is ignored rather than treated as an error.
    if (!entryAwaitingAck_ || frame.size() < PX_POINTER_ENTERED_SIZE ||
        !px_duplex_confirm_entry(duplex_.get(), readU64(frame, PX_POINTER_LEASE_OFFSET)))
        return;
    entryAwaitingAck_ = false;
    replayPendingCaptured();
    host_.publishSnapshot();
}

// ---- The peer selects one of ours (reverse control) -------------------------------------------

void PointerHandover::handleReverseSelection(const std::vector<std::uint8_t>& frame) {
    // Reverse control must be announced by the peer, and a desk, duplex and gate must exist;
    // otherwise the request ends the connection.
    if (!duplex_ || !receiveGate_ || !host_.remoteTopology() ||
        !(host_.remoteTopology()->capabilities & PX_CAP_REVERSE_CONTROL) || !host_.desk()) {
        host_.disconnect("reverse selection unavailable");
        return;
    }
    TopologyHandle local = host_.localTopology();
    auto peer = decodeTopology(host_.remoteTopology()->frame);
    if (!local || !peer) {
        host_.disconnect("reverse selection unavailable");
        return;
    }

    const auto sequence = host_.nextSequence();
    // Clear only when the tap exists and is clear to transfer and the injector holds nothing.
    const bool clear =
        host_.tap() && host_.tap()->isClearToTransfer() && host_.injector().isClear();
    // While a layout proposal awaits its answer, the request is always answered busy.
    const bool canReceive = !host_.proposalAwaitingAnswer() &&
                            px_duplex_can_receive(duplex_.get(), host_.coordinator(), clear) != 0;
    std::vector<std::uint8_t> answer(PX_FRAME_MAX_SIZE, 0);
    const auto n = canReceive ? px_selection_reply(frame.data(), frame.size(), local.get(),
                                                   peer.get(), host_.sessionStream(), sequence,
                                                   answer.data(), answer.size())
                              : px_selection_busy(frame.data(), frame.size(), host_.sessionStream(),
                                                  sequence, answer.data(), answer.size());
    // The length test also guards the 8-byte request id read below into receivingPointerLease_.
    if (n <= 0 || frame.size() < PX_SELECTION_REQUEST_ID_OFFSET + 8) {
        host_.disconnect("invalid reverse display request");
        return;
    }
    answer.resize(static_cast<std::size_t>(n));
    // A busy or refusing answer goes out as it is, and nothing else changes here.
    if (answer[PX_SELECTION_KIND_OFFSET] != PX_SELECTION_ACCEPTED) {
        host_.send(std::move(answer), 0);
        host_.publishSnapshot();
        return;
    }

    // Both sides claimed at once and this one does not coordinate: it gives its claim up.
    const bool yield =
        px_duplex_state(duplex_.get()) == PX_DUPLEX_SELECTING && !host_.coordinator();
    // The route comes from the encoded answer; as with peer displays, the last local display with
    // that route is taken.
    const auto routeId = readU32(answer, PX_SELECTION_ROUTE_OFFSET);
    const MacDisplayInfo* display = nullptr;
    for (const auto& d : host_.localDisplays())
        if (d.routeId == routeId) display = &d;
    // The gate and then the duplex must accept; the first refusal ends the connection before
    // anything is sent.
    if (!display || !px_selection_gate_accept(receiveGate_.get(), answer.data(), answer.size()) ||
        !px_duplex_receive(duplex_.get(), host_.coordinator(), clear)) {
        host_.disconnect("reverse ownership rejected");
        return;
    }
    // A copy, so nothing below depends on the localDisplays entry.
    const MacDisplayInfo chosen = *display;

    if (yield) {
        // This side's request is kept so that the peer's busy answer to it is dropped in
        // handleSelectionAnswer.
        cancelledSelection_ = selectionRequest_;
        if (!abandonClaim("yielding pending claim failed")) return;
        px_desk_reset(host_.desk());
    }
    // The peer taking the pointer back is what confirms this side's return. The cursor is at
    // the return point before local input goes through again.
    if (returningPointer_) {
        placeCursorForReturn(*returningPointer_);
        returningPointer_.reset();
    }

    // The lease for this reverse entry is the peer's request id, taken from the request, not from
    // the answer.
    receivingDisplay_ = chosen;
    receivingStartedMs_ = nowMs();
    receivingPointerLease_ = readU64(frame, PX_SELECTION_REQUEST_ID_OFFSET);
    host_.injector().select(bounds(chosen));
    // The answer goes out only after the injector has its display.
    host_.send(std::move(answer), 0);
    host_.publishSnapshot();
}

// ---- Returning the pointer --------------------------------------------------------------------

bool PointerHandover::sendPointerReturn(const PxDeskStep& step) {
    // With native pointer messages the return is a pointer-return frame carrying the lease and the
    // step's route and position; otherwise it is a release-all event. The answer is whether the
    // connection still stands.
    const auto caps = peerFlags();
    if (caps & PX_CAP_NATIVE_POINTER) {
        // A return is only valid while the duplex is sending to the peer.
        if (!duplex_ || px_duplex_state(duplex_.get()) != PX_DUPLEX_SENDING) {
            host_.disconnect("pointer return before acknowledgement");
            return false;
        }
        const bool confirmed = (caps & PX_CAP_CURSOR_CONFIRMATION) != 0;
        const auto sequence = host_.nextSequence();
        std::vector<std::uint8_t> frame(PX_EVENT_FRAME_CAPACITY, 0);
        const auto n = px_pointer_return_encode(
            sendingPointerLease_, static_cast<std::int32_t>(step.routeId), step.x, step.y,
            host_.sessionStream(), sequence, frame.data(), frame.size());
        // The duplex action taken depends on confirmation; a refusal ends the connection, and so
        // does a failed encoding.
        if (n <= 0 ||
            !px_duplex_action(duplex_.get(), confirmed ? PX_DUPLEX_ACTION_POINTER_RETURNED
                                                       : PX_DUPLEX_ACTION_BACK_TO_LOCAL)) {
            host_.disconnect("pointer return failed");
            return false;
        }
        frame.resize(static_cast<std::size_t>(n));
        // The cursor stays hidden until the peer's next selection request takes the pointer.
        if (confirmed) {
            // Kept for handleReverseSelection, which places the cursor here when the peer's next
            // selection arrives; the confirmation wait starts now.
            returningPointer_ = step;
            pointerTransitionStarted_ = nowMs();
        }
        host_.send(std::move(frame), 0);
        return host_.isConnected();
    }

    // Without a router, a duplex or a connection, nothing is sent.
    if (router_ && duplex_ && host_.isConnected()) {
        const auto ns = nowNs();
        const auto sequence = host_.nextSequence();
        std::vector<std::uint8_t> frame(PX_EVENT_FRAME_CAPACITY, 0);
        const auto n = px_encode_event(host_.sessionStream(), sequence, ns, PX_FRAME_RELEASE_ALL, 0,
                                       0, 0, frame.data(), frame.size());
        if (n <= 0) {
            host_.disconnect("encode");
            return false;
        }
        frame.resize(static_cast<std::size_t>(n));
        // The duplex goes back to local before the frame is sent.
        px_duplex_action(duplex_.get(), PX_DUPLEX_ACTION_BACK_TO_LOCAL);
        host_.send(std::move(frame), ns);
        // Without pointer messages the peer has no way to confirm a return, even when it
        // announces confirmation: the return is complete now, so control comes back here.
        if ((caps & PX_CAP_CURSOR_CONFIRMATION) && host_.tap()) placeCursorForReturn(step);
    }
    return host_.isConnected();
}

void PointerHandover::handlePointerReturn(const std::vector<std::uint8_t>& frame) {
    // Each handle must exist and native pointer messages must be negotiated; otherwise a return is
    // a protocol error.
    if (!duplex_ || !host_.desk() || !router_ || !receiveGate_ ||
        !(peerFlags() & PX_CAP_NATIVE_POINTER)) {
        host_.disconnect("unnegotiated pointer return");
        return;
    }
    // Returns for another lease, or ones that do not apply in the duplex's state, are ignored.
    if (!px_pointer_return_applies(duplex_.get(), receivingPointerLease_, peerFlags(), frame.data(),
                                   frame.size()))
        return;
    // The pointer must still be driven by the peer with nothing held on this side; otherwise the
    // return is refused.
    if (!usesNativePointer() || !host_.tap() || !host_.tap()->isClearToTransfer() ||
        !host_.injector().isClear()) {
        host_.disconnect("input changed during pointer return");
        return;
    }
    if (!receivingDisplay_) {
        host_.disconnect("missing pointer capture display");
        return;
    }

    // Copied before receivingDisplay_ is reset; its route becomes the desk's capture source below.
    const auto former = *receivingDisplay_;
    // display_ now follows the display the peer's pointer was on.
    display_ = bounds(former);
    localPointer_.reset();
    host_.injector().releaseAll();
    receivingDisplay_.reset();
    receivingPointerLease_ = 0;
    // The gate is invalidated before the duplex goes back to local.
    px_selection_gate_invalidate(receiveGate_.get());
    if (!px_duplex_action(duplex_.get(), PX_DUPLEX_ACTION_BACK_TO_LOCAL)) {
        host_.disconnect("pointer return ownership failed");
        return;
    }
    px_desk_reset(host_.desk());
    if (!px_desk_capture_source(host_.desk(), former.routeId)) {
        host_.disconnect("pointer capture display changed");
        return;
    }

    // This side now drives the pointer on the peer's display, from where the peer left it.
    PxDeskStep step{};
    // The order is: the desk continues from the peer's route and position to fill step, the router
    // enters remote, then a new claim is made for step's route. Any failure ends the connection.
    if (!px_desk_continue_remote(host_.desk(), readU32(frame, PX_POINTER_ROUTE_OFFSET),
                                 readI32(frame, PX_POINTER_X_OFFSET),
                                 readI32(frame, PX_POINTER_Y_OFFSET), &step) ||
        px_router_begin_remote(router_.get()) != 0 ||
        px_router_remote_entered(router_.get()) != 0 || !requestDisplaySelection(step.routeId)) {
        host_.disconnect("pointer return geometry failed");
        return;
    }

    if (router_ && duplex_ && host_.isConnected()) {
        // When the claim leaves the duplex selecting, the entry position is queued until the
        // answer; when it is sending, the position goes out at once.
        const auto state = px_duplex_state(duplex_.get());
        if (state == PX_DUPLEX_SELECTING) {
            // The queue is bounded by kDeferredInputLimit; a full queue ends the connection.
            if (deferredInput_.size() >= kDeferredInputLimit) {
                host_.disconnect("selection input queue full");
                return;
            }
            deferredInput_.push_back(DeferredEvent{PX_FRAME_POSITION,
                                                   static_cast<std::int32_t>(step.routeId), step.x,
                                                   step.y, captureStartedNs_, nowNs()});
        } else if (state == PX_DUPLEX_SENDING) {
            sendDeferredEvent(DeferredEvent{PX_FRAME_POSITION,
                                            static_cast<std::int32_t>(step.routeId), step.x, step.y,
                                            captureStartedNs_, nowNs()});
        }
    }
    // Without a tap, or when the tap refuses remote mode, the connection ends.
    if (host_.isConnected() && (!host_.tap() || !host_.tap()->setRemoteActive(true))) {
        host_.disconnect("pointer return capture failed");
        return;
    }
    host_.publishSnapshot();
}

void PointerHandover::placeCursorForReturn(const PxDeskStep& step) {
    // Coordinates pass unchanged from the desk step to the cursor warp.
    const platform::Point at{static_cast<double>(step.x), static_cast<double>(step.y)};
    host_.warpCursor(at);
    if (host_.tap()) host_.tap()->setRemoteActive(false);
    // With pointer messages the peer continues from this point and enters it here.
    if (peerFlags() & PX_CAP_NATIVE_POINTER) placedCursor_ = at;
    movedSincePlaced_.reset();
}

// ---- The native pointer while the peer's pointer is on this Mac ------------------------------

bool PointerHandover::drivenByPeer() const {
    // All four must hold: a valid link, an entered injector, a nonzero receiving lease and a
    // receiving duplex.
    return host_.linkValid() && host_.injector().isEntered() && receivingPointerLease_ != 0 &&
           px_duplex_state(duplex_.get()) == PX_DUPLEX_RECEIVING;
}

bool PointerHandover::usesNativePointer() const {
    return drivenByPeer() && (peerFlags() & PX_CAP_NATIVE_POINTER);
}

void PointerHandover::nativePointerInput(const CapturedInput& input) {
    if (!usesNativePointer()) return;
    const auto* move = std::get_if<captured::Move>(&input);
    if (!move) {
        // Buttons, scrolling and keys reach local applications through the tap; the peer only
        // learns whether this side is still clear to hand the pointer over.
        const bool clear = host_.tap() && host_.tap()->isClearToTransfer() &&
                           (!localPointer_ || !px_pointer_local_active(localPointer_.get()));
        // The clear flag also fails while the local pointer tracker reports local activity.
        sendNativeMotion(0, 0, clear);
        return;
    }
    // A coordinate that does not convert to a whole pixel, a missing tracker or a position the
    // injector rejects all end the connection.
    const auto x = wholePixel(move->x);
    const auto y = wholePixel(move->y);
    if (!localPointer_ || !x || !y || !host_.injector().observeNativePosition(*x, *y)) {
        host_.disconnect("native pointer left selected screen");
        return;
    }
    const auto now = nowMs();
    const auto result =
        px_pointer_local_motion(localPointer_.get(), *x, *y, move->dx, move->dy,
                                host_.tap() && host_.tap()->isClearToTransfer(), now);
    // Result 0 is an invalid position, and 2 sends an empty motion marked not clear. Any other
    // result sends nothing here, and the poll below decides.
    if (result == 0) {
        host_.disconnect("invalid native pointer position");
        return;
    }
    if (result == 2) sendNativeMotion(0, 0, false);
    pollLocalPointer(now);
}

void PointerHandover::pollLocalPointer(std::uint64_t now) {
    if (!usesNativePointer() || !localPointer_) return;
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    // A negative result is a timeout, and 1 sends the dx, dy the poll filled in; other results
    // send nothing.
    const auto result = px_pointer_local_poll(localPointer_.get(), now, &dx, &dy);
    if (result < 0)
        host_.disconnect("native pointer reconciliation timeout");
    else if (result == 1)
        sendNativeMotion(dx, dy, host_.tap() && host_.tap()->isClearToTransfer());
}

void PointerHandover::sendNativeMotion(std::int32_t dx, std::int32_t dy, bool clear) {
    if (!usesNativePointer()) return;
    const auto sequence = host_.nextSequence();
    std::vector<std::uint8_t> frame(PX_EVENT_FRAME_CAPACITY, 0);
    // Motion is tagged with the peer's lease for this entry, and the clear flag goes out as 1 or
    // 0.
    const auto n =
        px_pointer_motion_encode(receivingPointerLease_, dx, dy, clear ? 1 : 0,
                                 host_.sessionStream(), sequence, frame.data(), frame.size());
    if (n <= 0) {
        host_.disconnect("pointer motion encoding failed");
        return;
    }
    frame.resize(static_cast<std::size_t>(n));
    host_.send(std::move(frame), 0);
}

void PointerHandover::handlePointerMotion(const std::vector<std::uint8_t>& frame,
                                          std::uint64_t receivedNs) {
    if (!duplex_ || !(peerFlags() & PX_CAP_NATIVE_POINTER)) {
        host_.disconnect("unnegotiated pointer motion");
        return;
    }
    // Motion for another lease, or motion that does not apply now, is ignored; the lease checked
    // is this side's sending lease.
    if (!px_pointer_motion_applies(duplex_.get(), sendingPointerLease_, peerFlags(), frame.data(),
                                   frame.size()))
        return;
    // Byte 1 means clear; any other value means not clear.
    peerPointerClear_ = frame[PX_POINTER_MOTION_CLEAR_OFFSET] == 1;
    const auto dx = readI32(frame, PX_POINTER_MOTION_DX_OFFSET);
    const auto dy = readI32(frame, PX_POINTER_MOTION_DY_OFFSET);
    if (dx == 0 && dy == 0) return; // only the clear flag
    // The receive time stands for the capture time of the routed motion.
    captureStartedNs_ = receivedNs;
    route(captured::Move{dx, dy, 0, 0}, true);
}
