// File transfer over the pinned loopback data link against its floor (the digest or the disk,
// whichever is slower), and a plain copy of the same bytes over the same kind of TLS stream.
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
#include "crypto.hpp"
#include "file_transfer.hpp"
#include "paired_transport.hpp"
#include "text.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes back everything earlier parts left on the file system (dirty pages, the journal, the
// discards of removed files), so that no timed part pays for the one before it.
void settle(const std::filesystem::path& dir) {
    files::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)::syncfs(fd.get());
}

// The floor of a transfer is the slower of two: the digest of the bytes (the library's SHA-256,
// which uses the processor's SHA instructions where it has them) and writing the bytes to a new
// file in the same folder and syncing its data to the disk. The disk is given the bytes from
// memory in two ways, each timed: all written, then one sync; and through the receiver's own
// writer, which syncs while the file grows. The faster of the two is the floor, since a transfer
// can be no faster than either.
double sha256_seconds(const std::vector<std::uint8_t>& bytes) {
    const auto start = Clock::now();
    auto sha = crypto::Sha256::start();
    if (!sha || !sha->update(bytes)) return -1;
    benchmark::DoNotOptimize(sha->finish());
    return seconds_since(start);
}

double disk_seconds(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes,
                    bool streamed) {
    const auto start = Clock::now();
    files::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return -1;
    constexpr std::size_t kChunk = file_transfer::kBlock;
    file_transfer::DiskWriter writer(fd.get());
    for (std::size_t done = 0; done < bytes.size(); done += kChunk) {
        const auto chunk = std::span(bytes).subspan(done, std::min(kChunk, bytes.size() - done));
        if (streamed ? !writer.write(chunk)
                     : ::write(fd.get(), chunk.data(), chunk.size()) != ssize_t(chunk.size()))
            return -1;
    }
    if (streamed ? !writer.finish() : ::fdatasync(fd.get()) != 0) return -1;
    const auto seconds = seconds_since(start);
    std::filesystem::remove(path);
    return seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Every round times the transfer and both floors, each after the file system settled; odd rounds
// time the floors first, so that neither side always follows the other on a busy machine. The
// counters are the medians of each time, the ratio of the transfer's median to the floor's, and
// the lowest and highest ratio of a single round (how noisy the machine was).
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
    const auto transfer_seconds = [&]() -> double {
        settle(dir.path());
        const auto start = Clock::now();
        if (!sender->send(source)) return -1;
        for (std::uint64_t seq = 1;; ++seq) {
            auto f = sender->next(1, seq);
            if (!f) break;
            receiver->receive(*f);
        }
        const auto& incoming = std::get<file_transfer::Incoming>(receiver->state());
        if (!receiver->accept(text::hex(incoming.offer.id, text::Case::Lower), dir / "inbox"))
            return -1;
        while (running(*sender) || running(*receiver)) {
            std::this_thread::sleep_for(200us);
            sender->refresh();
            receiver->refresh();
        }
        const double seconds = seconds_since(start);
        if (receiver->status().find("\"done\"") == std::string::npos) return -1;
        std::filesystem::remove_all(dir / "inbox");
        return seconds;
    };
    std::vector<double> transfer, sha, plain, streamed, disk, ratios;
    const auto floor_seconds = [&] {
        settle(dir.path());
        sha.push_back(sha256_seconds(bytes));
        settle(dir.path());
        plain.push_back(disk_seconds(dir / "floor.bin", bytes, false));
        settle(dir.path());
        streamed.push_back(disk_seconds(dir / "floor.bin", bytes, true));
        disk.push_back(std::min(plain.back(), streamed.back()));
        return sha.back() > 0 && plain.back() > 0 && streamed.back() > 0;
    };

    for (auto _ : state) {
        const bool floor_first = transfer.size() % 2 == 1;
        if (floor_first && !floor_seconds()) state.SkipWithError("floor failed");
        transfer.push_back(transfer_seconds());
        if (transfer.back() < 0) state.SkipWithError("transfer failed");
        if (!floor_first && !floor_seconds()) state.SkipWithError("floor failed");
        state.SetIterationTime(transfer.back());
        ratios.push_back(transfer.back() / std::max(sha.back(), disk.back()));
    }
    const double floor = std::max(median(sha), median(disk));
    state.counters["sha_ms"] = median(sha) * 1e3;
    state.counters["disk_plain_ms"] = median(plain) * 1e3;
    state.counters["disk_streamed_ms"] = median(streamed) * 1e3;
    state.counters["disk_ms"] = median(disk) * 1e3;
    state.counters["transfer_ms"] = median(transfer) * 1e3;
    state.counters["ratio"] = floor > 0 ? median(transfer) / floor : 0;
    state.counters["ratio_lo"] =
        ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_hi"] =
        ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_FileTransferAgainstFloor)
    ->Arg(256 << 20)
    ->Iterations(7)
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
