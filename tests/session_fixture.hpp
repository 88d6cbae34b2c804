// Test helper: session controllers on simulated desktops of their own, each on a manual run loop
// and a manual transport queue, all on one fake clock; peers that trust each other through the
// vault fixture; the frames a hand-driven peer sends; and two fixtures: a pair of controllers over
// loopback (PairFixture) and one controller with a hand-driven peer (PeerFixture).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Session/MacSessionController.hpp"
#include "Session/SessionFrameBytes.hpp"
#include "polling.hpp"
#include "pontivex.h"
#include "session_desk.hpp"
#include "vault_pairing.hpp"

namespace session_fixture {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline std::uint16_t discoveryPort() {
    return test_support::ownPort();
}

// Waits in real time (for threads of the core) until done() holds.
using test_support::eventually;

// One controller with its desktop, loop, queue, status lines and snapshots.
struct Side {
    // A manual transport queue, or with a name one with a thread of its own (on the fake clock).
    explicit Side(platform::FakeClock& c, const char* threadedQueue = nullptr)
        : clock(c), loop(platform::RunLoop::create(c)),
          queue(threadedQueue
                    ? std::make_shared<platform::SerialQueue>(threadedQueue, c)
                    : std::shared_ptr<platform::SerialQueue>(platform::SerialQueue::manual(c))),
          main(platform::SerialQueue::manual(c)), threaded(threadedQueue != nullptr) {}
    ~Side() { end(); }

    platform::FakeClock& clock;
    Desk desk;
    std::shared_ptr<platform::RunLoop> loop;
    std::shared_ptr<platform::SerialQueue> queue;
    std::shared_ptr<platform::SerialQueue> main;
    bool threaded;
    std::ostringstream out;
    std::vector<SessionSnapshot> snapshots;
    std::shared_ptr<MacSessionController> controller;

    SessionServices services() {
        auto s = desk.services(clock, loop, queue, main.get());
        s.statusOutput = &out;
        return s;
    }

    bool create(MacSessionController::Options options) {
        platform::RunLoop::Binding binding(loop);
        options.logs = true;
        options.onSnapshot = [this](const SessionSnapshot& s) { snapshots.push_back(s); };
        controller = MacSessionController::create(std::move(options), services());
        return controller != nullptr;
    }
    bool start(bool installSignals = false) {
        platform::RunLoop::Binding binding(loop);
        return static_cast<bool>(controller->start(installSignals));
    }

    // Runs the loop and the queue until neither has anything left to do. A queue with a thread
    // of its own is waited for instead, unless it is blocked in a connect.
    std::size_t drain() {
        platform::RunLoop::Binding binding(loop);
        std::size_t total = 0;
        for (int i = 0; i < 100; ++i) {
            auto ran = loop->runUntilIdle() + main->loop().runUntilIdle();
            if (threaded) {
                if (!connecting()) flushQueue();
            } else
                ran += queue->loop().runUntilIdle();
            ran += loop->runUntilIdle();
            if (ran == 0) break;
            total += ran;
        }
        return total;
    }
    // A connect in progress blocks the queue until the peer answers; nobody waits for it then.
    bool connecting() const {
        const auto* ticket = controller ? controller->connectingTicket() : nullptr;
        return ticket && ticket->address() != ConnectionTicket::kListener;
    }
    // Waits until the queue has run what was submitted and the timers that fell due before
    // (a second marker, because one pass runs posted blocks before due timers). Waiting it out
    // keeps a loaded machine from leaving a due receive pump's frames to a later fake time.
    bool flushQueue(std::chrono::milliseconds limit = 5s) {
        for (int marker = 0; marker < 2; ++marker) {
            auto done = std::make_shared<std::promise<void>>();
            auto ran = done->get_future();
            queue->async([done] { done->set_value(); });
            if (ran.wait_for(limit) != std::future_status::ready) return false;
        }
        return true;
    }
    std::size_t runLoop() {
        platform::RunLoop::Binding binding(loop);
        return loop->runUntilIdle();
    }

