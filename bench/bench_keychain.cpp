// The identity refresh against a real Secret Service: a gnome-keyring daemon on a message bus of
// the benchmark's own, keyrings in a temporary home, the identity vault opened on the live keychain
// as the application opens it. BM_IdleRefresh calls px_vault_peers once a second as the app
// model's refresh reads the peers, for ten seconds per iteration, and reports, for this process,
// the keyring daemon and the bus daemon, the CPU used (% of one core, from the kernel's per-thread
// run times; this process from getrusage, so threads that ended count too) and the wake-ups per
// second (voluntary context switches of every thread), plus how long the refreshing thread waited
// in px_vault_peers. BM_PeersCall is one such call. BM_ModelRefresh runs the app model itself on
// that keychain, its one-second refresh timer on a main queue the benchmark's thread drives, and
// reports the longest time the interface thread spent in one block (a refresh, or taking in what a
// refresh asked for) beside the same usage figures; its arguments slow every keychain read down by
// that many milliseconds and, when the second is 1, have the item count as changed at every look
// (the worst case: a change signal before every refresh).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <gio/gio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/private_bus.hpp"
#include "Adapters/MacIdentityStore.hpp"
#include "App/MacAppModel.hpp"
#include "Platform/GioTypes.hpp"
#include "Platform/Keychain.hpp"
#include "Platform/SerialQueue.hpp"
#include "Platform/SystemEvents.hpp"
#include "Platform/Workspace.hpp"
#include "Session/MacVault.hpp"
#include "pontivex.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU nanoseconds and wake-ups (a thread that slept being woken: voluntary context switches,
// so that being preempted on a loaded machine does not count), summed over a process's threads.
struct Usage {
    double cpuNs = 0;
    double wakeups = 0;
};

Usage daemonUsage(pid_t pid) {
    Usage usage;
    if (pid <= 0) return usage;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return usage;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
        double run = 0;
        if (in >> run) usage.cpuNs += run;
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:"))
                usage.wakeups += std::stod(line.substr(line.find(':') + 1));
    }
    ::closedir(dir);
    return usage;
}

Usage ownUsage() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    auto ns = [](const timeval& t) { return (t.tv_sec * 1e6 + t.tv_usec) * 1e3; };
    return {ns(r.ru_utime) + ns(r.ru_stime), static_cast<double>(r.ru_nvcsw)};
}

// The unique process id behind a bus name, asked of the bus itself.
pid_t ownerPid(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!reply) return 0;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
}

// The private bus, the keyring daemon on it and a vault whose identity lives in that keyring.
struct Desktop {
    fixtures::TempDir home;
    std::unique_ptr<fixtures::PrivateBus> bus;
    pid_t keyring = 0;
    pid_t busDaemon = 0;
    std::unique_ptr<MacVault> vault;
    std::string error;

    Desktop() {
        bus = std::make_unique<fixtures::PrivateBus>(fixtures::PrivateBus::Kind::bare);
        if (!bus->ok()) {
            error = "no dbus-daemon";
            return;
        }
        // Before anything in this process talks to the session bus.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
        auto run = home.path() / "run";
        std::filesystem::create_directory(run);
        std::filesystem::permissions(run, std::filesystem::perms::owner_all);
        const std::string command =
            "printf %s korvan-bench | env HOME='" + home.path().string() + "' XDG_RUNTIME_DIR='" +
            run.string() + "' XDG_DATA_HOME='" + (home.path() / "data").string() +
            "' DBUS_SESSION_BUS_ADDRESS='" + bus->address() +
            "' gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            error = "gnome-keyring-daemon did not start";
            return;
        }
        GDBusConnection* peer = g_dbus_connection_new_for_address_sync(
            bus->address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        for (auto until = Clock::now() + std::chrono::seconds(10);
             peer && !keyring && Clock::now() < until;
             std::this_thread::sleep_for(std::chrono::milliseconds(20)))
            keyring = ownerPid(peer, "org.freedesktop.secrets");
        if (peer) {
            busDaemon = ownerPid(peer, "org.freedesktop.DBus");
            g_object_unref(peer);
        }
        if (!keyring) {
            error = "the keyring daemon did not take its bus name";
            return;
        }
        platform::prepareGioTypes();
        auto store = MacIdentityStore::open("org.korvan.bench.identity.v1", home.path() / "identity",
                                            platform::liveKeychain(home.path() / "keychain"));
        if (!store) {
            error = "no identity store";
            return;
        }
        auto opened = MacVault::open(std::move(*store));
        if (!opened) {
            error = "no vault";
            return;
        }
        vault = std::move(*opened);
        if (platform::SecretServiceLink::process()->state() !=
            platform::SecretServiceLink::State::answers)
            error = "the identity is not in the Secret Service";
    }
    ~Desktop() {
        vault.reset();
        if (keyring > 0) ::kill(keyring, SIGTERM);
    }
};

