// The paired peer connecting while another host floods the session port with new connections:
// rounds in which the peer was served within a second, at 1,000, 2,000 and 4,000 connections per
// second from 127.0.0.2. The server is polled every 100 ms like the session controller's accept
// worker; the peer connects from 127.0.0.1. Descriptors and threads are counted before and after.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <thread>

#include "pinned_pair.hpp"
#include "pontivex.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr auto kAcceptTick = 100ms;     // the session controller's tick
constexpr auto kServedWithin = 1s;
constexpr std::size_t kMuteKept = 256;  // mute flood connections held open at once

std::size_t entries(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir))
        ++n;
    return n;
}

// New connections from 127.0.0.2 at `rate` per second, every other one reset at once, the rest
// left mute (the oldest reset when too many are held).
class Flood {
public:
    Flood(std::uint16_t port, int rate) : thread_([this, port, rate] { run(port, rate); }) {}
    ~Flood() {
        stop_ = true;
        thread_.join();
    }
    std::uint64_t opened() const { return opened_.load(); }

private:
    static void reset(int fd) {
        const linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
    }
    void run(std::uint16_t port, int rate) {
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        to.sin_port = htons(port);
        std::deque<int> mute;
        const auto start = Clock::now();
        std::uint64_t sent = 0;
        while (!stop_) {
            const auto due = static_cast<std::uint64_t>(
                std::chrono::duration<double>(Clock::now() - start).count() * rate);
            for (; sent < due; ++sent) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                if (fd < 0) continue;
                const int one = 1;
                ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
                ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
                ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
                ++opened_;
                if (sent % 2) {
                    reset(fd);
                    continue;
                }
                mute.push_back(fd);
                if (mute.size() > kMuteKept) {
                    reset(mute.front());
                    mute.pop_front();
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        for (const int fd : mute)
            reset(fd);
    }
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> opened_{0};
    std::thread thread_;
};

void BM_PeerServedDuringFlood(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    pinned_pair::TrustedEndpoints ends;
    PxServer* server = ends.server;
    PxClient* client = ends.client;
    const auto port = px_server_local_port(server);
    const std::string& address = ends.address;

    const auto fds_before = entries("/proc/self/fd");
    const auto threads_before = entries("/proc/self/task");
    int served = 0;
    double worst_ms = 0;
    std::uint64_t flood_connections = 0;
    for (auto _ : state) {
        Flood flood(port, rate);
        for (int round = 0; round < kRounds; ++round) {
            // The flood well under way, the server polled as the session polls it.
            for (const auto until = Clock::now() + 500ms; Clock::now() < until;) {
                px_connection_free(px_server_accept(server));
                std::this_thread::sleep_for(kAcceptTick);
            }
            const auto start = Clock::now();
            auto connecting = std::async(std::launch::async, [&] {
                return px_client_connect(client, address.c_str(), nullptr);
            });
            PxConnection* accepted = nullptr;
            while (!accepted && Clock::now() - start < 4s) {
                accepted = px_server_accept(server);
                if (!accepted) std::this_thread::sleep_for(kAcceptTick);
            }
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            PxConnection* connected = connecting.get();
            if (accepted && connected && ms <= std::chrono::milliseconds(kServedWithin).count())
                ++served;
            worst_ms = std::max(worst_ms, accepted ? ms : 4000.0);
            px_connection_free(connected);
            px_connection_free(accepted);
        }
        flood_connections = flood.opened();
    }
    // What the flood left behind runs out of its handshake time within a few calls.
    for (int i = 0; i < 40; ++i) {
        px_connection_free(px_server_accept(server));
        std::this_thread::sleep_for(kAcceptTick);
    }
    state.counters["rounds_served"] = served;
    state.counters["rounds"] = kRounds;
    state.counters["worst_ms"] = worst_ms;
    state.counters["flood_connections"] = static_cast<double>(flood_connections);
    state.counters["fd_growth"] =
        static_cast<double>(entries("/proc/self/fd")) - static_cast<double>(fds_before);
    state.counters["thread_growth"] =
        static_cast<double>(entries("/proc/self/task")) - static_cast<double>(threads_before);
}
BENCHMARK(BM_PeerServedDuringFlood)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
