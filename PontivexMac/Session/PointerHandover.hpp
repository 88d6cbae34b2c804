// Who drives the pointer within one connection, and everything that follows from it: routing
// captured input to the peer, the display selection that hands the pointer over, its return, the
// peer's input while it drives this Mac, and the input held back while a hand-over is answered.
// Every hand-over begins and ends here (PointerHandover.cpp); captured input is routed in
// PointerRouting.cpp and the peer's input injected in ReverseInput.cpp.
//
// The part owns the connection's router, duplex, selection gate and local pointer. It reaches the
// rest of the session only through its Host, so it can be driven by hand on a fake clock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Adapters/EventTap.hpp"
#include "Adapters/MacDisplayTopology.hpp"
#include "Adapters/MacInputInjector.hpp"
#include "AppAPI/CapturedInput.hpp"
#include "Platform/Clock.hpp"
#include "Session/CoreHandles.hpp"
#include "Session/RemoteTopology.hpp"
#include "Session/SessionHost.hpp"
#include "Session/SessionStatistics.hpp"

class PointerHandover {
public:
    // Every hand-over wait is bounded by this.
    static constexpr std::uint64_t kHandOverLimitMs = 3000;
    static constexpr std::size_t kPendingCapturedLimit = 128;
    static constexpr std::size_t kDeferredInputLimit = 64;

    // What the hand-over needs from the rest of the session besides what every part may ask.
    class Host : public SessionHost {
    public:
        virtual bool isConnected() const = 0;
        // mayRoute, and the connection's transport still valid.
        virtual bool linkValid() const = 0;
        virtual const std::optional<RemoteTopology>& remoteTopology() const = 0;
        // The shared layout's desk router (none before it is resolved).
        virtual PxDesk* desk() const = 0;
        virtual TopologyHandle localTopology() const = 0;
        virtual const std::vector<MacDisplayInfo>& localDisplays() const = 0;
        virtual std::uint64_t localTopologyGeneration() const = 0;
        virtual bool coordinator() const = 0;
        virtual bool proposalAwaitingAnswer() const = 0;
        virtual PxScroll* scroll() const = 0;
        virtual std::uint8_t modifierPolicy() const = 0;
        virtual EventTap* tap() const = 0;
        virtual MacInputInjector& injector() = 0;
        virtual void warpCursor(platform::Point to) = 0;
        virtual bool displayStillCurrent(const MacDisplayInfo& display) const = 0;

    protected:
        ~Host() = default;
    };

    PointerHandover(Host& host, SessionStatistics& statistics, const platform::Clock& clock,
                    platform::Rect homeDisplay);
    PointerHandover(const PointerHandover&) = delete;
    PointerHandover& operator=(const PointerHandover&) = delete;

    // A new connection, with the core's router, pointer-ownership state and selection gate made
    // for it. False when one is missing (the caller then ends the connection).
    bool begin(RouterHandle router, DuplexHandle duplex, SelectionGateHandle gate);
    // The connection ended: every wait, lease and held input dropped, the router told and freed.
    // Answers the router state it had (for putting the cursor back).
    std::uint8_t end();
    // Stops tracking the native pointer; what every disconnect does first.
    void dropLocalPointer() { localPointer_.reset(); }

    // The hand-over waits the tick bounds; an expired one ends the connection.
    void checkWaits(std::uint64_t nowMs);

    // The peer's topology: whether the router takes its input capabilities and the selection
    // gate its capability flags (false: the connection must end), then the display the pointer
    // goes to first.
    bool acceptPeerTopology(const PxTopology* topology);
    bool acceptPeerCapabilities(std::uint32_t capabilities);
    void choosePeerDisplay(const RemoteTopology& topology);

    // Captured input (PointerRouting.cpp); peerMotion: motion the peer reported in its pixels.
    void route(const CapturedInput& input, bool peerMotion = false);
    void setCaptureStarted(std::uint64_t ns) { captureStartedNs_ = ns; }
    // Reports native pointer motion while the peer drives this Mac.
    void pollLocalPointer(std::uint64_t nowMs);

    // Frames of the peer: type 11 (a request from the peer or an answer to ours), 15 pointer
    // motion, 16 pointer return, 17 pointer entered, 18 shared position, and input events.
    void handleDisplaySelection(const std::vector<std::uint8_t>& frame);
    void handlePointerMotion(const std::vector<std::uint8_t>& frame, std::uint64_t receivedNs);
    void handlePointerReturn(const std::vector<std::uint8_t>& frame);
    void handlePointerEntered(const std::vector<std::uint8_t>& frame);
    void handleSharedPosition(const std::vector<std::uint8_t>& frame, std::uint64_t receivedNs);
    void handleReverseInput(const std::vector<std::uint8_t>& frame, std::uint64_t receivedNs);

    // Read-outs.
    bool hasRouter() const { return router_ != nullptr; }
    bool hasHandles() const { return router_ && duplex_; }
    std::uint8_t duplexState() const { return px_duplex_state(duplex_.get()); }
    std::uint8_t routerState() const { return router_ ? px_router_state(router_.get()) : 0; }
    bool awaitsSelection() const { return selectionRequest_.has_value(); }
    bool awaitsEntry() const { return entryAwaitingAck_; }
    bool awaitsReturn() const { return returningPointer_.has_value(); }
    const std::optional<MacDisplayInfo>& receivingDisplay() const { return receivingDisplay_; }
    const std::optional<RemoteDisplay>& selectedRemote() const { return selectedRemote_; }
    // The local display of the current hand-over; the cursor goes back there on a disconnect.
    const platform::Rect& homeDisplay() const { return display_; }
    void setHomeDisplay(const platform::Rect& display) { display_ = display; }

private:
    // An event already decided and mapped, held back while a display selection is unanswered.
    struct DeferredEvent {
        std::uint16_t type = 0;
        std::int32_t first = 0;
        std::int32_t second = 0;
        std::int32_t third = 0;
        std::uint64_t captureNs = 0;
        std::uint64_t queuedNs = 0;
    };

    std::uint64_t nowNs() const { return clock_.nowNs(); }
    std::uint64_t nowMs() const { return clock_.nowNs() / platform::kNanosPerMilli; }
    std::uint32_t peerFlags() const;

    // Handing over (PointerHandover.cpp).
    bool requestDisplaySelection(std::uint32_t routeId);
    void handleSelectionAnswer(const std::vector<std::uint8_t>& frame);
    void handleReverseSelection(const std::vector<std::uint8_t>& frame);
    bool sendPointerReturn(const PxDeskStep& step);
    // Gives up this side's pending claim on a peer display: held input dropped, cursor shown,
    // router back to local. False when the router refused (the connection is then ended).
    bool abandonClaim(const char* failure);
    // The peer's pointer has entered this Mac on a live connection: what the native pointer path
    // needs besides the peer's pointer messages, and all that shared positions need.
    bool drivenByPeer() const;
    bool usesNativePointer() const;
    void nativePointerInput(const CapturedInput& input);
    void sendNativeMotion(std::int32_t dx, std::int32_t dy, bool clear);
    // The cursor is at the return point and local input goes through again.
    void placeCursorForReturn(const PxDeskStep& step);

    // Routing (PointerRouting.cpp).
    void routeKey(const captured::Key& key);
    void routeLocalMotion(const captured::Move& move);
    void routeRemoteMotion(const captured::Move& move, bool peerMotion);
    // One input event frame stamped with timestampNs, on the next sequence number; none when the
    // core refuses the arguments.
    std::optional<std::vector<std::uint8_t>> encodeEvent(std::uint16_t type, std::int32_t first,
                                                         std::int32_t second, std::int32_t third,
                                                         std::uint64_t timestampNs);
    void emitEvent(std::uint16_t type, std::int32_t first, std::int32_t second, std::int32_t third);
    bool deferEvent(const DeferredEvent& entry);
    void sendDeferredEvent(const DeferredEvent& entry);
    void replayPendingCaptured();

    // Reverse input (ReverseInput.cpp).
    void countInjected(std::uint16_t type, std::uint64_t receivedNs);

    Host& host_;
    SessionStatistics& statistics_;
    const platform::Clock& clock_;
    platform::Rect display_;

    RouterHandle router_;
    DuplexHandle duplex_;
    SelectionGateHandle receiveGate_;
    LocalPointerHandle localPointer_;

    std::optional<RemoteDisplay> selectedRemote_;
    std::optional<MacDisplayInfo> receivingDisplay_;
    std::optional<std::vector<std::uint8_t>> selectionRequest_;
    std::optional<std::vector<std::uint8_t>> cancelledSelection_;
    std::uint64_t selectionStartedMs_ = 0;
    std::uint64_t receivingStartedMs_ = 0;
    std::uint64_t sendingPointerLease_ = 0;
    std::uint64_t receivingPointerLease_ = 0;
    bool peerPointerClear_ = true;
    bool entryAwaitingAck_ = false;
    std::uint64_t pointerTransitionStarted_ = 0;
    std::optional<PxDeskStep> returningPointer_;
    // Where this side's return put its cursor, for a peer that goes on driving the pointer from
    // there: its entry at that point is not posted again. And where the user's own pointing
    // device moved the cursor since, for the tracker to report once the entry is in.
    std::optional<platform::Point> placedCursor_;
    std::optional<platform::Point> movedSincePlaced_;
    std::vector<std::pair<CapturedInput, std::uint64_t>> pendingCaptured_; // input, capture ns
    std::vector<DeferredEvent> deferredInput_;
    std::map<std::uint32_t, std::uint16_t> sourceKeys_;
    std::map<std::uint16_t, int> targetCounts_;
    // Capture time stamp of the input being routed, set by the tap's capture callback.
    std::uint64_t captureStartedNs_ = 0;
};
