// Encode and decode of one event frame and of a full 16-display topology frame.
#include <benchmark/benchmark.h>

#include <string>

#include "protocol.hpp"
#include "topology.hpp"

namespace {

protocol::Event sample_event() {
    return {input::Position{3, 1234, -56}, 0x1234, 99, 123456789};
}

topology::TopologyUpdate sixteen_displays() {
    topology::TopologyUpdate t;
    t.device_id = std::string(64, 'C');
    t.generation = 7;
    for (std::uint32_t i = 0; i < 16; ++i) {
        topology::DisplayDescriptor d;
        d.id = "37D8832A-2D66-02CA-B9F7-8F30A301B2" + std::to_string(10 + i);
        d.name = "Display " + std::to_string(i);
        d.route_id = i + 1;
        d.x = static_cast<std::int32_t>(i * 1920);
        d.width = d.logical_width = 1920;
        d.height = d.logical_height = 1080;
        d.native_width = 3840;
        d.native_height = 2160;
        d.scale_milli = 2000;
        d.primary = i == 0;
        t.displays.push_back(d);
    }
    return t;
}

void BM_EventEncode(benchmark::State& state) {
    const auto event = sample_event();
    for (auto _ : state) benchmark::DoNotOptimize(protocol::encode(event));
}
BENCHMARK(BM_EventEncode);

void BM_EventDecode(benchmark::State& state) {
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
    const auto frame = *topology::encode(sixteen_displays(), 1, 2);
    state.counters["frame_bytes"] = static_cast<double>(frame.size());
    for (auto _ : state) benchmark::DoNotOptimize(topology::decode(frame));
}
BENCHMARK(BM_Topology16Decode);

}  // namespace
