// Captured input on its way to the peer: dropped, held back during a hand-over, or encoded and
// queued.
#include "Session/PointerHandover.hpp"

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "Adapters/PhysicalKey.hpp"
#include "Session/SessionFrameBytes.hpp"
#include "Session/StatusText.hpp"

using namespace sessionFrame;

// ---- Route ------------------------------------------------------------------------------------

void PointerHandover::route(const CapturedInput& input, bool peerMotion) {
    // A captured move is recorded here, before any gate below can drop it, as the place the user's
    // own device took the cursor since this side's return placed it. Peer-reported motion is
    // excluded, so only the user's hand counts; ReverseInput replays this point once the peer's
    // entry lands.
    if (const auto* move = std::get_if<captured::Move>(&input);
        move && placedCursor_ && !peerMotion)
        movedSincePlaced_ = platform::Point{move->x, move->y};
    // Each of these gates drops the input outright, without holding it: no routing allowed, an
    // unanswered layout proposal, or no router, desk or connection.
    if (!host_.mayRoute()) return;
    if (host_.proposalAwaitingAnswer()) return; // a layout proposal awaits the peer's answer
    if (!router_ || !host_.desk() || !host_.isConnected()) return;
    // While the peer drives this Mac, every captured event takes the native pointer path, whatever
    // the router state.
    if (duplex_ && px_duplex_state(duplex_.get()) == PX_DUPLEX_RECEIVING) {
        nativePointerInput(input);
        return;
    }
    // While a return is outstanding, captured input is dropped rather than held.
    if (returningPointer_) return;
    // During a selection or entry wait, the raw input is kept with its capture stamp so that
    // replayPendingCaptured can route it again from the start. Holding a 129th entry ends the
    // connection instead of losing input silently.
    if (selectionRequest_ || entryAwaitingAck_) {
        if (pendingCaptured_.size() >= kPendingCapturedLimit) {
            host_.disconnect("cursor transition input queue full");
            return;
        }
        pendingCaptured_.emplace_back(input, captureStartedNs_);
        return;
    }
    // The state is read once, and the visitor decides by this value even if routing the motion
    // changes the router.
    const auto state = px_router_state(router_.get());
    // In remote state the tap must still be in remote mode, or the connection ends. Input reaching
    // this point is counted as forwarded even when it later sends nothing, such as an unsupported
    // button.
    if (state == PX_ROUTER_REMOTE) {
        if (!host_.tap() || !host_.tap()->isRemoteActive()) {
            host_.disconnect("tap state");
            return;
        }
        statistics_.forwarded(input);
    }

    std::visit(
        [&](const auto& event) {
            using Kind = std::decay_t<decltype(event)>;
            // Motion is the only kind acted on in local state, because it may cross an edge into
            // the peer.
            if constexpr (std::is_same_v<Kind, captured::Move>) {
                if (state == PX_ROUTER_REMOTE)
                    routeRemoteMotion(event, peerMotion);
                else if (state == PX_ROUTER_LOCAL)
                    routeLocalMotion(event);
            } else if (state != PX_ROUTER_REMOTE) {
                // Buttons, scrolling and keys stay with local applications.
            } else if constexpr (std::is_same_v<Kind, captured::Button>) {
                // Only buttons 0 to 2 are sent, numbered from one on the wire (button 0 goes as
                // 1). ReverseInput subtracts the one again.
                if (event.number >= 0 && event.number <= 2)
                    emitEvent(PX_FRAME_BUTTON, static_cast<std::int32_t>(event.number + 1),
                              event.down ? 1 : 0, 0);
            } else if constexpr (std::is_same_v<Kind, captured::Scroll>) {
                std::int32_t vertical = 0;
                std::int32_t horizontal = 0;
                // A failed conversion, or a result of zero on both axes, sends no scroll frame.
                if (!px_scroll_convert(host_.scroll(), event.vertical, event.horizontal, &vertical,
                                       &horizontal) ||
                    (vertical == 0 && horizontal == 0))
                    return;
                emitEvent(PX_FRAME_SCROLL, vertical, horizontal, 0);
            } else {
                routeKey(event);
            }
        },
        input);
}

