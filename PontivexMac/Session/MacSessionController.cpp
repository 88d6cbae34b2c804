/*
 * Builds, starts, stops and ticks one peer session, and turns every way a connection can end into
 * one disconnect path. create makes the core's lifecycle and scroll handles, and the constructor
 * hands the options to the link, the shared layout and the pointer hand-over. start then installs
 * the tap, network monitor, signal sources, display callback and timer. Callbacks from other
 * threads post to the run loop and hold only a weak pointer, so they do nothing once the
 * controller is gone. stopping_ is the shared guard: once stop() sets it, tick, networkChanged and
 * layoutEditingStarted return at once.
 */
#include "Session/MacSessionController.hpp"

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "Session/StatusText.hpp"

namespace {

// Points kept between the warped cursor and the right edge of the home display; the cursor is also
// centred vertically, so a display at y 0 with height 900 gets y 450.
constexpr std::int32_t kWarpInset = 20;

} // namespace

// ---- Construction -----------------------------------------------------------------------------

std::shared_ptr<MacSessionController> MacSessionController::create(Options options,
                                                                   SessionServices services) {
    // There is no unpinned connection path: a session always knows the one peer it talks to.
    if (options.expectedPeerId.empty()) return nullptr;
    // The handles free themselves on early return, so a failed scroll handle also frees the
    // lifecycle; the raw client and server are not yet in handles here, so they stay the caller's.
    LifecycleHandle lifecycle(px_lifecycle_new());
    if (!lifecycle) return nullptr;
    ScrollHandle scroll(px_scroll_new(options.scrollScale));
    if (!scroll) return nullptr;
    // The constructor is private, so the controller is built with new rather than make_shared.
    std::shared_ptr<MacSessionController> controller(new MacSessionController(
        std::move(options), std::move(services), std::move(lifecycle), std::move(scroll)));
    // An aliasing pointer: it shares ownership of the whole controller but points at link_, so
    // whatever the link keeps of itself keeps the controller alive. It can only be made once the
    // controller's shared_ptr exists.
    controller->link_.bind(std::shared_ptr<SessionLink>(controller, &controller->link_));
    return controller;
}

namespace {

// Moves the strings and discovery out of the options and takes ownership of the raw client and
// server, so it must run once per Options.
SessionLink::Endpoints endpointsOf(MacSessionController::Options& o, LifecycleHandle lifecycle) {
    SessionLink::Endpoints e;
    e.client.reset(o.client);
    e.server.reset(o.server);
    e.lifecycle = std::move(lifecycle);
    e.address = std::move(o.address);
    e.expectedPeerId = std::move(o.expectedPeerId);
    e.automatic = o.automatic;
    e.discovery = std::move(o.discovery);
    return e;
}

// Moves deviceId and configPath out; these fields and the ones moved by endpointsOf do not
// overlap, so the two calls work on the same Options.
SharedLayout::Settings layoutSettingsOf(MacSessionController::Options& o) {
    SharedLayout::Settings s;
    s.deviceId = std::move(o.deviceId);
    s.coordinator = o.coordinator;
    s.configPath = std::move(o.configPath);
    s.preferredModifier = o.preferredModifier;
    s.modifierOverride = o.modifierOverride;
    s.scrollOverride = o.scrollOverride;
    return s;
}

} // namespace

// Members are initialised in declaration order, not list order: services_, runLoop_ and
// statistics_ exist before link_, layout_ and handover_ take references to them. runLoop_ falls
// back to the current thread's loop when the services give none.
MacSessionController::MacSessionController(Options o, SessionServices s, LifecycleHandle lifecycle,
                                           ScrollHandle scroll)
    : services_(std::move(s)),
      runLoop_(services_.runLoop ? services_.runLoop : platform::RunLoop::current()), gate_(o.gate),
      logs_(o.logs), onSnapshot_(std::move(o.onSnapshot)), clipboardEnabled_(o.clipboardEnabled),
      injector_(MacInputInjector::Calls{}, *services_.events, *services_.privacy),
      peerCapabilityMask_(o.peerCapabilityMask),
      link_(*this, endpointsOf(o, std::move(lifecycle)), *services_.clock, runLoop_,
            services_.transportQueue, o.gate, o.ticket),
      layout_(*this, layoutSettingsOf(o), std::move(scroll), *services_.displays, *services_.clock),
      handover_(*this, statistics_, *services_.clock,
                services_.displays->displayBounds(services_.displays->mainDisplay())) {}

