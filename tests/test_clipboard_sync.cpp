#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clipboard.hpp"
#include "ffi_handles.hpp"
#include "pontivex.h"

namespace {

using clipboard::Chunk;
using clipboard::ClipboardSync;
using clipboard::Status;
using Bytes = std::vector<std::uint8_t>;

// Both sides ready: capabilities given and state messages exchanged.
void make_ready(ClipboardSync& a) {
    a.peer(PX_CAP_CLIPBOARD);
    ASSERT_TRUE(a.receive(clipboard::State{true}));
    auto state = a.next_frame(1, 1);
    ASSERT_TRUE(state && *state);
}

// Every frame a has to send, in order.
std::vector<Bytes> drain(ClipboardSync& a) {
    std::vector<Bytes> out;
    for (std::uint64_t seq = 1;; ++seq) {
        auto f = a.next_frame(1, seq);
        EXPECT_TRUE(f);
        if (!f || !*f) return out;
        out.push_back(std::move(**f));
    }
}

bool deliver(ClipboardSync& to, const std::vector<Bytes>& frames) {
    bool all = true;
    for (const auto& f : frames) {
        auto m = clipboard::decode(f);
        all = all && m && to.receive(*m);
    }
    return all;
}

TEST(ClipboardSync, StatusProgression) {
    ClipboardSync off(false, false);
    EXPECT_EQ(off.status(), Status::Off);
    ClipboardSync s(false, true);
    EXPECT_EQ(s.status(), Status::AwaitingCapabilities);
    s.peer(0x1);
    EXPECT_EQ(s.status(), Status::PeerUnsupported);
    EXPECT_FALSE(s.receive(clipboard::State{true}));
    s.peer(PX_CAP_CLIPBOARD);
    EXPECT_EQ(s.status(), Status::AwaitingPeerState);
    // The state message goes first, even before any text.
    auto f = s.next_frame(1, 1);
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->size(), clipboard::kStateFrame);
    EXPECT_TRUE(s.receive(clipboard::State{false}));
    EXPECT_EQ(s.status(), Status::PeerOff);
    EXPECT_TRUE(s.receive(clipboard::State{true}));
    EXPECT_EQ(s.status(), Status::Ready);
}

