// Clipboard sync of a 1 MiB text (chunking and reassembly), and file transfer over the pinned
// loopback data link against its floor (the digest or the disk, whichever is slower) and a plain
// copy of the same bytes over the same kind of TLS stream.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "../tests/desk_fixtures.hpp"
#include "../tests/vault_fixture.hpp"
#include "clipboard.hpp"
#include "crypto.hpp"
#include "file_transfer.hpp"
#include "paired_transport.hpp"
#include "text.hpp"

namespace {

using namespace std::chrono_literals;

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

struct Pair {
    std::shared_ptr<identity::Vault> mac = vault_fixture::open_vault(identity::kRoleMac);
    std::shared_ptr<identity::Vault> windows = vault_fixture::open_vault(identity::kRoleWindows);
    std::shared_ptr<const paired_transport::Endpoint> mac_endpoint, windows_endpoint;

    Pair() {
        (void)vault_fixture::trust_each_other(*mac, *windows);
        mac_endpoint = std::make_shared<const paired_transport::Endpoint>(
            *paired_transport::Endpoint::create(mac, *windows->device_id()));
        windows_endpoint = std::make_shared<const paired_transport::Endpoint>(
            *paired_transport::Endpoint::create(windows, *mac->device_id()));
    }
    std::unique_ptr<file_transfer::FileSession> session(bool on_mac) const {
        auto vault = on_mac ? mac : windows;
        auto peer = on_mac ? *windows->device_id() : *mac->device_id();
        return std::make_unique<file_transfer::FileSession>(
            on_mac ? mac_endpoint : windows_endpoint,
            std::shared_ptr<identity::SessionLease>(*identity::SessionLease::create(vault, peer)),
            std::make_shared<network::ConnectAttempt>(), (*network::resolve("127.0.0.1:1"))[0]);
    }
};

bool running(const file_transfer::FileSession& s) {
    return std::holds_alternative<file_transfer::Active>(s.state()) ||
           std::holds_alternative<file_transfer::Stopping>(s.state());
}

// The floor of a transfer is the slower of two: the digest of the bytes (the library's SHA-256,
// which uses the processor's SHA instructions where it has them) and writing the bytes to a file
// in the same folder and flushing them to the disk. Both are measured in every round beside the
// transfer, so a loaded machine weighs on all three alike; the counters are the medians of their
// times and the ratio of the transfer to its floor.
double sha256_seconds(const std::vector<std::uint8_t>& bytes) {
    const auto start = std::chrono::steady_clock::now();
    auto sha = crypto::Sha256::start();
    if (!sha || !sha->update(bytes)) return -1;
    benchmark::DoNotOptimize(sha->finish());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double disk_seconds(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    const auto start = std::chrono::steady_clock::now();
    files::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    constexpr std::size_t kChunk = 1 << 20;
    for (std::size_t done = 0; fd && done < bytes.size(); done += kChunk)
        if (::write(fd.get(), bytes.data() + done, kChunk) != ssize_t(kChunk)) return -1;
    if (!fd || ::fdatasync(fd.get()) != 0) return -1;
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::filesystem::remove(path);
    return seconds;
}

void BM_FileTransferAgainstFloor(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Pair pair;
    desk_test::TempDir dir;
    const auto source = dir / "payload.bin";
    const std::vector<std::uint8_t> bytes(size, 'p');
    {
        std::ofstream out(source, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    auto sender = pair.session(true);
    auto receiver = pair.session(false);
    std::vector<double> transfer, sha, disk;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!sender->send(source)) state.SkipWithError("send refused");
        for (std::uint64_t seq = 1;; ++seq) {
            auto f = sender->next(1, seq);
            if (!f) break;
            receiver->receive(*f);
        }
        const auto& incoming = std::get<file_transfer::Incoming>(receiver->state());
        if (!receiver->accept(text::hex(incoming.offer.id, text::Case::Lower), dir / "inbox"))
            state.SkipWithError("accept refused");
        while (running(*sender) || running(*receiver)) {
            std::this_thread::sleep_for(1ms);
            sender->refresh();
            receiver->refresh();
        }
        transfer.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.SetIterationTime(transfer.back());
        if (receiver->status().find("\"done\"") == std::string::npos)
            state.SkipWithError("transfer failed");
        std::filesystem::remove_all(dir / "inbox");
        sha.push_back(sha256_seconds(bytes));
        disk.push_back(disk_seconds(dir / "floor.bin", bytes));
        if (sha.back() < 0 || disk.back() < 0) state.SkipWithError("floor failed");
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    const double floor = std::max(median(sha), median(disk));
    state.counters["sha_ms"] = median(sha) * 1e3;
    state.counters["disk_ms"] = median(disk) * 1e3;
    state.counters["transfer_ms"] = median(transfer) * 1e3;
    state.counters["ratio"] = floor > 0 ? median(transfer) / floor : 0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_FileTransferAgainstFloor)
    ->Arg(256 << 20)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// The same bytes from memory to memory over the same pinned TLS link: no files, no digest.
void BM_PlainTlsCopyLoopback(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Pair pair;
    std::vector<std::uint8_t> block(file_transfer::kBlock, 'p');
    for (auto _ : state) {
        auto listener = network::listen_on("127.0.0.1:0");
        const auto port = network::port_of(*network::local_address(listener->get()));
        auto sending = std::async(std::launch::async, [&] {
            auto fd = network::accept(listener->get());
            auto stream = paired_transport::file_accept(
                *pair.mac_endpoint, std::move(**fd), std::make_shared<network::ConnectAttempt>());
            if (!stream) return false;
            for (std::size_t sent = 0; sent < size; sent += block.size())
                if (!stream->write_all(block)) return false;
            return stream->flush().has_value();
        });
        auto address = network::resolve("127.0.0.1:" + std::to_string(port));
        auto stream = paired_transport::file_connect(
            *pair.windows_endpoint,
            px::Result<std::optional<network::SocketAddress>>((*address)[0]),
            std::make_shared<network::ConnectAttempt>());
        if (!stream) state.SkipWithError("connect failed");
        std::vector<std::uint8_t> in(file_transfer::kBlock);
        for (std::size_t got = 0; stream && got < size; got += in.size())
            if (!stream->read_exact(in)) state.SkipWithError("read failed");
        if (!sending.get()) state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_PlainTlsCopyLoopback)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
