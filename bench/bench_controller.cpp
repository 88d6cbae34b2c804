// Two session controllers connected over pinned loopback TLS, each on a thread of its own with a
// real run loop and transport queue: the heartbeat round trip through the whole controller path
// (tick, transport queue, receive pump, frame dispatch, acknowledgement) beside the raw echo round
// trip of the same connection kind, and the CPU an idle connected pair costs.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "controller_pair.hpp"
#include "pinned_pair.hpp"

namespace {

using namespace controller_pair;

// The uptime clock, moved ahead by hand so that the next tick finds its heartbeat due at once.
class JumpClock final : public platform::Clock {
public:
    std::uint64_t nowNs() const override {
        return platform::systemClock().nowNs() + offset_.load();
    }
    void jump_ms(std::uint64_t ms) { offset_ += ms * platform::kNanosPerMilli; }

private:
    std::atomic<std::uint64_t> offset_{0};
};

// The raw echo round trip of a pinned connection (42-byte frames), median in microseconds.
double rawEchoMedianUs() {
    pinned_pair::PinnedPair pair;
    PxConnection* sender = pair.sender;
    PxConnection* receiver = pair.receiver;
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        std::vector<std::uint8_t> buffer(16384);
        while (!stop) {
            const auto n = px_connection_poll(receiver, buffer.data(), buffer.size());
            if (n > 0) px_connection_send(receiver, buffer.data(), static_cast<size_t>(n));
        }
    });
    std::vector<double> samples;
    std::vector<std::uint8_t> frame(64), buffer(16384);
    for (std::uint64_t i = 1; i <= 2000; ++i) {
        const auto n = px_encode_event(42, i, 1, 1, 1, 1, 0, frame.data(), frame.size());
        const auto start = Steady::now();
        px_connection_send(sender, frame.data(), static_cast<size_t>(n));
        while (px_connection_poll(sender, buffer.data(), buffer.size()) == 0) {
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
    }
    stop = true;
    echo.join();
    return percentile(samples, 0.5);
}

void BM_ControllerHeartbeatRoundTrip(benchmark::State& state) {
    const double raw = rawEchoMedianUs();
    JumpClock clock;
    Pair pair(clock);
    if (!pair.ready()) return state.SkipWithError("the pair did not connect");
    std::vector<double> samples;
    for (auto _ : state) {
        const auto answered = pair.client->read([](auto& c) { return c.answeredHeartbeats(); });
        clock.jump_ms(MacSessionController::kHeartbeatPeriodMs); // the next tick sends one
        pair.client->wake();
        pair.listener->wake();
        std::uint64_t rtt = 0;
        while (true) {
            auto [count, last] = pair.client->read([](auto& c) {
                return std::pair{c.answeredHeartbeats(), c.lastRttNs()};
            });
            if (count > answered) {
                rtt = last;
                break;
            }
            std::this_thread::sleep_for(200us);
        }
        samples.push_back(static_cast<double>(rtt) / 1000.0);
    }
    const double p50 = percentile(samples, 0.5);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = percentile(samples, 0.99);
    state.counters["raw_echo_p50_us"] = raw;
    state.counters["ratio_p50"] = p50 / raw;
}
BENCHMARK(BM_ControllerHeartbeatRoundTrip)
    ->Iterations(100)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU nanoseconds and times put on a CPU of the pair's transport queue threads (one per
// controller), where the receive pumps run, from the kernel's per-thread run times.
struct PumpThreads {
    double cpuNs = 0;
    double wakes = 0;
};

PumpThreads pumpThreads(const std::string& name = "transport") { // the pair's queues
    PumpThreads sum;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (!std::getline(comm, line) || line != name) continue;
        std::ifstream stat(task.path() / "schedstat");
        double run = 0, wait = 0, slices = 0;
        if (stat >> run >> wait >> slices) {
            sum.cpuNs += run;
            sum.wakes += slices;
        }
    }
    return sum;
}

