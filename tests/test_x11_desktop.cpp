// Choosing the desktop at start-up: the X11 backends on an X11 session whose server answers with
// the needed extensions, the simulated desktop with a reason everywhere else (Wayland refused even
// with XWayland).
#include <gtest/gtest.h>

#include "xvfb_fixture.hpp"

#include "Adapters/MacPermissions.hpp"
#include "AppAPI/L10n.hpp"
#include "Platform/Cursor.hpp"
#include "Platform/Displays.hpp"
#include "Platform/Events.hpp"
#include "Platform/Pasteboard.hpp"
#include "Platform/Privacy.hpp"
#include "Platform/RunLoop.hpp"
#include "Platform/SimulatedEvents.hpp"
#include "Platform/X11Desktop.hpp"
#include "Platform/X11Displays.hpp"
#include "Platform/X11Events.hpp"
#include "Platform/X11Pasteboard.hpp"

#include <sstream>

namespace {

using platform::DesktopBackendStatus;
using platform::DesktopEnvironment;
using Reason = DesktopBackendStatus::Reason;

TEST(DesktopSelection, SimulatedDesktopStaysOutsideAnX11SessionAndSaysWhy) {
    XVFB_OR_SKIP();
    // A live server on DISPLAY, so the Wayland cases show refusal even when an X server would
    // answer.
    const std::string x = fixtures::sharedXvfb()->display();
    struct Case {
        DesktopEnvironment environment;
        Reason reason;
        const char* says;
    } cases[] = {
        {{"", "", "", ""}, Reason::noDisplay, "DISPLAY is not set"},
        {{"", "tty", "", ""}, Reason::noDisplay, "DISPLAY is not set"},
        // XWayland answers on DISPLAY, but only X11 windows could be reached through it.
        {{x, "wayland", "wayland-0", ""}, Reason::wayland, "Wayland session"},
        {{x, "", "wayland-0", ""}, Reason::wayland, "Wayland session"},
        {{"unix:/nonexistent/socket", "x11", "", ""}, Reason::serverUnreachable, "does not answer"},
    };
    for (const auto& c : cases) {
        std::ostringstream log;
        // A fresh log per case, so the check below sees exactly the one line this call writes.
        auto status = platform::installDesktopBackend(c.environment, log);
        EXPECT_FALSE(status.live());
        EXPECT_EQ(status.reason, c.reason) << c.environment.display;
        EXPECT_NE(status.detail.find(c.says), std::string::npos) << status.detail;
        EXPECT_EQ(log.str(), "korvan: simulated desktop: " + status.detail + "\n");
        // Every refusal leaves the simulated event system installed.
        EXPECT_EQ(&platform::liveEvents(), &platform::simulatedEvents());
    }
}

TEST(DesktopSelection, TheInterfaceTextsFollowTheChosenDesktop) {
    XVFB_OR_SKIP();
    // The guide texts are produced in the language set last and for the backend installed last.
    L10n::set_language("pl");
    std::ostringstream log;
    // Wayland is refused here, and the desktop text says so.
    platform::installDesktopBackend({"", "wayland", "wayland-0", ""}, log);
    EXPECT_EQ(PermissionGuide::desktop(),
              "Sesja Wayland nie jest obsługiwana: sterowanie pozostaje lokalne. Zaloguj się do "
              "sesji X11.");
    EXPECT_EQ(PermissionGuide::accessibility(),
              "Pozwala sterować Makiem ze sparowanego komputera.");

    // Installing on the X11 session changes the desktop text, and also the permission texts below.
    platform::installDesktopBackend({fixtures::sharedXvfb()->display(), "x11", "", ""}, log);
    EXPECT_EQ(PermissionGuide::desktop(),
              "Pulpit X11: klawiatura, wskaźnik, ekrany i schowek tego komputera są obsługiwane.");
    // X11 has no permission model: the texts say every client has this access.
    for (const std::string& text :
         {PermissionGuide::accessibility(), PermissionGuide::inputMonitoring(),
          PermissionGuide::footnote()})
        EXPECT_EQ(text.rfind("Na pulpicie X11 każdy program", 0), 0u) << text;
    // Changing the language alone changes the text for the same backend.
    L10n::set_language("en");
    EXPECT_EQ(PermissionGuide::footnote(),
              "On the X11 desktop every program has this access, so both permissions are always "
              "granted.");
    L10n::set_language("pl");

    // Uninstalling returns the desktop text to the simulated one.
    platform::uninstallDesktopBackend();
    EXPECT_EQ(PermissionGuide::desktop(), "Brak pulpitu X11: działa pulpit symulowany.");
}

TEST(DesktopSelection, X11SessionInstallsTheX11BackendsAndUninstallPutsTheSimulatedBack) {
    XVFB_OR_SKIP();
    std::ostringstream log;
    auto status =
        platform::installDesktopBackend({fixtures::sharedXvfb()->display(), "x11", "", ""}, log);
    ASSERT_TRUE(status.live()) << status.detail;
    EXPECT_EQ(status.reason, Reason::none);
    // On success the log names the X11 desktop instead of writing the simulated line.
    EXPECT_NE(log.str().find("X11 desktop on"), std::string::npos);
    EXPECT_NE(dynamic_cast<platform::x11::X11EventSystem*>(&platform::liveEvents()), nullptr);
    EXPECT_NE(&platform::liveCursor(), &platform::simulatedCursor());
    // The Xvfb server provides one screen.
    EXPECT_EQ(platform::liveDisplays().screens().size(), 1u);
    EXPECT_NE(&platform::livePasteboard(), &platform::simulatedPasteboard());
    // On X11 both privacy checks report access granted.
    EXPECT_TRUE(platform::livePrivacy().listenEventAccess());
    EXPECT_TRUE(platform::livePrivacy().accessibilityTrusted());

    // Each live interface goes back to the very simulated instance, compared by address.
    platform::uninstallDesktopBackend();
    EXPECT_EQ(&platform::liveEvents(), &platform::simulatedEvents());
    EXPECT_EQ(&platform::liveCursor(), &platform::simulatedCursor());
    EXPECT_EQ(&platform::liveDisplays(), &platform::simulatedDisplays());
    EXPECT_EQ(&platform::livePasteboard(), &platform::simulatedPasteboard());
    EXPECT_EQ(&platform::livePrivacy(), &platform::simulatedPrivacy());
}

} // namespace

