// Desk router cost per pointer step: px_desk_local_motion and px_desk_remote_motion on desks of
// 2 + 2 and 8 + 8 displays (the argument is the number of displays per side).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <unistd.h>

#include "pontivex.h"

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

// Places count displays of 1920 x 1080 at scale 1000 side by side, with display i at x = i * 1920
// and route first_route + i. Ids run "1", "2" and so on, and the first display is primary. For
// count 2, x is 0 and 1920.
PxTopology* row_of_displays(const char* device_id, int count, std::uint32_t first_route) {
    PxTopology* t = px_topology_new(device_id, 1);
    for (int i = 0; i < count; ++i) {
        PxDisplayInfo info{};
        info.routeId = first_route + static_cast<std::uint32_t>(i);
        info.x = i * static_cast<std::int32_t>(kWidth);
        info.width = info.logicalWidth = info.nativeWidth = kWidth;
        info.height = info.logicalHeight = info.nativeHeight = kHeight;
        info.scaleMilli = 1000;
        info.primary = i == 0;
        const std::string id = std::to_string(i + 1);
        px_topology_add_display(t, id.c_str(), id.c_str(), &info);
    }
    return t;
}

// Local displays in a row, the peer's row to their right (the default arrangement).
struct Desk {
    std::filesystem::path dir;
    PxTopology* local;
    PxTopology* remote;
    PxDesk* desk;
    // The directory name carries the process id and per_side, so each argument's run keeps its own
    // desk.json. Remote routes start at 100, which the remote benchmark enters.
    explicit Desk(int per_side) {
        dir = std::filesystem::temp_directory_path() /
              ("korvan-bench-desk-" + std::to_string(::getpid()) + "-" + std::to_string(per_side));
        local = row_of_displays(std::string(64, 'A').c_str(), per_side, 1);
        remote = row_of_displays(std::string(64, 'B').c_str(), per_side, 100);
        desk = px_desk_new(local, remote, (dir / "desk.json").c_str(), -1, 0);
    }
    ~Desk() {
        px_desk_free(desk);
        px_topology_free(local);
        px_topology_free(remote);
        std::filesystem::remove_all(dir);
    }
};

void BM_desk_local_motion(benchmark::State& state) {
    Desk d(static_cast<int>(state.range(0)));
    if (!d.desk) {
        state.SkipWithError("desk not created");
        return;
    }
    // The pointer wanders over the last local display without reaching an edge band.
    const std::int32_t x0 = static_cast<std::int32_t>((state.range(0) - 1) * kWidth + kWidth / 2);
    PxDeskStep step;
    std::int32_t dx = 1;
    for (auto _ : state) {
        px_desk_local_motion(d.desk, x0 + dx, 540, dx, 0, true, &step);
        dx = -dx;
        benchmark::DoNotOptimize(step);
    }
}

void BM_desk_remote_motion(benchmark::State& state) {
    Desk d(static_cast<int>(state.range(0)));
    PxDeskStep step;
    // Enters the remote display with route 100 at its centre before timing starts; if entry fails
    // the benchmark is skipped.
    if (!d.desk || !px_desk_continue_remote(d.desk, 100, 960, 540, &step)) {
        state.SkipWithError("remote display not entered");
        return;
    }
    // dx flips between 3 and -3, with dy always -dx, so each two steps' deltas cancel.
    std::int32_t dx = 3;
    for (auto _ : state) {
        px_desk_remote_motion(d.desk, dx, -dx, true, &step);
        dx = -dx;
        benchmark::DoNotOptimize(step);
    }
}

} // namespace

// Each Arg becomes state.range(0), the number of displays per side: 2 and 8.
BENCHMARK(BM_desk_local_motion)->Arg(2)->Arg(8);
BENCHMARK(BM_desk_remote_motion)->Arg(2)->Arg(8);
