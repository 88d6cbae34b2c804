/*
 * Runs the link's side of a session. The run loop's tick steps (watchAttempt, keepAlive) start
 * connect or accept attempts whose blocking core calls run on the serial transport queue. Their
 * results come back as posted blocks that connectionFinished checks against the generation, the
 * tickets and the run gate before adopting a connection. Sends pass through enqueue, which takes a
 * permit from Shared, and a receive pump timer polls on the queue's loop and posts batches to
 * deliverPolledFrames. Every posted result carries the connection serial and generation and is
 * dropped once either has moved on; close and shutDown queue releases behind everything already
 * queued, so a handle outlives its last queued user.
 */
#include "Session/SessionLink.hpp"

#include <algorithm>
#include <random>

#include "AppAPI/ConnectionPhase.hpp"
#include "Session/SessionFrameBytes.hpp"

using namespace sessionFrame;

namespace {

// Frames that count as forwarded input for the send statistics.
bool isInputFrame(const std::vector<std::uint8_t>& frame) {
    // A frame too short to hold the type field counts as no input instead of being read past its
    // end. Input means every type numbered from PX_FRAME_MOTION through PX_FRAME_KEY, plus pointer
    // position.
    if (frame.size() < PX_FRAME_TYPE_OFFSET + 2) return false;
    const auto type = readU16(frame, PX_FRAME_TYPE_OFFSET);
    return (type >= PX_FRAME_MOTION && type <= PX_FRAME_KEY) || type == PX_FRAME_POINTER_POSITION;
}

// Clock callback for the core, set by px_connection_set_clock; the opaque pointer is the session's
// platform::Clock.
std::uint64_t readClock(void* clock) {
    return static_cast<const platform::Clock*>(clock)->nowNs();
}

// A fresh stream id for each connection, drawn from 1 up to the largest 64-bit value, so it is
// never 0. The seed joins two random_device draws, the first shifted into the high 32 bits.
std::uint64_t randomStream() {
    std::random_device device;
    std::uniform_int_distribution<std::uint64_t> pick(1, ~std::uint64_t{0});
    std::mt19937_64 engine((std::uint64_t{device()} << 32) ^ device());
    return pick(engine);
}

} // namespace

// What the transport queue shares with the run loop besides the epoch: the send permits and the
// run-gate ticket. Queue blocks hold this strongly and the link only weakly, so the queue never
// keeps a controller alive and never destroys one.
struct SessionLink::Shared {
    // One permit per queued send, taken in enqueue and given back when its block finishes. When
    // none is left, enqueue disconnects with "send queue full". inFlight mirrors the count for
    // sendsInFlight.
    std::counting_semaphore<kSendsInFlight> pending{kSendsInFlight};
    std::atomic<std::ptrdiff_t> inFlight{0};
    std::shared_ptr<AppRunGate> gate;
    std::uint64_t ticket = 0;
    const platform::Clock* clock = nullptr;

