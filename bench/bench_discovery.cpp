// Discovery speed on the isolated loopback interface: how long after a peer registers its first
// endpoint can be had (beside the probing floor that RFC 6762 sets), and how much CPU and how many
// wake-ups idle discovery handles cost.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "pontivex.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kPeer = std::string(48, 'A') + "0123456789ABCDEF";
const std::string kSelf = std::string(48, 'B') + "0123456789ABCDEF";
constexpr auto kGiveUp = 10s;
constexpr auto kIdleWindow = 30s;

std::uint16_t next_port() {
    static std::uint16_t port = static_cast<std::uint16_t>(40000 + std::random_device{}() % 10000);
    return port++;
}

bool found(PxDiscovery* browser) {
    char text[128];
    std::uint64_t epoch = 0;
    return px_discovery_next(browser, kPeer.c_str(), text, sizeof text, &epoch) >= 0;
}

// Watches the isolated group on 127.0.0.1 and notes when the first probe (a query carrying
// proposed records in its authority section) goes out.
class ProbeWatch {
public:
    explicit ProbeWatch(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ip_mreq m{};
        ::inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
        ::inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
        ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
        thread_ = std::thread([this] { watch(); });
    }
    ~ProbeWatch() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::optional<Clock::time_point> first_probe() {
        std::lock_guard lock(mutex_);
        return first_probe_;
    }

private:
    void watch() {
        std::uint8_t buf[9000];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            const auto n = ::recv(fd_, buf, sizeof buf, 0);
            const auto at = Clock::now();
            const bool query = n >= 12 && !(buf[2] & 0x80);
            if (query && (buf[8] || buf[9])) {
                std::lock_guard lock(mutex_);
                if (!first_probe_) first_probe_ = at;
            }
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::optional<Clock::time_point> first_probe_;
    std::thread thread_;
};

// After the first probe RFC 6762 asks for two more 250 ms apart and 250 ms of silence before the
// first announcement: the earliest moment any browser can learn of the instance. (The first
// probe itself waits a random 0 to 250 ms, so the floor's median is 875 ms from registration.)
constexpr auto kAfterFirstProbe = 750ms;

// From the peer's registration (creating its handle) to the first endpoint the browser answers,
// beside the probing floor of the same registration as seen on the wire.
void BM_RegistrationToFirstAnswer(benchmark::State& state) {
    for (auto _ : state) {
        const std::uint16_t port = next_port();
        ProbeWatch probes(port);
        PxDiscovery* browser = px_discovery_isolated_new(nullptr, 0, 0, port);
        std::this_thread::sleep_for(200ms); // the browser is up and has asked once
        const auto start = Clock::now();
        PxDiscovery* peer = px_discovery_isolated_new(kPeer.c_str(), 2, 7000, port);
        while (!found(browser) && Clock::now() - start < kGiveUp)
            std::this_thread::sleep_for(1ms);
        const auto end = Clock::now();
        const std::chrono::duration<double, std::milli> took = end - start;
        if (!found(browser)) state.SkipWithError("peer not found");
        state.SetIterationTime(took.count() / 1000);
        if (auto probe = probes.first_probe()) {
            const std::chrono::duration<double, std::milli> floor =
                *probe + kAfterFirstProbe - start;
            state.counters["floor_ms"] = floor.count();
            state.counters["over_floor_ms"] = took.count() - floor.count();
        }
        px_discovery_free(peer);
        px_discovery_free(browser);
    }
}
BENCHMARK(BM_RegistrationToFirstAnswer)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(15)
    ->Unit(benchmark::kMillisecond);

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// CPU time (nanoseconds, from schedstat) and context switches (each one a wake-up of a thread
// that waited) of every thread of the process but the calling one, by thread id.
struct ThreadUse {
    double cpu_ns = 0;
    double switches = 0;
};

std::map<std::string, ThreadUse> other_threads() {
    std::map<std::string, ThreadUse> out;
    const std::string self = std::to_string(static_cast<long>(::gettid()));
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const std::string tid = task.path().filename();
        if (tid == self) continue;
        ThreadUse use;
        std::ifstream(task.path() / "schedstat") >> use.cpu_ns;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                use.switches += std::stod(line.substr(line.find(':') + 1));
        }
        out[tid] = use;
    }
    return out;
}

// The same threads' use between two looks.
ThreadUse used_between(const std::map<std::string, ThreadUse>& before,
                       const std::map<std::string, ThreadUse>& after) {
    ThreadUse sum;
    for (const auto& [tid, a] : after) {
        auto b = before.find(tid);
        if (b == before.end()) continue;
        sum.cpu_ns += a.cpu_ns - b->second.cpu_ns;
        sum.switches += a.switches - b->second.switches;
    }
    return sum;
}

// The threads of the handles left alone (the calling thread only sleeps): CPU in percent of one
// core and wake-ups per second, per handle, over the idle window.
void idle_counters(benchmark::State& state, int handles) {
    const auto before = other_threads();
    const double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(kIdleWindow);
    const double used = cpu_seconds() - cpu_before;
    const auto use = used_between(before, other_threads());
    const double window = std::chrono::duration<double>(kIdleWindow).count();
    state.SetIterationTime(window);
    state.counters["cpu_ms"] = used * 1000;
    state.counters["cpu_percent_of_one_core"] = 100 * used / window;
    state.counters["handle_cpu_percent"] = 100 * use.cpu_ns / 1e9 / window / handles;
    state.counters["handle_wakeups_per_s"] = use.switches / window / handles;
}

// Two handles that have found each other, then left alone.
void BM_IdleCpu(benchmark::State& state) {
    for (auto _ : state) {
        const std::uint16_t port = next_port();
        PxDiscovery* peer = px_discovery_isolated_new(kPeer.c_str(), 2, 7000, port);
        PxDiscovery* self = px_discovery_isolated_new(kSelf.c_str(), 1, 0, port);
        const auto start = Clock::now();
        while (!found(self) && Clock::now() - start < kGiveUp)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(3s); // past the announcements
        idle_counters(state, 2);
        px_discovery_free(self);
        px_discovery_free(peer);
    }
}
BENCHMARK(BM_IdleCpu)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// One presence handle (responder, browser and presence listener: every thread a handle can have)
// alone on its port.
void BM_IdleOneHandle(benchmark::State& state) {
    for (auto _ : state) {
        PxDiscovery* handle = px_discovery_isolated_new(kPeer.c_str(), 5, 0, next_port());
        std::this_thread::sleep_for(3s); // past the probes and announcements
        idle_counters(state, 1);
        px_discovery_free(handle);
    }
}
BENCHMARK(BM_IdleOneHandle)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
