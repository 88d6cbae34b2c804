// The two privacy permissions control needs: Accessibility (to post input here) and Input
// Monitoring (to capture local input). MacPermissionAccess gathers the calls that read and request
// them, and PermissionGuide the texts that explain them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

struct MacPermissionStatus {
    bool accessibility = false;
    bool inputMonitoring = false;
    bool operator==(const MacPermissionStatus&) const = default;
};

struct MacPermissionAccess {
    enum class Kind { accessibility, inputMonitoring };

    static constexpr std::string_view kSecurityPane =
        "x-apple.systempreferences:com.apple.preference.security";
    static constexpr std::string_view kAccessibilityAnchor = "Privacy_Accessibility";
    static constexpr std::string_view kInputMonitoringAnchor = "Privacy_ListenEvent";

    std::function<MacPermissionStatus()> read;
    std::function<bool()> promptAccessibility;
    std::function<bool()> promptMonitoring;
    std::function<bool(const std::string& url)> openURL;
    std::function<void(const std::string& url)> revealURL;
    std::string applicationURL;

    // The access the application uses: the permission states, prompts and workspace of the desktop.
    static MacPermissionAccess live();

    struct RequestResult {
        MacPermissionStatus status;
        bool opened = false;
    };
    // Prompts for the permission only when it is missing, then opens its privacy pane; answers the
    // status read again afterwards and whether the pane opened.
    RequestResult request(Kind kind) const;
    // The security pane at anchor, else the pane without anchor; true when either opened.
    bool openSettings(std::string_view anchor) const;
    // Shows the application selected in the file viewer.
    void revealApplication() const;
};

// On the X11 desktop the texts say that every client has this access there (X11 has no
// permission model); elsewhere they explain the two permissions.
namespace PermissionGuide {
std::string accessibility();
std::string inputMonitoring();
std::string footnote();
// Which desktop this computer's input, cursor, displays and clipboard come from, for the
// interface: the X11 desktop, or why the simulated one stays.
std::string desktop();
} // namespace PermissionGuide
