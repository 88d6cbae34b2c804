// Clipboard sync of a 1 MiB text (chunking and reassembly), and file transfer over the pinned
// loopback data link against a plain copy of the same bytes over the same kind of TLS stream.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "../tests/desk_fixtures.hpp"
#include "../tests/vault_fixture.hpp"
#include "clipboard.hpp"
#include "file_transfer.hpp"
#include "paired_transport.hpp"
#include "text.hpp"

namespace {

using namespace std::chrono_literals;

void BM_ClipboardRoundTrip1MiB(benchmark::State& state) {
    clipboard::ClipboardSync a(true, true), b(false, true);
    for (auto* s : {&a, &b}) {
        s->peer(0x10);
        (void)s->receive(clipboard::State{true});
        (void)s->next_frame(1, 1);
    }
    const std::string text(clipboard::kMaxText, 'k');
    std::uint64_t seq = 1;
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
BENCHMARK(BM_ClipboardRoundTrip1MiB)->Unit(benchmark::kMillisecond);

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

void BM_FileTransferLoopback(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Pair pair;
    desk_test::TempDir dir;
    const auto source = dir / "payload.bin";
    {
        std::ofstream out(source, std::ios::binary);
        std::string block(1 << 20, 'p');
        for (std::size_t i = 0; i < size; i += block.size())
            out << block;
    }
    auto sender = pair.session(true);
    auto receiver = pair.session(false);
    for (auto _ : state) {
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
        if (receiver->status().find("\"done\"") == std::string::npos)
            state.SkipWithError("transfer failed");
        state.PauseTiming();
        std::filesystem::remove_all(dir / "inbox");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_FileTransferLoopback)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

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
