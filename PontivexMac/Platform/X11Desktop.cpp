#include "Platform/X11Desktop.hpp"

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>

#include "Platform/Events.hpp"
#include "Platform/X11Connection.hpp"
#include "Platform/X11Cursor.hpp"
#include "Platform/X11Displays.hpp"
#include "Platform/X11Events.hpp"
#include "Platform/X11Pasteboard.hpp"

namespace platform {

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The installed backends; they outlive every use until uninstalled.
struct Installed {
    std::unique_ptr<x11::X11EventSystem> events;
    std::unique_ptr<x11::X11Cursor> cursor;
    std::unique_ptr<x11::X11Displays> displays;
    std::unique_ptr<x11::X11Pasteboard> pasteboard;
    std::unique_ptr<x11::X11Privacy> privacy;
};

std::mutex& installMutex() {
    static std::mutex mutex;
    return mutex;
}

Installed& installed() {
    static Installed backends;
    return backends;
}

std::mutex& statusMutex() {
    static std::mutex mutex;
    return mutex;
}

DesktopBackendStatus& status() {
    static DesktopBackendStatus current{DesktopBackendStatus::Kind::simulated,
                                        DesktopBackendStatus::Reason::noDisplay,
                                        "no desktop backend chosen yet"};
    return current;
}

DesktopBackendStatus remember(DesktopBackendStatus chosen) {
    std::lock_guard lock(statusMutex());
    status() = chosen;
    return chosen;
}

// A file name for the display, so two servers keep apart records.
std::string displayTag(const std::string& display) {
    std::string tag;
    for (char c : display)
        tag += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return tag;
}

DesktopBackendStatus refuse(DesktopBackendStatus::Reason reason, std::string detail,
                            std::ostream& log) {
    log << "korvan: simulated desktop: " << detail << '\n';
    return remember({DesktopBackendStatus::Kind::simulated, reason, std::move(detail)});
}

} // namespace

DesktopEnvironment DesktopEnvironment::current() {
    return {variable("DISPLAY"), variable("XDG_SESSION_TYPE"), variable("WAYLAND_DISPLAY"),
            variable("XDG_RUNTIME_DIR")};
}

DesktopBackendStatus installDesktopBackend(const DesktopEnvironment& env, std::ostream& log) {
    using Reason = DesktopBackendStatus::Reason;
    if (env.sessionType == "wayland" || !env.waylandDisplay.empty()) {
        return refuse(Reason::wayland,
                      "this is a Wayland session; through XWayland only X11 windows could be "
                      "reached, so input, cursor and clipboard stay local",
                      log);
    }
    if (env.display.empty())
        return refuse(Reason::noDisplay, "no X11 display (DISPLAY is not set)", log);
    auto probe = x11::Connection::open(env.display);
    if (!probe)
        return refuse(Reason::serverUnreachable,
                      "the X server at " + env.display + " does not answer", log);
    if (auto support = x11::checkExtensions(*probe); !support.usable)
        return refuse(Reason::missingExtension, support.problem, log);

    std::lock_guard lock(installMutex());
    uninstallDesktopBackend();
    Installed& backends = installed();
    x11::X11EventSystem::Options options;
    options.display = env.display;
    if (!env.runtimeDirectory.empty())
        options.repeatStateFile =
            env.runtimeDirectory + "/korvan-x11-repeat-" + displayTag(env.display);
    backends.events = x11::X11EventSystem::create(options);
    backends.cursor = x11::X11Cursor::create(env.display);
    backends.displays = x11::X11Displays::create(env.display);
    backends.pasteboard = x11::X11Pasteboard::create(env.display);
    if (!backends.events || !backends.cursor || !backends.displays || !backends.pasteboard) {
        uninstallDesktopBackend();
        return refuse(Reason::serverUnreachable,
                      "the X server at " + env.display + " refused the backend's connections", log);
    }
    backends.privacy = std::make_unique<x11::X11Privacy>();
    setLiveEvents(backends.events.get());
    setLiveCursor(backends.cursor.get());
    setLiveDisplays(backends.displays.get());
    setLivePasteboard(backends.pasteboard.get());
    setLivePrivacy(backends.privacy.get());
    std::string detail = "X11 desktop on " + env.display;
    log << "korvan: " << detail << '\n';
    return remember({DesktopBackendStatus::Kind::x11, Reason::none, std::move(detail)});
}

DesktopBackendStatus installDesktopBackend() {
    static const DesktopBackendStatus status =
        installDesktopBackend(DesktopEnvironment::current(), std::cerr);
    return status;
}

DesktopBackendStatus currentDesktopBackend() {
    std::lock_guard lock(statusMutex());
    return status();
}

void uninstallDesktopBackend() {
    remember({DesktopBackendStatus::Kind::simulated, DesktopBackendStatus::Reason::noDisplay,
              "the simulated desktop was put back"});
    setLiveEvents(nullptr);
    setLiveCursor(nullptr);
    setLiveDisplays(nullptr);
    setLivePasteboard(nullptr);
    setLivePrivacy(nullptr);
    Installed& backends = installed();
    backends.events.reset();
    backends.cursor.reset();
    backends.displays.reset();
    backends.pasteboard.reset();
    backends.privacy.reset();
}

} // namespace platform
