// One control session with one paired peer. The controller lives on the run loop of the thread
// that creates it and does all of its work there. It is a thin owner of the parts that each keep
// their own state: the link to the peer (SessionLink: attempts, connection, transport queue,
// receive pump, heartbeat), the pointer hand-over (PointerHandover: routing, display selection,
// reverse input, held input), the shared layout (SharedLayout: desk, topologies, proposals) and
// the statistics (SessionStatistics). The controller starts and stops them, runs the tick, ends a
// connection by asking each part to reset itself, dispatches the peer's frames
// (MacSessionControllerDispatch.cpp), exchanges topologies (MacSessionControllerTopology.cpp) and
// keeps the clipboard and file-transfer hooks (MacSessionControllerClipboard.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Adapters/MacDisplayTopology.hpp"
#include "Adapters/MacInputInjector.hpp"
#include "AppAPI/AppRunGate.hpp"
#include "AppAPI/SessionSnapshot.hpp"
#include "Platform/SignalSource.hpp"
#include "Session/ConnectionTicket.hpp"
#include "Session/CoreHandles.hpp"
#include "Session/MacClipboardSession.hpp"
#include "Session/MdnsDiscovery.hpp"
#include "Session/PointerHandover.hpp"
#include "Session/RemoteTopology.hpp"
#include "Session/SessionLink.hpp"
#include "Session/SessionServices.hpp"
#include "Session/SessionStatistics.hpp"
#include "Session/SharedLayout.hpp"
#include "pontivex.h"