// Undoes only what stop() left in place; the flags and timer id make this a no-op after a full
// stop.
MacSessionController::~MacSessionController() {
    // Normally stop() has freed everything; the link releases what is left on the transport
    // queue.
    if (displayCallbackRegistered_) services_.displays->removeReconfiguration(displayCallback_);
    if (timer_) runLoop_->cancelTimer(timer_);
    link_.release(std::move(fileSession_));
}

// ---- Small helpers ----------------------------------------------------------------------------

std::uint64_t MacSessionController::nowNs() const {
    return services_.clock->nowNs();
}
std::uint64_t MacSessionController::nowMs() const {
    // Integer division truncates, so sub-millisecond remainders are dropped.
    return nowNs() / platform::kNanosPerMilli;
}

void MacSessionController::print(const std::string& line) const {
    // Nothing is written unless logging is on; each line is flushed at once.
    if (!logs_) return;
    std::ostream& out = services_.statusOutput ? *services_.statusOutput : std::cout;
    out << line << '\n';
    out.flush();
}

void MacSessionController::perform(std::function<void()> block) {
    runLoop_->post(std::move(block));
}

void MacSessionController::warpCursorHome() {
    const auto& display = handover_.homeDisplay();
    const auto x = display.maxX() - kWarpInset;
    const auto y = display.y + display.height / 2;
    services_.cursor->warpCursor(platform::Point{x, y});
}

bool MacSessionController::atHome() const {
    // tap_ is tested before injector_, and idle() relies on this to dereference tap_ safely.
    return handover_.duplexState() == PX_DUPLEX_LOCAL && tap_ && injector_.isClear();
}

bool MacSessionController::idle() const {
    return atHome() && tap_->isClearToTransfer();
}

void MacSessionController::send(std::vector<std::uint8_t> frame, std::uint64_t captureNs,
                                std::uint64_t queueNs) {
    link_.send(std::move(frame), captureNs, queueNs);
}

void MacSessionController::inputSent(std::uint64_t captureNs, std::uint64_t queueNs,
                                     std::uint64_t sentNs) {
    statistics_.inputSent(captureNs, queueNs, sentNs);
}

// ---- Start and stop ---------------------------------------------------------------------------

