/*
 * Binds the permission calls to the event tap's checks and prompts and to the desktop's URL
 * opener, and builds the privacy-pane request from them. The PermissionGuide texts choose their
 * wording from the current desktop backend, and the X11 texts say no permission is needed there.
 */
#include "Adapters/MacPermissions.hpp"

#include "Adapters/EventTap.hpp"
#include "AppAPI/L10n.hpp"
#include "Platform/Urls.hpp"
#include "Platform/X11Desktop.hpp"

MacPermissionAccess MacPermissionAccess::live() {
    return {
        [] {
            return MacPermissionStatus{EventTap::hasAccessibility(),
                                       EventTap::hasInputMonitoring()};
        },
        [] { return EventTap::requestAccessibility(); },
        [] { return EventTap::requestInputMonitoring(); },
        [](const std::string& url) { return platform::liveUrlOpener().openUrl(url); },
        [](const std::string& url) { platform::liveUrlOpener().reveal(url); },
        platform::applicationUrl(),
    };
}

MacPermissionAccess::RequestResult MacPermissionAccess::request(Kind kind) const {
    // Read before prompting so a permission already granted is not prompted again, and read again
    // at the end so the caller sees any change made meanwhile.
    MacPermissionStatus status = read();
    if (kind == Kind::inputMonitoring) {
        if (!status.inputMonitoring) promptMonitoring();
    } else if (!status.accessibility) {
        promptAccessibility();
    }
    // The pane opens whether or not a prompt was shown.
    bool opened =
        openSettings(kind == Kind::inputMonitoring ? kInputMonitoringAnchor : kAccessibilityAnchor);
    return {read(), opened};
}

bool MacPermissionAccess::openSettings(std::string_view anchor) const {
    std::string pane(kSecurityPane);
    // The anchored URL is tried first; if the system refuses it, the bare security pane still
    // opens, e.g. the pane with "?Privacy_Accessibility", then the pane alone.
    if (openURL(pane + "?" + std::string(anchor))) return true;
    return openURL(pane);
}

void MacPermissionAccess::revealApplication() const {
    revealURL(applicationURL);
}

namespace PermissionGuide {

namespace {
bool onX11() {
    // A live backend is taken as being on the X11 desktop; every text below branches on this.
    return platform::currentDesktopBackend().live();
}
} // namespace

std::string accessibility() {
    if (onX11())
        return L10n::text("Na pulpicie X11 każdy program może wprowadzać ruch i klawisze, więc "
                          "zgoda nie jest potrzebna.");
    return L10n::text("Pozwala sterować Makiem ze sparowanego komputera.");
}

std::string inputMonitoring() {
    if (onX11())
        return L10n::text("Na pulpicie X11 każdy program może odczytywać ruch i klawisze, więc "
                          "zgoda nie jest potrzebna. Treść wejścia nie jest zapisywana.");
    return L10n::text(
        "Pozwala przekazywać ruch i klawisze na sparowany komputer. Treść wejścia nie "
        "jest zapisywana.");
}

std::string footnote() {
    if (onX11())
        return L10n::text("Na pulpicie X11 każdy program ma ten dostęp, dlatego obie zgody są "
                          "zawsze udzielone.");
    // Nothing here asks to reopen the application, so the footnote says no such thing.
    return L10n::text("Status sprawdza się automatycznie. Bez obu zgód sterowanie pozostaje "
                      "lokalne.");
}

std::string desktop() {
    using Reason = platform::DesktopBackendStatus::Reason;
    // Each listed reason gets its own text; noDisplay breaks out to the text after the switch,
    // which also serves any value the switch does not list.
    switch (platform::currentDesktopBackend().reason) {
    case Reason::none:
        return L10n::text("Pulpit X11: klawiatura, wskaźnik, ekrany i schowek tego komputera są "
                          "obsługiwane.");
    case Reason::wayland:
        return L10n::text("Sesja Wayland nie jest obsługiwana: sterowanie pozostaje lokalne. "
                          "Zaloguj się do sesji X11.");
    case Reason::serverUnreachable:
    case Reason::missingExtension:
        return L10n::text("Serwer X11 nie spełnia wymagań: działa pulpit symulowany.");
    case Reason::noDisplay:
        break;
    }
    return L10n::text("Brak pulpitu X11: działa pulpit symulowany.");
}

} // namespace PermissionGuide
