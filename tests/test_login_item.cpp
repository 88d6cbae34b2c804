/*
 * Tests the login item. LoginItem turns a status number into a State, reads state through a
 * supplied function at construction and on refresh, and writes through another. It keeps an error
 * text and notifies observers of each change. The XDG autostart entry behind the live item is
 * tested too: the quoting of its Exec line, and how a desktop's Hidden flag, a missing executable
 * or an entry for another program read back.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Adapters/LoginItem.hpp"
#include "AppAPI/L10n.hpp"
#include "Platform/Autostart.hpp"
#include "Platform/Urls.hpp"
#include "platform_fixtures.hpp"

namespace {

using State = LoginItem::State;

TEST(LoginItem, StatusNumbers) {
    struct Case {
        long status;
        State want;
    };
    // Only 0, 1 and 2 name a state; every other number, negatives included, reads as unavailable.
    const Case cases[] = {{0, State::disabled},      {1, State::enabled},
                          {2, State::needsApproval}, {3, State::unavailable},
                          {7, State::unavailable},   {-1, State::unavailable}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(LoginItem::stateFromStatus(c.status), c.want);
    }
}

TEST(LoginItem, StateTable) {
    struct Case {
        State state;
        bool on;
    };
    // needsApproval counts as on, like enabled.
    const Case cases[] = {{State::disabled, false},
                          {State::enabled, true},
                          {State::needsApproval, true},
                          {State::unavailable, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        // The writer is never called here; the state comes from the reader alone.
        LoginItem item([&] { return c.state; }, [](bool) { return px::Status{}; });
        EXPECT_EQ(item.state(), c.state) << "read at construction";
        EXPECT_EQ(item.isOn(), c.on);
        EXPECT_EQ(item.error(), "");
    }
}

TEST(LoginItem, FailedChangeSetsTheErrorAndStillRereads) {
    // With the language set to pl, the stored error still equals kChangeFailed.
    L10n::set_language("pl");
    State system = State::disabled;
    bool fail = true;
    int notices = 0;
    LoginItem item([&] { return system; },
                   [&](bool on) -> px::Status {
                       if (fail) return px::fail(px::ErrorKind::Other, "refused");
                       system = on ? State::enabled : State::disabled;
                       return {};
                   });
    item.observe([&] { ++notices; });
    // The reader now reports a state the item never wrote, so only the reread after the failed
    // change can show it.
    system = State::needsApproval; // changed behind our back
    item.setEnabled(true);
    EXPECT_EQ(item.error(), LoginItem::kChangeFailed);
    EXPECT_EQ(item.state(), State::needsApproval);
    // There is one notice for the error and one for the reread state.
    EXPECT_EQ(notices, 2) << "error and state assigned";

    fail = false;
    // A successful change clears the error, and the reread shows what the writer stored.
    item.setEnabled(false);
    EXPECT_EQ(item.error(), "");
    EXPECT_EQ(item.state(), State::disabled);

    system = State::enabled;
    // refresh rereads the state without writing.
    item.refresh();
    EXPECT_TRUE(item.isOn());
}

// The live registration: an XDG autostart entry.
TEST(AutostartEntry, RegistrationStates) {
    fixtures::TempDir dir;
    // The path holds a space, a double quote, a dollar sign and a percent sign, so the Exec line
    // needs every kind of escape.
    auto program = dir.path() / "bin dir" / "kor\"van$%";
    std::filesystem::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\n";
    platform::AutostartEntry entry(dir.path() / "autostart", "korvan", program);

    EXPECT_EQ(entry.status(), platform::AutostartEntry::notRegistered);
    ASSERT_TRUE(entry.setRegistered(true));
    EXPECT_EQ(entry.status(), platform::AutostartEntry::enabled);

    std::ifstream in(entry.file());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The whole path sits in double quotes. The quote and the dollar each take a backslash, which
    // the file's string form then doubles, giving \\" and \\$, and % becomes %%.
    EXPECT_NE(text.find("Exec=\"" + (dir.path() / "bin dir").string() + "/kor\\\\\"van\\\\$%%\"\n"),
              std::string::npos)
        << text;

    { std::ofstream(entry.file(), std::ios::app) << "Hidden=true\n"; }
    // Appending Hidden=true switches the entry off, and the entry then reads as requiresApproval.
    EXPECT_EQ(entry.status(), platform::AutostartEntry::requiresApproval)
        << "switched off by the desktop";

    ASSERT_TRUE(entry.setRegistered(false));
    EXPECT_EQ(entry.status(), platform::AutostartEntry::notRegistered);
    EXPECT_TRUE(entry.setRegistered(false)) << "unregistering twice is fine";

    // This is a second entry with the same name but an executable path that does not exist yet.
    platform::AutostartEntry other(dir.path() / "autostart", "korvan", dir.path() / "elsewhere");
    ASSERT_TRUE(entry.setRegistered(true));
    EXPECT_EQ(other.status(), platform::AutostartEntry::notFound) << "no such executable";
    std::ofstream(dir.path() / "elsewhere") << "x";
    // Once that executable exists, the file on disk still starts the first program, so the second
    // entry reads notRegistered.
    EXPECT_EQ(other.status(), platform::AutostartEntry::notRegistered)
        << "entry starts another program";
}

TEST(AutostartEntry, ExecValueQuoting) {
    EXPECT_EQ(platform::AutostartEntry::execValue("/opt/korvan/korvan"), "\"/opt/korvan/korvan\"");
    EXPECT_EQ(platform::AutostartEntry::execValue("/a b/`x`\\y"), "\"/a b/\\\\`x\\\\`\\\\\\\\y\"");
    EXPECT_EQ(platform::AutostartEntry::execValue("/a\nb"), std::nullopt);
}

TEST(AutostartEntry, LiveDefaultsFollowXdgConfigHome) {
    fixtures::TempDir dir;
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    LoginItem item;
    EXPECT_EQ(item.state(), State::disabled);
    item.setEnabled(true);
    EXPECT_EQ(item.state(), State::enabled);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "autostart" / "korvan.desktop"));
    item.setEnabled(false);
    EXPECT_EQ(item.state(), State::disabled);

    platform::simulatedUrlOpener().reset();
    // Opening the settings reveals the entry file rather than opening a URL.
    item.openSystemSettings();
    EXPECT_TRUE(platform::simulatedUrlOpener().opened().empty());
    EXPECT_EQ(
        platform::simulatedUrlOpener().revealed(),
        (std::vector<std::string>{"file://" + dir.path().string() + "/autostart/korvan.desktop"}));
    ::unsetenv("XDG_CONFIG_HOME");
}

} // namespace