// Made once (the process's Secret Service link settles on the first bus it sees) and ended at
// exit, so neither daemon outlives the benchmark.
Desktop& desktop() {
    static Desktop instance;
    return instance;
}

std::int64_t refreshPeers(const MacVault& vault) {
    std::vector<char> buffer(32768, 0); // as the app model's refresh
    return px_vault_peers(vault.handle(), buffer.data(), buffer.size());
}

// What this process and both daemons have used so far.
struct Sample {
    Usage own, keyring, bus;
    static Sample take(const Desktop& d) {
        return {ownUsage(), daemonUsage(d.keyring), daemonUsage(d.busDaemon)};
    }
};

// Adds the usage between two samples to the state's counters (totals until finishUsage).
void addUsage(benchmark::State& state, const Sample& a, const Sample& b) {
    auto add = [&](const char* name, const Usage& from, const Usage& to) {
        auto& cpu = state.counters[std::string(name) + "_cpu_pct"];
        auto& wakeups = state.counters[std::string(name) + "_wakeups"];
        cpu = cpu.value + (to.cpuNs - from.cpuNs) / 1e7;
        wakeups = wakeups.value + (to.wakeups - from.wakeups);
    };
    add("korvan", a.own, b.own);
    add("keyring", a.keyring, b.keyring);
    add("bus", a.bus, b.bus);
}

// Totals over all iterations become rates: % of a core and wake-ups per second.
void finishUsage(benchmark::State& state, double seconds) {
    double cpu = 0, wakeups = 0;
    for (const char* name : {"korvan", "keyring", "bus"}) {
        auto& c = state.counters[std::string(name) + "_cpu_pct"];
        auto& w = state.counters[std::string(name) + "_wakeups"];
        c = c.value / seconds;
        w = w.value / seconds;
        cpu += c.value;
        wakeups += w.value;
    }
    state.counters["total_cpu_pct"] = cpu;
    state.counters["total_wakeups"] = wakeups;
}

