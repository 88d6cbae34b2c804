// Capture to injection on one private Xvfb server: another client presses a key with XTest, our
// event tap (on its own thread and run loop) captures it and our injector posts another key, which
// a third client sees arrive as raw input. Reported: the latency from the press to that arrival
// (p50, p99), beside the 8 ms pump period of a session. A second run measures a motion instead,
// with the CPU it costs.
#include <benchmark/benchmark.h>

#include "../tests/xvfb_server.hpp"

#include "Adapters/EventTap.hpp"
#include "Adapters/MacInputInjector.hpp"
#include "Platform/RunLoop.hpp"
#include "Platform/X11Desktop.hpp"
#include "Platform/X11Events.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

// After the project headers, as Xlib is: its macros (Status, None, ...) would rewrite their names.
#include "x11_raw_events.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The desk: a tap that forwards every key press as a press of Z (and every move as a move to the
// same place shifted), on its own thread, and the injector it drives.
struct Relay {
    std::unique_ptr<platform::x11::X11EventSystem> events;
    platform::x11::X11Privacy privacy;
    std::shared_ptr<platform::RunLoop> loop = platform::RunLoop::create();
    std::thread thread;
    std::atomic<bool> ready{false};

    Relay() {
        events = platform::x11::X11EventSystem::create({});
        thread = std::thread([this] {
            platform::RunLoop::Binding binding(loop);
            MacInputInjector injector(MacInputInjector::Calls{}, *events, privacy);
            injector.select({0, 0, 1920, 1080});
            injector.absolute(960, 540);
            auto cursor = std::make_unique<MacCursorVisibility>(
                [] { return true; }, [] { return true; }, [] { return false; });
            EventTap tap(EventTap::Callbacks{
                             .handler =
                                 [&](const CapturedInput& input) {
                                     if (auto* key = std::get_if<captured::Key>(&input)) {
                                         injector.key(0x1D, key->down); // Z
                                     } else if (auto* move = std::get_if<captured::Move>(&input)) {
                                         injector.relative(move->dx, move->dy);
                                     }
                                 },
                             .onDisabled = [] {},
                             .onEmergency = [] {},
                             .canRoute = [] { return true; },
                             .onCapture = [](std::uint64_t) {},
                             .forwardMotion = [] { return false; },
                         },
                         std::move(cursor),
                         EventTap::System{events.get(), &privacy, &platform::systemClock()});
            if (!tap.start()) return;
            ready = true;
            loop->run();
            tap.stop();
        });
        while (!ready && thread.joinable())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Relay() {
        loop->stop();
        thread.join();
    }
};

// A client listening to raw input, as another application would see the injected events.
struct Observer {
    Display* d = XOpenDisplay(nullptr);
    int opcode = 0;
    Observer() { opcode = x11_bench::selectRawEvents(d, {XI_RawKeyPress, XI_RawMotion}); }
    ~Observer() { XCloseDisplay(d); }
    // Waits for a raw event of type whose detail (or first valuator) matches.
    bool waitFor(int type, int detail) {
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        while (Clock::now() < deadline) {
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                if (e.type != GenericEvent || e.xcookie.extension != opcode) continue;
                if (!XGetEventData(d, &e.xcookie)) continue;
                auto* raw = static_cast<XIRawEvent*>(e.xcookie.data);
                bool hit = raw->evtype == type &&
                           (type != XI_RawKeyPress || raw->detail == detail) &&
                           (type != XI_RawMotion || raw->sourceid != detail);
                XFreeEventData(d, &e.xcookie);
                if (hit) return true;
            }
            pollfd fd{ConnectionNumber(d), POLLIN, 0};
            ::poll(&fd, 1, 50);
        }
        return false;
    }
};

fixtures::XvfbServer* server() {
    static auto s = [] {
        auto started = fixtures::XvfbServer::start();
        if (started) ::setenv("DISPLAY", started->display().c_str(), 1);
        return started;
    }();
    return s.get();
}

constexpr int kB = 56, kZ = 52;

void BM_X11KeyCaptureToInjection(benchmark::State& state) {
    if (!server()) {
        state.SkipWithError("Xvfb is not installed");
        return;
    }
    Relay relay;
    Observer observer;
    Display* user = XOpenDisplay(nullptr);
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        XTestFakeKeyEvent(user, kB, True, CurrentTime);
        XFlush(user);
        if (!observer.waitFor(XI_RawKeyPress, kZ)) {
            state.SkipWithError("the injected key did not arrive");
            break;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        state.PauseTiming();
        XTestFakeKeyEvent(user, kB, False, CurrentTime);
        XSync(user, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // the release goes through too
        state.ResumeTiming();
    }
    XCloseDisplay(user);
    state.counters["p50_us"] = percentile(samples, 0.5);
    state.counters["p99_us"] = percentile(samples, 0.99);
    state.counters["pump_period_us"] = 8000;
}
BENCHMARK(BM_X11KeyCaptureToInjection)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_X11MotionCaptureToInjection(benchmark::State& state) {
    if (!server()) {
        state.SkipWithError("Xvfb is not installed");
        return;
    }
    Relay relay;
    Observer observer;
    Display* user = XOpenDisplay(nullptr);
    // The XTEST pointer is device 4 on Xvfb; the injector posts through it as well, so the
    // observer tells them apart by order: the user's motion, then the injected one.
    std::vector<double> samples;
    int sign = 1;
    for (auto _ : state) {
        const auto start = Clock::now();
        XTestFakeRelativeMotionEvent(user, sign, 0, CurrentTime);
        XFlush(user);
        sign = -sign;
        // The first raw motion is the user's own, the second the injection.
        if (!observer.waitFor(XI_RawMotion, -1) || !observer.waitFor(XI_RawMotion, -1)) {
            state.SkipWithError("the injected motion did not arrive");
            break;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    XCloseDisplay(user);
    state.counters["p50_us"] = percentile(samples, 0.5);
    state.counters["p99_us"] = percentile(samples, 0.99);
}
// CPU is the whole process's (tap, injector, and the user and observer clients beside them): at
// 1000 motions a second, a core's share is the CPU time per motion times 1000.
BENCHMARK(BM_X11MotionCaptureToInjection)
    ->Iterations(1000)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace
