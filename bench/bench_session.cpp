// Clipboard sync of a 1 MiB text (chunking and reassembly).
#include <benchmark/benchmark.h>

#include <algorithm>

#include "clipboard.hpp"

namespace {

// The two sides of one connection, kept across repetitions as a session keeps them.
struct ClipboardPair {
    clipboard::ClipboardSync a{true, true}, b{false, true};
    std::uint64_t seq = 1;
    ClipboardPair() {
        for (auto* s : {&a, &b}) {
            s->peer(0x10);
            (void)s->receive(clipboard::State{true});
            (void)s->next_frame(1, 1);
        }
    }
};

void BM_ClipboardRoundTrip1MiB(benchmark::State& state) {
    static ClipboardPair pair;
    auto& [a, b, seq] = pair;
    const std::string text(clipboard::kMaxText, 'k');
    for (auto _ : state) {
        if (!a.observe(text)) state.SkipWithError("observe refused");
        for (;;) {
            auto frame = a.next_frame(1, ++seq);
            if (!frame || !*frame) break;
            auto message = clipboard::decode(**frame);
            if (!message || !b.receive(*message)) state.SkipWithError("chunk refused");
        }
        if (!b.received() || b.received()->size() != text.size())
            state.SkipWithError("text incomplete");
        b.applied();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// One text per repetition, so that a slow mode (fresh pages faulted in) shows in the spread.
BENCHMARK(BM_ClipboardRoundTrip1MiB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(60)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("p90",
                        [](const std::vector<double>& v) {
                            auto sorted = v;
                            std::sort(sorted.begin(), sorted.end());
                            return sorted[sorted.size() * 9 / 10];
                        })
    ->ComputeStatistics("max", [](const std::vector<double>& v) {
        return *std::max_element(v.begin(), v.end());
    });

} // namespace
