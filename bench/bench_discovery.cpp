// Discovery speed on the isolated loopback interface: how long after a peer registers its first
// endpoint can be had, and how much CPU two idle discovery handles use.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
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

// From the peer's registration (creating its handle) to the first endpoint the browser answers.
void BM_RegistrationToFirstAnswer(benchmark::State& state) {
    for (auto _ : state) {
        const std::uint16_t port = next_port();
        PxDiscovery* browser = px_discovery_isolated_new(nullptr, 0, 0, port);
        std::this_thread::sleep_for(200ms); // the browser is up and has asked once
        const auto start = Clock::now();
        PxDiscovery* peer = px_discovery_isolated_new(kPeer.c_str(), 2, 7000, port);
        while (!found(browser) && Clock::now() - start < kGiveUp)
            std::this_thread::sleep_for(1ms);
        const std::chrono::duration<double> took = Clock::now() - start;
        if (!found(browser)) state.SkipWithError("peer not found");
        state.SetIterationTime(took.count());
        px_discovery_free(peer);
        px_discovery_free(browser);
    }
}
BENCHMARK(BM_RegistrationToFirstAnswer)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(7)
    ->Unit(benchmark::kMillisecond);

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// Two handles that have found each other, then left alone: CPU of the whole process over 30 s.
void BM_IdleCpu(benchmark::State& state) {
    for (auto _ : state) {
        const std::uint16_t port = next_port();
        PxDiscovery* peer = px_discovery_isolated_new(kPeer.c_str(), 2, 7000, port);
        PxDiscovery* self = px_discovery_isolated_new(kSelf.c_str(), 1, 0, port);
        const auto start = Clock::now();
        while (!found(self) && Clock::now() - start < kGiveUp)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(3s); // past the announcements
        const double before = cpu_seconds();
        std::this_thread::sleep_for(kIdleWindow);
        const double used = cpu_seconds() - before;
        state.SetIterationTime(std::chrono::duration<double>(kIdleWindow).count());
        state.counters["cpu_ms"] = used * 1000;
        state.counters["cpu_percent_of_one_core"] =
            100 * used / std::chrono::duration<double>(kIdleWindow).count();
        px_discovery_free(self);
        px_discovery_free(peer);
    }
}
BENCHMARK(BM_IdleCpu)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