// Each source key (usage and location) presses its mapped target on the peer; a target held by
// several source keys is pressed once and released with the last of them.
void PointerHandover::routeKey(const captured::Key& key) {
    // The target is computed on every key but used only on a press. A release uses the target
    // stored at press time, so a policy change while the key is held still releases what was
    // pressed.
    const auto target = px_map_modifier(key.usage, 0, host_.modifierPolicy());
    // The usage sits above the location, which takes the low byte: usage 0x04 at location 1 gives
    // source 0x401.
    const std::uint32_t source = (std::uint32_t{key.usage} << 8) | key.location;
    if (key.down) {
        // A second press of a source already held is an auto-repeat. It is re-sent as a press and
        // leaves the counts alone.
        if (sourceKeys_.count(source)) {
            // An auto-repeat: locking and modifier keys never repeat on the peer.
            if (key.usage == PhysicalKey::kCapsLock || key.usage >= PhysicalKey::kFirstModifier)
                return;
            emitEvent(PX_FRAME_KEY, target, key.location, 1);
            return;
        }
        sourceKeys_[source] = target;
        // For sources A and B mapped to one target, A's press takes the count from 0 to 1 and is
        // sent. B's press takes it from 1 to 2 and is not.
        if (targetCounts_[target]++ != 0) return;
        emitEvent(PX_FRAME_KEY, target, key.location, 1);
        return;
    }
    // A release with no recorded press, for example one held before routing began, sends nothing.
    const auto held = sourceKeys_.find(source);
    if (held == sourceKeys_.end()) return;
    const auto released = held->second;
    sourceKeys_.erase(held);
    const auto count = targetCounts_.find(released);
    // Continuing A and B, the first release takes the count from 2 to 1 silently. The last finds
    // 1, erases the count and sends the release.
    if (count != targetCounts_.end() && count->second != 1) {
        --count->second;
        return;
    }
    if (count != targetCounts_.end()) targetCounts_.erase(count);
    emitEvent(PX_FRAME_KEY, released, key.location, 0);
}

void PointerHandover::routeRemoteMotion(const captured::Move& move, bool peerMotion) {
    // A crossing is allowed only when the router holds no inputs, the tap is clear and the peer
    // last reported its pointer clear. The result is passed to the desk call.
    const bool clear = !px_router_has_held_inputs(router_.get()) && host_.tap() &&
                       host_.tap()->isClearToTransfer() && peerPointerClear_;
    // Without shared positions, raw deltas go out as motion frames. With them, the position on the
    // peer display goes out as a pointer-position frame under the sending lease.
    const bool shared = (peerFlags() & PX_CAP_SHARED_POSITIONS) != 0;
    PxDeskStep step{};
    // Motion the peer reports is already in pixels of its display; only captured motion is
    // rescaled from the display it was captured on.
    const int moved =
        peerMotion || !shared
            ? px_desk_remote_motion(host_.desk(), move.dx, move.dy, clear, &step)
            : px_desk_scaled_remote_motion(host_.desk(), move.dx, move.dy, clear, &step);
    // A zero result from the desk is treated as fatal to the connection.
    if (!moved) {
        host_.disconnect("desk motion");
        return;
    }
    switch (step.kind) {
    case PX_DESK_STEP_MOVED_REMOTE: {
        if (!shared) {
            emitEvent(PX_FRAME_MOTION, move.dx, move.dy, 0);
            return;
        }
        // Position frames skip emitEvent entirely: they are not deferred, not checked against the
        // duplex and not passed through the router.
        const auto sequence = host_.nextSequence();
        std::vector<std::uint8_t> frame(PX_EVENT_FRAME_CAPACITY, 0);
        const auto n = px_pointer_position_encode(
            sendingPointerLease_, static_cast<std::int32_t>(step.routeId), step.x, step.y,
            host_.sessionStream(), sequence, frame.data(), frame.size());
        if (n <= 0) {
            host_.disconnect("shared pointer encode failed");
            return;
        }
        frame.resize(static_cast<std::size_t>(n));
        host_.send(std::move(frame), captureStartedNs_);
        return;
    }
    // The router must take local state before the return is sent. If it refuses, the connection
    // ends and nothing is sent.
    case PX_DESK_STEP_RETURNED_LOCAL:
        if (px_router_begin_local(router_.get()) != 0) {
            host_.disconnect("edge transition");
            return;
        }
        if (!sendPointerReturn(step)) return;
        // Without confirmation the cursor comes back at once, where the pointer crossed: put
        // there before local input goes through again, so no motion of the user's is undone by it.
        if (!(peerFlags() & PX_CAP_CURSOR_CONFIRMATION)) placeCursorForReturn(step);
        // Guarded because router_ may no longer be set after the calls above.
        if (router_) px_router_local_entered(router_.get());
        host_.print("status=local reason=edge-return");
        return;
    // The release-all goes out at once, with the duplex turned back to local, before the new
    // selection is requested. The position emitted after the request then waits in the deferred
    // input, as the entry in routeLocalMotion does.
    case PX_DESK_STEP_SWITCHED_REMOTE: {
        // The peer releases everything on the display left before the next one is selected.
        const auto ns = nowNs();
        auto release = encodeEvent(PX_FRAME_RELEASE_ALL, 0, 0, 0, ns);
        if (!release) {
            host_.disconnect("encode");
            return;
        }
        px_duplex_action(duplex_.get(), PX_DUPLEX_ACTION_BACK_TO_LOCAL);
        host_.send(std::move(*release), ns);
        if (!requestDisplaySelection(step.routeId)) {
            host_.disconnect("display selection");
            return;
        }
        emitEvent(PX_FRAME_POSITION, static_cast<std::int32_t>(step.routeId), step.x, step.y);
        return;
    }
    default:
        return;
    }
}

