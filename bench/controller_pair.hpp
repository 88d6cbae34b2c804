// Benchmark helper: two session controllers connected over pinned loopback TLS, each on a thread
// of its own with a real run loop, its own transport queue thread and its own simulated desktop.
// The connecting side coordinates the layout; the listening side has one 2560 x 1440 display.
#pragma once

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tests/session_desk.hpp"
#include "../tests/vault_fixture.hpp"
#include "Session/MacSessionController.hpp"
#include "pairing_ffi.hpp"
#include "pontivex.h"

namespace controller_pair {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// One controller on its own thread and loop.
class Side {
public:
    Side(platform::Clock& clock, MacSessionController::Options options,
         const std::vector<platform::SimulatedDisplays::Display>& displays = {})
        : clock_(clock), main_(std::string("main"), clock),
          queue_(std::make_shared<platform::SerialQueue>(std::string("transport"), clock)) {
        if (!displays.empty()) desk_.displays.setDisplays(displays, displays.front().id);
        std::promise<void> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, options = std::move(options), &ready]() mutable {
            loop_ = platform::RunLoop::create(clock_);
            platform::RunLoop::Binding binding(loop_);
            auto s = desk_.services(clock_, loop_, queue_, &main_);
            controller_ = MacSessionController::create(std::move(options), std::move(s));
            if (controller_) (void)controller_->start(false);
            ready.set_value();
            loop_->run();
            controller_.reset();
        });
        started.wait();
    }
    ~Side() {
        if (controller_) {
            loop_->post([c = controller_, loop = loop_] { c->stop([loop] { loop->stop(); }); });
        } else if (loop_) {
            loop_->stop();
        }
        thread_.join();
    }

    // Reads the controller on its own thread.
    template <class F> auto read(F&& f) {
        std::promise<decltype(f(*controller_))> answer;
        auto got = answer.get_future();
        loop_->post([&] { answer.set_value(f(*controller_)); });
        return got.get();
    }
    void wake() {
        loop_->post([] {});
    }
    bool ok() const { return controller_ != nullptr; }
    session_fixture::Desk& desk() { return desk_; }

    // CPU seconds spent so far by the controller's run loop thread and its transport queue.
    double cpuSeconds() {
        auto threadCpu = [] {
            timespec t{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
        };
        double queue = 0;
        queue_->sync([&] { queue = threadCpu(); });
        return read([&](MacSessionController&) { return threadCpu(); }) + queue;
    }

private:
    platform::Clock& clock_;
    session_fixture::Desk desk_;
    platform::SerialQueue main_;
    std::shared_ptr<platform::SerialQueue> queue_;
    std::shared_ptr<platform::RunLoop> loop_;
    std::shared_ptr<MacSessionController> controller_;
    std::thread thread_;
};

// Two vaults that trust each other, and the options of a listening (B) and a connecting (A)
// controller over them that find each other through isolated discovery on a port of their own.
struct Trust {
    PxVault a, b;
    std::string aId, bId;
    std::uint16_t mdns = 0;
    std::string stem; // where the two controllers keep their settings

    explicit Trust(const std::string& name) {
        a.vault = vault_fixture::open_vault(identity::kRoleMac);
        b.vault = vault_fixture::open_vault(identity::kRoleMac);
        (void)vault_fixture::trust_each_other(*a.vault, *b.vault);
        aId = *a.vault->device_id();
        bId = *b.vault->device_id();
        mdns = static_cast<std::uint16_t>(30000 + std::random_device{}() % 20000);
        stem = "/tmp/korvan-bench-" + name + "-" + std::to_string(::getpid());
        std::remove((stem + "-a.json").c_str());
        std::remove((stem + "-b.json").c_str());
    }

    MacSessionController::Options listener() {
        MacSessionController::Options l;
        l.server = px_stored_server_auto_new(&b, 0, aId.c_str());
        l.discovery = MdnsDiscovery::adopt(
            px_discovery_isolated_new(bId.c_str(), 2, px_server_local_port(l.server), mdns));
        l.deviceId = bId;
        l.expectedPeerId = aId;
        l.configPath = stem + "-b.json";
        return l;
    }

    // The coordinating side; returns once B's listener was found (at most ten seconds).
    MacSessionController::Options client() {
        MacSessionController::Options c;
        c.client = px_stored_client_new(&a, bId.c_str());
        c.automatic = true;
        c.discovery = MdnsDiscovery::adopt(px_discovery_isolated_new(nullptr, 0, 0, mdns));
        c.deviceId = aId;
        c.expectedPeerId = bId;
        c.coordinator = true;
        c.configPath = stem + "-a.json";
        const auto until = Steady::now() + 10s;
        while (Steady::now() < until && !c.discovery->next(bId))
            std::this_thread::sleep_for(10ms);
        return c;
    }
};

// Both connected, topologies known and one heartbeat answered each way.
inline bool isReady(MacSessionController& c) {
    return c.isConnected() && c.remoteTopology().has_value() && c.answeredHeartbeats() > 0;
}

// A connecting and a listening Mac that trust each other, found through isolated discovery.
struct Pair {
    Trust trust;
    std::unique_ptr<Side> listener, client;

    explicit Pair(platform::Clock& clock, const std::string& name = "controller") : trust(name) {
        listener = std::make_unique<Side>(clock, trust.listener(),
                                          std::vector{session_fixture::studioDisplay()});
        client = std::make_unique<Side>(clock, trust.client());
    }
    // Both connected, topologies known and one heartbeat answered each way.
    bool ready(std::chrono::seconds limit = 15s) {
        const auto until = Steady::now() + limit;
        while (Steady::now() < until) {
            if (client->ok() && listener->ok() && client->read(isReady) && listener->read(isReady))
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

inline double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

} // namespace controller_pair
