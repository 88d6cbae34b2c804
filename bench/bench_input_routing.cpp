// Input across two session controllers over pinned loopback TLS, each on threads of its own with a
// real clock and its own simulated desktop, after the pointer crossed from A onto B: the latency
// of a keystroke from A's tap capturing it to B's injector posting it (beside the receive pump's
// period), and 1000 Hz pointer motion for 10 s with every frame checked for loss and order and the
// CPU each side spends on it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <mutex>

#include "Adapters/EventTap.hpp"
#include "controller_pair.hpp"

namespace {

using namespace controller_pair;

constexpr std::uint16_t kKeyCodeA = 0;

std::uint64_t nowNs() {
    return platform::systemClock().nowNs();
}
std::uint64_t header(const std::vector<std::uint8_t>& f, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i)
        v = (v << 8) | f[at + i];
    return v;
}
std::uint16_t frameType(const std::vector<std::uint8_t>& f) {
    return static_cast<std::uint16_t>((f[6] << 8) | f[7]);
}

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Moves A's pointer across the right edge of its display onto B and waits until B took the
// entry and A's held input may flow.
bool crossOntoB(Pair& pair) {
    auto& events = pair.client->desk().events;
    events.setCursorLocation({720, 450});
    events.userMove(-10, 0);
    const auto until = Steady::now() + 5s;
    auto remote = [&] {
        return pair.client->read([](MacSessionController& c) { return c.tap()->isRemoteActive(); });
    };
    while (!remote() && Steady::now() < until) {
        events.userMove(events.cursorLocation().x < 1430 ? 10 : 1, 0);
        std::this_thread::sleep_for(2ms);
    }
    while (Steady::now() < until) {
        if (pair.listener->read([](MacSessionController& c) { return c.injector().isEntered(); })) {
            std::this_thread::sleep_for(50ms); // the entry confirmation reaches A
            return true;
        }
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

void BM_KeystrokeCaptureToInjection(benchmark::State& state) {
    Pair pair(platform::systemClock(), "keystroke");
    if (!pair.ready()) return state.SkipWithError("the pair did not connect");

    // On B: the capture time each key frame carries, and when its injected event reached B's
    // applications; both on B's run loop thread, the frame first.
    std::atomic<std::uint64_t> capturedNs{0}, injectedNs{0};
    std::atomic<std::uint64_t> keyFrames{0}, injected{0};
    pair.listener->read([&](MacSessionController& c) {
        c.setFrameObserver([&](const std::vector<std::uint8_t>& f, std::uint64_t) {
            if (frameType(f) != 5) return;
            capturedNs = header(f, 24);
            ++keyFrames;
        });
        return 0;
    });
    pair.listener->desk().events.setDeliveryObserver([&](const platform::Event& e) {
        if ((e.type() == platform::EventType::KeyDown || e.type() == platform::EventType::KeyUp) &&
            EventTap::isOwnInjection(e)) {
            injectedNs = nowNs();
            ++injected;
        }
    });
    if (!crossOntoB(pair)) return state.SkipWithError("the pointer did not cross onto B");

    auto& events = pair.client->desk().events;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> phase(0, 8000); // us: spread over the pump's period
    std::vector<double> samples;
    bool down = true;
    for (auto _ : state) {
        const auto before = injected.load();
        events.userKey(kKeyCodeA, down);
        down = !down;
        const auto until = Steady::now() + 1s;
        while (injected.load() == before && Steady::now() < until)
            std::this_thread::sleep_for(20us);
        if (injected.load() != before + 1)
            return state.SkipWithError("a keystroke was lost or injected twice");
        samples.push_back(static_cast<double>(injectedNs - capturedNs) / 1e6);
        std::this_thread::sleep_for(std::chrono::microseconds(phase(random)));
    }
    if (keyFrames.load() != injected.load())
        return state.SkipWithError("key frames and injected keys differ");
    state.counters["p50_ms"] = percentile(samples, 0.5);
    state.counters["p99_ms"] = percentile(samples, 0.99);
    state.counters["pump_period_ms"] = static_cast<double>(MacSessionController::kPumpPeriodMs);
}
BENCHMARK(BM_KeystrokeCaptureToInjection)
    ->Iterations(400)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_PointerMotion1000HzFor10s(benchmark::State& state) {
    Pair pair(platform::systemClock(), "motion");
    if (!pair.ready()) return state.SkipWithError("the pair did not connect");

    // On B: the sequence number of every pointer frame (relative motion or shared position).
    std::mutex lock;
    std::vector<std::uint64_t> sequences;
    sequences.reserve(20000);
    std::atomic<bool> recording{false};
    std::atomic<std::uint64_t> injectedMoves{0};
    pair.listener->read([&](MacSessionController& c) {
        c.setFrameObserver([&](const std::vector<std::uint8_t>& f, std::uint64_t) {
            const auto type = frameType(f);
            if (!recording || (type != 1 && type != 18)) return;
            std::lock_guard guard(lock);
            sequences.push_back(header(f, 16));
        });
        return 0;
    });
    pair.listener->desk().events.setRecordDelivered(false);
    pair.listener->desk().events.setDeliveryObserver([&](const platform::Event& e) {
        if (recording && e.type() == platform::EventType::MouseMoved && EventTap::isOwnInjection(e))
            ++injectedMoves;
    });
    pair.client->desk().events.setRecordDelivered(false);
    if (!crossOntoB(pair)) return state.SkipWithError("the pointer did not cross onto B");

    auto& events = pair.client->desk().events;
    // Well inside B's display, away from every edge.
    for (int i = 0; i < 5; ++i) {
        events.userMove(100, 0);
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(50ms);

    constexpr int kMoves = 10000;
    for (auto _ : state) {
        recording = true;
        const double aCpu = pair.client->cpuSeconds();
        const double bCpu = pair.listener->cpuSeconds();
        const double processCpu = processCpuSeconds();
        const auto start = Steady::now();
        for (int i = 0; i < kMoves; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * i));
            events.userMove(i % 2 ? -1 : 1, 0);
        }
        const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
        const auto until = Steady::now() + 2s;
        while (Steady::now() < until) {
            {
                std::lock_guard guard(lock);
                if (sequences.size() >= static_cast<std::size_t>(kMoves)) break;
            }
            std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(50ms);
        recording = false;
        state.counters["cpu_percent_a"] = (pair.client->cpuSeconds() - aCpu) / seconds * 100.0;
        state.counters["cpu_percent_b"] = (pair.listener->cpuSeconds() - bCpu) / seconds * 100.0;
        state.counters["cpu_percent_process"] =
            (processCpuSeconds() - processCpu) / seconds * 100.0;
        state.counters["seconds"] = seconds;
    }

    std::lock_guard guard(lock);
    state.counters["frames"] = static_cast<double>(sequences.size());
    state.counters["injected"] = static_cast<double>(injectedMoves.load());
    if (sequences.size() != static_cast<std::size_t>(kMoves))
        return state.SkipWithError("pointer frames were lost or added");
    if (!std::is_sorted(sequences.begin(), sequences.end()) ||
        std::adjacent_find(sequences.begin(), sequences.end()) != sequences.end())
        return state.SkipWithError("pointer frames arrived out of order");
    if (!pair.client->read([](MacSessionController& c) { return c.isConnected(); }))
        return state.SkipWithError("the pair lost its connection");
}
BENCHMARK(BM_PointerMotion1000HzFor10s)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