TEST(ClipboardSync, OneMebibyteCrossesIn86ChunksAndArrivesWhole) {
    ClipboardSync a(true, true), b(false, true);
    make_ready(a);
    make_ready(b);
    std::string text(clipboard::kMaxText, 'x');
    for (std::size_t i = 0; i < text.size(); i += 997)
        text[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(a.observe(text));
    auto frames = drain(a);
    ASSERT_EQ(frames.size(), 86u);
    EXPECT_EQ(frames.front().size(), clipboard::kChunkFrameOverhead + 12'288);
    EXPECT_EQ(frames.back().size(), clipboard::kChunkFrameOverhead + 4'096);
    // Nothing arrives before the last chunk.
    std::vector<Bytes> most(frames.begin(), frames.end() - 1);
    ASSERT_TRUE(deliver(b, most));
    EXPECT_FALSE(b.received());
    ASSERT_TRUE(deliver(b, {frames.back()}));
    ASSERT_TRUE(b.received());
    EXPECT_EQ(*b.received(), text);

    EXPECT_FALSE(a.observe(text + "y"));
    EXPECT_TRUE(drain(a).empty());
}

TEST(ClipboardSync, RefusedTextsAreNeverQueued) {
    ClipboardSync a(true, true);
    EXPECT_FALSE(a.observe("before ready"));
    make_ready(a);
    EXPECT_FALSE(a.observe(std::string("nul\0inside", 10)));
    EXPECT_FALSE(a.observe("\xC3\x28"));
    EXPECT_TRUE(drain(a).empty());
    // The empty text is one chunk without bytes.
    ASSERT_TRUE(a.observe(""));
    auto frames = drain(a);
    ASSERT_EQ(frames.size(), 1u);
    auto m = clipboard::decode(frames[0]);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::get<Chunk>(*m).total, 0u);
    ClipboardSync b(false, true);
    make_ready(b);
    ASSERT_TRUE(deliver(b, frames));
    ASSERT_TRUE(b.received());
    EXPECT_EQ(*b.received(), "");
}

TEST(ClipboardSync, LostOrBrokenChunksNeverDeliverPartialText) {
    ClipboardSync b(false, true);
    make_ready(b);
    const std::string text(3 * 12'288, 'q');
    auto chunk = [&](std::uint32_t offset, std::size_t n, std::uint64_t seq = 1,
                     std::uint32_t total = 3 * 12'288) {
        return Chunk{Bytes(n, 'q'), seq, total, offset};
    };
    ASSERT_TRUE(b.receive(chunk(0, 12'288)));
    // A lost chunk: the next one skips ahead and is refused; the partial text stays.
    EXPECT_FALSE(b.receive(chunk(2 * 12'288, 12'288)));
    EXPECT_TRUE(b.receive(chunk(12'288, 12'288)));
    EXPECT_TRUE(b.receive(chunk(2 * 12'288, 12'288)));
    ASSERT_TRUE(b.received());
    b.applied();

    // A text that completes as invalid UTF-8 is discarded.
    EXPECT_FALSE(b.receive(Chunk{Bytes{0xC3}, 2, 1, 0}));
    EXPECT_FALSE(b.received());
    // A chunk without bytes but with a total is refused.
    EXPECT_FALSE(b.receive(Chunk{{}, 3, 5, 0}));
    // A new text must start at offset 0.
    EXPECT_FALSE(b.receive(chunk(12'288, 12'288, 4)));
    EXPECT_FALSE(b.received());
}

TEST(ClipboardSync, EachTextArrivesExactlyWhateverCameBefore) {
    // The sides keep their buffers from text to text: a shorter text after a longer one, a text
    // after one cut short, and a text observed while another is half sent arrive exactly.
    ClipboardSync a(true, true), b(false, true);
    make_ready(a);
    make_ready(b);
    const std::string long_text(3 * 12'288 + 5, 'L');
    for (const std::string& text : {long_text, std::string("short"), std::string()}) {
        ASSERT_TRUE(a.observe(text));
        ASSERT_TRUE(deliver(b, drain(a)));
        ASSERT_TRUE(b.received());
        EXPECT_EQ(*b.received(), text);
        b.applied();
    }

    // Half of a long text, then a new local text: only the new text's chunks follow.
    ASSERT_TRUE(a.observe(long_text));
    auto first = a.next_frame(1, 1);
    ASSERT_TRUE(first && *first);
    ASSERT_TRUE(deliver(b, {**first}));
    ASSERT_TRUE(a.observe("second"));
    const auto rest = drain(a);
    ASSERT_EQ(rest.size(), 1u);
    const auto chunk = std::get<Chunk>(*clipboard::decode(rest[0]));
    EXPECT_EQ(chunk.offset, 0u);
    ASSERT_TRUE(deliver(b, rest));
    ASSERT_TRUE(b.received());
    EXPECT_EQ(*b.received(), "second");
}

TEST(ClipboardSync, SimultaneousCopiesTieBreak) {
    ClipboardSync t(true, true), f(false, true);
    make_ready(t);
    make_ready(f);
    ASSERT_TRUE(t.observe("from true"));
    ASSERT_TRUE(f.observe("from false"));
    auto from_t = drain(t);
    auto from_f = drain(f);
    // The side whose flag is true ignores the peer's text of the same number.
    ASSERT_TRUE(deliver(t, from_f));
    EXPECT_FALSE(t.received());
    // The other side takes it, dropping its own queued text.
    ClipboardSync f2(false, true);
    make_ready(f2);
    ASSERT_TRUE(f2.observe("from false"));
    ASSERT_TRUE(deliver(f2, from_t));
    ASSERT_TRUE(f2.received());
    EXPECT_EQ(*f2.received(), "from true");
    EXPECT_TRUE(drain(f2).empty());
    // The next local text outnumbers everything seen.
    ASSERT_TRUE(f2.observe("next"));
    auto next = drain(f2);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(std::get<Chunk>(*clipboard::decode(next[0])).sequence, 2u);
}

TEST(ClipboardSync, LocalChangeAndPeerOffDropWhatIsInFlight) {
    ClipboardSync b(false, true);
    make_ready(b);
    ASSERT_TRUE(b.receive(Chunk{Bytes(10, 'a'), 3, 20, 0}));
    b.local_changed();
    EXPECT_TRUE(b.receive(Chunk{Bytes(10, 'a'), 3, 20, 10})); // ignored as outdated
    EXPECT_TRUE(b.receive(Chunk{Bytes(2, 'a'), 1, 2, 0}));
    EXPECT_FALSE(b.received());
    ASSERT_TRUE(b.receive(Chunk{Bytes(2, 'n'), 4, 2, 0}));
    ASSERT_TRUE(b.received());

    ASSERT_TRUE(b.observe("queued"));
    ASSERT_TRUE(b.receive(clipboard::State{false}));
    EXPECT_EQ(b.status(), Status::PeerOff);
    EXPECT_FALSE(b.received());
    EXPECT_TRUE(drain(b).empty());
}

TEST(ClipboardSync, CEntryPointConventions) {
    EXPECT_EQ(px_clipboard_new(nullptr, 0, true), nullptr);
    EXPECT_EQ(px_clipboard_status(nullptr), 0);
    EXPECT_EQ(px_clipboard_text(nullptr, nullptr, 0), -1);
    PxClipboard* c = new PxClipboard{ClipboardSync(false, true)};
    Bytes out(protocol::kMaxFrame);
    EXPECT_EQ(px_clipboard_text(c, nullptr, 0), -1);
    px_clipboard_peer(c, PX_CAP_CLIPBOARD);
    EXPECT_EQ(px_clipboard_next(c, 1, 1, out.data(), 16383), -1);
    EXPECT_EQ(px_clipboard_next(c, 1, 1, out.data(), out.size()), 40);
    EXPECT_EQ(px_clipboard_next(c, 1, 2, out.data(), out.size()), 0);
    const Bytes state = *clipboard::encode(clipboard::State{true}, 1, 1);
    EXPECT_EQ(px_clipboard_receive(c, state.data(), state.size()), 1);
    const Bytes chunk = *clipboard::encode(Chunk{Bytes{'h', 'i'}, 1, 2, 0}, 1, 2);
    EXPECT_EQ(px_clipboard_receive(c, chunk.data(), chunk.size() - 1), 0);
    EXPECT_EQ(px_clipboard_receive(c, chunk.data(), chunk.size()), 1);
    EXPECT_EQ(px_clipboard_text(c, nullptr, 0), -2);
    std::uint8_t two[3] = {0xEE, 0xEE, 0xEE};
    EXPECT_EQ(px_clipboard_text(c, two, 1), -2);
    EXPECT_EQ(px_clipboard_text(c, two, 3), 2);
    EXPECT_EQ(two[2], 0xEE);                    // no NUL written
    EXPECT_EQ(px_clipboard_text(c, two, 2), 2); // stays until applied
    px_clipboard_applied(c);
    EXPECT_EQ(px_clipboard_text(c, two, 3), -1);
    px_clipboard_free(c);
}

} // namespace
