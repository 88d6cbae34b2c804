// Clipboard text between two controllers over real loopback TLS, each with its own simulated
// pasteboard, and against a hand-driven peer: what is sent, what is never sent, the status texts,
// and the file-transfer hooks, which stay inactive because the core makes no file session.
#include <gtest/gtest.h>

#include "AppAPI/L10n.hpp"
#include "session_fixture.hpp"
#include "wire_bytes.hpp"

namespace {

using namespace session_fixture;

const std::string kOff = "Wyłączony na tym komputerze";
const std::string kAwaitingCapabilities = "Oczekiwanie na dane urządzenia";
const std::string kUnsupported = "Zaktualizuj aplikację drugiego komputera — brak obsługi schowka";
const std::string kAwaitingState = "Oczekiwanie na zgodę aplikacji drugiego komputera";
const std::string kPeerOff =
    "Wyłączony na drugim komputerze — włącz synchronizację na obu urządzeniach";
const std::string kReady = "Gotowy — kopiuj i wklejaj tekst w obu kierunkach";

// A text of n bytes of valid UTF-8 that is not all the same.
std::string textOf(std::size_t n) {
    std::string text;
    text.reserve(n);
    for (std::size_t i = 0; text.size() < n; ++i)
        text += static_cast<char>('a' + i % 26);
    return text;
}

class ClipboardPair : public PairFixture {
protected:
    // Starts both sides with the clipboard setting given for each.
    void startWith(bool aEnabled, bool bEnabled) {
        startPair(
            [&](MacSessionController::Options& client, MacSessionController::Options& listener) {
                client.clipboardEnabled = aEnabled;
                listener.clipboardEnabled = bEnabled;
            });
    }
    std::string status(Side& side) {
        on(side, [](MacSessionController& c) { c.publishSnapshot(); });
        return side.snapshots.back().clipboardStatus;
    }
    bool settled(const std::string& aStatus, const std::string& bStatus) {
        return stepUntil([&] { return status(a) == aStatus && status(b) == bStatus; }, 3000);
    }
    // Steps fake time by whole ticks until done holds.
    bool ticksUntil(const std::function<bool()>& done, std::uint64_t limitMs = 3000) {
        return stepUntil(done, limitMs, MacSessionController::kTickMs / 4);
    }
};

TEST_F(ClipboardPair, CopiesCrossBothWaysButNothingCopiedBeforeTheConnection) {
    a.desk.pasteboard.userCopies("copied before the session");
    startWith(true, true);
    ASSERT_TRUE(settled(kReady, kReady));
    ticksUntil([] { return false; }, 500);
    EXPECT_EQ(b.desk.pasteboard.writes(), 0);
    EXPECT_FALSE(b.desk.pasteboard.text());

    a.desk.pasteboard.userCopies("z A");
    ASSERT_TRUE(ticksUntil([&] { return b.desk.pasteboard.text() == "z A"; }));
    b.desk.pasteboard.userCopies("zażółć z B");
    ASSERT_TRUE(ticksUntil([&] { return a.desk.pasteboard.text() == "zażółć z B"; }));

    // A whole mebibyte, in chunks of a few per tick.
    const auto big = textOf(MacClipboard::kMaxTextBytes);
    a.desk.pasteboard.userCopies(big);
    ASSERT_TRUE(ticksUntil([&] { return b.desk.pasteboard.text() == big; }, 10000));
    // Nothing comes back: the written text is not read as a new copy.
    ticksUntil([] { return false; }, 500);
    EXPECT_EQ(a.desk.pasteboard.writes(), 1);
    EXPECT_TRUE(a.controller->isConnected() && b.controller->isConnected());
}

TEST_F(ClipboardPair, NonTextContentDropsTheTextStillQueued) {
    startWith(true, true);
    ASSERT_TRUE(settled(kReady, kReady));
    const auto big = textOf(MacClipboard::kMaxTextBytes);
    a.desk.pasteboard.userCopies(big);
    // One tick sends a few chunks; then an image is copied.
    step(MacSessionController::kTickMs);
    a.desk.pasteboard.userCopies(std::nullopt, {"public.png"});
    ticksUntil([] { return false; }, 3000);
    EXPECT_EQ(b.desk.pasteboard.writes(), 0);
    EXPECT_FALSE(b.desk.pasteboard.text());
    EXPECT_TRUE(a.controller->isConnected() && b.controller->isConnected());
}

TEST_F(ClipboardPair, TextCopiedWhileSyncWasOffIsNeverSent) {
    startWith(false, true);
    ASSERT_TRUE(settled(kOff, kPeerOff));
    a.desk.pasteboard.userCopies("copied while off");
    ticksUntil([] { return false; }, 500);
    EXPECT_FALSE(b.desk.pasteboard.text());

    // The setting is turned on: the next session starts with the pasteboard as it is.
    endPair();
    startWith(true, true);
    ASSERT_TRUE(settled(kReady, kReady));
    ticksUntil([] { return false; }, 500);
    EXPECT_FALSE(b.desk.pasteboard.text());
    a.desk.pasteboard.userCopies("copied while on");
    ASSERT_TRUE(ticksUntil([&] { return b.desk.pasteboard.text() == "copied while on"; }));
}

TEST_F(ClipboardPair, ANewerLocalCopyWinsOverAnOlderTextNotYetWritten) {
    startWith(true, true);
    ASSERT_TRUE(settled(kReady, kReady));
    // B's pasteboard refuses the write, so A's text stays pending there.
    b.desk.pasteboard.refuseWrites = true;
    a.desk.pasteboard.userCopies("older, from A");
    ticksUntil([] { return false; }, 500);
    b.desk.pasteboard.userCopies("newer, on B");
    b.desk.pasteboard.refuseWrites = false;
    ASSERT_TRUE(ticksUntil([&] { return a.desk.pasteboard.text() == "newer, on B"; }));
    ticksUntil([] { return false; }, 500);
    EXPECT_EQ(b.desk.pasteboard.text(), "newer, on B");
}

// The connecting side against a peer driven by hand.
class ClipboardWithPeer : public PeerFixture {
protected:
    void connectWith(bool enabled) {
        auto o = clientOptions();
        o.clipboardEnabled = enabled;
        connectClient(std::move(o));
        peer.receive();
    }
    std::string status() {
        {
            platform::RunLoop::Binding binding(side.loop);
            side.controller->publishSnapshot();
        }
        return side.snapshots.back().clipboardStatus;
    }
    // A frame of the peer, handled.
    void deliver(const Bytes& frame) {
        peer.send(frame);
        at(nowMs() + MacSessionController::kPumpPeriodMs);
        side.drain();
    }
    // The peer's frames as they travel: clipboard (type 14) payloads start with version 1 and
    // their kind (0 state, 1 chunk) and end with an empty extension.
    Bytes peerFrame(std::uint16_t type, const Bytes& payload) {
        return px_test::frame(type, peer.stream, ++peer.sequence, 0, payload);
    }
    Bytes clipboardState(bool ready) {
        return peerFrame(14, {0, 1, 0, static_cast<std::uint8_t>(ready ? 1 : 0), 0, 0});
    }
    Bytes clipboardChunk(std::uint64_t textSequence, const Bytes& bytes) {
        Bytes payload = {0, 1, 1};
        px_test::put_be(payload, textSequence, 8);
        px_test::put_be(payload, bytes.size(), 4); // total
        px_test::put_be(payload, 0, 4);            // offset
        px_test::put_be(payload, bytes.size(), 2);
        payload.insert(payload.end(), bytes.begin(), bytes.end());
        px_test::put_be(payload, 0, 2);
        return peerFrame(14, payload);
    }
};

TEST_F(ClipboardWithPeer, StatusFollowsThePeersCapabilitiesAndState) {
    connectWith(true);
    // Without a connection the snapshot says so in the interface language; the clipboard session
    // publishes its texts in the source language, which the views translate.
    EXPECT_EQ(side.snapshots.front().clipboardStatus, L10n::text("Brak aktywnego połączenia"));
    EXPECT_EQ(status(), kAwaitingCapabilities);
    peerTopology();
    EXPECT_EQ(status(), kAwaitingState);
    deliver(clipboardState(false));
    EXPECT_EQ(status(), kPeerOff);
    deliver(clipboardState(true));
    EXPECT_EQ(status(), kReady);
}

TEST_F(ClipboardWithPeer, StatusOffHereAndForAPeerWithoutClipboard) {
    connectWith(false);
    peerTopology();
    EXPECT_EQ(status(), kOff);
    deliver(clipboardState(true));
    EXPECT_EQ(status(), kOff);
}

TEST_F(ClipboardWithPeer, StatusForAPeerWithoutClipboardSupport) {
    connectWith(true);
    // The peer's topology with the clipboard flag cleared in its capability word, the frame's
    // last four bytes.
    auto update = peer.topology(windows_id, 1);
    ASSERT_GE(update.size(), 4u);
    ASSERT_TRUE(update.back() & PX_CAP_CLIPBOARD);
    update.back() &= static_cast<std::uint8_t>(~PX_CAP_CLIPBOARD);
    deliver(update);
    ASSERT_TRUE(side.controller->remoteTopology());
    EXPECT_EQ(status(), kUnsupported);
    // Its clipboard frames are refused.
    deliver(clipboardState(true));
    EXPECT_FALSE(side.controller->isConnected());
    EXPECT_EQ(side.controller->lastFailure(), "clipboard control rejected");
}

TEST_F(ClipboardWithPeer, TextThatIsNotUtf8NeverReachesThePasteboard) {
    connectWith(true);
    peerTopology();
    deliver(clipboardState(true));
    ASSERT_EQ(status(), kReady);
    deliver(clipboardChunk(1, {'a', 0xff, 0xfe, 'b'}));
    at(nowMs() + MacSessionController::kTickMs);
    tickNow();
    EXPECT_EQ(side.desk.pasteboard.writes(), 0);
    EXPECT_FALSE(side.controller->isConnected());
    EXPECT_EQ(side.controller->lastFailure(), "clipboard control rejected");
}

TEST_F(ClipboardWithPeer, FileHooksAnswerFalseAndFileFramesAreIgnored) {
    connectWith(true);
    peerTopology();
    auto& c = *side.controller;
    const auto published = side.snapshots.size();
    {
        platform::RunLoop::Binding binding(side.loop);
        EXPECT_FALSE(c.sendFile("/etc/hostname"));
        EXPECT_FALSE(c.decideFile("0123456789abcdef", std::string("/tmp")));
        EXPECT_FALSE(c.decideFile("0123456789abcdef", std::nullopt));
    }
    EXPECT_EQ(side.snapshots.size(), published);

    // A file-transfer control frame of the peer changes nothing.
    // A cancel (version 1, kind 2) of a 32-byte transfer id.
    Bytes cancel = {1, 2};
    cancel.insert(cancel.end(), 32, 0x11);
    deliver(peerFrame(19, cancel));
    EXPECT_TRUE(c.isConnected());
    EXPECT_EQ(c.lastFailure(), "none");
    EXPECT_EQ(side.snapshots.size(), published);
    EXPECT_EQ(status(), kAwaitingState);
    EXPECT_FALSE(side.snapshots.back().files);
}

} // namespace
