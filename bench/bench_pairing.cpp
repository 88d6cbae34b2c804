// Wall time of one complete numeric-comparison pairing over loopback between two vaults, with
// callbacks that accept at once (TLS handshake, twelve stages and four vault writes per side).
// Argument 0: vaults over in-memory storage; 1: vaults opened through px_vault_open over host
// callbacks, as the application opens them. CPU is the connecting thread's.
#include <benchmark/benchmark.h>

#include <future>
#include <string>
#include <thread>

#include "../tests/vault_fixture.hpp"
#include "pairing_ffi.hpp"
#include "pontivex.h"

namespace {

struct Side {
    std::promise<std::string> listening;
};

bool accept_all(void* context, std::uint32_t event, const char* text, char*, std::size_t) {
    if (event == PX_PAIR_EVENT_LISTENING) static_cast<Side*>(context)->listening.set_value(text);
    return true;
}

// Both handles, opened as the argument says; null on failure.
struct Handles {
    vault_fixture::MemoryHost host_a, host_b;
    std::unique_ptr<PxVault, void (*)(PxVault*)> a{nullptr, px_vault_free};
    std::unique_ptr<PxVault, void (*)(PxVault*)> b{nullptr, px_vault_free};

    explicit Handles(bool callbacks) {
        if (callbacks) {
            a.reset(host_a.open());
            b.reset(host_b.open());
        } else {
            a.reset(new PxVault{vault_fixture::open_vault()});
            b.reset(new PxVault{vault_fixture::open_vault()});
        }
        if (a && !a->vault) a.reset();
        if (b && !b->vault) b.reset();
    }
};

void BM_PairCompareLoopback(benchmark::State& state) {
    Handles handles(state.range(0) != 0);
    if (!handles.a || !handles.b) {
        state.SkipWithError("vault open failed");
        return;
    }
    PxVault &ha = *handles.a, &hb = *handles.b;
    const std::string b_id = *hb.vault->device_id();
    for (auto _ : state) {
        Side rs, is;
        PxPairControl* rc = px_pair_control_new();
        PxPairControl* ic = px_pair_control_new();
        auto listening = rs.listening.get_future();
        std::int64_t r = -1;
        std::thread t([&] {
            char out[65];
            r = px_pair_compare(&hb, "auto:0", nullptr, 1, &rs, accept_all, out, sizeof out, rc);
        });
        const std::string text = listening.get();
        const std::string address = "127.0.0.1:" + text.substr(text.rfind(':') + 1);
        char out[65];
        const auto i = px_pair_compare(&ha, address.c_str(), b_id.c_str(), 0, &is, accept_all, out,
                                       sizeof out, ic);
        t.join();
        px_pair_control_free(rc);
        px_pair_control_free(ic);
        if (i != 64 || r != 64) {
            state.SkipWithError("pairing failed");
            return;
        }
    }
}
BENCHMARK(BM_PairCompareLoopback)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

} // namespace
