/*
 * Exercises MacClipboard against a simulated pasteboard. read reports whether the pasteboard
 * changed since the clipboard last looked, and the plain text it accepted; write places a peer's
 * text unless something refuses it. Each test drives the fixture's board with user copies, refusal
 * flags and hooks that fire during a read or after a write, then checks the ReadResult pair. A
 * change is reported once, so a second read of the same contents reports nothing new.
 */
#include <gtest/gtest.h>

#include "Adapters/MacClipboard.hpp"

namespace {

using Read = MacClipboard::ReadResult;

// Each test gets a fresh board; whether a copy happens before or after the clipboard is built
// decides whether it counts as new.
struct ClipboardFixture : ::testing::Test {
    platform::SimulatedPasteboard board;
};

TEST_F(ClipboardFixture, ContentsPresentAtConstructionAreNotNew) {
    board.userCopies("before");
    MacClipboard clipboard(board);
    // The copy made before construction is taken as already seen, so the first read reports no
    // change.
    EXPECT_EQ(clipboard.read(), (Read{false, std::nullopt}));
}

TEST_F(ClipboardFixture, ReadTable) {
    struct Case {
        const char* why;
        std::optional<std::string> text;
        std::vector<std::string> types;
        Read want;
    };
    // Exactly the accepted size limit; one byte more ("max" plus "b") is refused further down.
    const std::string max(1048576, 'a');
    // Same byte count as max but ending in a two-byte character, so the limit is measured in bytes
    // and the whole text still comes back.
    const std::string multibyte = std::string(1048574, 'a') + "\xc5\x82"; // 1,048,576 bytes
    const Case cases[] = {
        {"short plain text", "hello", {}, {true, "hello"}},
        {"exactly 1,048,576 bytes", max, {}, {true, max}},
        {"1,048,576 bytes ending in a two-byte character", multibyte, {}, {true, multibyte}},
        {"1,048,577 bytes", max + "b", {}, {true, std::nullopt}},
        {"concealed text", "secret", {platform::kPasteboardTypeConcealed}, {true, std::nullopt}},
        {"copied file", "/tmp/file", {platform::kPasteboardTypeFileURL}, {true, std::nullopt}},
        {"a NUL byte", std::string("a\0b", 3), {}, {true, std::nullopt}},
        {"not plain text", std::nullopt, {"public.png"}, {true, std::nullopt}},
        {"not UTF-8", "\xff\xfe", {}, {true, std::nullopt}},
    };
    MacClipboard clipboard(board);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Every case is copied onto the same board, so each read must also consume the previous
        // change.
        board.userCopies(c.text, c.types);
        EXPECT_EQ(clipboard.read(), c.want);
        // Even a refused copy is consumed: the change is reported once, with no text, and never
        // again.
        EXPECT_EQ(clipboard.read(), (Read{false, std::nullopt})) << "consumed";
    }
}

TEST_F(ClipboardFixture, ChangeDuringReadIsLeftForTheNextRead) {
    MacClipboard clipboard(board);
    board.userCopies("first");
    // The hook copies "second" while the read is in progress, so the first read gives up and the
    // second read reports the newer text.
    board.duringNextRead([&] { board.userCopies("second"); });
    EXPECT_EQ(clipboard.read(), (Read{false, std::nullopt}));
    EXPECT_EQ(clipboard.read(), (Read{true, "second"}));
}

TEST_F(ClipboardFixture, OwnWriteIsNotEchoed) {
    MacClipboard clipboard(board);
    EXPECT_TRUE(clipboard.write("from peer"));
    EXPECT_EQ(board.text(), "from peer");
    // The clipboard's own write is not reported back as a change.
    EXPECT_EQ(clipboard.read(), (Read{false, std::nullopt}));
}

TEST_F(ClipboardFixture, WriteRefusals) {
    MacClipboard clipboard(board);
    board.userCopies("mine");
    EXPECT_FALSE(clipboard.write("peer")) << "the user's unread copy wins";
    EXPECT_EQ(board.text(), "mine");
    EXPECT_EQ(clipboard.read(), (Read{true, "mine"}));

    // The second argument is asked whether the write is still wanted; answering false refuses the
    // write.
    EXPECT_FALSE(clipboard.write("peer", [] { return false; }));
    int asked = 0;
    // The first ask answers true and the second false, so the write asks twice and then gives up.
    EXPECT_FALSE(clipboard.write("peer", [&] { return ++asked == 1; })) << "no longer wanted";
    EXPECT_EQ(asked, 2);
    board.refuseSetString = true;
    EXPECT_FALSE(clipboard.write("peer")) << "the item refused the text";
    board.refuseSetString = false;
    EXPECT_EQ(board.text(), "mine") << "untouched by every refusal";
    // None of the refusals above wrote anything to the board.
    EXPECT_EQ(board.writes(), 0);

    board.refuseWrites = true;
    EXPECT_FALSE(clipboard.write("peer")) << "a failed write";
    board.refuseWrites = false;
    // The failed write left the pasteboard cleared, and that change is reported with no text.
    EXPECT_EQ(clipboard.read(), (Read{true, std::nullopt})) << "the cleared pasteboard is new";
}

TEST_F(ClipboardFixture, ChangedReadBackIsReportedLater) {
    MacClipboard clipboard(board);
    // A user copy right after the write is not mistaken for the clipboard's own change.
    board.afterNextWrite([&] { board.userCopies("raced"); });
    EXPECT_TRUE(clipboard.write("peer"));
    EXPECT_EQ(clipboard.read(), (Read{true, "raced"}));
}

TEST_F(ClipboardFixture, MarkCurrentSeenSkipsThePresentContents) {
    MacClipboard clipboard(board);
    board.userCopies("skip me");
    // Accepting the present contents as seen also stops them from blocking the write below.
    clipboard.markCurrentSeen();
    EXPECT_EQ(clipboard.read(), (Read{false, std::nullopt}));
    EXPECT_TRUE(clipboard.write("peer"));
}

} // namespace
