// The pinned session transport against its floor: 42-byte frames one way (send + poll) and echoed
// round trips over a pinned TLS 1.3 connection on loopback, and the same exchanges over a plain
// TCP socket pair with TCP_NODELAY.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "connection.hpp"
#include "ffi_handles.hpp"
#include "network.hpp"
#include "pairing_ffi.hpp"
#include "pinned_pair.hpp"
#include "sample_topology.hpp"
#include "pontivex.h"
#include "protocol.hpp"
#include "topology.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Frames per iteration in the one-way benchmarks; items processed is iterations times kBatch, e.g.
// 5 iterations give 5000 frames.
constexpr int kBatch = 1000;
// Passed as the stream field of every motion and topology frame built here.
constexpr std::uint64_t kStream = 42;

// A 42-byte relative-motion frame with the given sequence.
Bytes motion(std::uint64_t sequence) {
    return protocol::encode(protocol::Event{input::Motion{1, -1}, kStream, sequence, 0});
}

using pinned_pair::PinnedPair;

// Busy-waits while px_connection_poll returns 0; any nonzero result, a frame's length or
// otherwise, ends the wait, so each call returns after one nonzero poll.
void poll_one(PxConnection* c, Bytes& buffer) {
    while (px_connection_poll(c, buffer.data(), buffer.size()) == 0) {
    }
}

// A display topology of 16 displays with the given sequence.
Bytes topology_frame(std::uint64_t sequence) {
    return *topology::encode(sixteen_displays(), kStream, sequence);
}

// Two ends of a plain loopback TCP connection with no-delay.
struct TcpPair {
    files::Fd a, b;

    TcpPair() {
        // Port 0 lets the system choose a free port, read back with local_address; connect runs
        // before accept on this same thread, relying on the listener to queue the connection.
        auto listener = network::listen_on("127.0.0.1:0");
        auto address = network::local_address(listener->get());
        a = std::move(*network::connect(*address, network::kConnectTimeout, nullptr));
        b = std::move(**network::accept(listener->get()));
        (void)network::set_nodelay(a.get());
        (void)network::set_nodelay(b.get());
    }
};

void send_all(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a partial
        // write advances done, and a non-positive result just loops again.
        const auto n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) done += static_cast<std::size_t>(n);
    }
}

// Spins on non-blocking reads until exactly one frame has arrived, as the poller does.
void recv_frame(int fd, Bytes& buffer) {
    // The frame length is the buffer's size, 42 bytes for the motion frames used with it;
    // MSG_DONTWAIT makes each empty read return at once, so the loop spins.
    std::size_t done = 0;
    while (done < buffer.size()) {
        const auto n = ::recv(fd, buffer.data() + done, buffer.size() - done, MSG_DONTWAIT);
        if (n > 0) done += static_cast<std::size_t>(n);
    }
}

// Sorts the samples in place; p50 is index size/2 and p99 index size*99/100, e.g. 1000 samples
// give indices 500 and 990.
void report_latency(benchmark::State& state, std::vector<double>& samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[samples.size() * 99 / 100];
}