// The machine's own part of a wake: a thread of its own that only sleeps in ppoll(2) on an eventfd
// for 8 ms at a time, as the run loop does, with no code of ours around the call.
class BareWaker {
public:
    BareWaker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "bare-wake");
            pollfd wait{fd_, POLLIN, 0};
            const timespec period{0, 8 * static_cast<long>(platform::kNanosPerMilli)};
            while (!stop_.load(std::memory_order_relaxed))
                ::ppoll(&wait, 1, &period, nullptr);
        });
    }
    ~BareWaker() {
        stop_ = true;
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(fd_, &one, sizeof one);
        thread_.join();
        ::close(fd_);
    }
    BareWaker(const BareWaker&) = delete;
    BareWaker& operator=(const BareWaker&) = delete;

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double cpuUsPerWake(const PumpThreads& before, const PumpThreads& after) {
    const double wakes = after.wakes - before.wakes;
    return wakes > 0 ? (after.cpuNs - before.cpuNs) / wakes / 1e3 : 0;
}

// Everything of the process over 30 s of a connected, idle pair: both controllers' ticks, the
// two receive pumps, heartbeats and the isolated discovery threads; and the transport queue
// threads alone: their wake-ups per second (mostly the 8 ms pump finding nothing) and the CPU
// of one wake-up. Beside them, over the same 30 s and so under the same load, the two floors of
// a pump wake: a bare 8 ms ppoll(2) (the machine's wake-up alone) and an empty 8 ms timer on a
// serial queue (the run loop's pass added); the pump's own part is what it costs above them.
void BM_IdlePairCpu(benchmark::State& state) {
    Pair pair(platform::systemClock());
    if (!pair.ready()) return state.SkipWithError("the pair did not connect");
    BareWaker bare;
    platform::SerialQueue floor(std::string("floor"));
    floor.loop().addTimer(0, 8 * platform::kNanosPerMilli, [] {});
    std::this_thread::sleep_for(100ms);
    for (auto _ : state) {
        const auto cpu = cpuSeconds();
        const auto pumps = pumpThreads();
        const auto bareBefore = pumpThreads("bare-wake");
        const auto floorBefore = pumpThreads("floor");
        const auto start = Steady::now();
        std::this_thread::sleep_for(30s);
        const double wall = std::chrono::duration<double>(Steady::now() - start).count();
        const auto pumpsAfter = pumpThreads();
        const auto bareAfter = pumpThreads("bare-wake");
        const auto floorAfter = pumpThreads("floor");
        const auto ownThreadsNs = (bareAfter.cpuNs - bareBefore.cpuNs) +
                                  (floorAfter.cpuNs - floorBefore.cpuNs);
        state.counters["cpu_percent_of_one_core"] =
            ((cpuSeconds() - cpu) - ownThreadsNs / 1e9) / wall * 100.0;
        const double wakes = pumpsAfter.wakes - pumps.wakes;
        state.counters["pump_wakeups_per_s_per_side"] = wakes / wall / 2;
        const double pumpUs = cpuUsPerWake(pumps, pumpsAfter);
        const double bareUs = cpuUsPerWake(bareBefore, bareAfter);
        const double floorUs = cpuUsPerWake(floorBefore, floorAfter);
        state.counters["pump_cpu_us_per_wake"] = pumpUs;
        state.counters["pump_cpu_percent_per_side"] =
            (pumpsAfter.cpuNs - pumps.cpuNs) / 1e9 / wall * 100.0 / 2;
        state.counters["bare_poll_cpu_us_per_wake"] = bareUs;
        state.counters["empty_timer_cpu_us_per_wake"] = floorUs;
        state.counters["pump_over_bare_poll_us"] = pumpUs - bareUs;
    }
    const bool connected = pair.client->read([](auto& c) { return c.isConnected(); });
    if (!connected) state.SkipWithError("the pair lost its connection while idle");
}
// The floor of one wake: a serial queue whose 8 ms timer does nothing, driven by the same run
// loop as the pump; the CPU per wake on this machine that no pump change can go below.
void BM_EmptyTimerWake(benchmark::State& state) {
    platform::SerialQueue queue(std::string("floor"));
    queue.loop().addTimer(0, 8 * platform::kNanosPerMilli, [] {});
    std::this_thread::sleep_for(100ms);
    for (auto _ : state) {
        const auto before = pumpThreads("floor");
        const auto start = Steady::now();
        std::this_thread::sleep_for(10s);
        const double wall = std::chrono::duration<double>(Steady::now() - start).count();
        const auto after = pumpThreads("floor");
        const double wakes = after.wakes - before.wakes;
        state.counters["wakeups_per_s"] = wakes / wall;
        if (wakes > 0) state.counters["cpu_us_per_wake"] = (after.cpuNs - before.cpuNs) / wakes / 1e3;
    }
}
BENCHMARK(BM_EmptyTimerWake)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

BENCHMARK(BM_IdlePairCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
