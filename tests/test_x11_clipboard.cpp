// The CLIPBOARD selection as the pasteboard on a private Xvfb server, with xclip as the other
// application: texts both ways (a 1 MiB one through the incremental transfer), the change count
// with our own writes, and concealed copies and file lists recognised.
#include <gtest/gtest.h>

#include "xvfb_fixture.hpp"

#include "Adapters/MacClipboard.hpp"
#include "Platform/X11Pasteboard.hpp"
#include "platform_fixtures.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using platform::x11::X11Pasteboard;

class X11Clipboard : public ::testing::Test {
protected:
    void SetUp() override {
        XVFB_OR_SKIP();
        if (!fixtures::onPath("xclip")) GTEST_SKIP() << "xclip is not installed";
        board = X11Pasteboard::create();
        ASSERT_TRUE(board);
    }

    // xclip takes the clipboard with the file's contents under target (it stays in the
    // background serving it until someone else takes the selection).
    void xclipCopies(const std::string& text, const std::string& target = "UTF8_STRING") {
        const auto file = dir.path() / "in";
        std::ofstream(file, std::ios::binary) << text;
        const std::int64_t before = board->changeCount();
        ASSERT_EQ(std::system(("xclip -selection clipboard -t '" + target + "' -i " +
                               file.string() + " >/dev/null 2>&1")
                                  .c_str()),
                  0);
        ASSERT_TRUE(waitFor([&] { return board->changeCount() != before; }));
    }
    std::string xclipPastes() {
        const auto file = dir.path() / "out";
        if (std::system(("xclip -selection clipboard -o > " + file.string()).c_str()) != 0)
            return "<failed>";
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    template <class Pred> static bool waitFor(Pred pred) {
        // Another process answers in its own time; polled, not timed.
        for (int i = 0; i < 500 && !pred(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pred();
    }

    fixtures::TempDir dir;
    std::unique_ptr<X11Pasteboard> board;
};

TEST_F(X11Clipboard, TextsCrossBothWaysWithTheChangeCount) {
    MacClipboard clipboard(*board);
    const std::string copied = "zażółć gęślą jaźń ✓";
    xclipCopies(copied);
    auto read = clipboard.read();
    EXPECT_TRUE(read.changed);
    EXPECT_EQ(read.text, copied);
    EXPECT_FALSE(clipboard.read().changed);

    // Our write: the count moves once, and the read that follows sees nothing new.
    const std::int64_t before = board->changeCount();
    ASSERT_TRUE(clipboard.write("from the peer ✓", [] { return true; }));
    EXPECT_EQ(board->changeCount(), before + 1);
    EXPECT_TRUE(board->ownsSelection());
    EXPECT_EQ(xclipPastes(), "from the peer ✓");
    // xclip's request came after the notice of our taking, so that notice has been handled.
    EXPECT_EQ(board->changeCount(), before + 1);
    EXPECT_FALSE(clipboard.read().changed);

    // Another copy takes the selection away from us.
    xclipCopies("again");
    EXPECT_FALSE(board->ownsSelection());
    EXPECT_EQ(clipboard.read().text, "again");
}

TEST_F(X11Clipboard, OneMebibyteTextTravelsIncrementallyBothWays) {
    std::string big(1u << 20, 'x');
    for (std::size_t i = 0; i < big.size(); i += 1000)
        big[i] = static_cast<char>('a' + i % 26);
    MacClipboard clipboard(*board);
    xclipCopies(big);
    auto read = clipboard.read();
    EXPECT_TRUE(read.changed);
    ASSERT_TRUE(read.text);
    EXPECT_EQ(read.text->size(), big.size());
    EXPECT_TRUE(*read.text == big);

    std::string reply = big;
    reply[7] = 'R';
    ASSERT_TRUE(clipboard.write(reply, [] { return true; }));
    const std::string pasted = xclipPastes();
    EXPECT_EQ(pasted.size(), reply.size());
    EXPECT_TRUE(pasted == reply);
}

TEST_F(X11Clipboard, ConcealedCopiesAndFileListsAreRecognised) {
    MacClipboard clipboard(*board);
    xclipCopies("hunter2", "x-kde-passwordManagerHint");
    EXPECT_EQ(board->types(), std::vector<std::string>{platform::kPasteboardTypeConcealed});
    auto read = clipboard.read();
    EXPECT_TRUE(read.changed);
    EXPECT_FALSE(read.text);

    xclipCopies("file:///home/user/notes.txt\n", "text/uri-list");
    EXPECT_EQ(board->types(), std::vector<std::string>{platform::kPasteboardTypeFileURL});
    read = clipboard.read();
    EXPECT_TRUE(read.changed);
    EXPECT_FALSE(read.text);
}

} // namespace