    // Stops the controller and lets every queued free run.
    void end() {
        if (!controller) return;
        // A controller already stopping never calls a second completion.
        auto stopped = std::make_shared<bool>(controller->isStopping());
        {
            platform::RunLoop::Binding binding(loop);
            controller->stop([stopped] { *stopped = true; });
        }
        drain();
        eventually([&] { return drain(), *stopped; });
        controller.reset();
        drain();
        if (threaded) flushQueue(5s);
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> out_lines;
        std::istringstream in(out.str());
        for (std::string line; std::getline(in, line);)
            out_lines.push_back(line);
        return out_lines;
    }
    // Lines printed since the mark.
    std::vector<std::string> linesSince(std::size_t mark) const {
        auto all = lines();
        return std::vector<std::string>(
            all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end());
    }
};

// Two vaults of Macs that trust each other.
using TrustedMacs = vault_pairing::TrustedPair;

// A Mac and a Windows vault that trust each other.
struct TrustedHandles {
    vault_pairing::TrustedPair pair;
    PxVault* mac = nullptr;
    PxVault* windows = nullptr;
    std::string mac_id, windows_id;

    bool open_trusted() {
        if (!pair.open("mac", "windows")) return false;
        mac = pair.a->handle();
        windows = pair.b->handle();
        mac_id = pair.aId;
        windows_id = pair.bId;
        return true;
    }
};

// A peer the test drives by hand over a real connection.
struct RawPeer {
    PxConnection* connection = nullptr;
    std::uint64_t stream = 77;
    std::uint64_t sequence = 0;
    ~RawPeer() { px_connection_free(connection); }

    void send(const Bytes& frame) {
        ASSERT_EQ(px_connection_send(connection, frame.data(), frame.size()), 0);
    }
    // Every frame that has arrived; waits a little in real time for the first.
    std::vector<Bytes> receive(std::chrono::milliseconds wait = 200ms) {
        std::vector<Bytes> frames;
        const auto end = std::chrono::steady_clock::now() + wait;
        Bytes buffer(16384);
        while (true) {
            const auto n = px_connection_poll(connection, buffer.data(), buffer.size());
            if (n > 0) {
                frames.emplace_back(buffer.begin(), buffer.begin() + n);
                continue;
            }
            if (n < 0 || !frames.empty() || std::chrono::steady_clock::now() >= end) break;
            std::this_thread::sleep_for(1ms);
        }
        return frames;
    }
    // True once the connection reports an error (closed by the other side).
    bool closed(std::chrono::milliseconds wait = 2s) {
        Bytes buffer(16384);
        return eventually(
            [&] { return px_connection_poll(connection, buffer.data(), buffer.size()) < 0; }, wait);
    }

    Bytes topology(const std::string& deviceId, std::uint64_t generation,
                   const std::string& name = "Dell U2720Q") {
        PxTopology* t = px_topology_new(deviceId.c_str(), generation);
        PxDisplayInfo info{7, 0, 0, 2560, 1440, 2560, 1440, 2560, 1440, 1000, 0, 1};
        EXPECT_EQ(px_topology_add_display(t, "DISPLAY1", name.c_str(), &info), 1);
        Bytes frame(16384);
        const auto n = px_topology_encode(t, stream, ++sequence, frame.data(), frame.size());
        px_topology_free(t);
        frame.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return frame;
    }
    Bytes event(std::uint16_t type, std::uint32_t a = 0, std::uint32_t b = 0) {
        Bytes frame(64);
        const auto n =
            px_encode_event(stream, ++sequence, 1, type, a, b, 0, frame.data(), frame.size());
        frame.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return frame;
    }
};

inline std::uint16_t frameType(const Bytes& f) {
    return sessionFrame::readU16(f, PX_FRAME_TYPE_OFFSET);
}
inline std::uint64_t frameSequence(const Bytes& f) {
    return sessionFrame::readU64(f, PX_FRAME_SEQUENCE_OFFSET);
}

// Two controllers in one process over real loopback TLS, each on its own simulated desktop with
// its own desk directory, run loop and transport queue (with a thread of its own), on one fake
// clock. `a` connects and coordinates the shared layout; `b` listens and advertises itself through
// the core's isolated loopback discovery. `a` connects to b's address, or with throughDiscovery
// finds b through that discovery, which costs the core's real-time probing (about a second).
class PairFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(macs.open());
        directory = std::filesystem::temp_directory_path() /
                    ("session-pair-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(directory / "a");
        std::filesystem::create_directories(directory / "b");
    }
    void TearDown() override {
        a.end();
        b.end();
        std::filesystem::remove_all(directory);
    }

