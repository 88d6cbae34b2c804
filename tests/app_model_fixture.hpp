// Test helper: the app model's live mode against stand-ins. A manual main queue on a fake clock,
// a temporary settings directory, an in-memory keychain under a real vault, a scripted discovery
// browser, stand-in session hosts, simulated system events and workspace, and the real core for
// pairing (over loopback).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "App/LiveSessionHost.hpp"
#include "App/MacAppModel.hpp"
#include "Platform/Keychain.hpp"
#include "Platform/SerialQueue.hpp"
#include "Platform/SystemEvents.hpp"
#include "Platform/Workspace.hpp"
#include "session_desk.hpp"
#include "vault_pairing.hpp"

namespace app_fixture {

namespace fs = std::filesystem;
using vault_pairing::pairVaults;

// Made by mkdtemp, which fills in the XXXXXX so no other directory has the name, so each harness
// starts from an empty directory. Removal uses the error_code overload, so the destructor never
// throws.
struct TempDir {
    fs::path path;
    TempDir() {
        char pattern[] = "/tmp/px-app-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Opens a vault over an in-memory keychain in its own private directory.
inline std::shared_ptr<MacVault> openVault(platform::MemoryKeychain& keychain,
                                           const fs::path& directory) {
    // Either step failing gives nullptr rather than an error, so callers test the pointer;
    // openIdentity below turns a null vault into AppError::identity. The store works through
    // keychain.calls(), so what it keeps lands in the in-memory keychain passed in.
    auto store = MacIdentityStore::open("org.korvan.test.identity", directory, keychain.calls());
    if (!store) return nullptr;
    auto vault = MacVault::open(std::move(*store));
    if (!vault) return nullptr;
    return std::shared_ptr<MacVault>(std::move(*vault));
}

// One stand-in session host, kept by the test after the model lets go of it.
struct HostState {
    // The callbacks the model handed to makeHost; finish and snapshot call them directly, on the
    // caller's thread.
    AppSessionHost::Request request;
    platform::Dispatcher* mainQueue = nullptr;
    // stops counts every stop call, whether answered at once or parked; layoutEditing counts
    // layoutEditingStarted calls.
    int stops = 0;
    int layoutEditing = 0;
    bool finished = false;
    // Stop completions wait here until finish runs them; proposals keeps each proposeDesk
    // completion unanswered until the test calls it with a result.
    std::vector<std::function<void()>> stopCompletions;
    std::vector<std::function<void(int)>> proposals;
    // sendFile records the path and decideFile records "id>destination", with nothing after > when
    // no destination is given.
    std::vector<std::string> files;

    // The session ends: onFinished, then every stop completion, as the real host reports.
    void finish(std::optional<std::string> message = std::nullopt) {
        // Set first so a stop issued from inside onFinished or from a completion is posted to the
        // main queue instead of parked again.
        finished = true;
        request.onFinished(std::move(message));
        // Moved out before running, so the loop works on a fixed list; the moved-from vector is
        // cleared because its state after a move is unspecified.
        auto completions = std::move(stopCompletions);
        stopCompletions.clear();
        for (auto& completion : completions)
            completion();
    }
    // Delivered synchronously, not through the main queue.
    void snapshot(const SessionSnapshot& s) { request.onSnapshot(s); }
};

class StandInHost final : public AppSessionHost {
public:
    explicit StandInHost(std::shared_ptr<HostState> state) : state_(std::move(state)) {}
    // Before finish the completion waits for finish to run it; afterwards it is posted with async
    // and runs only at the next drain, as in stop() after finish() followed by h.drain().
    void stop(std::function<void()> completion) override {
        ++state_->stops;
        if (state_->finished)
            state_->mainQueue->async(std::move(completion));
        else
            state_->stopCompletions.push_back(std::move(completion));
    }
    void layoutEditingStarted() override { ++state_->layoutEditing; }
    // The desk bytes and both numbers are dropped; only the completion is kept.
    void proposeDesk(std::vector<std::uint8_t>, std::uint64_t, std::uint64_t,
                     std::function<void(int)> completion) override {
        state_->proposals.push_back(std::move(completion));
    }
    // Both file calls record and then answer false at once, inside the call.
    void sendFile(std::string path, std::function<void(bool)> completion) override {
        state_->files.push_back(path);
        completion(false);
    }
    void decideFile(std::string id, std::optional<std::string> destination,
                    std::function<void(bool)> completion) override {
        state_->files.push_back(id + ">" + destination.value_or(""));
        completion(false);
    }

private:
    std::shared_ptr<HostState> state_;
};

struct BrowserState {
    // No devices until the test replaces snapshot or changes epoch; the browser reads these fields
    // on every call, so changes made after start are seen.
    std::optional<std::string> snapshot = R"({"devices":[]})";
    std::uint64_t epoch = 1;
    // Counts close calls made on any browser sharing this state.
    int closes = 0;
};

class ScriptedBrowser final : public AppBrowser {
public:
    explicit ScriptedBrowser(std::shared_ptr<BrowserState> state) : state_(std::move(state)) {}
    std::optional<std::string> snapshot() const override { return state_->snapshot; }
    std::uint64_t epoch() const override { return state_->epoch; }
    void close() override { ++state_->closes; }

private:
    std::shared_ptr<BrowserState> state_;
};

// One call of the pairing advertise seam, kept so a test can check what was announced.
struct Advertisement {
    std::string deviceID;
    std::uint8_t mode;
    std::uint16_t port;
    bool ipv6;
};

// Members are built in declaration order: the clock before the manual queue that runs on it, and
// main before the workspace given main.get(). The destructor body joins pairing threads before any
// member is torn down.
struct Harness {
    platform::FakeClock clock;
    std::unique_ptr<platform::SerialQueue> main = platform::SerialQueue::manual(clock);
    TempDir dir;
    platform::MemoryKeychain keychain;
    platform::SimulatedSystemEvents system;
    platform::SimulatedWorkspace workspace{main.get()};
    // Read anew on each access.read call, so a test may change it after start.
    MacPermissionStatus permissions{true, true};
    // With identityFails set, openIdentity answers identityFailure without opening a vault;
    // identityOpens counts every attempt, failed ones included.
    bool identityFails = false;
    AppError identityFailure = AppError::identity; // what a failing start answers
    int identityOpens = 0;
    // When set, background jobs wait in backgroundJobs until runBackground; otherwise they run at
    // once on the calling thread.
    bool deferBackground = false;
    std::vector<std::function<void()>> backgroundJobs;
    std::shared_ptr<BrowserState> browser = std::make_shared<BrowserState>();
    std::shared_ptr<MacVault> vault;
    std::vector<std::shared_ptr<HostState>> hosts;
    std::mutex mutex; // guards threads and adverts
    std::vector<std::thread> threads;
    std::vector<Advertisement> adverts;
    // Derived from the process id so test processes running side by side mostly get different
    // ports: pid 123456 gives 123456 % 20000 = 3456, so port 23456; the range is 20000 to 39999.
    std::uint16_t mdnsPort = static_cast<std::uint16_t>(20000 + (::getpid() % 20000));
    // Real session hosts on a simulated desktop, discovering each other on this loopback port.
    std::optional<std::uint16_t> sessionMdnsPort;
    session_fixture::Desk desk;

    ~Harness() {
        std::vector<std::thread> running;
        {
            std::lock_guard lock(mutex);
            running.swap(threads);
        }
        for (auto& thread : running)
            thread.join();
    }

    // The same directory as services().directory, so the model reads the file writeSettings
    // leaves.
    fs::path settingsPath() const { return dir.path / "app" / MacAppModel::kSettingsFile; }

    // Every seam captures this, so the services are usable only while this harness lives.
    MacAppModelServices services() {
        MacAppModelServices s;
        s.mainQueue = main.get();
        s.background = [this](std::function<void()> job) {
            if (deferBackground)
                backgroundJobs.push_back(std::move(job));
            else
                job();
        };
        s.directory = dir.path / "app";
        s.takeLease = [this] {
            auto lease = MacInstanceLease::acquire("app", dir.path / "runtime");
            return lease ? std::move(*lease) : nullptr;
        };
        // Each call opens the vault anew and replaces vault; the browser wraps the shared
        // BrowserState, and a vault with no device id gives an empty id.
        s.openIdentity = [this]() -> px::Result<AppIdentity, AppError> {
            ++identityOpens;
            if (identityFails) return px::unexpected(identityFailure);
            vault = openVault(keychain, dir.path / "identity");
            if (!vault) return px::unexpected(AppError::identity);
            return AppIdentity{vault, std::make_unique<ScriptedBrowser>(browser),
                               vault->deviceID().value_or("")};
        };
        // Real session hosts: browsing and advertising both use the isolated discovery on
        // sessionMdnsPort, so hosts of this test find each other.
        if (sessionMdnsPort) {
            MacSessionHost::Seams seams;
            seams.leaseDirectory = dir.path / "runtime";
            seams.browse = [port = *sessionMdnsPort] {
                return MdnsDiscovery::adopt(px_discovery_isolated_new(nullptr, 0, 0, port));
            };
            seams.advertise = [port = *sessionMdnsPort](const std::string& id,
                                                        std::uint16_t listening, bool) {
                return MdnsDiscovery::adopt(
                    px_discovery_isolated_new(id.c_str(), 2, listening, port));
            };
            seams.services = [this](std::shared_ptr<platform::RunLoop> loop) {
                // The desk runs on the system clock, not the fake one, so these hosts need real
                // waiting such as waitFor.
                return desk.services(platform::systemClock(), std::move(loop), nullptr, main.get());
            };
            seams.mainQueue = main.get();
            s.makeHost = LiveSessionHost::factory(std::move(seams));
        } else {
            s.makeHost = [this](AppSessionHost::Request request) {
                auto state = std::make_shared<HostState>();
                state->request = std::move(request);
                state->mainQueue = main.get();
                hosts.push_back(state);
                return std::make_unique<StandInHost>(state);
            };
        }
        MacPermissionAccess access;
        access.read = [this] { return permissions; };
        // Prompts report success, opening a URL fails, revealing does nothing, the login item
        // reads disabled and any change to it succeeds.
        access.promptAccessibility = [] { return true; };
        access.promptMonitoring = [] { return true; };
        access.openURL = [](const std::string&) { return false; };
        access.revealURL = [](const std::string&) {};
        s.permissions = access;
        s.loginRead = [] { return LoginItem::State::disabled; };
        s.loginChange = [](bool) { return px::Status{}; };
        s.systemEvents = &system;
        s.workspace = &workspace;
        s.setLanguage = [](std::string_view) {};
        // The path is only named; nothing here creates it.
        s.downloads = [this] { return std::optional<fs::path>(dir.path / "Downloads"); };
        s.pairing.clock = &clock;
        // Pairing work runs on real threads, collected for the destructor to join.
        s.pairing.background = [this](std::function<void()> work) {
            std::lock_guard lock(mutex);
            threads.emplace_back(std::move(work));
        };
        s.pairing.advertise = [this](const std::string& id, std::uint8_t mode, std::uint16_t port,
                                     bool ipv6) {
            {
                // The call is recorded first, whatever opening the discovery then answers.
                std::lock_guard lock(mutex);
                adverts.push_back({id, mode, port, ipv6});
            }
            // Loopback only, on a multicast port of this test's own.
            return MdnsDiscovery::adopt(px_discovery_isolated_new(id.c_str(), 4, port, mdnsPort));
        };
        return s;
    }

    void drain() { main->loop().runUntilIdle(); }
    // One-second steps with a drain after each, so work due at each second runs in turn rather
    // than all at once at the end; advanceSeconds(3) advances 1000 ms and drains three times.
    void advanceSeconds(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            clock.advanceMs(1000);
            drain();
        }
    }
    void runBackground() {
        // Jobs queued while these run land in the emptied backgroundJobs and wait for the next
        // call; the final drain delivers what the jobs posted to the main queue.
        auto jobs = std::move(backgroundJobs);
        backgroundJobs.clear();
        for (auto& job : jobs)
            job();
        drain();
    }

    // A settings file already there, so the start is not a first start.
    void writeSettings(const NativeSettings& settings) {
        fs::create_directories(dir.path / "app");
        // A failed ASSERT here ends only this function; the caller goes on.
        ASSERT_TRUE(settings.save(settingsPath()));
    }

    std::shared_ptr<MacAppModel> start() {
        // The drain runs whatever makeLive posted to the main queue before the test looks at the
        // model.
        auto model = MacAppModel::makeLive(services());
        drain();
        return model;
    }

    std::shared_ptr<HostState> lastHost() { return hosts.empty() ? nullptr : hosts.back(); }
};

// Runs the queues until the condition holds (real threads are involved); false when it never does.
inline bool waitFor(const std::function<bool()>& condition, const std::vector<Harness*>& harnesses,
                    int limitMs = 30000) {
    // The limit counts 2 ms sleeps, not wall time, so draining and checking add to it; the default
    // allows 15000 rounds.
    for (int waited = 0; waited < limitMs; waited += 2) {
        for (auto* h : harnesses)
            h->drain();
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Settings of a finished setup.
inline NativeSettings settledSettings() {
    NativeSettings s;
    s.setup_completed = true;
    s.setup_step = 4;
    return s;
}

// A ready model with an actively trusted, selected peer whose vault pairs with this one.
struct ReadyModel {
    Harness h;
    std::shared_ptr<MacAppModel> model;
    platform::MemoryKeychain peerKeychain;
    std::shared_ptr<MacVault> peerVault;
    std::string peer;

    explicit ReadyModel(NativeSettings settings = settledSettings()) {
        // Settings are written before start, so the model does not treat it as a first start.
        h.writeSettings(settings);
        model = h.start();
        // The peer gets its own keychain and directory, so it has an identity of its own to pair
        // with.
        peerVault = openVault(peerKeychain, h.dir.path / "peer-identity");
        peer = peerVault->deviceID().value_or("");
        // EXPECT rather than ASSERT, so a failed pairing is reported and the setup still goes on.
        EXPECT_TRUE(pairVaults(*peerVault, *h.vault));
        model->refresh();
        h.drain(); // the peers changed: they are read off the main queue and arrive on it
        // The peer is selected on a copy of the current settings, changing only selected_peer.
        NativeSettings selected = model->settings();
        selected.selected_peer = peer;
        model->setSettings(selected);
    }
};

} // namespace app_fixture
