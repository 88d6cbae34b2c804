#include "Session/MacSessionController.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>

#include "AppAPI/MacPeerPolicy.hpp"
#include "Session/SessionFrameBytes.hpp"
#include "Session/StatusText.hpp"

using namespace sessionFrame;

namespace {

constexpr std::int32_t kWarpInset = 20;

// Frames that count as forwarded input for the send statistics.
bool isInputFrame(const std::vector<std::uint8_t>& frame) {
    if (frame.size() < 8) return false;
    const auto type = readU16(frame, 6);
    return (type >= 1 && type <= 5) || type == 18;
}

// A connection handed from the transport queue to the run loop: closed if nobody takes it (the
// controller is gone, or the loop ended before the block ran).
struct PendingConnection {
    PxConnection* connection = nullptr;
    explicit PendingConnection(PxConnection* c) : connection(c) {}
    PendingConnection(const PendingConnection&) = delete;
    PendingConnection& operator=(const PendingConnection&) = delete;
    ~PendingConnection() { px_connection_free(connection); }
    PxConnection* take() { return std::exchange(connection, nullptr); }
};

std::optional<std::string> topologyText(const PxTopology* t, std::size_t index, std::uint8_t kind) {
    std::vector<char> buffer(MacSessionController::kTopologyTextBuffer, 0);
    const auto n = px_topology_string(t, index, kind, buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

std::uint64_t randomStream() {
    std::random_device device;
    std::uniform_int_distribution<std::uint64_t> pick(1, ~std::uint64_t{0});
    std::mt19937_64 engine((std::uint64_t{device()} << 32) ^ device());
    return pick(engine);
}

} // namespace

// What the transport queue shares with the run loop besides the epoch: the send permits and the
// run-gate ticket. Queue blocks hold this strongly and the controller only weakly, so the queue
// never keeps a controller alive and never destroys one.
struct MacSessionController::Shared {
    std::counting_semaphore<kSendsInFlight> pending{kSendsInFlight};
    std::atomic<std::ptrdiff_t> inFlight{0};
    std::shared_ptr<AppRunGate> gate;
    std::uint64_t ticket = 0;
    platform::Clock* clock = nullptr;

    bool ticketValid() const { return !gate || gate->isValid(ticket); }
    bool tryTake() {
        if (!pending.try_acquire()) return false;
        ++inFlight;
        return true;
    }
    void give() {
        --inFlight;
        pending.release();
    }
};

// ---- Topologies -------------------------------------------------------------------------------

std::optional<RemoteTopology> RemoteTopology::decode(std::span<const std::uint8_t> frame) {
    std::unique_ptr<PxTopology, decltype(&px_topology_free)> t(
        px_topology_decode(frame.data(), frame.size()), &px_topology_free);
    if (!t) return std::nullopt;
    RemoteTopology out;
    auto device = topologyText(t.get(), 0, 0);
    if (!device) return std::nullopt;
    out.deviceId = *device;
    const auto count = px_topology_display_count(t.get());
    for (std::size_t i = 0; i < count; ++i) {
        RemoteDisplay display;
        if (!px_topology_display_info(t.get(), i, &display.info)) return std::nullopt;
        auto id = topologyText(t.get(), i, 1);
        auto name = topologyText(t.get(), i, 2);
        if (!id || !name) return std::nullopt;
        display.id = *id;
        display.name = *name;
        out.displays.push_back(std::move(display));
    }
    out.generation = px_topology_generation(t.get());
    out.frame.assign(frame.begin(), frame.end());
    out.capabilities = px_topology_capabilities(t.get());
    out.inputCompatible = px_topology_input_compatible(t.get()) != 0;
    return out;
}

// ---- Construction -----------------------------------------------------------------------------

std::shared_ptr<MacSessionController> MacSessionController::create(Options options,
                                                                   SessionServices services) {
    // There is no unpinned connection path: a session always knows the one peer it talks to.
    if (options.expectedPeerId.empty()) return nullptr;
    PxLifecycle* lifecycle = px_lifecycle_new();
    if (!lifecycle) return nullptr;
    PxScroll* scroll = px_scroll_new(options.scrollScale);
    if (!scroll) {
        px_lifecycle_free(lifecycle);
        return nullptr;
    }
    return std::shared_ptr<MacSessionController>(
        new MacSessionController(std::move(options), std::move(services), lifecycle, scroll));
}

MacSessionController::MacSessionController(Options o, SessionServices s, PxLifecycle* lifecycle,
                                           PxScroll* scroll)
    : services_(std::move(s)),
      runLoop_(services_.runLoop ? services_.runLoop : platform::RunLoop::current()),
      queue_(services_.transportQueue), shared_(std::make_shared<Shared>()), gate_(o.gate),
      ticket_(o.ticket), logs_(o.logs), onSnapshot_(std::move(o.onSnapshot)),
      clipboardEnabled_(o.clipboardEnabled),
      injector_(MacInputInjector::Calls{}, *services_.events, *services_.privacy),
      client_(o.client), server_(o.server), lifecycle_(lifecycle), address_(std::move(o.address)),
      deviceId_(std::move(o.deviceId)), expectedPeerId_(std::move(o.expectedPeerId)),
      automatic_(o.automatic), discovery_(std::move(o.discovery)), coordinator_(o.coordinator),
      configPath_(std::move(o.configPath)), modifierOverride_(o.modifierOverride),
      preferredModifier_(o.preferredModifier), preferredModifierOverride_(o.modifierOverride),
      scrollOverride_(o.scrollOverride), scroll_(scroll), modifierPolicy_(o.preferredModifier),
      peerCapabilityMask_(o.peerCapabilityMask) {
    if (!queue_) queue_ = std::make_shared<platform::SerialQueue>(kTransportQueueLabel);
    shared_->gate = gate_;
    shared_->ticket = ticket_;
    shared_->clock = services_.clock;
    discoveryEpoch_ = discovery_ ? discovery_->epoch() : 0;

    if (!coordinator_) {
        std::ifstream in(configPath_ + kProposalSuffix, std::ios::binary);
        if (in) {
            std::vector<std::uint8_t> bytes;
            char c;
            while (bytes.size() <= kProposalLimit && in.get(c))
                bytes.push_back(static_cast<std::uint8_t>(c));
            if (!in.bad() && bytes.size() <= kProposalLimit) stagedDesk_ = std::move(bytes);
        }
    }
    localDisplays_ = MacDisplayTopology::current(*services_.displays);
    display_ = services_.displays->displayBounds(services_.displays->mainDisplay());
}

MacSessionController::~MacSessionController() {
    // Normally stop() has freed everything. A controller dropped without it still releases its
    // handles, on the transport queue behind any block that may use them.
    if (displayCallbackRegistered_) services_.displays->removeReconfiguration(displayCallback_);
    if (timer_) runLoop_->cancelTimer(timer_);
    stopReceivePump();
    if (epoch_) epoch_->invalidate();
    queue_->async([connection = connection_, router = router_, duplex = duplex_,
                   gate = receiveGate_, pointer = localPointer_, desk = desk_, client = client_,
                   server = server_, lifecycle = lifecycle_, scroll = scroll_, files = fileSession_,
                   discovery = discovery_] {
        px_router_free(router);
        px_duplex_free(duplex);
        px_selection_gate_free(gate);
        px_pointer_local_free(pointer);
        px_desk_free(desk);
        px_connection_free(connection);
        px_files_free(files);
        px_client_free(client);
        px_server_free(server);
        px_lifecycle_free(lifecycle);
        px_scroll_free(scroll);
        if (discovery) discovery->close();
    });
}

// ---- Small helpers ----------------------------------------------------------------------------

std::uint64_t MacSessionController::nowNs() const {
    return services_.clock->nowNs();
}
std::uint64_t MacSessionController::nowMs() const {
    return nowNs() / platform::kNanosPerMilli;
}
bool MacSessionController::ticketValid() const {
    return shared_->ticketValid();
}

void MacSessionController::print(const std::string& line) const {
    if (!logs_) return;
    std::ostream& out = services_.statusOutput ? *services_.statusOutput : std::cout;
    out << line << '\n';
    out.flush();
}

std::size_t MacSessionController::sendsInFlight() const {
    return static_cast<std::size_t>(shared_->inFlight.load());
}

void MacSessionController::perform(std::function<void()> block) {
    runLoop_->post(std::move(block));
}

void MacSessionController::warpCursorHome() {
    const auto x = display_.maxX() - kWarpInset;
    const auto y = display_.y + display_.height / 2;
    services_.cursor->warpCursor(platform::Point{x, y});
}

// ---- Start and stop ---------------------------------------------------------------------------

px::Result<void, EventTapError> MacSessionController::start() {
    std::weak_ptr<MacSessionController> weak = weak_from_this();
    auto* self = this; // the tap lives inside the controller, so it never outlives it
    // A cursor that fails is reported on the main queue; the tap leaves remote mode on this loop.
    auto cursor = MacCursorVisibility::live(
        [weak, loop = runLoop_] {
            loop->post([weak] {
                auto c = weak.lock();
                if (!c) return;
                if (c->tap_) c->tap_->setRemoteActive(false);
                c->disconnect("event tap disabled");
            });
        },
        *services_.workspace, *services_.cursor, *services_.mainQueue);
    EventTap::Callbacks callbacks;
    callbacks.handler = [self](const CapturedInput& input) { self->route(input); };
    callbacks.onDisabled = [self] { self->disconnect("event tap disabled"); };
    callbacks.onEmergency = [self] {
        if (self->gate_) self->gate_->action(AppRunGate::emergency);
        self->disconnect("emergency return");
        self->publishSnapshot();
    };
    callbacks.canRoute = [self] {
        if (self->stopping_ || !self->ticketValid() || !self->connection_ || !self->epoch_ ||
            !self->epoch_->valid() || !self->duplex_)
            return false;
        const auto state = px_duplex_state(self->duplex_);
        return state == 2 || state == 3 || state == 5; // selecting, sending, returned
    };
    callbacks.onCapture = [self](std::uint64_t ns) { self->captureStartedNs_ = ns; };
    callbacks.forwardMotion = [] { return false; };
    tap_ =
        std::make_unique<EventTap>(std::move(callbacks), std::move(cursor), services_.tapSystem());
    if (auto started = tap_->start(); !started) return started;

    if (discovery_) {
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

    displayCallback_ = services_.displays->registerReconfiguration(
        [weak, loop = runLoop_](platform::DisplayId, std::uint32_t) {
            loop->post([weak] {
                if (auto c = weak.lock()) c->checkLocalTopology();
            });
        });
    displayCallbackRegistered_ = true;

    timer_ = runLoop_->addTimer(kTickMs * platform::kNanosPerMilli,
                                kTickMs * platform::kNanosPerMilli, [weak] {
                                    if (auto c = weak.lock()) c->tick();
                                });

    if (logs_) {
        if (services_.statusOutput)
            MacDisplayTopology::printDisplays(localDisplays_, localTopologyGeneration_,
                                              *services_.statusOutput);
        else
            MacDisplayTopology::printDisplays(localDisplays_, localTopologyGeneration_);
        print(std::string("status=starting discovery=") +
              (automatic_ ? "automatic" : "manual-address") +
              " protocol=1 display=awaiting-topology. Move through the configured Mac display "
              "edge.");
    }
    tick();
    return {};
}

void MacSessionController::stop(std::function<void()> completion) {
    if (stopping_) return;
    stopping_ = true;
    if (timer_) runLoop_->cancelTimer(timer_);
    timer_ = 0;
    networkMonitor_.reset();

    if (connectingTicket_) connectingTicket_->cancel();
    auto session = std::move(sessionTicket_);
    disconnect("stopping");
    if (session) session->cancel();
    generation_ = 0;

    if (tap_) tap_->stop();
    if (displayCallbackRegistered_) {
        services_.displays->removeReconfiguration(displayCallback_);
        displayCallbackRegistered_ = false;
    }
    px_desk_free(std::exchange(desk_, nullptr));

    // Behind every block queued so far (the final frame and close of the disconnect above).
    queue_->async([client = std::exchange(client_, nullptr),
                   server = std::exchange(server_, nullptr),
                   lifecycle = std::exchange(lifecycle_, nullptr),
                   scroll = std::exchange(scroll_, nullptr), discovery = std::move(discovery_),
                   loop = runLoop_, completion = std::move(completion)]() mutable {
        px_client_free(client);
        px_server_free(server);
        px_lifecycle_free(lifecycle);
        px_scroll_free(scroll);
        if (discovery) discovery->close();
        discovery.reset();
        loop->post([completion = std::move(completion)] {
            if (completion) completion();
        });
    });
}

// ---- The tick ---------------------------------------------------------------------------------

void MacSessionController::tick() {
    if (stopping_) return;
    const auto now = nowMs();

    // Every hand-over wait is bounded.
    if (stagedDeskSent_ && now - stagedDeskStartedMs_ >= kHandOverLimitMs)
        disconnect("layout confirmation timeout");
    if ((entryAwaitingAck_ || returningPointer_) &&
        now - pointerTransitionStarted_ >= kHandOverLimitMs)
        disconnect("cursor transition confirmation timeout");
    if (selectionRequest_ && now - selectionStartedMs_ >= kHandOverLimitMs)
        disconnect("selection timeout");
    if (receivingDisplay_ && !injector_.isEntered() &&
        now - receivingStartedMs_ >= kHandOverLimitMs)
        disconnect("reverse entry timeout");

    if (now - lastUiStatusMs_ >= kSnapshotPeriodMs) {
        publishSnapshot();
        lastUiStatusMs_ = now;
    }

    if (gate_ && !ticketValid()) {
        if (connectingTicket_) connectingTicket_->cancel();
        if (sessionTicket_) sessionTicket_->cancel();
        disconnect("paused or permissions unavailable");
        return;
    }

    if (!services_.privacy->listenEventAccess() || !services_.privacy->accessibilityTrusted()) {
        if (gate_) gate_->action(AppRunGate::pause);
        disconnect("permissions lost");
        if (tap_) tap_->setRemoteActive(false);
        publishSnapshot();
        return;
    }

    if (discovery_ && discovery_->epoch() != discoveryEpoch_) networkChanged(false);

    watchAttempt(now);

    if (now - lastTopologyCheckMs_ >= kTopologyCheckMs) {
        lastTopologyCheckMs_ = now;
        checkLocalTopology();
    }

    if (connection_ || connectingTicket_) {
        if (px_lifecycle_expired(lifecycle_, now)) {
            disconnect("heartbeat timeout");
        } else if (now - lastHeartbeatMs_ >= kHeartbeatPeriodMs) {
            lastHeartbeatMs_ = now;
            if (connection_ && router_ && duplex_) sendHeartbeat();
        }
    } else {
        scheduleAttempt(now);
    }

    if (connection_ && !stopping_ && ticketValid() && !px_lifecycle_expired(lifecycle_, now)) {
        pollLocalPointer(now);
        exchangeClipboardAndFiles();
    }

    if (now - lastStatusMs_ >= kStatisticsWindowMs) statisticsWindow(now);
}

// ---- Disconnect and network changes -----------------------------------------------------------

void MacSessionController::disconnect(const std::string& reason) {
    PxFiles* files = std::exchange(fileSession_, nullptr);
    px_pointer_local_free(std::exchange(localPointer_, nullptr));
    if (tap_) tap_->setRemoteActive(false);
    clipboardSession_.reset();

    if (!connection_ || !router_) {
        if (files) queue_->async([files] { px_files_free(files); });
        return;
    }

    stopReceivePump();
    injector_.releaseAll();
    receivingDisplay_.reset();
    sendingPointerLease_ = 0;
    receivingPointerLease_ = 0;
    peerPointerClear_ = true;
    entryAwaitingAck_ = false;
    returningPointer_.reset();
    pendingCaptured_.clear(); // held for a hand-over of this connection: never replayed later
    px_duplex_free(std::exchange(duplex_, nullptr));
    px_selection_gate_free(std::exchange(receiveGate_, nullptr));
    selectionRequest_.reset();
    cancelledSelection_.reset();
    deferredInput_.clear();
    heartbeatRequests_.clear();

    const auto routerState = px_router_state(router_);

    epoch_->invalidate();
    epoch_.reset();
    PxConnection* connection = std::exchange(connection_, nullptr);
    connectionSerial_ = 0;
    PxRouter* router = std::exchange(router_, nullptr);
    auto ticket = std::move(sessionTicket_);
    px_router_disconnected(router);
    px_router_free(router);
    if (desk_) px_desk_reset(desk_);
    sourceKeys_.clear();
    targetCounts_.clear();
    if (tap_) tap_->setRemoteActive(false);

    const auto now = nowMs();
    const auto delay = px_lifecycle_failed(lifecycle_, generation_, now);
    if (server_) generation_ = 0;
    lastFailure_ = reason;

    ++sequence_;
    std::vector<std::uint8_t> release(kEventBuffer, 0);
    const auto length = px_encode_event(session_, sequence_, nowNs(), message::kReleaseAll, 0, 0, 0,
                                        release.data(), release.size());
    // The release-all and the close go behind everything already queued for this connection.
    queue_->async(
        [release = std::move(release), length, connection, files, ticket = std::move(ticket)] {
            if (length > 0)
                px_connection_send(connection, release.data(), static_cast<std::size_t>(length));
            px_connection_free(connection);
            px_files_free(files);
        });

    if (routerState >= kRouterEntering && routerState <= kRouterReturning) warpCursorHome();

    print("status=reconnecting reason=" + reason + " retry-ms=" + std::to_string(delay) +
          "; local control restored");
}

void MacSessionController::networkChanged(bool rediscover) {
    if (stopping_) return;
    if (rediscover && discovery_) discovery_->networkChanged();
    discoveryEpoch_ = discovery_ ? discovery_->epoch() : 0;
    if (connectingTicket_) connectingTicket_->cancel();
    auto session = std::move(sessionTicket_);
    disconnect("network changed");
    if (session) session->cancel();
    px_lifecycle_network_changed(lifecycle_, nowMs());
    generation_ = 0;
    lastFailure_ = "network changed";
    print("status=local reason=network-changed; awaiting fresh discovery and authentication");
}

void MacSessionController::layoutEditingStarted() {
    if (stopping_) return;
    if (sessionTicket_) sessionTicket_->cancel();
    if (connectingTicket_) connectingTicket_->cancel();
    disconnect("layout editing");
    publishSnapshot();
}

// ---- Connection establishment -----------------------------------------------------------------

void MacSessionController::scheduleAttempt(std::uint64_t now) {
    if (server_)
        scheduleAccept(now);
    else
        scheduleConnect(now);
}

void MacSessionController::scheduleAccept(std::uint64_t now) {
    // Accept polls reuse one lifecycle attempt until a peer actually arrives, so waiting costs
    // no back-off.
    if (generation_ == 0) {
        const auto id = px_lifecycle_start(lifecycle_, now);
        if (id == 0) return;
        generation_ = id;
    }
    std::shared_ptr<ConnectionTicket> ticket =
        ConnectionTicket::create(ConnectionTicket::kListener, discoveryEpoch_, *services_.clock);
    if (!ticket) return;
    connectingTicket_ = ticket;
    std::weak_ptr<MacSessionController> weak = weak_from_this();
    queue_->async([weak, server = server_, id = generation_, ticket, loop = runLoop_] {
        auto accepted = std::make_shared<PendingConnection>(
            weak.expired() ? nullptr : px_server_accept(server));
        loop->post([weak, accepted, id, ticket] {
            auto self = weak.lock();
            if (!self) return;
            if (accepted->connection || self->stopping_ || !self->ticketValid() ||
                id != self->generation_ || ticket->cancelled()) {
                self->connectionFinished(accepted->take(), id, ticket);
            } else if (self->connectingTicket_ == ticket) {
                self->connectingTicket_.reset();
            }
        });
    });
}

void MacSessionController::scheduleConnect(std::uint64_t now) {
    const auto id = px_lifecycle_start(lifecycle_, now);
    if (id == 0) return;
    generation_ = id;

    std::shared_ptr<ConnectionTicket> ticket;
    if (!automatic_) {
        ticket = ConnectionTicket::create(address_, discoveryEpoch_, *services_.clock);
    } else if (discovery_) {
        if (auto endpoint = discovery_->next(expectedPeerId_))
            ticket = ConnectionTicket::create(endpoint->first, endpoint->second, *services_.clock);
    }
    if (!ticket) {
        px_lifecycle_failed(lifecycle_, id, now);
        if (lastFailure_ != "awaiting discovery")
            print("status=local reason=awaiting-discovery; no trusted peer address available");
        lastFailure_ = "awaiting discovery";
        return;
    }
    connectingTicket_ = ticket;
    std::weak_ptr<MacSessionController> weak = weak_from_this();
    queue_->async([weak, client = client_, id, ticket, loop = runLoop_] {
        auto connected = std::make_shared<PendingConnection>(
            weak.expired()
                ? nullptr
                : px_client_connect_attempt(client, ticket->address().c_str(), ticket->handle()));
        loop->post([weak, connected, id, ticket] {
            if (auto self = weak.lock()) self->connectionFinished(connected->take(), id, ticket);
        });
    });
}

bool MacSessionController::attemptStillCurrent(const ConnectionTicket& ticket) const {
    if (server_) return discovery_ && ticket.networkEpoch() == discovery_->epoch();
    if (!discovery_) return true;
    if (!automatic_) return ticket.networkEpoch() == discovery_->epoch();
    return discovery_->isValid(expectedPeerId_, ticket.address(), ticket.networkEpoch());
}

void MacSessionController::watchAttempt(std::uint64_t now) {
    if (!connectingTicket_ || connectingTicket_->cancelled()) return;
    if (attemptStillCurrent(*connectingTicket_) &&
        now - connectingTicket_->startedMs() < kAttemptLimitMs)
        return;
    connectingTicket_->cancel();
    px_lifecycle_network_changed(lifecycle_, now);
    generation_ = 0;
    lastFailure_ = "discovery candidate changed";
}

void MacSessionController::closeOnQueue(PxConnection* connection) {
    if (connection) queue_->async([connection] { px_connection_free(connection); });
}

void MacSessionController::connectionFinished(PxConnection* connection, std::uint64_t generation,
                                              const std::shared_ptr<ConnectionTicket>& ticket) {
    if (connectingTicket_ == ticket) connectingTicket_.reset();
    const auto now = nowMs();

    if (stopping_ || !ticketValid() || generation != generation_ || ticket->cancelled() ||
        !attemptStillCurrent(*ticket)) {
        closeOnQueue(connection);
        if (!stopping_ && generation == generation_)
            px_lifecycle_failed(lifecycle_, generation, now);
        return;
    }

    if (!connection) {
        const auto delay = px_lifecycle_failed(lifecycle_, generation, now);
        const auto phase = connectionPhase(px_connect_attempt_phase(ticket->handle()));
        if (phase == ConnectionPhase::incompatibleVersion)
            lastFailure_ = "incompatible version";
        else if (phase == ConnectionPhase::authenticationFailed)
            lastFailure_ = "authentication failed";
        else
            lastFailure_ = "connect";
        print("status=reconnecting reason=connect retry-ms=" + std::to_string(delay));
        return;
    }

    PxRouter* router = px_router_new(connection);
    if (!router) {
        closeOnQueue(connection);
        px_lifecycle_failed(lifecycle_, generation, now);
        return;
    }
    if (!px_lifecycle_connected(lifecycle_, generation, now)) {
        // Reported as a failure too, so the lifecycle paces a new attempt instead of waiting on
        // this one for good.
        px_router_free(router);
        closeOnQueue(connection);
        px_lifecycle_failed(lifecycle_, generation, now);
        return;
    }

    const auto platform = px_connection_peer_platform(connection);
    modifierPolicy_ = MacPeerPolicy::modifierPolicy(platform, preferredModifier_);
    modifierOverride_ = platform == 1 ? 1 : preferredModifierOverride_;

    connection_ = connection;
    connectionSerial_ = ++nextConnectionSerial_;
    ++successfulConnections_;
    duplex_ = px_duplex_new(connection);
    receiveGate_ = px_selection_gate_new();
    fileSession_ = px_files_new(connection);
    startClipboardSession();
    sessionTicket_ = ticket;
    epoch_ = std::make_shared<TransportEpoch>();
    router_ = router;

    if (!duplex_ || !receiveGate_) {
        disconnect("ownership gate unavailable");
        return;
    }

    session_ = randomStream();
    sequence_ = 0;

    remoteDeviceId_.reset();
    remoteTopologyGeneration_ = 0;
    selectedRemote_.reset();
    remoteSnapshot_.reset();
    sharedDeskJSON_.reset();
    stagedDeskSent_ = false;
    px_desk_free(std::exchange(desk_, nullptr));
    sourceKeys_.clear();
    targetCounts_.clear();
    lastHeartbeatMs_ = 0;

    sendLocalTopology();
    startReceivePump();

    print("status=connected peer=trusted-public-key protocol=1 display=awaiting-topology");
}

// ---- Transport queue --------------------------------------------------------------------------

void MacSessionController::send(std::vector<std::uint8_t> frame, std::uint64_t captureNs,
                                std::uint64_t queueNs) {
    if (!connection_ || !epoch_) return;
    if (!shared_->tryTake()) {
        disconnect("send queue full");
        return;
    }
    const bool input = isInputFrame(frame);
    if (queueNs == 0) queueNs = nowNs();
    std::weak_ptr<MacSessionController> weak = weak_from_this();
    queue_->async([weak, shared = shared_, epoch = epoch_, frame = std::move(frame),
                   connection = connection_, serial = connectionSerial_, generation = generation_,
                   input, captureNs, queueNs, loop = runLoop_] {
        if (epoch->valid() && !weak.expired() && shared->ticketValid()) {
            const bool failed = px_connection_send(connection, frame.data(), frame.size()) != 0;
            const auto sentNs = shared->clock->nowNs();
            if (failed) epoch->invalidate();
            loop->post([weak, serial, generation, failed, input, captureNs, queueNs, sentNs] {
                auto self = weak.lock();
                if (!self || serial != self->connectionSerial_ || generation != self->generation_)
                    return;
                if (failed) {
                    self->disconnect("transport send");
                } else if (input) {
                    ++self->sent_;
                    self->captureToQueue_.add(captureNs, queueNs);
                    self->queueToSend_.add(queueNs, sentNs);
                }
            });
        }
        shared->give();
    });
}

void MacSessionController::startReceivePump() {
    if (!epoch_) return;
    stopReceivePump();
    std::weak_ptr<MacSessionController> weak = weak_from_this();
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(kMaxFrame);
    receivePump_ = queue_->loop().addTimer(
        0, kPumpPeriodMs * platform::kNanosPerMilli,
        [weak, shared = shared_, epoch = epoch_, connection = connection_,
         serial = connectionSerial_, generation = generation_, loop = runLoop_, buffer] {
            if (weak.expired() || !epoch->valid() || !shared->ticketValid()) return;
            std::vector<std::pair<std::vector<std::uint8_t>, std::uint64_t>> frames;
            bool failed = false;
            for (int i = 0; i < kPumpFramesPerWake; ++i) {
                std::fill(buffer->begin(), buffer->end(), 0);
                const auto n = px_connection_poll(connection, buffer->data(), buffer->size());
                if (n < 0) {
                    failed = true;
                    epoch->invalidate();
                    break;
                }
                if (n == 0) break;
                frames.emplace_back(std::vector<std::uint8_t>(buffer->begin(), buffer->begin() + n),
                                    shared->clock->nowNs());
            }
            if (frames.empty() && !failed) return;
            loop->post([weak, serial, generation, failed, frames = std::move(frames)]() mutable {
                if (auto self = weak.lock())
                    self->deliverPolledFrames(serial, generation, failed, std::move(frames));
            });
        });
}

void MacSessionController::stopReceivePump() {
    if (receivePump_) queue_->loop().cancelTimer(receivePump_);
    receivePump_ = 0;
}

void MacSessionController::deliverPolledFrames(
    std::uint64_t serial, std::uint64_t generation, bool failed,
    std::vector<std::pair<std::vector<std::uint8_t>, std::uint64_t>> frames) {
    if (serial != connectionSerial_ || generation != generation_ || stopping_ || !ticketValid())
        return;
    if (failed) {
        disconnect("transport or heartbeat");
        return;
    }
    for (const auto& [frame, receivedNs] : frames) {
        handleFrame(frame, receivedNs);
        if (serial != connectionSerial_) break;
    }
}

// ---- Heartbeat --------------------------------------------------------------------------------

void MacSessionController::sendHeartbeat() {
    const auto ns = nowNs();
    ++sequence_;
    std::vector<std::uint8_t> frame(kEventBuffer, 0);
    const auto n = px_encode_event(session_, sequence_, ns, message::kHeartbeat, 0, 0, 0,
                                   frame.data(), frame.size());
    if (n < 1) {
        disconnect("encode");
        return;
    }
    frame.resize(static_cast<std::size_t>(n));
    heartbeatRequests_[sequence_] = ns;
    send(std::move(frame), ns);
}

void MacSessionController::answerHeartbeat(const std::vector<std::uint8_t>& received) {
    if (!remoteSnapshot_ || !(remoteSnapshot_->capabilities & capability::kHeartbeat)) {
        disconnect("unnegotiated peer heartbeat");
        return;
    }
    if (!router_ || !duplex_ || !connection_) return;
    const auto ns = nowNs();
    ++sequence_;
    const auto acknowledged = readU64(received, 16);
    std::vector<std::uint8_t> frame(kEventBuffer, 0);
    const auto n =
        px_encode_event(session_, sequence_, ns, message::kHeartbeatAck,
                        static_cast<std::uint32_t>(acknowledged >> 32),
                        static_cast<std::uint32_t>(acknowledged), 0, frame.data(), frame.size());
    if (n < 1) {
        disconnect("encode");
        return;
    }
    frame.resize(static_cast<std::size_t>(n));
    send(std::move(frame), ns);
}

void MacSessionController::acknowledgementReceived(const std::vector<std::uint8_t>& frame) {
    if (frame.size() < kHeaderSize + 8) {
        disconnect("unexpected heartbeat acknowledgement");
        return;
    }
    const auto found = heartbeatRequests_.find(readU64(frame, kHeaderSize));
    if (found == heartbeatRequests_.end()) {
        disconnect("unexpected heartbeat acknowledgement");
        return;
    }
    const auto sentNs = found->second;
    heartbeatRequests_.erase(found);
    const auto ns = nowNs();
    const auto now = ns / platform::kNanosPerMilli;
    lastRttMs_ = static_cast<double>(now - sentNs / platform::kNanosPerMilli); // whole ms
    lastRttNs_ = ns - sentNs;
    ++answeredHeartbeats_;
    px_lifecycle_acknowledged(lifecycle_, generation_, now);
}

// ---- Display topology exchange ----------------------------------------------------------------

PxTopology* MacSessionController::buildLocalTopology() const {
    PxTopology* topology = px_topology_new(deviceId_.c_str(), localTopologyGeneration_);
    if (!topology) return nullptr;
    for (const auto& d : localDisplays_) {
        PxDisplayInfo info{};
        info.routeId = d.routeId;
        info.x = d.x;
        info.y = d.y;
        info.width = d.width;
        info.height = d.height;
        info.logicalWidth = d.logicalWidth;
        info.logicalHeight = d.logicalHeight;
        info.nativeWidth = d.nativeWidth;
        info.nativeHeight = d.nativeHeight;
        info.scaleMilli = d.scaleMilli;
        info.rotationDegrees = d.rotationDegrees;
        info.primary = d.primary ? 1 : 0;
        if (!px_topology_add_display(topology, d.id.c_str(), d.name.c_str(), &info)) {
            px_topology_free(topology);
            return nullptr;
        }
    }
    return topology;
}

void MacSessionController::sendLocalTopology() {
    if (!connection_ || !router_) return;
    PxTopology* topology = buildLocalTopology();
    if (!topology) {
        disconnect("local topology invalid");
        return;
    }
    ++sequence_;
    std::vector<std::uint8_t> frame(kMaxFrame, 0);
    const auto n = px_topology_encode(topology, session_, sequence_, frame.data(), frame.size());
    px_topology_free(topology);
    if (n <= 0) {
        disconnect("local topology too large");
        return;
    }
    frame.resize(static_cast<std::size_t>(n));
    if (!shared_->tryTake()) {
        disconnect("send queue full");
        return;
    }
    std::weak_ptr<MacSessionController> weak = weak_from_this();
    queue_->async([weak, shared = shared_, epoch = epoch_, frame = std::move(frame),
                   connection = connection_, serial = connectionSerial_, generation = generation_,
                   loop = runLoop_] {
        if (epoch->valid() && !weak.expired() && shared->ticketValid()) {
            const bool failed = px_connection_send(connection, frame.data(), frame.size()) != 0;
            if (failed) epoch->invalidate();
            loop->post([weak, serial, generation, failed] {
                auto self = weak.lock();
                if (self && failed && serial == self->connectionSerial_ &&
                    generation == self->generation_)
                    self->disconnect("topology send");
            });
        }
        shared->give();
    });
}

void MacSessionController::checkLocalTopology() {
    if (stopping_) return;
    auto displays = MacDisplayTopology::current(*services_.displays);
    if (displays == localDisplays_) return;
    localDisplays_ = std::move(displays);
    ++localTopologyGeneration_;
    display_ = services_.displays->displayBounds(services_.displays->mainDisplay());
    if (logs_) {
        if (services_.statusOutput)
            MacDisplayTopology::printDisplays(localDisplays_, localTopologyGeneration_,
                                              *services_.statusOutput);
        else
            MacDisplayTopology::printDisplays(localDisplays_, localTopologyGeneration_);
    }
    if ((tap_ && tap_->isRemoteActive()) || (duplex_ && px_duplex_state(duplex_) != kDuplexLocal)) {
        disconnect("local display topology changed");
        return;
    }
    sendLocalTopology();
    applyDesk();
}

void MacSessionController::handlePeerTopology(const RemoteTopology& announced) {
    if (!connection_) return;
    RemoteTopology t = announced;
    t.capabilities &= peerCapabilityMask_;
    if (t.deviceId != expectedPeerId_ || remoteTopologyGeneration_ >= t.generation ||
        (remoteDeviceId_ && *remoteDeviceId_ != t.deviceId)) {
        disconnect("topology generation or device changed");
        return;
    }
    if (!t.inputCompatible) {
        disconnect("incompatible input capabilities");
        return;
    }
    remoteDeviceId_ = t.deviceId;
    remoteTopologyGeneration_ = t.generation;
    if (!(t.capabilities & capability::kVirtualDesk)) {
        disconnect("receiver lacks VIRTUAL_DESK_V1; update both prototypes");
        return;
    }
    if ((tap_ && tap_->isRemoteActive()) || (duplex_ && px_duplex_state(duplex_) != kDuplexLocal)) {
        disconnect("remote display topology changed");
        return;
    }
    {
        std::unique_ptr<PxTopology, decltype(&px_topology_free)> decoded(
            router_ ? px_topology_decode(t.frame.data(), t.frame.size()) : nullptr,
            &px_topology_free);
        if (!decoded) {
            disconnect("peer capabilities unavailable");
            return;
        }
        if (!px_router_peer_topology(router_, decoded.get())) {
            disconnect("incompatible input capabilities");
            return;
        }
    }
    if (clipboardSession_) clipboardSession_->peer(t.capabilities);
    if (!receiveGate_ || !px_selection_gate_topology(receiveGate_, t.capabilities)) {
        disconnect("reverse capabilities changed");
        return;
    }
    remoteSnapshot_ = t;
    selectedRemote_.reset();
    for (const auto& d : t.displays) {
        if (d.info.primary == 1) {
            selectedRemote_ = d;
            break;
        }
    }
    if (!selectedRemote_ && !t.displays.empty()) selectedRemote_ = t.displays.front();
    applyDesk();
    if (connection_) printPeerTopology(t);
}

void MacSessionController::printPeerTopology(const RemoteTopology& t) const {
    if (!logs_) return;
    print("Device: " + statusText::escaped(t.deviceId) +
          " topology-generation=" + std::to_string(t.generation));
    for (const auto& d : t.displays) {
        const auto& i = d.info;
        print("Display: id=" + statusText::escaped(d.id) + " name=" + statusText::escaped(d.name) +
              " local=(" + std::to_string(i.x) + "," + std::to_string(i.y) + ") " +
              std::to_string(i.width) + "x" + std::to_string(i.height) +
              " logical=" + std::to_string(i.logicalWidth) + "x" + std::to_string(i.logicalHeight) +
              " native=" + std::to_string(i.nativeWidth) + "x" + std::to_string(i.nativeHeight) +
              " scale=" + MacDisplayTopology::formatScale(i.scaleMilli) + "% rotation=" +
              std::to_string(i.rotationDegrees) + " primary=" + (i.primary ? "true" : "false"));
    }
    print(std::string("status=") + (tap_ && tap_->isRemoteActive() ? "remote" : "local") +
          " selected-display=" +
          (selectedRemote_ ? statusText::escaped(selectedRemote_->id) : std::string("none")) +
          " route=" + std::to_string(selectedRemote_ ? selectedRemote_->info.routeId : 0));
}

// ---- Statistics and snapshots -----------------------------------------------------------------

void MacSessionController::statisticsWindow(std::uint64_t now) {
    const char* status = !connection_                     ? "reconnecting"
                         : tap_ && tap_->isRemoteActive() ? "remote"
                                                          : "local";
    const auto count = injector_.isEntered() ? receivedInput_ : sent_;
    const double elapsed = static_cast<double>(now - lastStatusMs_) / 1000.0;
    const double perSecond = static_cast<double>(count) / std::max(elapsed, 1.0);
    const double captureToSend = captureToQueue_.milliseconds + queueToSend_.milliseconds;
    const std::string displayWord =
        selectedRemote_ ? std::to_string(selectedRemote_->info.routeId) : "none";
    if (logs_) {
        char figures[160];
        std::snprintf(figures, sizeof figures,
                      " topology-generation=%" PRIu64
                      " events/s=%.1f capture-to-send-ms=%.3f ack-rtt-ms=%.2f",
                      remoteTopologyGeneration_, perSecond, captureToSend, lastRttMs_);
        print(std::string("status=") + status + " peer=trusted-public-key discovery=" +
              (automatic_ ? "automatic" : "manual-address") + " protocol=1 display=" + displayWord +
              figures + " last-failure=" + lastFailure_);
        if (discovery_ && automatic_) {
            if (auto snapshot = discovery_->snapshot()) print("discovery=" + *snapshot);
        }
    }
    statsRate_ = perSecond;
    categoryRates_ = EventCategoryRates(categoryTotals_, elapsed);
    categoryTotals_ = EventCategoryTotals{};
    lastStatusMs_ = now;
    sent_ = 0;
    receivedInput_ = 0;
}

ConnectionPhase MacSessionController::currentPhase() const {
    if (stopping_ || !ticketValid()) return ConnectionPhase::offline;
    if (connection_) return ConnectionPhase::connected;
    if (connectingTicket_) {
        const auto phase = connectionPhase(px_connect_attempt_phase(connectingTicket_->handle()));
        return phase == ConnectionPhase::offline ? ConnectionPhase::connecting : phase;
    }
    if (lastFailure_ == "authentication failed") return ConnectionPhase::authenticationFailed;
    if (lastFailure_ == "incompatible version" ||
        lastFailure_ == "incompatible input capabilities" ||
        lastFailure_.rfind("receiver lacks", 0) == 0)
        return ConnectionPhase::incompatibleVersion;
    if (lastFailure_ == "awaiting discovery") return ConnectionPhase::discovering;
    return ConnectionPhase::reconnecting;
}

void MacSessionController::publishSnapshot() {
    SessionSnapshot s;
    s.phase = currentPhase();
    if (PxFiles* files = activeFileSession()) {
        std::vector<std::uint8_t> status(kFileStatusBuffer, 0);
        const auto n = px_files_status(files, status.data(), status.size());
        if (n > 0) {
            if (auto decoded = FileTransferStatus::decode(
                    std::string_view(reinterpret_cast<const char*>(status.data()), n)))
                s.files = *decoded;
        }
    }
    s.connected = connection_ != nullptr;
    s.remote = tap_ && tap_->isRemoteActive();
    s.receiving = injector_.isEntered();
    s.bidirectional =
        remoteSnapshot_ && (remoteSnapshot_->capabilities & capability::kReverseControl);
    s.deskReady = desk_ && connection_ && !stagedDeskSent_;
    if (clipboardSession_) s.clipboardStatus = clipboardSession_->statusText();
    s.selectedDisplay = selectedRemote_ ? selectedRemote_->id : std::string();
    s.lastError = lastFailure_ == "none" ? std::string() : lastFailure_;
    s.reconnectCount = successfulConnections_ ? successfulConnections_ - 1 : 0;
    s.eventRates = categoryRates_;
    s.eventsPerSecond = statsRate_;
    s.captureToQueueMs = captureToQueue_.milliseconds;
    s.queueToSendMs = queueToSend_.milliseconds;
    s.sendDelayMs = s.captureToQueueMs + s.queueToSendMs;
    s.rttMs = lastRttMs_;
    s.receiveToInjectMs = receiveToInject_.milliseconds;
    s.localGeneration = localTopologyGeneration_;
    s.remoteGeneration = remoteTopologyGeneration_;
    for (const auto& d : localDisplays_)
        s.displays.push_back(SessionDisplay{deviceId_, d.id, d.name, d.logicalWidth,
                                            d.logicalHeight, d.nativeWidth, d.nativeHeight,
                                            d.scaleMilli, d.primary, true});
    if (remoteSnapshot_) {
        for (const auto& d : remoteSnapshot_->displays)
            s.displays.push_back(SessionDisplay{remoteSnapshot_->deviceId, d.id, d.name,
                                                d.info.logicalWidth, d.info.logicalHeight,
                                                d.info.nativeWidth, d.info.nativeHeight,
                                                d.info.scaleMilli, d.info.primary == 1, false});
    }
    if (coordinator_) {
        std::vector<char> desk(kDeskBuffer, 0);
        const auto n = loadPairDesk(desk);
        if (n > 0) s.deskJSON = std::string(desk.data(), static_cast<std::size_t>(n));
    } else {
        s.deskJSON = sharedDeskJSON_;
    }
    if (onSnapshot_) onSnapshot_(s);
}