px::Result<void, EventTapError> MacSessionController::start(bool installSignals) {
    // Posted blocks may run after the controller is freed, so they capture a weak pointer; tap
    // callbacks use the raw pointer instead.
    std::weak_ptr<MacSessionController> weak = weak_from_this();
    auto* self = this; // the tap lives inside the controller, so it never outlives it
    // A cursor that fails is reported on the main queue; the tap leaves remote mode on this loop.
    auto cursor = MacCursorVisibility::live(
        [weak, loop = runLoop_] {
            // A failing cursor callback is posted to the run loop, where it leaves remote mode and
            // disconnects.
            loop->post([weak] {
                auto c = weak.lock();
                if (!c) return;
                if (c->tap_) c->tap_->setRemoteActive(false);
                c->disconnect("event tap disabled");
            });
        },
        *services_.workspace, *services_.cursor, *services_.mainQueue);
    EventTap::Callbacks callbacks;
    callbacks.handler = [self](const CapturedInput& input) { self->handover_.route(input); };
    callbacks.onDisabled = [self] { self->disconnect("event tap disabled"); };
    callbacks.onEmergency = [self] {
        if (self->gate_) self->gate_->action(AppRunGate::emergency);
        self->disconnect("emergency return");
        self->publishSnapshot();
    };
    // Input is routed only on a valid link with hand-over handles and while the duplex state is
    // selecting, sending or returned.
    callbacks.canRoute = [self] {
        if (!self->linkValid() || !self->handover_.hasHandles()) return false;
        const auto state = self->handover_.duplexState();
        return state == PX_DUPLEX_SELECTING || state == PX_DUPLEX_SENDING ||
               state == PX_DUPLEX_RETURNED;
    };
    callbacks.onCapture = [self](std::uint64_t ns) { self->handover_.setCaptureStarted(ns); };
    // Motion is never forwarded by the tap itself.
    callbacks.forwardMotion = [] { return false; };
    tap_ =
        std::make_unique<EventTap>(std::move(callbacks), std::move(cursor), services_.tapSystem());
    // On failure the tap's error is returned before the monitor, signals, display callback and
    // timer are installed.
    if (auto started = tap_->start(); !started) return started;

    // The network monitor exists only with discovery; missing path and clock services fall back to
    // the live path and the session clock.
    if (link_.discovery()) {
        auto calls = services_.network;
        if (!calls.paths) calls.paths = &platform::liveNetworkPath();
        if (!calls.clock) calls.clock = services_.clock;
        networkMonitor_ = std::make_unique<MacNetworkMonitor>(
            [weak, loop = runLoop_] {
                loop->post([weak] {
                    if (auto c = weak.lock()) c->networkChanged(true);
                });
            },
            std::move(calls));
    }

    if (installSignals) {
        for (const int signal : {SIGINT, SIGTERM}) {
            // The handler runs on the main queue and hops to the run loop. Once the stop completes
            // it flushes all streams and exits with status 0 without running destructors.
            auto source = platform::SignalSource::install(signal, *services_.mainQueue, [weak] {
                auto c = weak.lock();
                if (!c) return;
                c->perform([c] {
                    c->stop([] {
                        std::fflush(nullptr);
                        std::_Exit(0);
                    });
                });
            });
            // A signal whose source could not be installed is skipped.
            if (source) signalSources_.push_back(std::move(source));
        }
    }

    // Display reconfigurations rerun the topology check on the run loop.
    displayCallback_ = services_.displays->registerReconfiguration(
        [weak, loop = runLoop_](platform::DisplayId, std::uint32_t) {
            loop->post([weak] {
                if (auto c = weak.lock()) c->checkLocalTopology();
            });
        });
    displayCallbackRegistered_ = true;

    // The first tick and each later one come kTickMs (100 ms) apart.
    timer_ = runLoop_->addTimer(kTickMs * platform::kNanosPerMilli,
                                kTickMs * platform::kNanosPerMilli, [weak] {
                                    if (auto c = weak.lock()) c->tick();
                                });

    if (logs_) {
        layout_.printLocalDisplays(services_.statusOutput);
        print(std::string("status=starting discovery=") +
              (link_.automatic() ? "automatic" : "manual-address") +
              " protocol=1 display=awaiting-topology. Move through the configured Mac display "
              "edge.");
    }
    // One tick right away, so the first checks do not wait for the timer.
    tick();
    return {};
}

void MacSessionController::stop(std::function<void()> completion) {
    // A second stop returns here, and its completion never runs.
    if (stopping_) return;
    stopping_ = true;
    // The timer goes first so no tick runs during the teardown.
    if (timer_) runLoop_->cancelTimer(timer_);
    timer_ = 0;
    networkMonitor_.reset();

    // Pending attempts are taken from the link before the disconnect and cancelled after it.
    auto session = link_.abandonAttempts();
    disconnect("stopping");
    if (session) session->cancel();
    link_.endAttempt();

    if (tap_) tap_->stop();
    if (displayCallbackRegistered_) {
        services_.displays->removeReconfiguration(displayCallback_);
        displayCallbackRegistered_ = false;
    }
    layout_.freeDesk();
    // Clearing the vector destroys each signal source.
    signalSources_.clear(); // each restores its signal's former disposition
    // The completion is handed to the link, which runs it later on the run loop.
    link_.shutDown(std::move(completion));
}

