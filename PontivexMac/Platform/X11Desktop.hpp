// Which desktop the live facilities talk to. On an X11 session whose server answers with the
// extensions the backend needs, the X11 backends take the place of the simulated desktop in every
// live slot (events and taps, cursor, displays, pasteboard, privacy); elsewhere the simulated
// desktop stays and a line on standard error says why. A Wayland session is refused even when
// XWayland answers: from there only X11 windows could be reached.
#pragma once

#include <iosfwd>
#include <string>

#include "Platform/Privacy.hpp"

namespace platform {

struct DesktopEnvironment {
    std::string display;          // DISPLAY
    std::string sessionType;      // XDG_SESSION_TYPE
    std::string waylandDisplay;   // WAYLAND_DISPLAY
    std::string runtimeDirectory; // XDG_RUNTIME_DIR: where the X11 backend keeps its state
    static DesktopEnvironment current();
};

struct DesktopBackendStatus {
    enum class Kind { simulated, x11 };
    enum class Reason { none, noDisplay, wayland, serverUnreachable, missingExtension };
    Kind kind = Kind::simulated;
    Reason reason = Reason::noDisplay;
    std::string detail; // one English line: what runs, or why the simulated desktop stays
    bool live() const { return kind == Kind::x11; }
};

// Chooses and installs the backends once per process; later calls answer the first result.
DesktopBackendStatus installDesktopBackend();
// The same for a given environment, writing its line to log. Installs anew each time (after
// uninstallDesktopBackend()); tests use it.
DesktopBackendStatus installDesktopBackend(const DesktopEnvironment& environment,
                                           std::ostream& log);
// Puts the simulated desktop back in every slot and closes the X11 backends.
void uninstallDesktopBackend();
// What the last installation chose (the simulated desktop before any).
DesktopBackendStatus currentDesktopBackend();

namespace x11 {
// X11 has no permission model: every client may listen to and produce input.
class X11Privacy final : public PrivacyService {
public:
    bool listenEventAccess() override { return true; }
    bool requestListenEventAccess() override { return true; }
    bool accessibilityTrusted() override { return true; }
    bool accessibilityTrustedWithPrompt(bool) override { return true; }
};
} // namespace x11

} // namespace platform