// wholePixel yields nothing for a position that is not a finite value the core can hold, and such
// a motion is dropped.
void PointerHandover::routeLocalMotion(const captured::Move& move) {
    // The event's location comes from outside: it must be a finite position the core can hold.
    const auto x = wholePixel(move.x);
    const auto y = wholePixel(move.y);
    if (!x || !y) return;
    PxDeskStep step{};
    // Only a motion the desk reports as entering the peer goes on; every other motion stays local
    // and sends nothing.
    if (!px_desk_local_motion(host_.desk(), *x, *y, move.dx, move.dy,
                              host_.tap() && host_.tap()->isClearToTransfer(), &step) ||
        step.kind != PX_DESK_STEP_ENTERED_REMOTE)
        return;

    // The home display becomes the local display holding the crossing point, which is where a
    // disconnect puts the cursor back. The bounds are half-open and computed in 64 bits: a display
    // at x 0 with width 1920 holds x 0 to 1919. If no display holds the point, display_ keeps its
    // previous value.
    for (const auto& d : host_.localDisplays()) {
        if (std::int64_t{d.x} <= *x && *x < std::int64_t{d.x} + d.width &&
            std::int64_t{d.y} <= *y && *y < std::int64_t{d.y} + d.height) {
            display_ = platform::Rect{static_cast<double>(d.x), static_cast<double>(d.y),
                                      static_cast<double>(d.width), static_cast<double>(d.height)};
            break;
        }
    }
    // The order is router to remote, then entered, then the selection request. A failure at any
    // step ends the connection before the entry is emitted.
    if (px_router_begin_remote(router_.get()) != 0 ||
        px_router_remote_entered(router_.get()) != 0 || !requestDisplaySelection(step.routeId)) {
        host_.disconnect("edge transition");
        return;
    }
    // The entry position waits in the deferred input until the peer accepts the selection.
    emitEvent(PX_FRAME_POSITION, static_cast<std::int32_t>(step.routeId), step.x, step.y);
    // The cursor is hidden only after the entry is queued. The connection is re-checked because
    // the steps above can end it.
    if (host_.isConnected() && host_.tap() && !host_.tap()->setRemoteActive(true)) {
        host_.disconnect("source cursor hide failed");
        return;
    }
    if (host_.isConnected())
        host_.print("status=remote display=" +
                    (selectedRemote_ ? statusText::escaped(selectedRemote_->id) : "none"));
}

// ---- Emitting ---------------------------------------------------------------------------------

