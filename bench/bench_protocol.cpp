// Encode and decode of one event frame and of a full 16-display topology frame.
#include <benchmark/benchmark.h>

#include <string>

#include "protocol.hpp"
#include "sample_topology.hpp"
#include "topology.hpp"

namespace {

// One fixed event, so the encode and decode benchmarks time exactly the same frame.
protocol::Event sample_event() {
    return {input::Position{3, 1234, -56}, 0x1234, 99, 123456789};
}

void BM_EventEncode(benchmark::State& state) {
    const auto event = sample_event();
    // The encoded result goes to DoNotOptimize so the call is not dropped as unused.
    for (auto _ : state) benchmark::DoNotOptimize(protocol::encode(event));
}
BENCHMARK(BM_EventEncode);

void BM_EventDecode(benchmark::State& state) {
    // Encoded once before the loop, so only decoding is timed.
    const auto frame = protocol::encode(sample_event());
    for (auto _ : state) benchmark::DoNotOptimize(protocol::decode(frame));
}
BENCHMARK(BM_EventDecode);

void BM_Topology16Encode(benchmark::State& state) {
    const auto t = sixteen_displays();
    for (auto _ : state) benchmark::DoNotOptimize(topology::encode(t, 1, 2));
}
BENCHMARK(BM_Topology16Encode);

void BM_Topology16Decode(benchmark::State& state) {
    // Encoded once before timing; the frame_bytes counter shows how long the 16-display frame is,
    // so the decode time can be read per byte.
    const auto frame = *topology::encode(sixteen_displays(), 1, 2);
    state.counters["frame_bytes"] = static_cast<double>(frame.size());
    for (auto _ : state) benchmark::DoNotOptimize(topology::decode(frame));
}
BENCHMARK(BM_Topology16Decode);

}  // namespace