class MacSessionController : public std::enable_shared_from_this<MacSessionController>,
                             private SessionLink::Host,
                             private PointerHandover::Host,
                             private SharedLayout::Host {
public:
    static constexpr std::uint64_t kTickMs = 100;
    static constexpr std::uint64_t kSnapshotPeriodMs = 500;
    static constexpr std::uint64_t kTopologyCheckMs = 1000;
    static constexpr std::uint64_t kHeartbeatPeriodMs = SessionLink::kHeartbeatPeriodMs;
    static constexpr std::uint64_t kStatisticsWindowMs = SessionStatistics::kWindowMs;
    static constexpr std::uint64_t kHandOverLimitMs = PointerHandover::kHandOverLimitMs;
    static constexpr std::uint64_t kAttemptLimitMs = SessionLink::kAttemptLimitMs;
    static constexpr std::uint64_t kPumpPeriodMs = SessionLink::kPumpPeriodMs;
    static constexpr int kPumpFramesPerWake = SessionLink::kPumpFramesPerWake;
    static constexpr std::ptrdiff_t kSendsInFlight = SessionLink::kSendsInFlight;
    static constexpr std::size_t kMaxFrame = PX_FRAME_MAX_SIZE;
    static constexpr std::size_t kEventBuffer = PX_EVENT_FRAME_CAPACITY;
    static constexpr std::size_t kTopologyTextBuffer = RemoteTopology::kTextBuffer;
    static constexpr std::size_t kDeskBuffer = SharedLayout::kDeskBuffer;
    static constexpr std::size_t kProposalLimit = SharedLayout::kProposalLimit;
    static constexpr std::size_t kFileStatusBuffer = 2048;
    static constexpr const char* kProposalSuffix = SharedLayout::kProposalSuffix;
    static constexpr const char* kTransportQueueLabel = SessionLink::kTransportQueueLabel;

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
    // the tap's error and then does nothing else. installSignals: SIGINT and SIGTERM stop the
    // session and then end the process with status 0 (a program that has no handling of its own;
    // the application passes false).
    px::Result<void, EventTapError> start(bool installSignals);
    // Ends everything; completion runs later on the run loop once the transport queue has freed
    // the endpoints. A stop while one is in progress is ignored (its completion never runs).
    void stop(std::function<void()> completion);
    // Posts a block to the controller's run loop from any thread.
    void perform(std::function<void()> block);

    // Run-loop operations.
    void tick();
    // The one way a connection ends: each part resets itself.
    void disconnect(const std::string& reason) override;
    void networkChanged(bool rediscover);
    void publishSnapshot() override;
    void layoutEditingStarted();
    void checkLocalTopology();
    // Applies a layout edited in the interface against the generations it was made for; the
    // result code reaches completion (3: nothing to apply it to).
    void applyEditedLayout(const std::vector<std::uint8_t>& document, std::uint64_t localGeneration,
                           std::uint64_t remoteGeneration, std::function<void(int)> completion);
    // Queues one encoded frame; queueNs 0 means now.
    void send(std::vector<std::uint8_t> frame, std::uint64_t captureNs,
              std::uint64_t queueNs = 0) override;
    // File-transfer hooks: false, publishing nothing, without an active file-transfer session.
    // The core creates none, so both always answer false.
    bool sendFile(const std::string& path);
    bool decideFile(const std::string& id, const std::optional<std::string>& destination);
    // Frame dispatch (MacSessionControllerDispatch.cpp).
    void handleFrame(const std::vector<std::uint8_t>& frame, std::uint64_t receivedNs) override;

    // Read-outs for the host, the app model and tests.
    const std::shared_ptr<platform::RunLoop>& runLoop() const { return runLoop_; }
    bool isStopping() const override { return stopping_; }
    bool isConnected() const override { return link_.isConnected(); }
    const std::string& lastFailure() const override { return link_.lastFailure(); }
    std::uint64_t generation() const { return link_.generation(); }
    std::uint64_t sessionStream() const override { return link_.sessionStream(); }
    std::uint64_t sequence() const override { return link_.sequence(); }
    // Takes the next sequence number of the session's stream, for a frame built elsewhere: the
    // peer refuses a number twice.
    std::uint64_t nextSequence() override { return link_.nextSequence(); }
    double lastRttMs() const { return link_.lastRttMs(); }
    // The last round trip at full resolution, and how many heartbeats were answered (benchmarks).
    std::uint64_t lastRttNs() const { return link_.lastRttNs(); }
    std::uint64_t answeredHeartbeats() const { return link_.answeredHeartbeats(); }
    std::uint64_t successfulConnections() const { return link_.successfulConnections(); }
    const std::optional<RemoteTopology>& remoteTopology() const override {
        return layout_.remoteTopology();
    }
    std::uint64_t localTopologyGeneration() const override {
        return layout_.localTopologyGeneration();
    }
    bool hasConnectingTicket() const { return link_.connectingTicket() != nullptr; }
    const ConnectionTicket* connectingTicket() const { return link_.connectingTicket(); }
    std::size_t sendsInFlight() const { return link_.sendsInFlight(); }
    std::size_t pendingHeartbeats() const { return link_.pendingHeartbeats(); }
    EventTap* tap() const override { return tap_.get(); }
    // The SIGINT and SIGTERM sources start installed; none once stopped.
    std::size_t signalSources() const { return signalSources_.size(); }
    // Shared layout: a desk router exists; a proposal of this side is staged or awaits its answer.
    bool hasDesk() const { return layout_.desk() != nullptr; }
    bool hasStagedProposal() const { return layout_.hasStagedProposal(); }
    bool proposalAwaitingAnswer() const override { return layout_.proposalAwaitingAnswer(); }
    MacInputInjector& injector() override { return injector_; }
    // Pointer ownership and input router states (0 without a connection), and the hand-over
    // waits (tests).
    std::uint8_t duplexState() const { return handover_.duplexState(); }
    std::uint8_t routerState() const { return handover_.routerState(); }
    bool awaitsSelection() const { return handover_.awaitsSelection(); }
    bool awaitsEntry() const { return handover_.awaitsEntry(); }
    bool awaitsReturn() const { return handover_.awaitsReturn(); }
    const std::optional<MacDisplayInfo>& receivingDisplay() const {
        return handover_.receivingDisplay();
    }
    // Every frame handed to dispatch, with the uptime it was read at (tests and benchmarks).
    using FrameObserver = std::function<void(const std::vector<std::uint8_t>&, std::uint64_t)>;
    void setFrameObserver(FrameObserver observer) { frameObserver_ = std::move(observer); }

private:
    MacSessionController(Options options, SessionServices services, LifecycleHandle lifecycle,
                         ScrollHandle scroll);

    std::uint64_t nowNs() const;
    std::uint64_t nowMs() const;
    bool ticketValid() const { return link_.ticketValid(); }
    void print(const std::string& line) const override;
    void warpCursorHome();

    // What the parts ask of the session.
    void connectionOpened(RouterHandle router) override;
    void inputSent(std::uint64_t captureNs, std::uint64_t queueNs, std::uint64_t sentNs) override;
    bool mayRoute() const override { return !stopping_ && ticketValid(); }
    bool linkValid() const override {
        return mayRoute() && link_.isConnected() && link_.epochValid();
    }
    bool atHome() const override;
    bool idle() const override;
    void setLastFailure(std::string failure) override { link_.setLastFailure(std::move(failure)); }
    PxDesk* desk() const override { return layout_.desk(); }
    TopologyHandle localTopology() const override { return layout_.localTopology(); }
    const std::vector<MacDisplayInfo>& localDisplays() const override {
        return layout_.localDisplays();
    }
    bool coordinator() const override { return layout_.coordinator(); }
    PxScroll* scroll() const override { return layout_.scroll(); }
    std::uint8_t modifierPolicy() const override { return layout_.modifierPolicy(); }
    void warpCursor(platform::Point to) override { services_.cursor->warpCursor(to); }
    bool displayStillCurrent(const MacDisplayInfo& display) const override {
        return MacDisplayTopology::isStillCurrent(display, *services_.displays);
    }

    // Dispatch and topology exchange (MacSessionControllerDispatch.cpp,
    // MacSessionControllerTopology.cpp).
    void answerHeartbeat(const std::vector<std::uint8_t>& frame);
    void sendLocalTopology();
    void handlePeerTopology(const RemoteTopology& topology);
    void printPeerTopology(const RemoteTopology& topology) const;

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

    void statisticsWindow(std::uint64_t now);
    ConnectionPhase currentPhase() const;
    std::uint32_t peerCapabilities() const { return layout_.peerCapabilities(); }

    // Session frame and options.
    SessionServices services_;
    std::shared_ptr<platform::RunLoop> runLoop_;
    std::shared_ptr<AppRunGate> gate_;
    bool logs_;
    std::function<void(const SessionSnapshot&)> onSnapshot_;
    std::uint64_t lastUiStatusMs_ = 0;
    platform::DisplayService::Token displayCallback_ = 0;
    bool displayCallbackRegistered_ = false;
    bool clipboardEnabled_;
    platform::RunLoop::TimerId timer_ = 0;
    bool stopping_ = false;
    std::unique_ptr<EventTap> tap_;
    MacInputInjector injector_;
    std::unique_ptr<MacNetworkMonitor> networkMonitor_;
    std::vector<std::unique_ptr<platform::SignalSource>> signalSources_;
    std::uint32_t peerCapabilityMask_;
    FrameObserver frameObserver_;

    // Per connection, besides what the parts keep.
    FilesHandle fileSession_;
    std::unique_ptr<MacClipboardSession> clipboardSession_;

    // The parts.
    SessionStatistics statistics_;
    SessionLink link_;
    SharedLayout layout_;
    PointerHandover handover_;
};
