// The session controller against a peer driven by hand over a real pinned loopback connection, on
// a manual loop and queue with a fake clock: connection, topology exchange, heartbeat, the tick's
// duties and limits, the bound on sends in flight, and attempts that are abandoned or come back
// empty.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "AppAPI/AppRunGate.hpp"
#include "session_fixture.hpp"

namespace {

using namespace session_fixture;

constexpr std::uint64_t kStartMs = 1000; // the fake clock's start

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return count(lines, line) > 0;
}

// The back-off the core's lifecycle gives after the first failure of attempt `id`.
std::uint64_t firstBackOff(std::uint64_t id) {
    return std::min<std::uint64_t>(8000, 250 * ((id * 1103515245 + 12345) % 31 + 85) / 100);
}

// The options with a running gate and its ticket.
MacSessionController::Options gated(MacSessionController::Options o,
                                    const std::shared_ptr<AppRunGate>& gate) {
    o.gate = gate;
    o.ticket = gate->action(AppRunGate::run);
    return o;
}

class SessionController : public PeerFixture {};

TEST_F(SessionController, ConnectsExchangesTopologiesAndMeasuresTheHeartbeat) {
    connectClient();
    const auto started = side.lines();
    EXPECT_EQ(started.back(),
              "status=connected peer=trusted-public-key protocol=1 display=awaiting-topology");

    auto frames = peer.receive();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frameType(frames[0]), PX_FRAME_TOPOLOGY);
    EXPECT_EQ(frameSequence(frames[0]), 1u); // a new connection starts its sequence at 1
    EXPECT_NE(side.controller->sessionStream(), 0u);

    // A name with a line break cannot start a line of its own.
    const auto mark = side.lines().size();
    peerTopology("Dell\nstatus=remote");
    const auto printed = side.linesSince(mark);
    ASSERT_EQ(printed.size(), 4u);
    EXPECT_EQ(printed[0], "status=desk-ready config=" + (directory / "desk.json").string() +
                              "; move away from the configured edge to arm transfer");
    EXPECT_EQ(printed[1], "Device: " + windows_id + " topology-generation=1");
    EXPECT_EQ(printed[2], "Display: id=DISPLAY1 name=Dell\\x0astatus=remote local=(0,0) "
                          "2560x1440 logical=2560x1440 native=2560x1440 scale=100.0% "
                          "rotation=0 primary=true");
    EXPECT_EQ(printed[3], "status=local selected-display=DISPLAY1 route=7");
    // The coordinator shares its arrangement once it knows both topologies.
    frames = peer.receive();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frameType(frames[0]), PX_FRAME_DESK_SNAPSHOT);

    // The first heartbeat goes out at the next tick; its answer 5 ms later is the round trip.
    at(connectedMs + MacSessionController::kTickMs);
    tickNow();
    const auto sentMs = nowMs();
    frames = peer.receive();
    // The heartbeat, then the clipboard sync's state for the peer that announced clipboard text.
    ASSERT_EQ(frames.size(), 2u);
    ASSERT_EQ(frameType(frames[0]), PX_FRAME_HEARTBEAT);
    EXPECT_EQ(frameType(frames[1]), PX_FRAME_CLIPBOARD);
    peer.send(peer.event(9, 0, static_cast<std::uint32_t>(frameSequence(frames[0]))));
    at(sentMs + 5);
    side.drain();
    EXPECT_EQ(side.controller->lastRttMs(), 5.0);

    // The peer's heartbeat is answered with its own sequence number.
    const auto heartbeat = peer.event(8);
    peer.send(heartbeat);
    at(nowMs() + MacSessionController::kPumpPeriodMs);
    side.drain();
    frames = peer.receive();
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frameType(frames[0]), PX_FRAME_HEARTBEAT_ACK);
    EXPECT_EQ(sessionFrame::readU64(frames[0], PX_EVENT_ACK_SEQUENCE_OFFSET),
              frameSequence(heartbeat));

    // An acknowledgement nobody waits for ends the connection.
    peer.send(peer.event(9, 0, 999));
    at(nowMs() + MacSessionController::kPumpPeriodMs);
    side.drain();
    EXPECT_FALSE(side.controller->isConnected());
    EXPECT_EQ(side.controller->lastFailure(), "unexpected heartbeat acknowledgement");
    EXPECT_TRUE(peer.closed());
}