    // Without a gate, the ticket counts as valid.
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

SessionLink::SessionLink(Host& host, Endpoints endpoints, const platform::Clock& clock,
                         std::shared_ptr<platform::RunLoop> loop,
                         std::shared_ptr<platform::SerialQueue> queue,
                         std::shared_ptr<AppRunGate> gate, std::uint64_t ticket)
    : host_(host), endpoints_(std::move(endpoints)), clock_(clock), loop_(std::move(loop)),
      queue_(std::move(queue)), shared_(std::make_shared<Shared>()) {
    // With no queue given, the link makes its own under kTransportQueueLabel. discoveryEpoch_
    // snapshots the epoch that discoveryMoved later compares against.
    if (!queue_) queue_ = std::make_shared<platform::SerialQueue>(kTransportQueueLabel);
    shared_->gate = std::move(gate);
    shared_->ticket = ticket;
    shared_->clock = &clock_;
    discoveryEpoch_ = endpoints_.discovery ? endpoints_.discovery->epoch() : 0;
}

SessionLink::~SessionLink() {
    // Normally shutDown has freed the endpoints. A link dropped without it still releases its
    // handles, on the transport queue behind any block that may use them.
    stopReceivePump();
    // Invalidating first makes any send or poll block still queued skip the connection before its
    // release runs behind them.
    if (epoch_) epoch_->invalidate();
    releaseOn(*queue_, std::move(connection_));
    releaseOn(*queue_, std::move(endpoints_.client));
    releaseOn(*queue_, std::move(endpoints_.server));
    releaseOn(*queue_, std::move(endpoints_.lifecycle));
    if (auto discovery = std::move(endpoints_.discovery))
        queue_->async([discovery] { discovery->close(); });
}

bool SessionLink::ticketValid() const {
    return shared_->ticketValid();
}

std::size_t SessionLink::sendsInFlight() const {
    return static_cast<std::size_t>(shared_->inFlight.load());
}

// Null while no attempt is in progress.
PxConnectAttempt* SessionLink::attemptHandle() const {
    return connectingTicket_ ? connectingTicket_->handle() : nullptr;
}

// ---- Attempts ---------------------------------------------------------------------------------

bool SessionLink::discoveryMoved() const {
    return endpoints_.discovery && endpoints_.discovery->epoch() != discoveryEpoch_;
}

// The epoch is re-read even when discovery is not asked, so a move already seen stops counting for
// discoveryMoved.
void SessionLink::rediscover(bool ask) {
    auto& discovery = endpoints_.discovery;
    if (ask && discovery) discovery->networkChanged();
    discoveryEpoch_ = discovery ? discovery->epoch() : 0;
}

// Leaves sessionTicket_ empty and hands it to the caller, who cancels it after the connection is
// closed.
std::shared_ptr<ConnectionTicket> SessionLink::abandonAttempts() {
    if (connectingTicket_) connectingTicket_->cancel();
    return std::move(sessionTicket_);
}

void SessionLink::cancelTickets() {
    if (connectingTicket_) connectingTicket_->cancel();
    cancelSessionTicket();
}

void SessionLink::cancelSessionTicket() {
    if (sessionTicket_) sessionTicket_->cancel();
}

// Zeroing generation_ makes the running attempt's result stale in connectionFinished and lets
// scheduleAccept start a fresh lifecycle attempt.
void SessionLink::networkMoved(std::uint64_t now) {
    px_lifecycle_network_changed(endpoints_.lifecycle.get(), now);
    generation_ = 0;
    lastFailure_ = "network changed";
}

// Times are in ms. While connected or attempting, lifecycle expiry disconnects; otherwise a beat
// is due once per kHeartbeatPeriodMs (last at 5000: 5999 waits, 6000 is due). lastHeartbeatMs_
// advances even when no beat goes out because only an attempt runs or canBeat is false. With
// neither, the next attempt is scheduled.
void SessionLink::keepAlive(std::uint64_t now, bool canBeat) {
    if (connection_ || connectingTicket_) {
        if (px_lifecycle_expired(endpoints_.lifecycle.get(), now)) {
            host_.disconnect("heartbeat timeout");
        } else if (now - lastHeartbeatMs_ >= kHeartbeatPeriodMs) {
            lastHeartbeatMs_ = now;
            if (connection_ && canBeat) sendHeartbeat();
        }
    } else {
        scheduleAttempt(now);
    }
}

bool SessionLink::live(std::uint64_t now, bool stopping) const {
    return connection_ && !stopping && ticketValid() &&
           !px_lifecycle_expired(endpoints_.lifecycle.get(), now);
}

void SessionLink::scheduleAttempt(std::uint64_t now) {
    if (endpoints_.server)
        scheduleAccept(now);
    else
        scheduleConnect(now);
}

void SessionLink::scheduleAccept(std::uint64_t now) {
    // Accept polls reuse one lifecycle attempt until a peer actually arrives, so waiting costs
    // no back-off.
    if (generation_ == 0) {
        const auto id = px_lifecycle_start(endpoints_.lifecycle.get(), now);
        // When the lifecycle answers 0, no attempt is made this tick.
        if (id == 0) return;
        generation_ = id;
    }
    // Kept as connectingTicket_ so watchAttempt can cancel it and later results can be matched to
    // it.
    std::shared_ptr<ConnectionTicket> ticket =
        ConnectionTicket::create(ConnectionTicket::kListener, discoveryEpoch_, clock_);
    if (!ticket) return;
    connectingTicket_ = ticket;
    queue_->async([weak = self_, server = endpoints_.server.get(), id = generation_, ticket,
                   loop = loop_] {
        // Closed if nobody takes it (the link is gone, or the loop ended before the block ran).
        auto accepted =
            std::make_shared<ConnectionHandle>(weak.expired() ? nullptr : px_server_accept(server));
        loop->post([weak, accepted, id, ticket] {
            auto self = weak.lock();
            if (!self) return;
            // Anything accepted, or a stale attempt, goes to connectionFinished, which adopts or
            // releases it. When nothing arrived and the attempt is still current, only the ticket
            // is dropped and generation_ is kept, so the next keepAlive polls again under the same
            // lifecycle attempt.
            if (*accepted || self->host_.isStopping() || !self->ticketValid() ||
                id != self->generation_ || ticket->cancelled()) {
                self->connectionFinished(std::move(*accepted), id, ticket);
            } else if (self->connectingTicket_ == ticket) {
                self->connectingTicket_.reset();
            }
        });
    });
}

// Unlike accept, each connect starts a new lifecycle attempt. A fixed address is used when not
// automatic; automatic asks discovery for the expected peer's next endpoint (address and epoch).
void SessionLink::scheduleConnect(std::uint64_t now) {
    auto* lifecycle = endpoints_.lifecycle.get();
    const auto id = px_lifecycle_start(lifecycle, now);
    if (id == 0) return;
    generation_ = id;

    std::shared_ptr<ConnectionTicket> ticket;
    const auto& discovery = endpoints_.discovery;
    if (!endpoints_.automatic) {
        ticket = ConnectionTicket::create(endpoints_.address, discoveryEpoch_, clock_);
    } else if (discovery) {
        if (auto endpoint = discovery->next(endpoints_.expectedPeerId))
            ticket = ConnectionTicket::create(endpoint->first, endpoint->second, clock_);
    }
    // With no address, the lifecycle is still told of a failure so its pacing continues. The
    // status line prints only for the first such failure in a row, since lastFailure_ is compared
    // first.
    if (!ticket) {
        px_lifecycle_failed(lifecycle, id, now);
        if (lastFailure_ != "awaiting discovery")
            host_.print(
                "status=local reason=awaiting-discovery; no trusted peer address available");
        lastFailure_ = "awaiting discovery";
        return;
    }
    connectingTicket_ = ticket;
    // The ticket's handle goes to the core with the connect, and connectionFinished later asks
    // that same handle for the attempt's phase.
    queue_->async([weak = self_, client = endpoints_.client.get(), id, ticket, loop = loop_] {
        auto connected = std::make_shared<ConnectionHandle>(
            weak.expired()
                ? nullptr
                : px_client_connect_attempt(client, ticket->address().c_str(), ticket->handle()));
        loop->post([weak, connected, id, ticket] {
            if (auto self = weak.lock())
                self->connectionFinished(std::move(*connected), id, ticket);
        });
    });
}

// A listener is current only with discovery and an unchanged epoch. A client without discovery is
// always current, and a fixed address needs only the epoch. An automatic client asks discovery
// whether the address is still valid for the peer at the ticket's epoch.
bool SessionLink::attemptStillCurrent(const ConnectionTicket& ticket) const {
    const auto& discovery = endpoints_.discovery;
    if (endpoints_.server) return discovery && ticket.networkEpoch() == discovery->epoch();
    if (!discovery) return true;
    if (!endpoints_.automatic) return ticket.networkEpoch() == discovery->epoch();
    return discovery->isValid(endpoints_.expectedPeerId, ticket.address(), ticket.networkEpoch());
}

void SessionLink::watchAttempt(std::uint64_t now) {
    if (!connectingTicket_ || connectingTicket_->cancelled()) return;
    // Cancels a stale attempt or one older than kAttemptLimitMs: started at 10000, it is cancelled
    // from 16000 on. Its late result is then dropped by connectionFinished through
    // ticket->cancelled().
    if (attemptStillCurrent(*connectingTicket_) &&
        now - connectingTicket_->startedMs() < kAttemptLimitMs)
        return;
    connectingTicket_->cancel();
    px_lifecycle_network_changed(endpoints_.lifecycle.get(), now);
    generation_ = 0;
    lastFailure_ = "discovery candidate changed";
}

void SessionLink::connectionFinished(ConnectionHandle connection, std::uint64_t generation,
                                     const std::shared_ptr<ConnectionTicket>& ticket) {
    // Cleared only when this is the attempt in progress, since a newer one may have replaced it.
    if (connectingTicket_ == ticket) connectingTicket_.reset();
    const auto now = nowMs();
    auto* lifecycle = endpoints_.lifecycle.get();
    const bool stopping = host_.isStopping();

    if (stopping || !ticketValid() || generation != generation_ || ticket->cancelled() ||
        !attemptStillCurrent(*ticket)) {
        releaseOn(*queue_, std::move(connection));
        // A stale result is released on the queue. The lifecycle counts it as a failure only when
        // its generation is still the current one, so an old attempt's result leaves a newer
        // attempt alone.
        if (!stopping && generation == generation_) px_lifecycle_failed(lifecycle, generation, now);
        return;
    }

    if (!connection) {
        // The core's phase picks lastFailure_, and the lifecycle's retry delay is printed.
        const auto delay = px_lifecycle_failed(lifecycle, generation, now);
        const auto phase = connectionPhase(px_connect_attempt_phase(ticket->handle()));
        if (phase == ConnectionPhase::incompatibleVersion)
            lastFailure_ = "incompatible version";
        else if (phase == ConnectionPhase::authenticationFailed)
            lastFailure_ = "authentication failed";
        else
            lastFailure_ = "connect";
        host_.print("status=reconnecting reason=connect retry-ms=" + std::to_string(delay));
        return;
    }

    RouterHandle router(px_router_new(connection.get()));
    if (!router || !px_lifecycle_connected(lifecycle, generation, now)) {
        // A refused connected report counts as a failure too, so the lifecycle paces a new
        // attempt instead of waiting on this one for good.
        router.reset();
        releaseOn(*queue_, std::move(connection));
        px_lifecycle_failed(lifecycle, generation, now);
        return;
    }

    connection_ = std::move(connection);
    // The core's limit on a silent peer runs on the session's clock, as the heartbeat does.
    px_connection_set_clock(connection_.get(), const_cast<platform::Clock*>(&clock_), readClock);
    // Serials start at 1, so 0 keeps meaning no connection. Sequence restarts at 0 and is
    // pre-incremented, so the first frame carries 1. lastHeartbeatMs_ at 0 makes a beat due on the
    // next keepAlive once now is at least 1000.
    connectionSerial_ = ++nextConnectionSerial_;
    ++successfulConnections_;
    sessionTicket_ = ticket;
    epoch_ = std::make_shared<TransportEpoch>();
    session_ = randomStream();
    sequence_ = 0;
    lastHeartbeatMs_ = 0;
    host_.connectionOpened(std::move(router));
}

// ---- Closing ----------------------------------------------------------------------------------

std::uint64_t SessionLink::close(const std::string& reason, FilesHandle files) {
    // Outstanding heartbeats belong to the ending connection.
    heartbeatRequests_.clear();
    epoch_->invalidate();
    epoch_.reset();
    // The queued block takes ownership of the connection. Serial 0 makes posted results of this
    // connection stale.
    auto connection = std::make_shared<ConnectionHandle>(std::move(connection_));
    connectionSerial_ = 0;
    auto ticket = std::move(sessionTicket_);

    // The lifecycle failure yields the back-off delay that is returned. The accept side zeroes
    // generation_ so its next poll starts a new lifecycle attempt; connect starts one each time
    // anyway.
    const auto delay = px_lifecycle_failed(endpoints_.lifecycle.get(), generation_, nowMs());
    if (endpoints_.server) generation_ = 0;
    lastFailure_ = reason;

    ++sequence_;
    std::vector<std::uint8_t> release(PX_EVENT_FRAME_CAPACITY, 0);
    const auto length = px_encode_event(session_, sequence_, nowNs(), PX_FRAME_RELEASE_ALL, 0, 0, 0,
                                        release.data(), release.size());
    // The release-all and the close go behind everything already queued for this connection.
    queue_->async([release = std::move(release), length, connection,
                   files = std::make_shared<FilesHandle>(std::move(files)),
                   ticket = std::move(ticket)] {
        // If encoding failed (length 0 or below), only the close happens. The ticket rides along
        // in the block until the close has run.
        if (length > 0)
            px_connection_send(connection->get(), release.data(), static_cast<std::size_t>(length));
        connection->reset();
        files->reset();
    });
    return delay;
}

// Endpoints are moved out now, so the destructor later finds them empty. Completion goes back to
// the run loop only after every release.
void SessionLink::shutDown(std::function<void()> completion) {
    // Behind every block queued so far (the final frame and close of the last disconnect).
    queue_->async([client = std::make_shared<ClientHandle>(std::move(endpoints_.client)),
                   server = std::make_shared<ServerHandle>(std::move(endpoints_.server)),
                   lifecycle = std::make_shared<LifecycleHandle>(std::move(endpoints_.lifecycle)),
                   discovery = std::move(endpoints_.discovery), loop = loop_,
                   completion = std::move(completion)]() mutable {
        client->reset();
        server->reset();
        lifecycle->reset();
        if (discovery) discovery->close();
        discovery.reset();
        loop->post([completion = std::move(completion)] {
            if (completion) completion();
        });
    });
}

// ---- Transport queue --------------------------------------------------------------------------

void SessionLink::send(std::vector<std::uint8_t> frame, std::uint64_t captureNs,
                       std::uint64_t queueNs) {
    // Without a connection or epoch, the frame is dropped without notice. queueNs 0 is taken as
    // now.
    if (!connection_ || !epoch_) return;
    const bool input = isInputFrame(frame);
    enqueue(std::move(frame), "transport send", input, captureNs, queueNs == 0 ? nowNs() : queueNs);
}

void SessionLink::sendTopology(std::vector<std::uint8_t> frame) {
    enqueue(std::move(frame), "topology send", false, 0, 0);
}

void SessionLink::enqueue(std::vector<std::uint8_t> frame, const char* failure, bool input,
                          std::uint64_t captureNs, std::uint64_t queueNs) {
    if (!shared_->tryTake()) {
        host_.disconnect("send queue full");
        return;
    }
    // The block uses the raw connection pointer only after checking the epoch, which close
    // invalidates before queuing the connection's release behind it.
    queue_->async([weak = self_, shared = shared_, epoch = epoch_, frame = std::move(frame),
                   connection = connection_.get(), serial = connectionSerial_,
                   generation = generation_, failure, input, captureNs, queueNs, loop = loop_] {
        if (epoch->valid() && !weak.expired() && shared->ticketValid()) {
            const bool failed = px_connection_send(connection, frame.data(), frame.size()) != 0;
            const auto sentNs = shared->clock->nowNs();
            if (failed) epoch->invalidate();
            if (failed || input) {
                auto completion = [weak, serial, generation, failed, failure, captureNs, queueNs,
                                   sentNs] {
                    auto self = weak.lock();
                    // A completion from an ended connection or attempt is ignored.
                    if (!self || serial != self->connectionSerial_ ||
                        generation != self->generation_)
                        return;
                    if (failed)
                        self->host_.disconnect(failure);
                    else
                        self->host_.inputSent(captureNs, queueNs, sentNs);
                };
                // A failure is acted on at once; a sent frame's figures wait for the loop's next
                // wake, so that a frame sent costs no wake of its own.
                if (failed)
                    loop->post(std::move(completion));
                else
                    loop->postQuietly(std::move(completion));
            }
        }
        // Runs whether the frame was sent or skipped, so every permit taken comes back.
        shared->give();
    });
}

void SessionLink::startReceivePump() {
    if (!epoch_) return;
    stopReceivePump();
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(PX_FRAME_MAX_SIZE);
    // A timer on the queue's own loop, so polls run in order with sends, with a period of
    // kPumpPeriodMs (8 ms). Each wake reads up to kPumpFramesPerWake (32) frames: below 0 a poll
    // fails and invalidates the epoch, and 0 means nothing more. Each frame is copied out with its
    // receive time, and nothing is posted when a wake found nothing.
    receivePump_ = queue_->loop().addTimer(
        0, kPumpPeriodMs * platform::kNanosPerMilli,
        [weak = self_, shared = shared_, epoch = epoch_, connection = connection_.get(),
         serial = connectionSerial_, generation = generation_, loop = loop_, buffer] {
            if (weak.expired() || !epoch->valid() || !shared->ticketValid()) return;
            std::vector<std::pair<std::vector<std::uint8_t>, std::uint64_t>> frames;
            bool failed = false;
            // The buffer is not cleared between polls: only the n bytes a poll writes are read.
            for (int i = 0; i < kPumpFramesPerWake; ++i) {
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

void SessionLink::stopReceivePump() {
    if (receivePump_) queue_->loop().cancelTimer(receivePump_);
    receivePump_ = 0;
}

void SessionLink::deliverPolledFrames(
    std::uint64_t serial, std::uint64_t generation, bool failed,
    std::vector<std::pair<std::vector<std::uint8_t>, std::uint64_t>> frames) {
    // Drops batches polled for an ended connection or an older attempt.
    if (serial != connectionSerial_ || generation != generation_ || host_.isStopping() ||
        !ticketValid())
        return;
    if (failed) {
        host_.disconnect("transport or heartbeat");
        return;
    }
    for (const auto& [frame, receivedNs] : frames) {
        host_.handleFrame(frame, receivedNs);
        // handleFrame may disconnect, which changes the serial; the rest of the batch is then
        // dropped.
        if (serial != connectionSerial_) break;
    }
}

// ---- Heartbeat --------------------------------------------------------------------------------

void SessionLink::sendHeartbeat() {
    // The sequence and send time are stored so the acknowledgement can be matched and timed. An
    // encode of less than 1 byte disconnects.
    const auto ns = nowNs();
    ++sequence_;
    std::vector<std::uint8_t> frame(PX_EVENT_FRAME_CAPACITY, 0);
    const auto n = px_encode_event(session_, sequence_, ns, PX_FRAME_HEARTBEAT, 0, 0, 0,
                                   frame.data(), frame.size());
    if (n < 1) {
        host_.disconnect("encode");
        return;
    }
    frame.resize(static_cast<std::size_t>(n));
    heartbeatRequests_[sequence_] = ns;
    send(std::move(frame), ns, 0);
}

void SessionLink::answerHeartbeat(const std::vector<std::uint8_t>& received) {
    const auto ns = nowNs();
    ++sequence_;
    // The acknowledged sequence is split across the event's two 32-bit fields, high half first:
    // 0x0000000100000002 goes out as 1 and 2.
    const auto acknowledged = readU64(received, PX_FRAME_SEQUENCE_OFFSET);
    std::vector<std::uint8_t> frame(PX_EVENT_FRAME_CAPACITY, 0);
    const auto n =
        px_encode_event(session_, sequence_, ns, PX_FRAME_HEARTBEAT_ACK,
                        static_cast<std::uint32_t>(acknowledged >> 32),
                        static_cast<std::uint32_t>(acknowledged), 0, frame.data(), frame.size());
    if (n < 1) {
        host_.disconnect("encode");
        return;
    }
    frame.resize(static_cast<std::size_t>(n));
    send(std::move(frame), ns, 0);
}

void SessionLink::acknowledgementReceived(const std::vector<std::uint8_t>& frame) {
    // A short acknowledgement, or one naming no outstanding heartbeat (including a repeat, since a
    // matched entry is erased), disconnects.
    if (frame.size() < PX_EVENT_ACK_SEQUENCE_OFFSET + 8) {
        host_.disconnect("unexpected heartbeat acknowledgement");
        return;
    }
    const auto found = heartbeatRequests_.find(readU64(frame, PX_EVENT_ACK_SEQUENCE_OFFSET));
    if (found == heartbeatRequests_.end()) {
        host_.disconnect("unexpected heartbeat acknowledgement");
        return;
    }
    const auto sentNs = found->second;
    heartbeatRequests_.erase(found);
    const auto ns = nowNs();
    const auto now = ns / platform::kNanosPerMilli;
    // The ms figure is taken from whole-ms values: sent at 1999.9 ms and received at 2000.1 ms
    // gives 2000 − 1999 = 1 ms, while lastRttNs_ holds 0.2 ms.
    lastRttMs_ = static_cast<double>(now - sentNs / platform::kNanosPerMilli); // whole ms
    lastRttNs_ = ns - sentNs;
    ++answeredHeartbeats_;
    // Reported under the current generation, at the current ms time.
    px_lifecycle_acknowledged(endpoints_.lifecycle.get(), generation_, now);
}
