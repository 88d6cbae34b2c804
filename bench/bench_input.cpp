// Cost of the event tap's per-event processing, and of one injected event end to end through the
// simulated desktop (created, tagged, posted, passed by the tap on its run loop, delivered).
#include <benchmark/benchmark.h>

#include "Adapters/EventTap.hpp"
#include "Adapters/MacInputInjector.hpp"
#include "Platform/SimulatedEvents.hpp"

using platform::Event;
using platform::EventField;
using platform::EventType;

namespace {

// Simulated desktop for one tap on a fake clock. The handler only counts handled events, routing
// is always allowed, motion forwarding is refused, and the other callbacks do nothing, so the
// benchmark measures only the tap's own work.
struct Rig {
    platform::FakeClock clock;
    std::shared_ptr<platform::RunLoop> loop = platform::RunLoop::create(clock);
    platform::RunLoop::Binding binding{loop};
    platform::SimulatedEventSystem events{clock};
    platform::SimulatedPrivacy privacy;
    std::size_t handled = 0;
    EventTap tap{EventTap::Callbacks{.handler = [this](const CapturedInput&) { ++handled; },
                                     .onDisabled = [] {},
                                     .onEmergency = [] {},
                                     .canRoute = [] { return true; },
                                     .onCapture = [](std::uint64_t) {},
                                     .forwardMotion = [] { return false; }},
                 std::make_unique<MacCursorVisibility>([] { return true; }, [] { return true; },
                                                       [] { return false; }),
                 EventTap::System{&events, &privacy, &clock}};
};

// Builds one event per kind: 0 is motion with a location and deltas, 1 is a key down with keycode
// 0, and any other value is a scroll.
Event makeEvent(int kind) {
    switch (kind) {
    case 0: {
        Event e(EventType::MouseMoved);
        e.setLocation({500.5, 300.25});
        e.setReal(EventField::MouseDeltaX, 3.5);
        e.setReal(EventField::MouseDeltaY, -1.25);
        return e;
    }
    case 1: {
        Event e(EventType::KeyDown);
        e.setInteger(EventField::KeyboardKeycode, 0);
        return e;
    }
    default: {
        Event e(EventType::ScrollWheel);
        e.setReal(EventField::ScrollFixedPtDeltaAxis1, 1.5);
        return e;
    }
    }
}

// The first argument picks the event kind and a nonzero second argument turns remote mode on. The
// same event is processed on every iteration, and `handled` is kept alive so the handler's
// counting is not optimized away.
void BM_TapProcess(benchmark::State& state) {
    Rig rig;
    rig.tap.setRemoteActive(state.range(1) != 0);
    Event event = makeEvent(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(rig.tap.process(event, event.type()));
    benchmark::DoNotOptimize(rig.handled);
}
// kind: 0 motion, 1 key, 2 scroll; remote 0 or 1
BENCHMARK(BM_TapProcess)->ArgsProduct({{0, 1, 2}, {0, 1}});

void BM_InjectedEventEndToEnd(benchmark::State& state) {
    Rig rig;
    if (!rig.tap.start()) {
        state.SkipWithError("tap did not start");
        return;
    }
    rig.tap.setRemoteActive(true);
    rig.events.setRecordDelivered(false);
    MacInputInjector injector(MacInputInjector::Calls{.accessibility = [] { return true; }},
                              rig.events, rig.privacy);
    // Selects a 1920x1080 display and centres the pointer there. The loop is drained before timing
    // so the setup events fall outside the measured iterations.
    injector.select(platform::Rect{0, 0, 1920, 1080});
    injector.absolute(960, 540);
    rig.loop->runUntilIdle();
    // The step flips sign after each move, so the pointer swings between 960 and 961 and never
    // drifts toward an edge.
    std::int32_t step = 1;
    for (auto _ : state) {
        injector.relative(step, 0);
        step = -step;
        // Lets the tap pass the injected event on its run loop inside the iteration, so delivery
        // is part of the timed cost.
        rig.loop->runPending();
    }
    if (rig.events.deliveredCount() < static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("not every injected event was delivered");
}
BENCHMARK(BM_InjectedEventEndToEnd);

} // namespace