TEST_F(SessionController, PeerErrorsEndTheConnectionWithTheirReason) {
    struct Case {
        const char* why;
        std::function<std::vector<Bytes>(RawPeer&, const std::string& peerId)> frames;
        const char* reason;
    };
    const Case cases[] = {
        {"a heartbeat before the peer announced heartbeats",
         [](RawPeer& p, const std::string&) { return std::vector<Bytes>{p.event(8)}; },
         "unnegotiated peer heartbeat"},
        {"a topology of another device",
         [](RawPeer& p, const std::string&) {
             return std::vector<Bytes>{p.topology(std::string(64, 'C'), 1)};
         },
         "topology generation or device changed"},
        {"the same generation twice",
         [](RawPeer& p, const std::string& id) {
             return std::vector<Bytes>{p.topology(id, 1), p.topology(id, 1)};
         },
         "topology generation or device changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        connectClient();
        peer.receive();
        for (const auto& frame : c.frames(peer, windows_id))
            peer.send(frame);
        at(nowMs() + MacSessionController::kPumpPeriodMs);
        side.drain();
        EXPECT_EQ(side.controller->lastFailure(), c.reason);
        EXPECT_FALSE(side.controller->isConnected());
        EXPECT_TRUE(peer.closed());
        side.end();
        px_connection_free(std::exchange(peer.connection, nullptr));
        px_server_free(std::exchange(peerServer, nullptr));
    }
}

TEST_F(SessionController, EachLimitFiresAtItsExactMillisecond) {
    connectClient();
    peerTopology();
    peer.receive();

    // The receive pump wakes every 8 ms from the moment of connection.
    at(connectedMs + 2 * MacSessionController::kPumpPeriodMs);
    side.drain();
    peer.send(peer.event(8));
    at(connectedMs + 3 * MacSessionController::kPumpPeriodMs - 1);
    side.drain();
    EXPECT_TRUE(peer.receive(20ms).empty());
    at(connectedMs + 3 * MacSessionController::kPumpPeriodMs);
    side.drain();
    EXPECT_EQ(peer.receive().size(), 1u);

    // Heartbeats go out 1000 ms apart (the first tick also sends the clipboard state).
    at(connectedMs + 200);
    tickNow();
    ASSERT_EQ(peer.receive().size(), 2u);
    at(connectedMs + 1199);
    tickNow();
    EXPECT_TRUE(peer.receive(20ms).empty());
    at(connectedMs + 1200);
    tickNow();
    EXPECT_EQ(peer.receive().size(), 1u);

    // Snapshots every 500 ms.
    at(nowMs() + 500);
    tickNow();
    const auto published = side.snapshots.size();
    const auto publishedMs = nowMs();
    at(publishedMs + 499);
    tickNow();
    EXPECT_EQ(side.snapshots.size(), published);
    at(publishedMs + 500);
    tickNow();
    EXPECT_EQ(side.snapshots.size(), published + 1);
    EXPECT_EQ(side.snapshots.back().phase, ConnectionPhase::connected);

    // Without an answer, the lifecycle gives up 3000 ms after the connection was made.
    at(connectedMs + 2999);
    tickNow();
    EXPECT_TRUE(side.controller->isConnected());
    const auto mark = side.lines().size();
    at(connectedMs + 3000);
    tickNow();
    EXPECT_FALSE(side.controller->isConnected());
    EXPECT_EQ(side.controller->lastFailure(), "heartbeat timeout");
    const auto delay = firstBackOff(side.controller->generation());
    EXPECT_EQ(side.linesSince(mark).at(0),
              "status=reconnecting reason=heartbeat timeout retry-ms=" + std::to_string(delay) +
                  "; local control restored");
    EXPECT_TRUE(peer.closed());

    // The next attempt waits for exactly the back-off.
    const auto failedMs = nowMs();
    at(failedMs + delay - 1);
    {
        platform::RunLoop::Binding binding(side.loop);
        side.controller->tick();
    }
    EXPECT_FALSE(side.controller->hasConnectingTicket());
    at(failedMs + delay);
    {
        platform::RunLoop::Binding binding(side.loop);
        side.controller->tick();
    }
    EXPECT_TRUE(side.controller->hasConnectingTicket());
}

TEST_F(SessionController, StatisticsWindowClosesEveryFiveSeconds) {
    auto o = clientOptions();
    o.address = "127.0.0.1:1"; // refused at once
    ASSERT_TRUE(side.create(std::move(o)));
    ASSERT_TRUE(side.start());
    side.drain();
    EXPECT_TRUE(contains(side.lines(), "status=reconnecting reason=connect retry-ms=" +
                                           std::to_string(firstBackOff(1))));
    // Windows start at uptime 0, so the first closes once the uptime reaches 5 s.
    const std::string window = "status=reconnecting peer=trusted-public-key "
                               "discovery=manual-address protocol=1 display=none "
                               "topology-generation=0 events/s=0.0 capture-to-send-ms=0.000 "
                               "ack-rtt-ms=0.00 last-failure=connect";
    for (const std::uint64_t end : {5000u, 10000u}) {
        const auto mark = side.lines().size();
        at(end - 1);
        tickNow();
        EXPECT_EQ(count(side.linesSince(mark), window), 0u) << end;
        at(end);
        tickNow();
        EXPECT_EQ(count(side.linesSince(mark), window), 1u) << end;
    }
}

TEST_F(SessionController, TickDutiesRunInTheirOrder) {
    // Link before statistics: the tick that finds the heartbeat expired prints the reconnect
    // first, and the window it closes already reports it.
    connectClient();
    peerTopology();
    const auto mark = side.lines().size();
    at(connectedMs + MacSessionController::kStatisticsWindowMs);
    tickNow();
    auto printed = side.linesSince(mark);
    ASSERT_GE(printed.size(), 2u);
    EXPECT_EQ(printed[0].rfind("status=reconnecting reason=heartbeat timeout retry-ms=", 0), 0u);
    EXPECT_EQ(printed[1].rfind("status=reconnecting peer=trusted-public-key", 0), 0u);
    EXPECT_NE(printed[1].find("display=7 topology-generation=1"), std::string::npos);
    EXPECT_NE(printed[1].find("last-failure=heartbeat timeout"), std::string::npos);
    side.end();
}

TEST_F(SessionController, PauseAndLostPermissionsPublishFirstThenDisconnect) {
    struct Case {
        const char* why;
        std::function<void(AppRunGate&, Desk&)> change;
        const char* reason;
    };
    const Case cases[] = {
        {"run gate paused", [](AppRunGate& g, Desk&) { g.action(AppRunGate::pause); },
         "paused or permissions unavailable"},
        {"accessibility withdrawn", [](AppRunGate&, Desk& d) { d.privacy.accessibility = false; },
         "permissions lost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto gate = std::make_shared<AppRunGate>();
        auto o = gated(clientOptions(), gate);
        connectClient(o);
        peerTopology();
        side.snapshots.clear();
        c.change(*gate, side.desk);
        const auto mark = side.lines().size();
        at(connectedMs + MacSessionController::kStatisticsWindowMs); // snapshot, window both due
        tickNow();
        ASSERT_FALSE(side.snapshots.empty());
        EXPECT_TRUE(side.snapshots.front().connected); // published before the disconnect
        EXPECT_FALSE(side.controller->isConnected());
        EXPECT_EQ(side.controller->lastFailure(), c.reason);
        const auto printed = side.linesSince(mark);
        ASSERT_EQ(printed.size(), 1u); // the tick ended before the statistics window
        EXPECT_NE(printed[0].find(std::string("reason=") + c.reason), std::string::npos);
        EXPECT_FALSE(gate->isValid(o.ticket));
        // From now on every tick takes the paused path: offline, no new attempt.
        at(nowMs() + 1000);
        tickNow();
        EXPECT_EQ(side.snapshots.back().phase, ConnectionPhase::offline);
        EXPECT_FALSE(side.controller->hasConnectingTicket());
        side.end();
        px_connection_free(std::exchange(peer.connection, nullptr));
        px_server_free(std::exchange(peerServer, nullptr));
        side.desk.privacy.accessibility = true;
    }
}

TEST_F(SessionController, SixtyFifthFrameInFlightFillsTheSendQueue) {
    connectClient();
    side.drain();
    ASSERT_EQ(side.controller->sendsInFlight(), 0u);
    const auto frame = peer.event(7);
    for (int i = 0; i < 64; ++i)
        side.controller->send(frame, 0);
    EXPECT_EQ(side.controller->sendsInFlight(), 64u);
    EXPECT_TRUE(side.controller->isConnected());
    side.controller->send(frame, 0);
    EXPECT_FALSE(side.controller->isConnected());
    EXPECT_EQ(side.controller->lastFailure(), "send queue full");
    // The frames still queued find the connection over and give their permits back.
    side.drain();
    EXPECT_EQ(side.controller->sendsInFlight(), 0u);
    // Sends without a connection are dropped without taking a permit.
    side.controller->send(frame, 0);
    EXPECT_EQ(side.controller->sendsInFlight(), 0u);
}

TEST_F(SessionController, AwaitingDiscoveryIsPrintedOnceUntilAnotherReason) {
    auto discovery =
        MdnsDiscovery::adopt(px_discovery_isolated_new(nullptr, 0, 0, discoveryPort()));
    ASSERT_NE(discovery, nullptr);
    auto o = clientOptions();
    o.address.clear();
    o.automatic = true;
    o.discovery = std::move(discovery);
    ASSERT_TRUE(side.create(std::move(o)));
    ASSERT_TRUE(side.start());
    const std::string awaiting =
        "status=local reason=awaiting-discovery; no trusted peer address available";
    for (int i = 0; i < 60; ++i) { // 6 s: several back-off rounds
        at(nowMs() + MacSessionController::kTickMs);
        side.drain();
    }
    EXPECT_EQ(count(side.lines(), awaiting), 1u);
    EXPECT_EQ(side.controller->lastFailure(), "awaiting discovery");
    EXPECT_EQ(side.snapshots.back().phase, ConnectionPhase::discovering);

    {
        platform::RunLoop::Binding binding(side.loop);
        side.controller->networkChanged(false);
    }
    for (int i = 0; i < 20; ++i) {
        at(nowMs() + MacSessionController::kTickMs);
        side.drain();
    }
    EXPECT_EQ(count(side.lines(), awaiting), 2u);
}

// This Mac listening; the peer connects from a thread of its own.
class ListeningController : public SessionController {
protected:
    void SetUp() override {
        SessionController::SetUp();
        peerClient = px_stored_client_new(windows, mac_id.c_str());
        ASSERT_NE(peerClient, nullptr);
    }
    void TearDown() override {
        if (connecting.joinable()) connecting.join();
        px_connect_attempt_free(attempt);
        SessionController::TearDown();
        px_client_free(peerClient);
    }
    MacSessionController::Options listenerOptions() {
        MacSessionController::Options o;
        o.server = px_stored_server_auto_new(mac, 0, windows_id.c_str());
        port = px_server_local_port(o.server);
        o.deviceId = mac_id;
        o.expectedPeerId = windows_id;
        o.discovery = MdnsDiscovery::adopt(
            px_discovery_isolated_new(mac_id.c_str(), 2, port, discoveryPort()));
        o.configPath = (directory / "desk.json").string();
        return o;
    }
    // The peer starts connecting and its first handshake bytes wait at the listener when this
    // returns, so one accept pass answers them (the phase turns 4 before they are written).
    void peerConnects() {
        attempt = px_connect_attempt_new();
        const std::string address = "127.0.0.1:" + std::to_string(port);
        connecting = std::thread([this, address] {
            peer.connection = px_client_connect_attempt(peerClient, address.c_str(), attempt);
        });
        ASSERT_TRUE(eventually([this] { return px_connect_attempt_phase(attempt) >= 4; }));
        ASSERT_TRUE(eventually([this] { return test_support::unreadBytesAt(port); }));
    }

    PxClient* peerClient = nullptr;
    PxConnectAttempt* attempt = nullptr;
    std::uint16_t port = 0;
    std::thread connecting;
};

TEST_F(ListeningController, EmptyAcceptPollsCostNoBackOff) {
    ASSERT_TRUE(side.create(listenerOptions()));
    ASSERT_TRUE(side.start());
    side.drain();
    const auto generation = side.controller->generation();
    ASSERT_NE(generation, 0u);
    for (int i = 0; i < 5; ++i) {
        at(nowMs() + MacSessionController::kTickMs);
        side.drain();
        EXPECT_EQ(side.controller->generation(), generation);
    }
    EXPECT_EQ(side.controller->lastFailure(), "none");
    // A peer that arrives now is taken within the next ticks, each accept poll one pass.
    peerConnects();
    EXPECT_TRUE(eventually([&] {
        at(nowMs() + MacSessionController::kTickMs);
        side.drain();
        return side.controller->isConnected();
    }));
    connecting.join();
    EXPECT_EQ(side.controller->generation(), generation);
    EXPECT_EQ(side.controller->successfulConnections(), 1u);
}

TEST_F(ListeningController, ResultsOfAnAbandonedAttemptAreClosedAndUnused) {
    struct Case {
        const char* why;
        std::function<void(MacSessionController&, AppRunGate&)> abandon;
    };
    const Case cases[] = {
        {"network change", [](MacSessionController& c, AppRunGate&) { c.networkChanged(true); }},
        {"pause", [](MacSessionController&, AppRunGate& g) { g.action(AppRunGate::pause); }},
        {"stop", [](MacSessionController& c, AppRunGate&) { c.stop([] {}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto gate = std::make_shared<AppRunGate>();
        ASSERT_TRUE(side.create(gated(listenerOptions(), gate)));
        ASSERT_TRUE(side.start()); // the accept poll is queued, not yet run
        ASSERT_TRUE(side.controller->hasConnectingTicket());
        peerConnects();
        {
            platform::RunLoop::Binding binding(side.loop);
            c.abandon(*side.controller, *gate);
        }
        // The queued accept poll runs; whatever it took comes back stale.
        side.drain();
        connecting.join();
        ASSERT_NE(peer.connection, nullptr);
        side.drain();
        EXPECT_FALSE(side.controller->isConnected());
        EXPECT_EQ(side.controller->successfulConnections(), 0u);
        side.end();
        EXPECT_TRUE(peer.closed());
        px_connection_free(std::exchange(peer.connection, nullptr));
        px_connect_attempt_free(std::exchange(attempt, nullptr));
    }
}

TEST(SessionControllerCreation, RequiresAnExpectedPeer) {
    platform::FakeClock clock;
    Side side(clock);
    MacSessionController::Options o;
    o.deviceId = std::string(64, 'A');
    EXPECT_FALSE(side.create(o));
    o.expectedPeerId = std::string(64, 'B');
    o.scrollScale = 99; // refused by the core's scroll normaliser
    EXPECT_FALSE(side.create(o));
    o.scrollScale = 1000;
    EXPECT_TRUE(side.create(o));
}

TEST_F(SessionController, LocalDisplayChangesSendANewGenerationOnlyWhenSomethingChanged) {
    connectClient();
    peerTopology();
    peer.receive();
    // A mode change that keeps every size is no change.
    side.desk.displays.setMode(1, platform::DisplayMode{2880, 1800});
    side.drain();
    EXPECT_EQ(side.controller->localTopologyGeneration(), 1u);
    EXPECT_TRUE(peer.receive(20ms).empty());

    side.desk.displays.add(Desk::secondDisplay());
    side.drain();
    EXPECT_EQ(side.controller->localTopologyGeneration(), 2u);
    const auto frames = peer.receive();
    // The new topology, then the arrangement rebuilt for it.
    ASSERT_EQ(frames.size(), 2u);
    ASSERT_EQ(frameType(frames[0]), PX_FRAME_TOPOLOGY);
    EXPECT_EQ(frameType(frames[1]), PX_FRAME_DESK_SNAPSHOT);
    auto sent = RemoteTopology::decode(frames[0]);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->generation, 2u);
    EXPECT_EQ(sent->displays.size(), 2u);
    EXPECT_TRUE(side.controller->isConnected());
}

TEST_F(SessionController, AFrameReadInTheWakeThatFailsIsNotHandled) {
    connectClient();
    peer.receive();
    peer.send(peer.topology(windows_id, 1));
    px_connection_free(std::exchange(peer.connection, nullptr));
    at(nowMs() + MacSessionController::kPumpPeriodMs);
    side.drain();
    EXPECT_FALSE(side.controller->isConnected());
    EXPECT_EQ(side.controller->lastFailure(), "transport or heartbeat");
    EXPECT_FALSE(side.controller->remoteTopology().has_value());
}

TEST_F(SessionController, AConnectStillRunningAfterSixSecondsIsAbandoned) {
    ASSERT_TRUE(side.create(clientOptions()));
    ASSERT_TRUE(side.start()); // the connect waits on the queue, which nobody runs yet
    ASSERT_TRUE(side.controller->hasConnectingTicket());
    const auto startedMs = nowMs();
    at(startedMs + MacSessionController::kAttemptLimitMs - 1);
    side.runLoop();
    EXPECT_FALSE(side.controller->connectingTicket()->cancelled());
    at(startedMs + MacSessionController::kAttemptLimitMs);
    side.runLoop();
    EXPECT_TRUE(side.controller->connectingTicket()->cancelled());
    EXPECT_EQ(side.controller->lastFailure(), "discovery candidate changed");
    EXPECT_EQ(side.controller->generation(), 0u);
    side.drain(); // the cancelled connect returns at once and its result is dropped
    EXPECT_FALSE(side.controller->isConnected());
    EXPECT_FALSE(side.controller->hasConnectingTicket());
}

TEST_F(SessionController, AFailedAuthenticationShowsUntilTheNextAttempt) {
    // A server of another identity that accepts this Mac: the pin to the expected peer fails.
    vault_pairing::MemoryVault impostor("windows");
    ASSERT_TRUE(impostor.ok());
    ASSERT_TRUE(vault_pairing::pairHandles(impostor.handle(), impostor.id(), mac));
    auto o = clientOptions();
    px_server_free(
        std::exchange(peerServer, px_stored_server_auto_new(impostor.handle(), 0, mac_id.c_str())));
    o.address = "127.0.0.1:" + std::to_string(px_server_local_port(peerServer));
    ASSERT_TRUE(side.create(std::move(o)));
    std::atomic<bool> done{false};
    std::thread accept([&] {
        while (!done)
            px_connection_free(px_server_accept(peerServer));
    });
    ASSERT_TRUE(side.start());
    side.drain();
    done = true;
    accept.join();
    EXPECT_EQ(side.controller->lastFailure(), "authentication failed");
    side.controller->publishSnapshot();
    EXPECT_EQ(side.snapshots.back().phase, ConnectionPhase::authenticationFailed);
    EXPECT_EQ(side.snapshots.back().lastError, "authentication failed");
}

TEST(SessionControllerStop, ASecondStopNeverCallsItsCompletion) {
    platform::FakeClock clock;
    Side side(clock);
    MacSessionController::Options o;
    o.deviceId = std::string(64, 'A');
    o.expectedPeerId = std::string(64, 'B');
    ASSERT_TRUE(side.create(o));
    int first = 0, second = 0;
    side.controller->stop([&] { ++first; });
    side.controller->stop([&] { ++second; });
    side.drain();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    side.controller->tick(); // a tick after stop does nothing
    EXPECT_TRUE(side.snapshots.empty());
}

// Installed, SIGINT and SIGTERM no longer end the process by themselves; stopping cancels both
// sources and gives each signal back what it had. The application installs none.
TEST(SessionControllerStop, InstalledSignalSourcesAreGoneAfterStop) {
    platform::FakeClock clock;
    const auto disposition = [](int signal) {
        struct sigaction now {};
        ::sigaction(signal, nullptr, &now);
        return now.sa_handler;
    };
    const auto intBefore = disposition(SIGINT);
    const auto termBefore = disposition(SIGTERM);
    for (const bool install : {false, true}) {
        SCOPED_TRACE(install ? "installed" : "not installed");
        Side side(clock);
        MacSessionController::Options o;
        o.deviceId = std::string(64, 'A');
        o.expectedPeerId = std::string(64, 'B');
        o.address = "127.0.0.1:1";
        ASSERT_TRUE(side.create(o));
        ASSERT_TRUE(side.start(install));
        EXPECT_EQ(side.controller->signalSources(), install ? 2u : 0u);
        EXPECT_EQ(disposition(SIGINT) != intBefore, install);
        EXPECT_EQ(disposition(SIGTERM) != termBefore, install);
        bool stopped = false;
        {
            platform::RunLoop::Binding binding(side.loop);
            side.controller->stop([&] { stopped = true; });
        }
        side.drain();
        EXPECT_TRUE(stopped);
        EXPECT_EQ(side.controller->signalSources(), 0u);
        EXPECT_EQ(disposition(SIGINT), intBefore);
        EXPECT_EQ(disposition(SIGTERM), termBefore);
    }
}

TEST_F(SessionController, SentInputLatenciesKeepTheirFractionOfAMillisecond) {
    connectClient();
    side.drain();
    const auto now = clock.nowNs();
    side.controller->send(peer.event(1, 3, 4), now - 250'000); // captured 0.25 ms ago
    side.drain();
    side.controller->publishSnapshot();
    EXPECT_DOUBLE_EQ(side.snapshots.back().captureToQueueMs, 0.25);
    EXPECT_DOUBLE_EQ(side.snapshots.back().sendDelayMs, 0.25);
    // Frames that are not input change no latency.
    side.controller->send(peer.event(7), now - 2'000'000);
    side.drain();
    side.controller->publishSnapshot();
    EXPECT_DOUBLE_EQ(side.snapshots.back().captureToQueueMs, 0.25);
}

} // namespace
