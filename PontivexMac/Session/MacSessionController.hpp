// One control session with one paired peer. The controller lives on the run loop of the thread
// that creates it and does all of its work there; the blocking core calls (connect, accept, send,
// poll, close) run on its serial transport queue and come back to the run loop as posted blocks
// that carry the connection's serial number and the lifecycle attempt id they belong to, so late
// results of an ended connection or an abandoned attempt are recognised and dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <vector>

#include "Adapters/MacDisplayTopology.hpp"
#include "Adapters/MacInputInjector.hpp"
#include "AppAPI/AppRunGate.hpp"
#include "AppAPI/CapturedInput.hpp"
#include "AppAPI/EventCategoryRates.hpp"
#include "AppAPI/EventCategoryTotals.hpp"
#include "AppAPI/LatencyMean.hpp"
#include "AppAPI/SessionSnapshot.hpp"
#include "Session/ConnectionTicket.hpp"
#include "Session/MacClipboardSession.hpp"
#include "Session/MdnsDiscovery.hpp"
#include "Session/SessionServices.hpp"
#include "pontivex.h"

namespace json {
class Value;
}

// Whether one connection is still the live one. The run loop clears it when the connection ends;
// the transport queue reads it before every send and poll and clears it when one fails. Once
// false it stays false.
class TransportEpoch {
public:
    bool valid() const {
        std::lock_guard guard(lock_);
        return valid_;
    }
    void invalidate() {
        std::lock_guard guard(lock_);
        valid_ = false;
    }

private:
    mutable std::mutex lock_;
    bool valid_ = true;
};

// One display of the peer as its topology message describes it.
struct RemoteDisplay {
    std::string id;
    std::string name;
    PxDisplayInfo info{};
};

// The peer's display topology, with the capability flags every other part of the session tests.
struct RemoteTopology {
    std::string deviceId;
    std::uint64_t generation = 0;
    std::vector<RemoteDisplay> displays;
    std::vector<std::uint8_t> frame; // decoded again whenever a core topology handle is needed
    std::uint32_t capabilities = 0;  // effective flags; 0 when the capability word is unusable
    bool inputCompatible = false;

    static std::optional<RemoteTopology> decode(std::span<const std::uint8_t> frame);
};

// Capability flags of the peer as the session uses them.
namespace capability {
inline constexpr std::uint32_t kVirtualDesk = 0x4;
inline constexpr std::uint32_t kReverseControl = 0x8;
inline constexpr std::uint32_t kClipboard = 0x10;
inline constexpr std::uint32_t kHeartbeat = 0x400;
inline constexpr std::uint32_t kNativePointer = 0x800;       // pointer motion and return messages
inline constexpr std::uint32_t kCursorConfirmation = 0x1000; // entries and returns are confirmed
inline constexpr std::uint32_t kSharedPositions = 0x2000;    // pointer position messages
inline constexpr std::uint32_t kFileTransfer = 0x4000;
} // namespace capability

// Message types of the session frame the controller names.
namespace message {
inline constexpr std::uint16_t kReleaseAll = 7;
inline constexpr std::uint16_t kHeartbeat = 8;
inline constexpr std::uint16_t kHeartbeatAck = 9;
inline constexpr std::uint16_t kTopology = 10;
inline constexpr std::uint16_t kSelection = 11;
inline constexpr std::uint16_t kDeskSnapshot = 13;
inline constexpr std::uint16_t kClipboard = 14;
inline constexpr std::uint16_t kPointerMotion = 15;
inline constexpr std::uint16_t kPointerReturn = 16;
inline constexpr std::uint16_t kPointerEntered = 17;
inline constexpr std::uint16_t kFileControl = 19;
} // namespace message

class MacSessionController : public std::enable_shared_from_this<MacSessionController> {
public:
    static constexpr std::uint64_t kTickMs = 100;
    static constexpr std::uint64_t kSnapshotPeriodMs = 500;
    static constexpr std::uint64_t kTopologyCheckMs = 1000;
    static constexpr std::uint64_t kHeartbeatPeriodMs = 1000;
    static constexpr std::uint64_t kStatisticsWindowMs = 5000;
    static constexpr std::uint64_t kHandOverLimitMs = 3000;
    static constexpr std::uint64_t kAttemptLimitMs = 6000;
    static constexpr std::uint64_t kPumpPeriodMs = 8;
    static constexpr int kPumpFramesPerWake = 32;
    static constexpr std::ptrdiff_t kSendsInFlight = 64;
    static constexpr std::size_t kMaxFrame = 16384;
    static constexpr std::size_t kEventBuffer = 64;
    static constexpr std::size_t kTopologyTextBuffer = 4096;
    static constexpr std::size_t kDeskBuffer = 131073;
    static constexpr std::size_t kProposalLimit = 16384;
    static constexpr std::size_t kFileStatusBuffer = 2048;
    static constexpr const char* kProposalSuffix = ".proposal";
    static constexpr const char* kTransportQueueLabel = "pontivex.prototype.transport";

    // What the host (or a test) decides for one session.
    struct Options {
        PxClient* client = nullptr; // connecting side; owned by the controller from creation
        std::string address;        // fixed address when not automatic (empty in the application)
        std::string deviceId;       // own device id
        std::string expectedPeerId; // the one peer; required
        bool automatic = false;     // addresses come from discovery
        std::shared_ptr<MdnsDiscovery> discovery;
        PxServer* server = nullptr; // listening side; owned by the controller from creation
        bool coordinator = false;   // this side coordinates the shared layout
        std::uint8_t preferredModifier = 0;
        std::uint32_t scrollScale = 1000;
        std::string configPath;
        std::int32_t modifierOverride = -1;
        std::uint32_t scrollOverride = 0;
        std::shared_ptr<AppRunGate> gate; // none: the ticket always counts as valid
        std::uint64_t ticket = 0;
        bool clipboardEnabled = false;
        bool logs = false;
        std::function<void(const SessionSnapshot&)> onSnapshot;
        // Capability flags of the peer this side will use; narrowed to act as an older peer.
        std::uint32_t peerCapabilityMask = ~std::uint32_t{0};
    };

    // Must run on the thread whose loop is services.runLoop. No controller without an expected
    // peer id or when the core gives no lifecycle or scroll handle; the client and listener then
    // stay the caller's to free.
    static std::shared_ptr<MacSessionController> create(Options options, SessionServices services);
    ~MacSessionController();
    MacSessionController(const MacSessionController&) = delete;
    MacSessionController& operator=(const MacSessionController&) = delete;

    // Installs the event tap, the network monitor, the display callback and the tick; fails with
    // the tap's error and then does nothing else.
    px::Result<void, EventTapError> start();
    // Ends everything; completion runs later on the run loop once the transport queue has freed
    // the endpoints. A stop while one is in progress is ignored (its completion never runs).
    void stop(std::function<void()> completion);
    // Posts a block to the controller's run loop from any thread.
    void perform(std::function<void()> block);

    // Run-loop operations.
    void tick();
    void disconnect(const std::string& reason);
    void networkChanged(bool rediscover);
    void publishSnapshot();
    void layoutEditingStarted();
    void checkLocalTopology();
    // Applies a layout edited in the interface against the generations it was made for; the
    // result code reaches completion (3: nothing to apply it to).
    void applyEditedLayout(const std::vector<std::uint8_t>& document, std::uint64_t localGeneration,
                           std::uint64_t remoteGeneration, std::function<void(int)> completion);
    // Queues one encoded frame; queueNs 0 means now.
    void send(std::vector<std::uint8_t> frame, std::uint64_t captureNs, std::uint64_t queueNs = 0);
    // File-transfer hooks: false, publishing nothing, without an active file-transfer session.
    // The core creates none, so both always answer false.
    bool sendFile(const std::string& path);
    bool decideFile(const std::string& id, const std::optional<std::string>& destination);
    // Frame dispatch (MacSessionControllerDispatch.cpp).
    void handleFrame(const std::vector<std::uint8_t>& frame, std::uint64_t receivedNs);

    // Read-outs for the host, the app model and tests.
    const std::shared_ptr<platform::RunLoop>& runLoop() const { return runLoop_; }
    bool isStopping() const { return stopping_; }
    bool isConnected() const { return connection_ != nullptr; }
    const std::string& lastFailure() const { return lastFailure_; }
    std::uint64_t generation() const { return generation_; }
    std::uint64_t sessionStream() const { return session_; }
    std::uint64_t sequence() const { return sequence_; }
    // Takes the next sequence number of the session's stream, for a frame built elsewhere: the
    // peer refuses a number twice.
    std::uint64_t nextSequence() { return ++sequence_; }
    double lastRttMs() const { return lastRttMs_; }
    // The last round trip at full resolution, and how many heartbeats were answered (benchmarks).
    std::uint64_t lastRttNs() const { return lastRttNs_; }
    std::uint64_t answeredHeartbeats() const { return answeredHeartbeats_; }
    std::uint64_t successfulConnections() const { return successfulConnections_; }
    const std::optional<RemoteTopology>& remoteTopology() const { return remoteSnapshot_; }
    std::uint64_t localTopologyGeneration() const { return localTopologyGeneration_; }
    bool hasConnectingTicket() const { return connectingTicket_ != nullptr; }
    const ConnectionTicket* connectingTicket() const { return connectingTicket_.get(); }
    std::size_t sendsInFlight() const;
    std::size_t pendingHeartbeats() const { return heartbeatRequests_.size(); }
    EventTap* tap() const { return tap_.get(); }
    // Shared layout: a desk router exists; a proposal of this side is staged or awaits its answer.
    bool hasDesk() const { return desk_ != nullptr; }
    bool hasStagedProposal() const { return stagedDesk_.has_value(); }
    bool proposalAwaitingAnswer() const { return stagedDeskSent_; }
    MacInputInjector& injector() { return injector_; }
    // Pointer ownership and input router states (0 without a connection), and the hand-over
    // waits (tests).
    std::uint8_t duplexState() const { return px_duplex_state(duplex_); }
    std::uint8_t routerState() const { return router_ ? px_router_state(router_) : 0; }
    bool awaitsSelection() const { return selectionRequest_.has_value(); }
    bool awaitsEntry() const { return entryAwaitingAck_; }
    bool awaitsReturn() const { return returningPointer_.has_value(); }
    const std::optional<MacDisplayInfo>& receivingDisplay() const { return receivingDisplay_; }
    // Every frame handed to dispatch, with the uptime it was read at (tests and benchmarks).
    using FrameObserver = std::function<void(const std::vector<std::uint8_t>&, std::uint64_t)>;
    void setFrameObserver(FrameObserver observer) { frameObserver_ = std::move(observer); }

private:
    struct Shared; // what the transport queue may touch: the send permits, the gate and ticket

    MacSessionController(Options options, SessionServices services, PxLifecycle* lifecycle,
                         PxScroll* scroll);

    std::uint64_t nowNs() const;
    std::uint64_t nowMs() const;
    bool ticketValid() const;
    void print(const std::string& line) const;

    // Connection establishment and reconnection.
    void scheduleAttempt(std::uint64_t now);
    void scheduleAccept(std::uint64_t now);
    void scheduleConnect(std::uint64_t now);
    bool attemptStillCurrent(const ConnectionTicket& ticket) const;
    void watchAttempt(std::uint64_t now);
    void connectionFinished(PxConnection* connection, std::uint64_t generation,
                            const std::shared_ptr<ConnectionTicket>& ticket);
    void closeOnQueue(PxConnection* connection);

    // Transport queue, heartbeat and receive pump.
    void startReceivePump();
    void stopReceivePump();
    void
    deliverPolledFrames(std::uint64_t serial, std::uint64_t generation, bool failed,
                        std::vector<std::pair<std::vector<std::uint8_t>, std::uint64_t>> frames);
    void sendHeartbeat();
    void answerHeartbeat(const std::vector<std::uint8_t>& frame);
    void acknowledgementReceived(const std::vector<std::uint8_t>& frame);

    // Display topology exchange.
    PxTopology* buildLocalTopology() const;
    void sendLocalTopology();
    void handlePeerTopology(const RemoteTopology& topology);
    void printPeerTopology(const RemoteTopology& topology) const;

    // Shared layout (MacSessionControllerLayout.cpp).
    void applyDesk();
    void sendDeskSnapshot();
    // The coordinator's snapshot, on the side that does not coordinate.
    void handleLayoutProposal(const std::vector<std::uint8_t>& frame);
    // A proposal of the peer, on the coordinating side.
    void handlePeerProposal(const std::vector<std::uint8_t>& frame);
    void answerStagedProposal(const json::Value& adoptedConfig);
    void sendStagedProposal();
    void dropStagedProposal();
    // The pair's stored arrangement copied into buffer: its length, or -1.
    std::int64_t loadPairDesk(std::vector<char>& buffer) const;