// ---- The tick ---------------------------------------------------------------------------------

void MacSessionController::tick() {
    if (stopping_) return;
    const auto now = nowMs();

    // Every hand-over wait is bounded.
    if (layout_.proposalExpired(now, kHandOverLimitMs)) disconnect("layout confirmation timeout");
    handover_.checkWaits(now);

    // lastUiStatusMs_ starts at 0, so the first tick publishes once the clock is at least 500 ms.
    if (now - lastUiStatusMs_ >= kSnapshotPeriodMs) {
        publishSnapshot();
        lastUiStatusMs_ = now;
    }

    // With an invalid ticket the rest of the tick is skipped, including reconnect attempts and the
    // keep-alive.
    if (gate_ && !ticketValid()) {
        link_.cancelTickets();
        disconnect("paused or permissions unavailable");
        return;
    }

    // Losing either permission pauses the gate and ends the tick early.
    if (!services_.privacy->listenEventAccess() || !services_.privacy->accessibilityTrusted()) {
        if (gate_) gate_->action(AppRunGate::pause);
        disconnect("permissions lost");
        if (tap_) tap_->setRemoteActive(false);
        publishSnapshot();
        return;
    }

    // A move seen while polling reconnects without forcing rediscovery; the monitor's callback
    // passes true.
    if (link_.discoveryMoved()) networkChanged(false);

    link_.watchAttempt(now);

    if (layout_.topologyCheckDue(now, kTopologyCheckMs)) checkLocalTopology();

    link_.keepAlive(now, handover_.hasHandles());

    // Pointer polling and the clipboard and file exchange happen only while the link is live.
    if (link_.live(now, stopping_)) {
        handover_.pollLocalPointer(now);
        exchangeClipboardAndFiles();
    }

    if (statistics_.windowDue(now)) statisticsWindow(now);
}

// ---- Disconnect and network changes -----------------------------------------------------------

void MacSessionController::disconnect(const std::string& reason) {
    // The file session is moved out first so fileSession_ is empty for the rest of the teardown.
    auto files = std::move(fileSession_);
    handover_.dropLocalPointer();
    // A cursor that was on its way to or from the peer comes home before local input goes
    // through again, so no motion of the user's is undone by it.
    const bool goHome = link_.isConnected() && handover_.hasRouter() &&
                        handover_.routerState() >= PX_ROUTER_ENTERING &&
                        handover_.routerState() <= PX_ROUTER_RETURNING;
    if (goHome) warpCursorHome();
    if (tap_) tap_->setRemoteActive(false);
    // The clipboard session is dropped on every disconnect, connected or not.
    clipboardSession_.reset();

    // Without a live connection and router there is nothing to close: the files go back to the
    // link and no status line is printed.
    if (!link_.isConnected() || !handover_.hasRouter()) {
        link_.release(std::move(files));
        return;
    }

    // The receive pump stops before the hand-over and desk reset.
    link_.stopReceivePump();
    handover_.end();
    layout_.resetDesk();
    if (tap_) tap_->setRemoteActive(false);
    // close() returns the retry delay that the status line shows.
    const auto delay = link_.close(reason, std::move(files));

    print("status=reconnecting reason=" + reason + " retry-ms=" + std::to_string(delay) +
          "; local control restored");
}

void MacSessionController::networkChanged(bool rediscover) {
    if (stopping_) return;
    // Same order as stop(): take pending attempts, disconnect, then cancel them.
    link_.rediscover(rediscover);
    auto session = link_.abandonAttempts();
    disconnect("network changed");
    if (session) session->cancel();
    link_.networkMoved(nowMs());
    print("status=local reason=network-changed; awaiting fresh discovery and authentication");
}

