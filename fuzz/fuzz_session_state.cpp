// A stream of frames from a peer through the per-connection session objects: the clipboard sync
// never delivers text that breaks its rules, and nothing the peer sends crashes the router, the
// selection gate or the file-transfer session.
#include <cstdlib>
#include <string_view>

#include "clipboard.hpp"
#include "file_transfer.hpp"
#include "routing.hpp"
#include "selection.hpp"
#include "text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    clipboard::ClipboardSync sync(size % 2 == 0, true);
    sync.peer(0x10);
    routing::Router router;
    selection::SelectionGate gate;
    gate.topology(0x5);
    file_transfer::FileSession files(nullptr, nullptr, nullptr, std::nullopt);

    // Frames are cut at two-byte big-endian lengths.
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::size_t n = std::min<std::size_t>((data[at] << 8) | data[at + 1], size - at - 2);
        std::span<const std::uint8_t> frame(data + at + 2, n);
        at += 2 + n;
        if (auto m = clipboard::decode(frame)) (void)sync.receive(*m);
        if (const auto& text = sync.received()) {
            if (text->size() > clipboard::kMaxText || text->find('\0') != std::string::npos ||
                !text::valid_utf8(*text))
                std::abort();
            sync.applied();
        }
        (void)routing::route_frame(router, frame);
        if (router.state() == routing::RouterState::Local)
            (void)router.begin_remote(0, 0);
        else if (router.state() == routing::RouterState::Entering)
            (void)router.remote_entered();
        (void)gate.accept(frame);
        (void)gate.allows_input(frame.empty() ? 0 : frame[0]);
        files.receive(frame);
        (void)files.status();
    }
    return 0;
}
