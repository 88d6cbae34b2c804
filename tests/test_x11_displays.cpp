// RandR monitors as displays on a private Xvfb server: the default monitor with a stable id, and
// change notices on the registering thread's loop when another client adds or removes a monitor.
#include <gtest/gtest.h>

#include "xvfb_fixture.hpp"

#include "Adapters/MacDisplayTopology.hpp"
#include "Platform/RunLoop.hpp"
#include "Platform/X11Displays.hpp"

#include <cstdlib>

namespace {

using platform::x11::X11Displays;

// Runs xrandr through the shell against the DISPLAY named in the environment and drops its output;
// true only when the command exits with status 0.
bool xrandr(const std::string& arguments) {
    return std::system(("xrandr " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(X11Displays, TheScreenIsOneMonitorWithAStableIdentity) {
    XVFB_OR_SKIP();
    auto displays = X11Displays::create();
    ASSERT_TRUE(displays);
    auto monitors = displays->monitors();
    ASSERT_EQ(monitors.size(), 1u);
    const auto& screen = monitors[0];
    EXPECT_EQ(screen.name, "screen");
    EXPECT_EQ(screen.bounds, (platform::Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(displays->mainDisplay(), screen.id);
    EXPECT_EQ(screen.id, X11Displays::idOf(screen.uuid));
    // 36 characters is the textual UUID form, with four hyphens.
    EXPECT_EQ(screen.uuid.size(), 36u);

    // Another connection, later, sees the same identity.
    auto again = X11Displays::create();
    // Comparing the whole lists checks that a second connection derives the same id, uuid, name
    // and bounds, not just the same count.
    EXPECT_EQ(again->monitors(), monitors);

    auto infos = MacDisplayTopology::current(*displays);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].id, screen.uuid);
    EXPECT_EQ(infos[0].routeId, screen.id);
    EXPECT_EQ(infos[0].width, 1920u);
    EXPECT_EQ(infos[0].nativeHeight, 1080u);
    EXPECT_TRUE(infos[0].primary);
    EXPECT_TRUE(MacDisplayTopology::isStillCurrent(infos[0], *displays));
    // id + 1 differs from the only monitor's id, so it must read as inactive with empty bounds.
    EXPECT_FALSE(displays->isActive(screen.id + 1));
    EXPECT_EQ(displays->displayBounds(screen.id + 1), platform::Rect{});
}

TEST(X11Displays, AddedAndRemovedMonitorsAreToldOnTheRegisteringLoop) {
    XVFB_OR_SKIP();
    if (!fixtures::onPath("xrandr")) GTEST_SKIP() << "xrandr is not installed";
    auto displays = X11Displays::create();
    ASSERT_TRUE(displays);
    auto loop = platform::RunLoop::current();
    std::vector<std::pair<platform::DisplayId, std::uint32_t>> notices;
    const auto token =
        displays->registerReconfiguration([&](platform::DisplayId id, std::uint32_t flags) {
            // Checks that each notice is delivered on this test's loop, not on a thread of the X
            // connection.
            EXPECT_TRUE(loop->isCurrent());
            notices.emplace_back(id, flags);
        });
    // Runs the loop in up to 500 slices of runFor(10'000'000) until the predicate holds, then
    // returns the predicate itself so a timeout reads as false.
    auto runUntil = [&](auto pred) {
        for (int i = 0; i < 500 && !pred(); ++i)
            loop->runFor(10'000'000);
        return pred();
    };

    // xrandr's form is width/mm x height/mm + x + y, so Left is the screen's left half, 960 x 1080
    // at 0,0; none ties no output to it.
    ASSERT_TRUE(xrandr("--setmonitor Left 960/250x1080/280+0+0 none"));
    ASSERT_TRUE(runUntil([&] { return !notices.empty(); }));
    auto monitors = displays->monitors();
    ASSERT_EQ(monitors.size(), 2u);
    auto left =
        std::find_if(monitors.begin(), monitors.end(), [](auto& m) { return m.name == "Left"; });
    ASSERT_NE(left, monitors.end());
    EXPECT_EQ(left->bounds, (platform::Rect{0, 0, 960, 1080}));
    EXPECT_EQ(notices, (std::vector<std::pair<platform::DisplayId, std::uint32_t>>{
                           {left->id, platform::kDisplayAdd}}));

    notices.clear();
    ASSERT_TRUE(xrandr("--delmonitor Left"));
    ASSERT_TRUE(runUntil([&] { return !notices.empty(); }));
    // Only the first notice is checked, since further notices may follow the removal.
    EXPECT_EQ(notices.front(), std::make_pair(left->id, platform::kDisplayRemove));
    EXPECT_EQ(displays->monitors().size(), 1u);

    // Removed callbacks hear nothing more.
    displays->removeReconfiguration(token);
    notices.clear();
    ASSERT_TRUE(xrandr("--setmonitor Left 960/250x1080/280+0+0 none"));
    // Without a notice to wait for, the loop runs a fixed 30 slices to give a stray callback time
    // to arrive.
    for (int i = 0; i < 30; ++i)
        loop->runFor(10'000'000);
    EXPECT_TRUE(notices.empty());
    // Deleting Left again leaves the server with the one screen monitor it started with.
    ASSERT_TRUE(xrandr("--delmonitor Left"));
}

} // namespace