    // Clipboard session and file-transfer hooks (MacSessionControllerClipboard.cpp).
    static constexpr int kClipboardFramesPerTick = 4;
    static constexpr std::size_t kFileControlBuffer = 278;
    void startClipboardSession();
    bool clipboardAllowed() const;
    void handleClipboardFrame(const std::vector<std::uint8_t>& frame);
    // The connected duties of the tick after the local pointer: clipboard, file control frames.
    void exchangeClipboardAndFiles();
    PxFiles* activeFileSession() const;
    void handleFileControl(const std::vector<std::uint8_t>& frame);
    void sendFileControl();

    // Input routing (MacSessionControllerRouting.cpp).
    // An event already decided and mapped, held back while a display selection is unanswered.
    struct DeferredEvent {
        std::uint16_t type = 0;
        std::int32_t first = 0;
        std::int32_t second = 0;
        std::int32_t third = 0;
        std::uint64_t captureNs = 0;
        std::uint64_t queuedNs = 0;
    };
    void route(const CapturedInput& input, bool peerMotion = false);
    void replayPendingCaptured();
    void sendDeferredEvent(const DeferredEvent& entry);
    static constexpr std::size_t kPendingCapturedLimit = 128;
    static constexpr std::size_t kDeferredInputLimit = 64;
    // One input event frame stamped with timestampNs, on the next sequence number; none when the
    // core refuses the arguments.
    std::optional<std::vector<std::uint8_t>> encodeEvent(std::uint16_t type, std::int32_t first,
                                                         std::int32_t second, std::int32_t third,
                                                         std::uint64_t timestampNs);
    void emitEvent(std::uint16_t type, std::int32_t first, std::int32_t second, std::int32_t third);
    bool deferEvent(const DeferredEvent& entry);
    void routeKey(const captured::Key& key);
    void routeLocalMotion(const captured::Move& move);
    void routeRemoteMotion(const captured::Move& move, bool peerMotion);

    // Reverse input (MacSessionControllerDispatch.cpp).
    void handleReverseInput(const std::vector<std::uint8_t>& frame, std::uint64_t receivedNs);
    void handleSharedPosition(const std::vector<std::uint8_t>& frame, std::uint64_t receivedNs);
    void countInjected(std::uint16_t type, std::uint64_t receivedNs);

    // Pointer hand-over and display selection (MacSessionControllerHandover.cpp).
    bool requestDisplaySelection(std::uint32_t routeId);
    void handleReverseSelection(const std::vector<std::uint8_t>& frame);
    bool sendPointerReturn(const PxDeskStep& step);
    bool usesNativePointer() const;
    // The peer's pointer has entered this Mac on a live connection: what the native pointer path
    // needs besides the peer's pointer messages, and all that shared positions need.
    bool drivenByPeer() const;
    void sendNativeMotion(std::int32_t dx, std::int32_t dy, bool clear);
    void pollLocalPointer(std::uint64_t now);
    // The native pointer path: route hands it every local event while the peer's pointer is on
    // this Mac (duplex receiving).
    void nativePointerInput(const CapturedInput& input);
    // Frame handlers called by dispatch: type 11 (a request from the peer or an answer to ours),
    // 15 pointer motion, 16 pointer return, 17 pointer entered.
    void handleDisplaySelection(const std::vector<std::uint8_t>& frame);
    void handlePointerMotion(const std::vector<std::uint8_t>& frame, std::uint64_t receivedNs);
    void handlePointerReturn(const std::vector<std::uint8_t>& frame);
    void handlePointerEntered(const std::vector<std::uint8_t>& frame);
    void handleSelectionAnswer(const std::vector<std::uint8_t>& frame);
    // Gives up this side's pending claim on a peer display: held input dropped, cursor shown,
    // router back to local. False when the router refused (the connection is then ended).
    bool abandonClaim(const char* failure);

    void statisticsWindow(std::uint64_t now);
    ConnectionPhase currentPhase() const;
    std::uint32_t peerCapabilities() const {
        return remoteSnapshot_ ? remoteSnapshot_->capabilities : 0;
    }
    void warpCursorHome();