void BM_IdleRefresh(benchmark::State& state) {
    Desktop& d = desktop();
    if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
    constexpr int kSeconds = 10;
    refreshPeers(*d.vault); // the first read after opening is not what idle costs
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<double> waits;
    double seconds = 0;
    for (auto _ : state) {
        const Sample before = Sample::take(d);
        const auto start = Clock::now();
        for (int i = 0; i < kSeconds; ++i) {
            const auto called = Clock::now();
            if (refreshPeers(*d.vault) < 0) return state.SkipWithError("px_vault_peers failed");
            waits.push_back(std::chrono::duration<double, std::micro>(Clock::now() - called).count());
            std::this_thread::sleep_until(start + std::chrono::seconds(i + 1));
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        addUsage(state, before, Sample::take(d));
        state.SetIterationTime(elapsed);
        seconds += elapsed;
    }
    finishUsage(state, seconds);
    std::sort(waits.begin(), waits.end());
    state.counters["peers_wait_p50_us"] = waits[waits.size() / 2];
    state.counters["peers_wait_max_us"] = waits.back();
}
BENCHMARK(BM_IdleRefresh)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

void BM_PeersCall(benchmark::State& state) {
    Desktop& d = desktop();
    if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
    for (auto _ : state)
        benchmark::DoNotOptimize(refreshPeers(*d.vault));
}
BENCHMARK(BM_PeersCall)->Unit(benchmark::kMicrosecond);

// ---- the app model's refresh ----

// The interface thread's main queue: blocks run when the benchmark drives its loop, and the wall
// time of each is kept.
class TimedQueue final : public platform::Dispatcher {
public:
    void async(std::function<void()> block) override { inner_->async(timed(std::move(block))); }
    void asyncAfter(std::uint64_t delayNs, std::function<void()> block) override {
        inner_->asyncAfter(delayNs, timed(std::move(block)));
    }
    bool isCurrent() const override { return inner_->isCurrent(); }
    platform::RunLoop& loop() { return inner_->loop(); }
    // Microseconds per block run since the last call.
    std::vector<double> takeStalls() { return std::exchange(stalls_, {}); }

private:
    std::function<void()> timed(std::function<void()> block) {
        return [this, block = std::move(block)] {
            const auto start = Clock::now();
            block();
            stalls_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        };
    }

    std::unique_ptr<platform::SerialQueue> inner_ = platform::SerialQueue::manual();
    std::vector<double> stalls_; // the loop's thread only
};

// The live keychain with every read delay late (a busy or distant service); changing: the item
// counts as changed at every look, so nothing read is kept.
platform::Keychain slowed(platform::Keychain keychain, std::chrono::milliseconds delay,
                          bool changing) {
    keychain.copy = [copy = keychain.copy, delay](const platform::KeychainQuery& q, bool allow) {
        std::this_thread::sleep_for(delay);
        return copy(q, allow);
    };
    if (changing) {
        auto looks = std::make_shared<std::atomic<std::uint64_t>>(0);
        keychain.version = [version = keychain.version,
                            looks](const platform::KeychainQuery& q) -> std::optional<std::uint64_t> {
            auto v = version ? version(q) : std::nullopt;
            if (!v) return v;
            return *v * 1000003u + looks->fetch_add(1) + 1;
        };
    }
    return keychain;
}

class QuietBrowser final : public AppBrowser {
public:
    std::optional<std::string> snapshot() const override { return R"({"devices":[]})"; }
    std::uint64_t epoch() const override { return 1; }
    void close() override {}
};

void BM_ModelRefresh(benchmark::State& state) {
    Desktop& d = desktop();
    if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
    const std::chrono::milliseconds delay(state.range(0));
    const bool changing = state.range(1) != 0;
    fixtures::TempDir dir;
    TimedQueue queue;
    platform::SimulatedSystemEvents system;
    platform::SimulatedWorkspace workspace(&queue);

    MacAppModelServices services;
    services.mainQueue = &queue;
    services.directory = dir.path() / "app";
    services.takeLease = [&dir]() -> std::unique_ptr<MacInstanceLease> {
        auto lease = MacInstanceLease::acquire("app", dir.path() / "runtime");
        return lease ? std::move(*lease) : nullptr;
    };
    services.openIdentity = [&]() -> px::Result<AppIdentity, AppError> {
        auto store = MacIdentityStore::open(
            "org.korvan.bench.model.v1", dir.path() / "identity",
            slowed(platform::liveKeychain(d.home.path() / "keychain"), delay, changing));
        if (!store) return px::unexpected(AppError::identity);
        auto vault = MacVault::open(std::move(*store));
        if (!vault) return px::unexpected(AppError::identity);
        std::shared_ptr<MacVault> shared = std::move(*vault);
        auto id = shared->deviceID();
        if (!id) return px::unexpected(AppError::identity);
        return AppIdentity{shared, std::make_unique<QuietBrowser>(), *id};
    };
    MacPermissionAccess access;
    access.read = [] { return MacPermissionStatus{true, true}; };
    services.permissions = access;
    services.loginRead = [] { return LoginItem::State::disabled; };
    services.loginChange = [](bool) { return px::Status{}; };
    services.systemEvents = &system;
    services.workspace = &workspace;
    services.setLanguage = [](std::string_view) {};

    auto model = MacAppModel::makeLive(std::move(services));
    for (auto until = Clock::now() + std::chrono::seconds(30);
         !model->ready() && Clock::now() < until;)
        queue.loop().runFor(10 * platform::kNanosPerMilli);
    if (!model->ready()) return state.SkipWithError("the app model did not start");
    queue.loop().runFor(platform::kNanosPerSecond); // the start is not what a refresh costs
    queue.takeStalls();

    constexpr int kSeconds = 10;
    std::vector<double> stalls;
    double seconds = 0;
    for (auto _ : state) {
        const Sample before = Sample::take(d);
        const auto start = Clock::now();
        queue.loop().runFor(kSeconds * platform::kNanosPerSecond);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        addUsage(state, before, Sample::take(d));
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        auto taken = queue.takeStalls();
        stalls.insert(stalls.end(), taken.begin(), taken.end());
    }
    finishUsage(state, seconds);
    std::sort(stalls.begin(), stalls.end());
    state.counters["ui_blocks_per_s"] = stalls.size() / seconds;
    state.counters["ui_stall_p50_us"] = stalls.empty() ? 0 : stalls[stalls.size() / 2];
    state.counters["ui_stall_max_us"] = stalls.empty() ? 0 : stalls.back();

    bool down = false;
    model->shutdown([&down] { down = true; });
    for (auto until = Clock::now() + std::chrono::seconds(30); !down && Clock::now() < until;)
        queue.loop().runFor(10 * platform::kNanosPerMilli);
}
BENCHMARK(BM_ModelRefresh)
    ->Args({0, 0})
    ->Args({100, 1})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace
