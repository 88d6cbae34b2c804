// Session frames over a pinned connection beside plain OpenSSL TLS 1.3 on the same loopback:
// 42-byte frames one way (send + poll), echoed round trips, and an empty poll beside an empty
// SSL_read. Every C++ and OpenSSL allocation in the program is counted, so the per-frame figure
// shows whether sending and polling allocate in steady state.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <new>
#include <semaphore>
#include <thread>
#include <vector>

#include "connection.hpp"
#include "ffi_handles.hpp"
#include "network.hpp"
#include "pairing_ffi.hpp"
#include "pinned_pair.hpp"
#include "plain_tls.hpp"
#include "pontivex.h"
#include "protocol.hpp"

namespace {

using plain_tls::PlainEnds;
using plain_tls::wait_readable;

std::atomic<long> g_new{0};     // C++ operator new
std::atomic<long> g_openssl{0}; // inside the TLS library

void* count_malloc(std::size_t n, const char*, int) {
    g_openssl.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n);
}
void* count_realloc(void* p, std::size_t n, const char*, int) {
    g_openssl.fetch_add(1, std::memory_order_relaxed);
    return std::realloc(p, n);
}
void count_free(void* p, const char*, int) {
    std::free(p);
}

// OpenSSL takes allocation hooks only before its first allocation.
[[gnu::constructor(101)]] void hook_openssl() {
    CRYPTO_set_mem_functions(count_malloc, count_realloc, count_free);
}

} // namespace

void* operator new(std::size_t n) {
    g_new.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// A known GCC 12 false alarm: inlined where the new above allocated, free looks mismatched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr int kBatch = 1000;
constexpr std::uint64_t kStream = 42;

// A 42-byte relative-motion frame whose sequence number is rewritten in place.
struct MotionFrame {
    Bytes bytes = protocol::encode(protocol::Event{input::Motion{1, -1}, kStream, 0, 0});

    const Bytes& with(std::uint64_t sequence) {
        auto header = *protocol::read_header(bytes);
        header.sequence = sequence;
        protocol::write_header(header, std::span<std::uint8_t, protocol::kHeaderSize>(
                                           bytes.data(), protocol::kHeaderSize));
        return bytes;
    }
};

// Allocations counted from construction, per frame: C++ ones and the TLS library's own.
class AllocationCount {
public:
    void report(benchmark::State& state, std::int64_t frames) const {
        if (frames == 0) return;
        state.counters["new_per_frame"] = static_cast<double>(g_new.load() - new_) / frames;
        state.counters["ssl_alloc_per_frame"] =
            static_cast<double>(g_openssl.load() - openssl_) / frames;
    }

private:
    long new_ = g_new.load();
    long openssl_ = g_openssl.load();
};

void report_latency(benchmark::State& state, std::vector<double>& samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[samples.size() * 99 / 100];
}

// Runs `batch(first_sequence)` on its own thread each time `go()` is called; `go()` returns at
// once.
class BatchThread {
public:
    explicit BatchThread(std::function<void(std::uint64_t)> batch)
        : batch_(std::move(batch)), thread_([this] {
              for (;;) {
                  start_.acquire();
                  if (stop_) return;
                  batch_(first_);
                  first_ += kBatch;
                  done_.release();
              }
          }) {}
    ~BatchThread() {
        stop_ = true;
        start_.release();
        thread_.join();
    }
    void go() { start_.release(); }
    void wait() { done_.acquire(); }

private:
    std::function<void(std::uint64_t)> batch_;
    std::uint64_t first_ = 0;
    std::atomic<bool> stop_{false};
    std::binary_semaphore start_{0}, done_{0};
    std::thread thread_;
};

// Frames one way: a sender thread sends batches of frames that the receiver polls out.
template <class Pair> void one_way(benchmark::State& state, Pair& pair) {
    MotionFrame frame;
    BatchThread sending([&](std::uint64_t first) {
        for (int i = 0; i < kBatch; ++i)
            pair.send(pair.sender, frame.with(first + i));
    });
    Bytes buffer(protocol::kMaxFrame);
    AllocationCount allocations;
    for (auto _ : state) {
        sending.go();
        for (int i = 0; i < kBatch; ++i)
            pair.receive(pair.receiver, buffer);
        sending.wait();
    }
    allocations.report(state, state.iterations() * kBatch);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// Round trips: the peer sends every frame back unchanged (its numbering is the sender's own).
template <class Pair> void round_trip(benchmark::State& state, Pair& pair) {
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        Bytes buffer(protocol::kMaxFrame);
        while (!stop)
            if (const auto n = pair.receive(pair.receiver, buffer, &stop))
                pair.send(pair.receiver, std::span(buffer).first(n));
    });
    MotionFrame frame;
    Bytes buffer(protocol::kMaxFrame);
    std::vector<double> samples;
    samples.reserve(1 << 20);
    std::uint64_t sequence = 0;
    AllocationCount allocations;
    for (auto _ : state) {
        const auto& f = frame.with(sequence++);
        const auto start = Clock::now();
        pair.send(pair.sender, f);
        pair.receive(pair.sender, buffer);
        if (samples.size() < samples.capacity())
            samples.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    allocations.report(state, state.iterations() * 2);
    stop = true;
    echo.join();
    report_latency(state, samples);
}

// Sending alone: each iteration this thread sends a batch of frames into the socket, then, with
// the clock stopped, the same thread reads them out again. Nobody waits on the receiving socket
// while frames go out, so the CPU time (per frame in `cpu_per_frame`) is the sending call's own,
// without waking a reader. The pinned side encodes each frame with px_encode_event into a caller
// buffer first, as the session controller sends an event; the plain side writes prepared bytes.
template <class Pair, class Encode>
void send_only(benchmark::State& state, Pair& pair, Encode encode) {
    constexpr int kSendBatch = 200; // 200 records stay far below the loopback socket buffers
    Bytes frame(protocol::kMaxEventFrame);
    Bytes buffer(protocol::kMaxFrame);
    std::uint64_t sequence = 0;
    AllocationCount allocations;
    for (auto _ : state) {
        for (int i = 0; i < kSendBatch; ++i)
            pair.send(pair.sender, encode(frame, sequence++));
        state.PauseTiming();
        for (int i = 0; i < kSendBatch; ++i)
            pair.receive(pair.receiver, buffer);
        state.ResumeTiming();
    }
    allocations.report(state, state.iterations() * kSendBatch);
    state.counters["cpu_per_frame"] = benchmark::Counter(
        kSendBatch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(state.iterations() * kSendBatch);
}

// ---- pinned ----

struct PinnedEnds : pinned_pair::PinnedPair {
    static void send(PxConnection* c, std::span<const std::uint8_t> frame) {
        px_connection_send(c, frame.data(), frame.size());
    }
    static std::size_t receive(PxConnection* c, Bytes& buffer,
                               const std::atomic<bool>* stop = nullptr) {
        while (!(stop && *stop)) {
            if (const auto n = px_connection_poll(c, buffer.data(), buffer.size()); n != 0)
                return n > 0 ? static_cast<std::size_t>(n) : 0;
            wait_readable(c->connection->stream.fd());
        }
        return 0;
    }
};

void BM_PinnedOneWay(benchmark::State& state) {
    PinnedEnds pair;
    if (!pair.ok()) return state.SkipWithError("no pinned connection");
    one_way(state, pair);
}
BENCHMARK(BM_PinnedOneWay)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_PinnedRoundTrip(benchmark::State& state) {
    PinnedEnds pair;
    if (!pair.ok()) return state.SkipWithError("no pinned connection");
    round_trip(state, pair);
}
BENCHMARK(BM_PinnedRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PinnedSend(benchmark::State& state) {
    PinnedEnds pair;
    if (!pair.ok()) return state.SkipWithError("no pinned connection");
    send_only(state, pair, [](Bytes& frame, std::uint64_t sequence) {
        const auto n = px_encode_event(kStream, sequence, 0, 1, 1, static_cast<std::uint32_t>(-1),
                                       0, frame.data(), frame.size());
        return std::span<const std::uint8_t>(frame.data(), static_cast<std::size_t>(n));
    });
}
BENCHMARK(BM_PinnedSend)->Unit(benchmark::kMicrosecond);

void BM_PinnedEmptyPoll(benchmark::State& state) {
    PinnedEnds pair;
    if (!pair.ok()) return state.SkipWithError("no pinned connection");
    Bytes buffer(protocol::kMaxFrame);
    for (auto _ : state)
        benchmark::DoNotOptimize(px_connection_poll(pair.receiver, buffer.data(), buffer.size()));
}
BENCHMARK(BM_PinnedEmptyPoll);

// ---- plain OpenSSL ----

void BM_PlainTlsOneWay(benchmark::State& state) {
    PlainEnds pair;
    if (!pair.ok) return state.SkipWithError("no plain connection");
    one_way(state, pair);
}
BENCHMARK(BM_PlainTlsOneWay)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_PlainTlsRoundTrip(benchmark::State& state) {
    PlainEnds pair;
    if (!pair.ok) return state.SkipWithError("no plain connection");
    round_trip(state, pair);
}
BENCHMARK(BM_PlainTlsRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// SSL_write of the same 42 bytes as BM_PinnedSend sends, the encoder's bytes made once.
void BM_PlainTlsSend(benchmark::State& state) {
    PlainEnds pair;
    if (!pair.ok) return state.SkipWithError("no plain connection");
    MotionFrame motion;
    send_only(state, pair, [&](Bytes&, std::uint64_t sequence) -> const Bytes& {
        return motion.with(sequence);
    });
}
BENCHMARK(BM_PlainTlsSend)->Unit(benchmark::kMicrosecond);

void BM_PlainTlsEmptyRead(benchmark::State& state) {
    PlainEnds pair;
    if (!pair.ok) return state.SkipWithError("no plain connection");
    std::uint8_t buffer[64];
    for (auto _ : state) {
        std::size_t n = 0;
        benchmark::DoNotOptimize(SSL_read_ex(pair.receiver, buffer, sizeof buffer, &n));
    }
}
BENCHMARK(BM_PlainTlsEmptyRead);

} // namespace
