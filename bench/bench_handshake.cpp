// Pinned handshakes against their floor: a stored endpoint's connect and accept (vault trust
// checks, pin check, session lease) beside a plain OpenSSL TLS 1.3 mutual handshake with ECDSA
// P-256 identities, one context per side and a pin callback that compares the peer's certificate
// with the one expected. Both run over loopback TCP with a server thread that accepts in a loop.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <semaphore>
#include <thread>
#include <vector>

#include "../tests/vault_fixture.hpp"
#include "identity.hpp"
#include "network.hpp"
#include "paired_transport.hpp"
#include "plain_tls.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Accepts connections on a loopback port in its own thread and hands each to `serve`; every
// finished connection releases `served` once.
class LoopbackServer {
public:
    explicit LoopbackServer(std::function<void(files::Fd)> serve) : serve_(std::move(serve)) {
        listener_ = std::move(*network::listen_on("127.0.0.1:0"));
        (void)network::set_nonblocking(listener_.get(), false);
        address_ = "127.0.0.1:" +
                   std::to_string(network::port_of(*network::local_address(listener_.get())));
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept(listener_.get(), nullptr, nullptr);
                if (fd < 0) {
                    if (stop_) return;
                    continue;
                }
                serve_(files::Fd(fd));
                served.release();
            }
        });
    }
    ~LoopbackServer() {
        stop_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    const std::string& address() const { return address_; }

    std::counting_semaphore<1024> served{0};

private:
    std::function<void(files::Fd)> serve_;
    files::Fd listener_;
    std::string address_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Times connect() plus the server's side of the same connection, one handshake per iteration.
template <class Connect>
void time_handshakes(benchmark::State& state, LoopbackServer& server,
                     const std::atomic<int>& failures, Connect connect) {
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        connect();
        server.served.acquire();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    if (failures) return state.SkipWithError("handshake failed");
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p90_us"] = samples[samples.size() * 9 / 10];
}

// ---- plain OpenSSL ----

// One side of the plain handshake over a blocking socket; the connection is closed afterwards.
bool plain_handshake(SSL_CTX* ctx, int fd, bool server) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    const bool ok = (server ? SSL_accept(ssl) : SSL_connect(ssl)) == 1;
    SSL_free(ssl);
    ERR_clear_error();
    return ok;
}

void BM_PlainTlsHandshake(benchmark::State& state) {
    using namespace plain_tls;
    const auto client_identity = make_identity(identity::kRoleMac);
    const auto server_identity = make_identity(identity::kRoleWindows);
    const auto client_ctx = plain_context(false, client_identity, server_identity.certificate);
    const auto server_ctx = plain_context(true, server_identity, client_identity.certificate);
    std::atomic<int> failures{0};
    LoopbackServer server([&](files::Fd fd) {
        (void)network::set_nodelay(fd.get());
        if (!plain_handshake(server_ctx.get(), fd.get(), true)) ++failures;
    });
    const auto address = network::resolve(server.address())->front();
    time_handshakes(state, server, failures, [&] {
        auto fd = network::connect(address, network::kConnectTimeout, nullptr);
        (void)network::set_nonblocking(fd->get(), false);
        (void)network::set_nodelay(fd->get());
        if (!plain_handshake(client_ctx.get(), fd->get(), false)) ++failures;
    });
}
BENCHMARK(BM_PlainTlsHandshake)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

// ---- pinned endpoints ----

void BM_PinnedHandshake(benchmark::State& state) {
    vault_fixture::TrustedHandles handles;
    if (!handles.open_trusted()) return state.SkipWithError("no trusted vaults");
    auto client = paired_transport::Endpoint::create(handles.mac.vault, handles.windows_id);
    auto accepting = paired_transport::Endpoint::create(handles.windows.vault, handles.mac_id);
    if (!client || !accepting) return state.SkipWithError("no endpoints");
    std::atomic<int> failures{0};
    LoopbackServer server([&](files::Fd fd) {
        if (!accepting->accept(std::move(fd))) ++failures;
    });
    time_handshakes(state, server, failures, [&] {
        if (!client->connect(server.address())) ++failures;
    });
}
BENCHMARK(BM_PinnedHandshake)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace
