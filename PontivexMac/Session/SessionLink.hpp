// The link to the one peer: connection attempts and their lifecycle, the connection itself, the
// transport queue that runs every blocking core call (connect, accept, send, poll, close), the
// receive pump and the heartbeat. Results of the queue come back to the run loop as posted
// blocks that carry the connection's serial number and the lifecycle attempt id they belong to,
// so late results of an ended connection or an abandoned attempt are recognised and dropped.
//
// The link owns the client, server, lifecycle and connection handles and the discovery wrapper;
// what a connection means for the rest of the session it leaves to its Host.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <utility>
#include <vector>

#include "AppAPI/AppRunGate.hpp"
#include "Platform/Clock.hpp"
#include "Platform/RunLoop.hpp"
#include "Platform/SerialQueue.hpp"
#include "Session/ConnectionTicket.hpp"
#include "Session/CoreHandles.hpp"
#include "Session/MdnsDiscovery.hpp"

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

class SessionLink {
public:
    static constexpr std::uint64_t kHeartbeatPeriodMs = 1000;
    static constexpr std::uint64_t kAttemptLimitMs = 6000;
    static constexpr std::uint64_t kPumpPeriodMs = 8;
    static constexpr int kPumpFramesPerWake = 32;
    static constexpr std::ptrdiff_t kSendsInFlight = 64;
    static constexpr const char* kTransportQueueLabel = "pontivex.prototype.transport";

    // What a connection means for the rest of the session.
    class Host {
    public:
        // A connection was established; the router is the one made for it.
        virtual void connectionOpened(RouterHandle router) = 0;
        virtual void handleFrame(const std::vector<std::uint8_t>& frame,
                                 std::uint64_t receivedNs) = 0;
        virtual void inputSent(std::uint64_t captureNs, std::uint64_t queueNs,
                               std::uint64_t sentNs) = 0;
        virtual void disconnect(const std::string& reason) = 0;
        virtual bool isStopping() const = 0;
        virtual void print(const std::string& line) const = 0;

    protected:
        ~Host() = default;
    };

    struct Endpoints {
        ClientHandle client; // connecting side
        ServerHandle server; // listening side
        LifecycleHandle lifecycle;
        std::string address;        // fixed address when not automatic
        std::string expectedPeerId; // the one peer
        bool automatic = false;     // addresses come from discovery
        std::shared_ptr<MdnsDiscovery> discovery;
    };

    SessionLink(Host& host, Endpoints endpoints, const platform::Clock& clock,
                std::shared_ptr<platform::RunLoop> loop,
                std::shared_ptr<platform::SerialQueue> queue, std::shared_ptr<AppRunGate> gate,
                std::uint64_t ticket);
    // Frees what is left on the transport queue, behind every block that may use it.
    ~SessionLink();
    SessionLink(const SessionLink&) = delete;
    SessionLink& operator=(const SessionLink&) = delete;

    // The link's own owner reference, so queue blocks can hold it weakly; set once after
    // construction.
    void bind(std::weak_ptr<SessionLink> self) { self_ = std::move(self); }

    bool ticketValid() const;

    // Attempts (tick steps): keeps an attempt only while it is current and young, then keeps
    // the connection alive or schedules the next attempt.
    void watchAttempt(std::uint64_t nowMs);
    void keepAlive(std::uint64_t nowMs, bool canBeat);
    // Connected, not stopping, the ticket valid and the lifecycle not expired.
    bool live(std::uint64_t nowMs, bool stopping) const;
    // The discovery epoch moved without a network notice.
    bool discoveryMoved() const;
    // A network change: discovery looks again when asked to.
    void rediscover(bool ask);
    // Cancels the attempt in progress and takes the session's ticket, to cancel once the
    // connection is closed.
    std::shared_ptr<ConnectionTicket> abandonAttempts();
    // Cancels the attempt in progress and the session's ticket.
    void cancelTickets();
    void cancelSessionTicket();
    // Back-off after a network change: the attempt is over.
    void networkMoved(std::uint64_t nowMs);
    void endAttempt() { generation_ = 0; }

