// Test helper: two session controllers in one process over real loopback TLS, each on its own
// simulated desktop (tap, injector, displays, cursor), with its own desk directory, run loop and
// threaded transport queue, all on one fake clock. A is the connecting side and coordinates the
// layout (a 1440 x 900 built-in display); B listens (a 2560 x 1440 studio display) and is found
// through the core's isolated loopback discovery. Frames each side receives are recorded, and
// the input each desktop sees is read from what reached its applications.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "Adapters/EventTap.hpp"
#include "session_fixture.hpp"

namespace session_fixture {

inline constexpr const char* kStudioUuid = "5D1E2F3A-0B4C-4D5E-8F60-718293A4B5C6";
inline constexpr std::uint32_t kStudioRoute = 5;
inline constexpr std::uint16_t kKeyCodeA = 0; // the "a" key; USB usage 4

// One event that reached the applications of a desktop.
struct Seen {
    platform::EventType type;
    std::int64_t keyCode = 0;
    platform::Point location{};
    bool injected = false; // posted by the session's injector
};

class SessionPairTest : public ::testing::Test {
protected:
    // Options of both sides before the controllers are made (capability subsets, gates, ...).
    virtual void configure(MacSessionController::Options&, MacSessionController::Options&) {}

    void SetUp() override {
        ASSERT_TRUE(macs.open());
        directory = std::filesystem::temp_directory_path() /
                    ("session-pair-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(directory / "a");
        std::filesystem::create_directories(directory / "b");

        platform::SimulatedDisplays::Display studio;
        studio.id = kStudioRoute;
        studio.uuid = kStudioUuid;
        studio.name = "Studio Display";
        studio.bounds = {0, 0, 2560, 1440};
        studio.backingScale = 2.0;
        studio.mode = platform::DisplayMode{5120, 2880};
        studio.pixelsWide = 2560;
        studio.pixelsHigh = 1440;
        b.desk.displays.setDisplays({studio}, kStudioRoute);

        const auto mdns = discoveryPort();
        MacSessionController::Options listener;
        listener.server = px_stored_server_auto_new(&macs.b, 0, macs.aId.c_str());
        ASSERT_NE(listener.server, nullptr);
        const auto port = px_server_local_port(listener.server);
        listener.discovery =
            MdnsDiscovery::adopt(px_discovery_isolated_new(macs.bId.c_str(), 2, port, mdns));
        listener.deviceId = macs.bId;
        listener.expectedPeerId = macs.aId;
        listener.configPath = (directory / "b" / "desk.json").string();

        MacSessionController::Options client;
        client.client = px_stored_client_new(&macs.a, macs.bId.c_str());
        client.automatic = true;
        client.discovery = MdnsDiscovery::adopt(px_discovery_isolated_new(nullptr, 0, 0, mdns));
        client.deviceId = macs.aId;
        client.expectedPeerId = macs.bId;
        client.coordinator = true;
        client.configPath = (directory / "a" / "desk.json").string();
        ASSERT_TRUE(client.client && listener.discovery && client.discovery);
        configure(client, listener);
        // Discovery runs in real time on the core's threads: wait until it lists the listener.
        auto& browser = *client.discovery;
        ASSERT_TRUE(eventually([&] { return browser.next(macs.bId).has_value(); }));

        ASSERT_TRUE(a.create(std::move(client)));
        ASSERT_TRUE(b.create(std::move(listener)));
        for (Side* side : {&a, &b}) {
            auto* seen = side == &a ? &aSeen : &bSeen;
            auto* frames = side == &a ? &aFrames : &bFrames;
            side->controller->setFrameObserver(
                [this, frames](const std::vector<std::uint8_t>& frame, std::uint64_t) {
                    std::lock_guard guard(lock);
                    frames->push_back(frame);
                });
            side->desk.events.setDeliveryObserver([this, seen](const platform::Event& e) {
                std::lock_guard guard(lock);
                seen->push_back(Seen{e.type(), e.integer(platform::EventField::KeyboardKeycode),
                                     e.location(), EventTap::isOwnInjection(e)});
            });
        }
        ASSERT_TRUE(a.start());
        ASSERT_TRUE(b.start());
    }
    void TearDown() override {
        a.end();
        b.end();
        std::filesystem::remove_all(directory);
    }

    std::uint64_t nowMs() const { return clock.nowNs() / platform::kNanosPerMilli; }
    // Fake time moves on; the sides whose loops run are settled afterwards. The core gives up on
    // a connection without a frame for 3 s of real time, so fake time must not run slower.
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
    // Both sides connected with each other's topology, then a few pump periods for the layout.
    bool connectPair() {
        auto& ca = *a.controller;
        auto& cb = *b.controller;
        if (!stepUntil([&] { return ca.remoteTopology() && cb.remoteTopology(); }, 3000))
            return false;
        for (int i = 0; i < 8; ++i)
            step(MacSessionController::kPumpPeriodMs);
        return ca.isConnected() && cb.isConnected();
    }

    // The user at a desktop; the events pass the side's tap on its loop, at the current time.
    void key(Side& side, std::uint16_t keyCode, bool down, bool autorepeat = false) {
        side.desk.events.userKey(keyCode, down, autorepeat);
        step(0);
    }
    void move(Side& side, double dx, double dy) {
        side.desk.events.userMove(dx, dy);
        step(1);
    }
    // Moves A's pointer to the middle of its display (arming the edge), then right across its
    // right edge onto B; settles until B's injector took the entry.
    bool crossRight() {
        a.desk.events.setCursorLocation({720, 450});
        move(a, -10, 0);
        // The simulated cursor is not held inside the display: the last steps are single pixels.
        for (int i = 0; i < 80 && !a.controller->tap()->isRemoteActive(); ++i)
            move(a, a.desk.events.cursorLocation().x < 1430 ? 10 : 1, 0);
        return stepUntil([&] { return b.controller->injector().isEntered(); }, 500);
    }

    // What reached the applications of a desktop, and the frames a controller handled.
    std::vector<Seen> seen(const Side& side) {
        std::lock_guard guard(lock);
        return &side == &a ? aSeen : bSeen;
    }
    std::vector<Bytes> frames(const Side& side) {
        std::lock_guard guard(lock);
        return &side == &a ? aFrames : bFrames;
    }
    // Key events (down and up) that reached the side's applications, injected or not.
    std::vector<Seen> keys(const Side& side, bool injected) {
        std::vector<Seen> out;
        for (const auto& e : seen(side))
            if ((e.type == platform::EventType::KeyDown || e.type == platform::EventType::KeyUp) &&
                e.injected == injected)
                out.push_back(e);
        return out;
    }
    void clearSeen() {
        std::lock_guard guard(lock);
        aSeen.clear();
        bSeen.clear();
        aFrames.clear();
        bFrames.clear();
    }

    platform::FakeClock clock{1000 * platform::kNanosPerMilli};
    TrustedMacs macs;
    Side a{clock, "transport-a"};
    Side b{clock, "transport-b"};
    bool bFrozen = false;
    std::filesystem::path directory;
    std::mutex lock;
    std::vector<Seen> aSeen, bSeen;
    std::vector<Bytes> aFrames, bFrames;
};

inline std::uint64_t frameTimestamp(const Bytes& f) {
    std::uint64_t v = 0;
    for (int i = 24; i < 32; ++i)
        v = (v << 8) | f[static_cast<std::size_t>(i)];
    return v;
}

} // namespace session_fixture