    std::string deskPath(const char* side) const {
        return (directory / side / "desk.json").string();
    }

    // Creates and starts both controllers (again after endPair: the next session); adjust may
    // change the options of the connecting and of the listening side first.
    void
    startPair(const std::function<void(MacSessionController::Options& client,
                                       MacSessionController::Options& listener)>& adjust = {}) {
        const auto mdns = discoveryPort();
        MacSessionController::Options listener;
        listener.server = px_stored_server_auto_new(macs.b->handle(), 0, macs.aId.c_str());
        ASSERT_NE(listener.server, nullptr);
        const auto port = px_server_local_port(listener.server);
        listener.discovery =
            MdnsDiscovery::adopt(px_discovery_isolated_new(macs.bId.c_str(), 2, port, mdns));
        listener.deviceId = macs.bId;
        listener.expectedPeerId = macs.aId;
        listener.configPath = deskPath("b");

        MacSessionController::Options client;
        client.client = px_stored_client_new(macs.a->handle(), macs.bId.c_str());
        if (throughDiscovery) {
            client.automatic = true;
            client.discovery = MdnsDiscovery::adopt(px_discovery_isolated_new(nullptr, 0, 0, mdns));
            ASSERT_TRUE(client.discovery);
        } else {
            client.address = "127.0.0.1:" + std::to_string(port);
        }
        client.deviceId = macs.aId;
        client.expectedPeerId = macs.bId;
        client.coordinator = true;
        client.configPath = deskPath("a");
        ASSERT_TRUE(client.client && listener.discovery);
        if (adjust) adjust(client, listener);
        if (throughDiscovery) {
            // Discovery runs in real time on the core's threads: wait until it lists the listener.
            auto& browser = *client.discovery;
            ASSERT_TRUE(eventually([&] { return browser.next(macs.bId).has_value(); }));
        }

        ASSERT_TRUE(a.create(std::move(client)));
        ASSERT_TRUE(b.create(std::move(listener)));
        ASSERT_TRUE(a.start());
        ASSERT_TRUE(b.start());
    }
    void endPair() {
        a.end();
        b.end();
    }

    std::uint64_t nowMs() const { return clock.nowNs() / platform::kNanosPerMilli; }
    // Fake time moves on; the sides whose loops run are settled afterwards.
    void step(std::uint64_t ms, bool tickA = false) {
        clock.advanceMs(ms);
        if (tickA) {
            platform::RunLoop::Binding binding(a.loop);
            a.controller->tick();
        }
        for (int round = 0; round < 4; ++round) {
            auto ran = a.drain();
            if (!bFrozen) ran += b.drain();
            if (ran == 0) break;
        }
    }
    bool stepUntil(const std::function<bool()>& done, std::uint64_t limitMs, std::uint64_t ms = 4,
                   bool tickA = false) {
        for (std::uint64_t spent = 0; spent < limitMs && !done(); spent += ms)
            step(ms, tickA);
        return done();
    }
    // Steps until done() holds. The connect and the accept run on the queues' threads in real
    // time: until both sides are connected, fake time is paced to run no faster than half real
    // time, so a loaded machine cannot run out the attempt in fake time.
    bool pacedUntil(const std::function<bool()>& done, std::uint64_t limitMs) {
        for (std::uint64_t spent = 0; spent < limitMs && !done(); spent += 4) {
            if (!a.controller->isConnected() || !b.controller->isConnected())
                std::this_thread::sleep_for(2ms);
            step(4);
        }
        return done();
    }
    // Steps until both sides hold each other's topology.
    bool connectWithin(std::uint64_t limitMs) {
        return pacedUntil(
            [&] { return a.controller->remoteTopology() && b.controller->remoteTopology(); },
            limitMs);
    }
    // Runs a block on a side's loop, as the host posts it.
    void on(Side& side, const std::function<void(MacSessionController&)>& block) {
        platform::RunLoop::Binding binding(side.loop);
        block(*side.controller);
    }