    // Session frame and options.
    SessionServices services_;
    std::shared_ptr<platform::RunLoop> runLoop_;
    std::shared_ptr<platform::SerialQueue> queue_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<AppRunGate> gate_;
    std::uint64_t ticket_;
    bool logs_;
    std::function<void(const SessionSnapshot&)> onSnapshot_;
    std::uint64_t lastUiStatusMs_ = 0;
    double statsRate_ = 0;
    platform::DisplayService::Token displayCallback_ = 0;
    bool displayCallbackRegistered_ = false;
    std::function<void()> stopCompletion_;
    bool clipboardEnabled_;
    platform::RunLoop::TimerId timer_ = 0;
    bool stopping_ = false;
    std::unique_ptr<EventTap> tap_;
    MacInputInjector injector_;
    std::unique_ptr<MacNetworkMonitor> networkMonitor_;

    // Endpoints, discovery and attempts.
    PxClient* client_;
    PxServer* server_;
    PxLifecycle* lifecycle_;
    std::string address_;
    std::string deviceId_;
    std::string expectedPeerId_;
    bool automatic_;
    std::shared_ptr<MdnsDiscovery> discovery_;
    std::uint64_t discoveryEpoch_ = 0;
    std::shared_ptr<ConnectionTicket> connectingTicket_;
    std::shared_ptr<ConnectionTicket> sessionTicket_;
    std::uint64_t generation_ = 0;
    std::uint64_t successfulConnections_ = 0;

    // Connection and transport.
    PxConnection* connection_ = nullptr;
    std::uint64_t connectionSerial_ = 0; // serial number of connection_, 0 without one
    std::uint64_t nextConnectionSerial_ = 0;
    std::shared_ptr<TransportEpoch> epoch_;
    std::uint64_t session_ = 0;
    std::uint64_t sequence_ = 0;
    platform::RunLoop::TimerId receivePump_ = 0;
    std::uint64_t lastHeartbeatMs_ = 0;
    std::map<std::uint64_t, std::uint64_t> heartbeatRequests_; // sequence -> sent (uptime ns)
    double lastRttMs_ = 0;
    std::uint64_t lastRttNs_ = 0;
    std::uint64_t answeredHeartbeats_ = 0;
    std::string lastFailure_ = "none";
    PxFiles* fileSession_ = nullptr;
    std::unique_ptr<MacClipboardSession> clipboardSession_; // one per connection

    // Statistics.
    std::uint64_t lastStatusMs_ = 0;
    std::uint64_t receivedInput_ = 0;
    std::uint64_t sent_ = 0;
    EventCategoryTotals categoryTotals_{};
    EventCategoryRates categoryRates_{};
    LatencyMean captureToQueue_{};
    LatencyMean queueToSend_{};
    LatencyMean receiveToInject_{};
    std::uint64_t captureStartedNs_ = 0;

    // Topologies and shared layout.
    bool coordinator_;
    std::string configPath_;
    std::optional<std::string> sharedDeskJSON_;
    std::optional<std::vector<std::uint8_t>> stagedDesk_;
    bool stagedDeskSent_ = false;
    std::uint64_t stagedDeskStartedMs_ = 0;
    PxDesk* desk_ = nullptr;
    std::optional<RemoteTopology> remoteSnapshot_;
    std::optional<std::string> remoteDeviceId_;
    std::uint64_t remoteTopologyGeneration_ = 0;
    std::vector<MacDisplayInfo> localDisplays_;
    std::uint64_t localTopologyGeneration_ = 1;
    std::uint64_t lastTopologyCheckMs_ = 0;
    std::int32_t modifierOverride_;
    std::uint8_t preferredModifier_;
    std::int32_t preferredModifierOverride_;
    std::uint32_t scrollOverride_;
    PxScroll* scroll_;
    std::uint8_t modifierPolicy_;

    // Pointer hand-over and reverse control (driven by input routing).
    platform::Rect display_{};
    PxRouter* router_ = nullptr;
    PxDuplex* duplex_ = nullptr;
    PxSelectionGate* receiveGate_ = nullptr;
    std::optional<RemoteDisplay> selectedRemote_;
    std::optional<MacDisplayInfo> receivingDisplay_;
    PxLocalPointer* localPointer_ = nullptr;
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
    std::vector<std::pair<CapturedInput, std::uint64_t>> pendingCaptured_; // input, capture ns
    std::vector<DeferredEvent> deferredInput_;
    std::map<std::uint32_t, std::uint16_t> sourceKeys_;
    std::map<std::uint16_t, int> targetCounts_;
    std::uint32_t peerCapabilityMask_;

    // Input routing and frame dispatch.
    FrameObserver frameObserver_;
};