std::optional<std::vector<std::uint8_t>>
PointerHandover::encodeEvent(std::uint16_t type, std::int32_t first, std::int32_t second,
                             std::int32_t third, std::uint64_t timestampNs) {
    // A sequence number is used up even when the core then refuses to encode.
    const auto sequence = host_.nextSequence();
    std::vector<std::uint8_t> frame(PX_EVENT_FRAME_CAPACITY, 0);
    const auto n =
        px_encode_event(host_.sessionStream(), sequence, timestampNs, type,
                        static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(second),
                        static_cast<std::uint32_t>(third), frame.data(), frame.size());
    // A non-positive length means refusal; otherwise the buffer is trimmed to the bytes written.
    if (n <= 0) return std::nullopt;
    frame.resize(static_cast<std::size_t>(n));
    return frame;
}

bool PointerHandover::deferEvent(const DeferredEvent& entry) {
    // At 64 held events the next one ends the connection. emitEvent ignores the false that is
    // returned here.
    if (deferredInput_.size() >= kDeferredInputLimit) {
        host_.disconnect("selection input queue full");
        return false;
    }
    deferredInput_.push_back(entry);
    return true;
}

void PointerHandover::emitEvent(std::uint16_t type, std::int32_t first, std::int32_t second,
                                std::int32_t third) {
    // A selecting duplex defers every event, and an entry wait defers all but the position.
    // Outside these cases only the sending state sends, and any other state drops the event
    // without queuing it.
    const auto state = px_duplex_state(duplex_.get());
    // The entry position goes out while its own confirmation is awaited; all else waits for it.
    if (state == PX_DUPLEX_SELECTING || (entryAwaitingAck_ && type != PX_FRAME_POSITION)) {
        // Both stamps are kept: the capture time for the frame and the queue time for the send.
        deferEvent(DeferredEvent{type, first, second, third, captureStartedNs_, nowNs()});
        return;
    }
    if (state != PX_DUPLEX_SENDING) return;
    auto frame = encodeEvent(type, first, second, third, captureStartedNs_);
    if (!frame) {
        host_.disconnect("encode");
        return;
    }
    // A frame the router does not pass to the peer is dropped after encoding, and its sequence
    // number stays used.
    if (px_router_route_frame(router_.get(), frame->data(), frame->size()) != PX_ROUTE_TO_PEER)
        return;
    host_.send(std::move(*frame), captureStartedNs_);
}

// ---- Held-back input --------------------------------------------------------------------------

void PointerHandover::replayPendingCaptured() {
    // The list is swapped out first, so input held again during the replay lands in a fresh list
    // rather than the one being walked.
    auto pending = std::exchange(pendingCaptured_, {});
    for (const auto& [input, capturedNs] : pending) {
        // Routing may end the connection, which leaves nothing to replay into.
        if (!host_.isConnected()) return;
        // Each input gets back its own capture stamp, so the frames it produces carry the time it
        // was captured, not the replay time.
        captureStartedNs_ = capturedNs;
        route(input, false);
    }
}

void PointerHandover::sendDeferredEvent(const DeferredEvent& entry) {
    if (!router_ || !duplex_ || !host_.isConnected()) return;
    // Entries outside this type range skip the duplex and router checks below.
    const bool input = entry.type >= PX_FRAME_MOTION && entry.type <= PX_FRAME_KEY;
    if (input) {
        const auto state = px_duplex_state(duplex_.get());
        // The same rule as emitEvent applies: an entry that still cannot go out is queued again,
        // at the back.
        if (state == PX_DUPLEX_SELECTING ||
            (entry.type != PX_FRAME_POSITION && entryAwaitingAck_)) {
            deferEvent(entry);
            return;
        }
        if (state != PX_DUPLEX_SENDING) return;
    }
    auto frame = encodeEvent(entry.type, entry.first, entry.second, entry.third, entry.captureNs);
    if (!frame) {
        host_.disconnect("encode");
        return;
    }
    if (input &&
        px_router_route_frame(router_.get(), frame->data(), frame->size()) != PX_ROUTE_TO_PEER)
        return;
    // A deferred release-all turns the duplex back to local when sent, as the direct path in
    // routeRemoteMotion does.
    if (entry.type == PX_FRAME_RELEASE_ALL)
        px_duplex_action(duplex_.get(), PX_DUPLEX_ACTION_BACK_TO_LOCAL);
    // Both the capture and the queue time go with the frame.
    host_.send(std::move(*frame), entry.captureNs, entry.queuedNs);
}