    platform::FakeClock clock{1000 * platform::kNanosPerMilli};
    bool throughDiscovery = false;
    TrustedMacs macs;
    Side a{clock, "transport-a"};
    Side b{clock, "transport-b"};
    bool bFrozen = false;
    std::filesystem::path directory;
};

// One controller on a manual loop and queue with a fake clock, connecting at a fixed address to a
// peer the test drives by hand over a real pinned loopback connection.
class PeerFixture : public ::testing::Test, protected TrustedHandles {
protected:
    void SetUp() override {
        ASSERT_TRUE(open_trusted());
        directory = std::filesystem::temp_directory_path() /
                    ("session-controller-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(directory);
    }
    void TearDown() override {
        side.end();
        px_server_free(peerServer);
        std::filesystem::remove_all(directory);
    }

    std::uint64_t nowMs() const { return clock.nowNs() / platform::kNanosPerMilli; }
    void at(std::uint64_t ms) { clock.setNs(ms * platform::kNanosPerMilli); }
    // A tick at exactly the current time, then whatever it set going.
    void tickNow() {
        {
            platform::RunLoop::Binding binding(side.loop);
            side.controller->tick();
        }
        side.drain();
    }

    // This Mac connecting to the hand-driven peer at a fixed address.
    MacSessionController::Options clientOptions() {
        peerServer = px_stored_server_auto_new(windows, 0, mac_id.c_str());
        EXPECT_NE(peerServer, nullptr);
        MacSessionController::Options o;
        o.client = px_stored_client_new(mac, windows_id.c_str());
        o.address = "127.0.0.1:" + std::to_string(px_server_local_port(peerServer));
        o.deviceId = mac_id;
        o.expectedPeerId = windows_id;
        o.coordinator = true;
        o.configPath = (directory / "desk.json").string();
        return o;
    }

    // Starts the client controller and lets its first attempt reach the peer.
    void connectClient(MacSessionController::Options o = {}) {
        if (o.expectedPeerId.empty()) o = clientOptions();
        ASSERT_TRUE(side.create(std::move(o)));
        std::thread accept([this] {
            eventually([this] { return (peer.connection = px_server_accept(peerServer)); });
        });
        ASSERT_TRUE(side.start());
        side.drain();
        accept.join();
        ASSERT_NE(peer.connection, nullptr);
        ASSERT_TRUE(side.controller->isConnected());
        connectedMs = nowMs();
    }

    // The peer announces its displays; answers the controller's topology.
    void peerTopology(const std::string& name = "Dell U2720Q") {
        peer.send(peer.topology(windows_id, 1, name));
        at(nowMs() + MacSessionController::kPumpPeriodMs);
        side.drain();
    }

    platform::FakeClock clock{1000 * platform::kNanosPerMilli}; // starts at 1 s of uptime
    Side side{clock};
    PxServer* peerServer = nullptr;
    RawPeer peer;
    std::filesystem::path directory;
    std::uint64_t connectedMs = 0;
};

} // namespace session_fixture
