// System sleep and session notices (simulated, and live on logind over a private bus standing in
// for the system bus), the Downloads folder of the XDG user directories, and the build
// information generated at build time.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "App/AppBuildInformation.hpp"
#include "AppAPI/L10n.hpp"
#include "Platform/SystemEvents.hpp"
#include "Platform/UserDirectories.hpp"
#include "app_model_fixture.hpp"
#include "private_bus.hpp"

using namespace app_fixture;
using platform::SystemEvent;

TEST(SystemEvents, SimulatedNoticesArriveOnTheQueueAndStopWithTheObserver) {
    platform::FakeClock clock;
    auto queue = platform::SerialQueue::manual(clock);
    platform::SimulatedSystemEvents events;
    std::vector<SystemEvent> seen;
    auto token = events.observe(*queue, [&](SystemEvent e) { seen.push_back(e); });
    events.raise(SystemEvent::willSleep);
    EXPECT_TRUE(seen.empty()); // delivered on the queue, not inline
    queue->loop().runUntilIdle();
    EXPECT_EQ(seen, std::vector<SystemEvent>{SystemEvent::willSleep});
    events.raise(SystemEvent::didWake);
    events.stopObserving(token); // a notice already queued is dropped
    queue->loop().runUntilIdle();
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(events.observerCount(), 0u);
}

TEST(SystemEvents, LogindWithoutASystemBusDeliversNothing) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/px-no-bus", 1);
    platform::FakeClock clock;
    auto queue = platform::SerialQueue::manual(clock);
    {
        platform::LogindSystemEvents events;
        int seen = 0;
        events.observe(*queue, [&](SystemEvent) { ++seen; });
        // Gives the connection attempt time to fail before the queue is run and the state is
        // checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        queue->loop().runUntilIdle();
        EXPECT_FALSE(events.connected());
        EXPECT_EQ(seen, 0);
    } // and ends cleanly
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

namespace {

// A private message bus and a stand-in logind on it: the manager's GetSessionByPID and
// PrepareForSleep, one session with its Active property.
class FakeLogind {
public:
    // The one session object path. The manager's GetSessionByPID answers with it, and setActive
    // signals on it.
    static constexpr const char* kSession = "/org/freedesktop/login1/session/c7";

    FakeLogind() {
        // If the private bus or the peer connection cannot be set up, owned_ stays false and ok()
        // reports failure; the test then stops at its assertion.
        if (!bus_.ok()) return;
        peer_.emplace(bus_.address());
        if (!peer_->connection()) return;
        // The objects are registered from the peer's own thread, and only then is the logind name
        // requested.
        peer_->onThread([this] { serve(); });
        owned_ = peer_->ownName("org.freedesktop.login1");
    }
    ~FakeLogind() {
        // The peer, with its connection and thread, goes first; the node info that serve parsed is
        // freed after it.
        peer_.reset();
        if (info_) g_dbus_node_info_unref(info_);
    }

    bool ok() const { return owned_; }
    const std::string& address() const { return bus_.address(); }

    void prepareForSleep(bool sleeping) {
        g_dbus_connection_emit_signal(peer_->connection(), nullptr, "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "PrepareForSleep",
                                      g_variant_new("(b)", sleeping), nullptr);
    }
    // Stores the value for later property reads, then emits PropertiesChanged with Active in the
    // changed dictionary and an empty invalidated list.
    void setActive(bool active) {
        active_ = active;
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&changed, "{sv}", "Active", g_variant_new_boolean(active));
        g_dbus_connection_emit_signal(
            peer_->connection(), nullptr, kSession, "org.freedesktop.DBus.Properties",
            "PropertiesChanged",
            g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr),
            nullptr);
    }

private:
    void serve() {
        static const char* xml =
            "<node><interface name='org.freedesktop.login1.Manager'>"
            "<method name='GetSessionByPID'><arg type='u' direction='in'/>"
            "<arg type='o' direction='out'/></method>"
            "<signal name='PrepareForSleep'><arg type='b'/></signal></interface>"
            "<interface name='org.freedesktop.login1.Session'>"
            "<property name='Active' type='b' access='read'/></interface></node>";
        // The first interface in the XML is the manager and the second is the session. The two
        // registrations below index info_->interfaces in that order.
        info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable manager = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
               GDBusMethodInvocation* invocation, gpointer) {
                // Every manager method call, whatever PID it is given, answers with the same
                // session path.
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSession));
            },
            nullptr,
            nullptr,
            {}};
        static const GDBusInterfaceVTable session = {
            nullptr,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
               gpointer self) -> GVariant* {
                // this is passed as user data at registration, so the static callback can reach
                // active_. It answers every property read on the session with that value.
                return g_variant_new_boolean(static_cast<FakeLogind*>(self)->active_.load());
            },
            nullptr,
            {}};
        GDBusConnection* bus = peer_->connection();
        g_dbus_connection_register_object(bus, "/org/freedesktop/login1", info_->interfaces[0],
                                          &manager, this, nullptr, nullptr);
        g_dbus_connection_register_object(bus, kSession, info_->interfaces[1], &session, this,
                                          nullptr, nullptr);
    }

    fixtures::PrivateBus bus_;
    std::optional<fixtures::BusPeer> peer_;
    GDBusNodeInfo* info_ = nullptr;
    // Both flags are atomic. owned_ is set by the constructor, and active_ is written by the test
    // thread and read in the getter called on the peer's thread.
    std::atomic<bool> owned_{false};
    std::atomic<bool> active_{true};
};

} // namespace

TEST(SystemEvents, LogindSleepAndOwnSessionActivity) {
    FakeLogind logind;
    ASSERT_TRUE(logind.ok());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1);
    Harness h;
    std::vector<SystemEvent> seen;
    {
        // Destroyed at the end of the block, before the environment is restored and the collected
        // notices are checked.
        platform::LogindSystemEvents events;
        events.observe(*h.main, [&](SystemEvent e) { seen.push_back(e); });
        ASSERT_TRUE(waitFor([&] { return events.connected(); }, {&h}));
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // subscriptions in place
        logind.prepareForSleep(true);
        logind.prepareForSleep(false);
        // The first false changes Active from its initial true. The second repeats it, so of the
        // five emissions only four notices are expected.
        logind.setActive(false);
        logind.setActive(false); // no change: no notice
        logind.setActive(true);
        EXPECT_TRUE(waitFor([&] { return seen.size() >= 4; }, {&h}, 5000));
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Sleep true and false map to willSleep and didWake; Active false and true map to
    // sessionResigned and sessionActive, in emission order.
    EXPECT_EQ(seen,
              (std::vector<SystemEvent>{SystemEvent::willSleep, SystemEvent::didWake,
                                        SystemEvent::sessionResigned, SystemEvent::sessionActive}));
}

TEST(UserDirectories, DownloadsFolder) {
    TempDir dir;
    const std::string home = "/home/ola";
    struct Case {
        const char* why;
        std::optional<std::string> file; // none: no user-dirs.dirs
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"no file", std::nullopt, "/home/ola/Downloads"},
        {"relative to home", "XDG_DOWNLOAD_DIR=\"$HOME/Pobrane\"\n", "/home/ola/Pobrane"},
        {"absolute, among other entries, comments and blanks",
         "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Biurko\"\n\n"
         "  XDG_DOWNLOAD_DIR=\"/data/pobrane\"  \n",
         "/data/pobrane"},
        {"the home directory itself switches the folder off", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n",
         std::nullopt},
        {"an unquoted or relative entry is ignored", "XDG_DOWNLOAD_DIR=Pobrane\n",
         "/home/ola/Downloads"},
        {"$HOMEX is not $HOME", "XDG_DOWNLOAD_DIR=\"$HOMEX/d\"\n", "/home/ola/Downloads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto path = dir.path / "user-dirs.dirs";
        // Clears the previous case's file, so a case with no file really has none.
        std::filesystem::remove(path);
        if (c.file) std::ofstream(path) << *c.file;
        auto found = platform::downloadsDirectory(path, home);
        EXPECT_EQ(found ? std::optional<std::string>(found->string()) : std::nullopt, c.want);
    }
    // With no home there is no default. The file left by the last case holds only the ignored
    // "$HOMEX" entry, so the result is empty.
    EXPECT_FALSE(platform::downloadsDirectory(dir.path / "user-dirs.dirs", std::nullopt));
}

TEST(AppBuildInformation, GeneratedAtBuildTimeWithFallbacks) {
    // Fallback text below is checked in its Polish form, so the language is set first.
    L10n::set_language("pl");
    const auto& current = AppBuildInformation::current();
    EXPECT_FALSE(current.version.empty());
    // The build is digits only, and the date is UTC to the minute with a trailing Z.
    EXPECT_TRUE(std::regex_match(current.build, std::regex("[0-9]+")));
    EXPECT_TRUE(
        std::regex_match(current.buildDateUtc, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\dZ)")));
    EXPECT_EQ(current.summary(), current.version + " (build " + current.build + ")");

    // The JSON's version 1.2 is not used: the result takes 1.0 from the second argument. Build and
    // date become localized fallback text.
    auto fallback = AppBuildInformation::load(R"({"version":"1.2"})", "1.0", std::nullopt);
    EXPECT_EQ(fallback, (AppBuildInformation{"1.0", "Nieznany", "Brak metadanych kompilacji"}));
    // With no JSON at all, the version itself becomes the localized fallback.
    EXPECT_EQ(AppBuildInformation::load(std::nullopt).version, "Nieznana");
    EXPECT_EQ(ProductBrand::attribution, "Korvan by Brennholt");
}