namespace {

// A server that goes away under running backends: nothing crashes or hangs, calls answer
// nothing, and the backends close.
TEST(DesktopSelection, LostServerLeavesTheBackendsHarmless) {
    XVFB_OR_SKIP();
    // Its own server, so ending it leaves the shared one running for other tests.
    auto server = fixtures::XvfbServer::start("800x600x24");
    ASSERT_TRUE(server);
    auto events = platform::x11::X11EventSystem::create({.display = server->display()});
    auto pasteboard = platform::x11::X11Pasteboard::create(server->display());
    auto displays = platform::x11::X11Displays::create(server->display());
    ASSERT_TRUE(events && pasteboard && displays);
    auto loop = platform::RunLoop::current();
    // The mask ~0ull asks for every event kind.
    auto tap = events->createTap(platform::TapLocation::Session, platform::TapPlacement::HeadInsert,
                                 platform::TapOptions::Default, ~0ull, nullptr, nullptr);
    ASSERT_TRUE(tap);
    auto source = events->createTapSource(tap);
    loop->addSource(source);

    // Ends the server while the backends still hold connections to it.
    server.reset(); // the server ends
    // Turns of the run loop let the backends meet the lost connection before they are called.
    for (int i = 0; i < 20; ++i)
        loop->runFor(5'000'000);

    // Each call after the loss must return without crashing or blocking.
    auto event = events->createKeyboardEvent(nullptr, 0, true);
    events->post(platform::TapLocation::HID, std::move(event));
    EXPECT_FALSE(events->keyState(platform::SourceState::CombinedSession, 0));
    EXPECT_FALSE(events->setTapExclusive(tap, true));
    EXPECT_TRUE(pasteboard->types().empty());
    EXPECT_FALSE(pasteboard->stringForType(platform::kPasteboardTypeString));
    EXPECT_EQ(displays->monitors().size(), 1u); // the last known set stays
    // The source leaves the loop before its tap is invalidated.
    loop->removeSource(source);
    events->invalidateTap(tap);
}

} // namespace