void MacSessionController::layoutEditingStarted() {
    if (stopping_) return;
    // Tickets are cancelled before the disconnect, so editing is not followed by a new connection
    // on an old ticket.
    link_.cancelTickets();
    disconnect("layout editing");
    publishSnapshot();
}

void MacSessionController::applyEditedLayout(const std::vector<std::uint8_t>& document,
                                             std::uint64_t localGeneration,
                                             std::uint64_t remoteGeneration,
                                             std::function<void(int)> completion) {
    // Captures completion by reference; a null completion gets no code.
    auto finish = [&completion](int code) {
        if (completion) completion(code);
    };
    // The topology is refreshed first, so the handles below are current; while stopping both stay
    // empty and the topology-changed code is returned.
    checkLocalTopology();
    auto local = stopping_ ? TopologyHandle() : layout_.localTopology();
    auto remote = stopping_ ? TopologyHandle() : layout_.peerTopologyHandle();
    if (!local || !remote) {
        finish(PX_DESK_TOPOLOGY_CHANGED);
        return;
    }
    // Every older ticket becomes void: this session routes and accepts nothing more.
    if (gate_) gate_->action(AppRunGate::layoutChange);
    link_.cancelSessionTicket();
    // The disconnect comes before the save; local and remote are held here, so the disconnect does
    // not free them.
    disconnect("layout changed");

    const auto [result, publish] = layout_.saveEditedLayout(
        document, localGeneration, remoteGeneration, local.get(), remote.get());
    // A snapshot is published only when the save asks for one; the result code reaches the caller
    // either way.
    if (publish) publishSnapshot();
    finish(result);
}

// ---- Connection -------------------------------------------------------------------------------

void MacSessionController::connectionOpened(RouterHandle router) {
    PxConnection* connection = link_.connection();
    // The layout learns the peer's platform before the hand-over starts.
    layout_.connectionOpened(px_connection_peer_platform(connection));
    fileSession_.reset(px_files_new(connection));
    startClipboardSession();
    // begin() takes the router and new duplex and selection-gate handles; if it refuses, the
    // connection is ended.
    if (!handover_.begin(std::move(router), DuplexHandle(px_duplex_new(connection)),
                         SelectionGateHandle(px_selection_gate_new()))) {
        disconnect("ownership gate unavailable");
        return;
    }
    // The local topology is sent before the receive pump starts.
    sendLocalTopology();
    link_.startReceivePump();
    print("status=connected peer=trusted-public-key protocol=1 display=awaiting-topology");
}

// ---- Statistics and snapshots -----------------------------------------------------------------

void MacSessionController::statisticsWindow(std::uint64_t now) {
    // Reconnecting outranks remote, and remote outranks local.
    const char* status = !link_.isConnected()             ? "reconnecting"
                         : tap_ && tap_->isRemoteActive() ? "remote"
                                                          : "local";
    // Read before closeWindow(), which closes the current window. The window closes even with
    // logging off.
    const double captureToSend = statistics_.sendDelayMs();
    const double perSecond = statistics_.closeWindow(now, injector_.isEntered());
    if (!logs_) return;
    const auto& selected = handover_.selectedRemote();
    const std::string displayWord = selected ? std::to_string(selected->info.routeId) : "none";
    // snprintf truncates anything past 160 bytes.
    char figures[160];
    std::snprintf(figures, sizeof figures,
                  " topology-generation=%" PRIu64
                  " events/s=%.1f capture-to-send-ms=%.3f ack-rtt-ms=%.2f",
                  layout_.remoteTopologyGeneration(), perSecond, captureToSend, link_.lastRttMs());
    print(std::string("status=") + status + " peer=trusted-public-key discovery=" +
          (link_.automatic() ? "automatic" : "manual-address") +
          " protocol=1 display=" + displayWord + figures + " last-failure=" + link_.lastFailure());
    // The discovery snapshot is printed only in automatic mode.
    if (const auto& discovery = link_.discovery(); discovery && link_.automatic()) {
        if (auto snapshot = discovery->snapshot()) print("discovery=" + *snapshot);
    }
}

