// Cost of opening the vault over existing storage and of one session-lease check.
#include <benchmark/benchmark.h>

#include "../tests/vault_fixture.hpp"
#include "identity.hpp"
#include "pontivex.h"

namespace {

void BM_VaultOpenExisting(benchmark::State& state) {
    vault_fixture::MemoryHost host;
    px_vault_free(host.open());
    for (auto _ : state) {
        PxVault* v = host.open();
        if (!v) state.SkipWithError("open failed");
        px_vault_free(v);
    }
}
BENCHMARK(BM_VaultOpenExisting)->Unit(benchmark::kMicrosecond);

struct Paired {
    std::shared_ptr<identity::Vault> mac;
    std::string other_peer = std::string(64, 'B');
    std::unique_ptr<identity::SessionLease> lease;

    Paired() {
        mac = *identity::Vault::open(std::make_shared<identity::MemoryStorage>(), "mac");
        const std::string peer(64, 'A');
        const identity::Epoch epoch{1};
        auto ticket = *mac->begin_pairing(mac->current_time());
        (void)mac->prepare(peer, epoch, ticket);
        (void)mac->prepare(other_peer, epoch, ticket);
        (void)mac->activate(peer, epoch, ticket);
        (void)mac->end_pairing(ticket, true);
        lease = std::move(*identity::SessionLease::create(mac, peer));
    }
};

// The usual case: answered from the lease's cache.
void BM_LeaseCheckCached(benchmark::State& state) {
    Paired p;
    (void)p.lease->check();
    for (auto _ : state) {
        if (!p.lease->check()) state.SkipWithError("lease check failed");
    }
}
BENCHMARK(BM_LeaseCheckCached);

// A full check: the vault wrote since the last one (the write itself is not timed).
void BM_LeaseCheckFull(benchmark::State& state) {
    Paired p;
    for (auto _ : state) {
        state.PauseTiming();
        (void)p.mac->revoke(p.other_peer);
        state.ResumeTiming();
        if (!p.lease->check()) state.SkipWithError("lease check failed");
    }
}
BENCHMARK(BM_LeaseCheckFull)->Unit(benchmark::kMicrosecond);

} // namespace
