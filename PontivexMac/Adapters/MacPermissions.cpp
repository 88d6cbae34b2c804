#include "Adapters/MacPermissions.hpp"

#include "Adapters/EventTap.hpp"
#include "AppAPI/L10n.hpp"
#include "Platform/Urls.hpp"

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
    MacPermissionStatus status = read();
    if (kind == Kind::inputMonitoring) {
        if (!status.inputMonitoring) promptMonitoring();
    } else if (!status.accessibility) {
        promptAccessibility();
    }
    bool opened =
        openSettings(kind == Kind::inputMonitoring ? kInputMonitoringAnchor : kAccessibilityAnchor);
    return {read(), opened};
}

bool MacPermissionAccess::openSettings(std::string_view anchor) const {
    std::string pane(kSecurityPane);
    if (openURL(pane + "?" + std::string(anchor))) return true;
    return openURL(pane);
}

void MacPermissionAccess::revealApplication() const {
    revealURL(applicationURL);
}

namespace PermissionGuide {

std::string accessibility() {
    return L10n::text("Pozwala sterować Makiem ze sparowanego komputera.");
}

std::string inputMonitoring() {
    return L10n::text(
        "Pozwala przekazywać ruch i klawisze na sparowany komputer. Treść wejścia nie "
        "jest zapisywana.");
}

std::string footnote() {
    return L10n::text(
        "Status sprawdza się automatycznie. Jeśli macOS poprosi o zamknięcie i ponowne "
        "otwarcie Korvan, wykonaj ten krok. Bez obu zgód sterowanie pozostaje lokalne.");
}

} // namespace PermissionGuide