ConnectionPhase MacSessionController::currentPhase() const {
    // Checked in order: stopping or an invalid ticket means offline, before any link state.
    if (stopping_ || !ticketValid()) return ConnectionPhase::offline;
    if (link_.isConnected()) return ConnectionPhase::connected;
    if (link_.connectingTicket()) {
        // While an attempt runs, its offline phase reads as connecting.
        const auto phase = connectionPhase(px_connect_attempt_phase(link_.attemptHandle()));
        return phase == ConnectionPhase::offline ? ConnectionPhase::connecting : phase;
    }
    const auto& failure = link_.lastFailure();
    if (failure == "authentication failed") return ConnectionPhase::authenticationFailed;
    // rfind with position 0 tests for a prefix: any failure starting with "receiver lacks" counts
    // as incompatible.
    if (failure == "incompatible version" || failure == "incompatible input capabilities" ||
        failure.rfind("receiver lacks", 0) == 0)
        return ConnectionPhase::incompatibleVersion;
    if (failure == "awaiting discovery") return ConnectionPhase::discovering;
    return ConnectionPhase::reconnecting;
}

void MacSessionController::publishSnapshot() {
    SessionSnapshot s;
    s.phase = currentPhase();
    // File status is decoded only when the core wrote a positive length into the 2048-byte buffer.
    if (PxFiles* files = activeFileSession()) {
        std::vector<std::uint8_t> status(kFileStatusBuffer, 0);
        const auto n = px_files_status(files, status.data(), status.size());
        if (n > 0) {
            if (auto decoded = FileTransferStatus::decode(
                    std::string_view(reinterpret_cast<const char*>(status.data()), n)))
                s.files = *decoded;
        }
    }
    const auto& peer = layout_.remoteTopology();
    const auto& selected = handover_.selectedRemote();
    s.connected = link_.isConnected();
    s.remote = tap_ && tap_->isRemoteActive();
    s.receiving = injector_.isEntered();
    s.bidirectional = peer && (peer->capabilities & PX_CAP_REVERSE_CONTROL);
    // The desk counts as ready only while connected and not waiting for an answer to this side's
    // proposal.
    s.deskReady = layout_.desk() && link_.isConnected() && !layout_.proposalAwaitingAnswer();
    if (clipboardSession_) s.clipboardStatus = clipboardSession_->statusText();
    s.selectedDisplay = selected ? selected->id : std::string();
    const auto& failure = link_.lastFailure();
    s.lastError = failure == "none" ? std::string() : failure;
    const auto connections = link_.successfulConnections();
    // The first successful connection is not a reconnect: 3 successful connections give 2, and
    // none gives 0.
    s.reconnectCount = connections ? connections - 1 : 0;
    statistics_.fill(s);
    s.rttMs = link_.lastRttMs();
    s.localGeneration = layout_.localTopologyGeneration();
    s.remoteGeneration = layout_.remoteTopologyGeneration();
    // Local displays carry this device's id and true as the last field; peer displays carry false.
    for (const auto& d : layout_.localDisplays())
        s.displays.push_back(SessionDisplay{layout_.deviceId(), d.id, d.name, d.logicalWidth,
                                            d.logicalHeight, d.nativeWidth, d.nativeHeight,
                                            d.scaleMilli, d.primary, true});
    if (peer) {
        for (const auto& d : peer->displays)
            s.displays.push_back(SessionDisplay{peer->deviceId, d.id, d.name, d.info.logicalWidth,
                                                d.info.logicalHeight, d.info.nativeWidth,
                                                d.info.nativeHeight, d.info.scaleMilli,
                                                d.info.primary == 1, false});
    }
    s.deskJSON = layout_.deskJSON();
    if (onSnapshot_) onSnapshot_(s);
}