    // The connection ended (after the receive pump stopped): the epoch invalidated, back-off,
    // the final release-all frame and the close queued behind everything sent. files goes
    // with it. Answers the back-off delay.
    std::uint64_t close(const std::string& reason, FilesHandle files);
    // Frees a file session on the queue when there was no connection to close.
    void release(FilesHandle files) { releaseOn(*queue_, std::move(files)); }
    void stopReceivePump();
    void startReceivePump();
    // Frees the endpoints on the queue and then posts completion to the run loop.
    void shutDown(std::function<void()> completion);

    // Sending (PointerHandover, layout and clipboard frames go this way too).
    void send(std::vector<std::uint8_t> frame, std::uint64_t captureNs, std::uint64_t queueNs);
    // The topology goes out with its own failure reason and counts as no input.
    void sendTopology(std::vector<std::uint8_t> frame);
    std::size_t sendsInFlight() const;

    // Heartbeat.
    void sendHeartbeat();
    void answerHeartbeat(const std::vector<std::uint8_t>& frame);
    void acknowledgementReceived(const std::vector<std::uint8_t>& frame);

    // Read-outs.
    PxConnection* connection() const { return connection_.get(); }
    bool isConnected() const { return connection_ != nullptr; }
    bool epochValid() const { return epoch_ && epoch_->valid(); }
    std::uint64_t generation() const { return generation_; }
    std::uint64_t sessionStream() const { return session_; }
    std::uint64_t sequence() const { return sequence_; }
    std::uint64_t nextSequence() { return ++sequence_; }
    double lastRttMs() const { return lastRttMs_; }
    std::uint64_t lastRttNs() const { return lastRttNs_; }
    std::uint64_t answeredHeartbeats() const { return answeredHeartbeats_; }
    std::uint64_t successfulConnections() const { return successfulConnections_; }
    std::size_t pendingHeartbeats() const { return heartbeatRequests_.size(); }
    const ConnectionTicket* connectingTicket() const { return connectingTicket_.get(); }
    const std::string& lastFailure() const { return lastFailure_; }
    void setLastFailure(std::string failure) { lastFailure_ = std::move(failure); }
    bool automatic() const { return endpoints_.automatic; }
    const std::shared_ptr<MdnsDiscovery>& discovery() const { return endpoints_.discovery; }
    const std::string& expectedPeerId() const { return endpoints_.expectedPeerId; }
    PxConnectAttempt* attemptHandle() const;

private:
    struct Shared; // what the transport queue may touch: the send permits, the gate and ticket

    std::uint64_t nowNs() const { return clock_.nowNs(); }
    std::uint64_t nowMs() const { return clock_.nowNs() / platform::kNanosPerMilli; }

    void scheduleAttempt(std::uint64_t nowMs);
    void scheduleAccept(std::uint64_t nowMs);
    void scheduleConnect(std::uint64_t nowMs);
    bool attemptStillCurrent(const ConnectionTicket& ticket) const;
    void connectionFinished(ConnectionHandle connection, std::uint64_t generation,
                            const std::shared_ptr<ConnectionTicket>& ticket);
    void enqueue(std::vector<std::uint8_t> frame, const char* failure, bool input,
                 std::uint64_t captureNs, std::uint64_t queueNs);
    void
    deliverPolledFrames(std::uint64_t serial, std::uint64_t generation, bool failed,
                        std::vector<std::pair<std::vector<std::uint8_t>, std::uint64_t>> frames);

    Host& host_;
    Endpoints endpoints_;
    const platform::Clock& clock_;
    std::shared_ptr<platform::RunLoop> loop_;
    std::shared_ptr<platform::SerialQueue> queue_;
    std::shared_ptr<Shared> shared_;
    std::weak_ptr<SessionLink> self_;

    std::uint64_t discoveryEpoch_ = 0;
    std::shared_ptr<ConnectionTicket> connectingTicket_;
    std::shared_ptr<ConnectionTicket> sessionTicket_;
    std::uint64_t generation_ = 0;
    std::uint64_t successfulConnections_ = 0;
    std::string lastFailure_ = "none";

    ConnectionHandle connection_;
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
};