void BM_PinnedTlsOneWay(benchmark::State& state) {
    PinnedPair pair;
    if (!pair.ok()) return state.SkipWithError("no pinned connection");
    std::uint64_t sequence = 0;
    Bytes buffer(protocol::kMaxFrame);
    for (auto _ : state) {
        // first is copied when the thread starts, because sequence only advances after join; the
        // numbers thus continue across iterations, 0 to 999 then 1000 to 1999.
        std::thread sending([&, first = sequence] {
            for (int i = 0; i < kBatch; ++i) {
                const auto f = motion(first + i);
                px_connection_send(pair.sender, f.data(), f.size());
            }
        });
        // The timed thread drains all kBatch frames while the sender runs concurrently, so the
        // time covers send, transfer and poll together.
        for (int i = 0; i < kBatch; ++i)
            poll_one(pair.receiver, buffer);
        sending.join();
        sequence += kBatch;
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PinnedTlsOneWay)->UseRealTime()->Unit(benchmark::kMillisecond);

// Receive cost alone: a batch of frames already waits on the receiving socket, and the clock runs
// only while the receiver polls them out (header checks, decoder, sequence rule). Argument 0: a
// 42-byte motion event; 1: a 16-display topology.
void BM_PollWaitingFrames(benchmark::State& state) {
    // Frames queued per iteration before timing resumes.
    constexpr int kWaiting = 32;
    PinnedPair pair;
    if (!pair.ok()) return state.SkipWithError("no pinned connection");
    const bool topology = state.range(0) == 1;
    std::uint64_t sequence = 0;
    Bytes buffer(protocol::kMaxFrame);
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Building and sending the frames is excluded from the time; only the polls below are
        // measured.
        state.PauseTiming();
        for (int i = 0; i < kWaiting; ++i) {
            const auto f = topology ? topology_frame(sequence + i) : motion(sequence + i);
            if (px_connection_send(pair.sender, f.data(), f.size()) != 0)
                return state.SkipWithError("send failed");
            // bytes sums over all iterations, matching the total that SetBytesProcessed expects.
            bytes += f.size();
        }
        sequence += kWaiting;
        // Let the last record land before the clock starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.ResumeTiming();
        for (int i = 0; i < kWaiting; ++i)
            poll_one(pair.receiver, buffer);
    }
    state.SetItemsProcessed(state.iterations() * kWaiting);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_PollWaitingFrames)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_TcpFloorOneWay(benchmark::State& state) {
    TcpPair pair;
    std::uint64_t sequence = 0;
    // Sized to one 42-byte motion frame, so recv_frame returns after exactly one.
    Bytes buffer(42);
    for (auto _ : state) {
        std::thread sending([&, first = sequence] {
            for (int i = 0; i < kBatch; ++i)
                send_all(pair.a.get(), motion(first + i));
        });
        for (int i = 0; i < kBatch; ++i)
            recv_frame(pair.b.get(), buffer);
        sending.join();
        sequence += kBatch;
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_TcpFloorOneWay)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PinnedTlsRoundTrip(benchmark::State& state) {
    PinnedPair pair;
    if (!pair.ok()) return state.SkipWithError("no pinned connection");
    std::atomic<bool> stop{false};
    // The peer sends every frame back unchanged; its numbering is the sender's own.
    std::thread echo([&] {
        Bytes buffer(protocol::kMaxFrame);
        // The echo spins on poll until stop is set after the timing loop; it sends back through
        // pair.receiver, and the timed side polls pair.sender for the reply.
        while (!stop) {
            const auto n = px_connection_poll(pair.receiver, buffer.data(), buffer.size());
            if (n > 0) px_connection_send(pair.receiver, buffer.data(), static_cast<size_t>(n));
        }
    });
    Bytes buffer(protocol::kMaxFrame);
    std::vector<double> samples;
    std::uint64_t sequence = 0;
    for (auto _ : state) {
        const auto f = motion(sequence++);
        // The clock starts after the frame is built, so a sample covers only send, echo and the
        // waiting poll.
        const auto start = Clock::now();
        px_connection_send(pair.sender, f.data(), f.size());
        poll_one(pair.sender, buffer);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    // stop is set before join so the echo loop exits; the samples are reported afterwards.
    stop = true;
    echo.join();
    report_latency(state, samples);
}
BENCHMARK(BM_PinnedTlsRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TcpFloorRoundTrip(benchmark::State& state) {
    TcpPair pair;
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        Bytes buffer(42);
        while (!stop) {
            std::size_t done = 0;
            // Checking stop here too lets the echo thread leave while waiting mid-frame; a partial
            // frame is then not sent back, as done stays below 42.
            while (done < buffer.size() && !stop) {
                const auto n =
                    ::recv(pair.b.get(), buffer.data() + done, buffer.size() - done, MSG_DONTWAIT);
                if (n > 0) done += static_cast<std::size_t>(n);
            }
            if (done == buffer.size()) send_all(pair.b.get(), buffer);
        }
    });
    Bytes buffer(42);
    std::vector<double> samples;
    std::uint64_t sequence = 0;
    for (auto _ : state) {
        const auto f = motion(sequence++);
        const auto start = Clock::now();
        send_all(pair.a.get(), f);
        // Waits for the echoed 42 bytes on the sending socket itself.
        recv_frame(pair.a.get(), buffer);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    stop = true;
    echo.join();
    report_latency(state, samples);
}
BENCHMARK(BM_TcpFloorRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
