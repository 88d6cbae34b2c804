// The shell's decisions that need no window: which mode the command line asks for, whether the
// dashboard opens at launch and on which page, and what the tray menu offers.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

class MacAppModel;

enum class LaunchMode { uiSelfTest, layoutSelfTest, appSelfTest, preview, normal };

// Each flag counts anywhere in the list, as one whole argument. The self-checks are looked for in
// a fixed order, so the first of them that is present wins whatever the order on the command line.
LaunchMode launchMode(std::span<const std::string_view> arguments);

// True when something needs the user at launch: the setup wizard, a paused session, no selected
// peer, or a missing permission.
bool showsDashboardAtLaunch(const MacAppModel& model);

// The dashboard starts on the overview when both permissions are granted and a peer is selected,
// else on the startup page.
bool opensOnOverview(const MacAppModel& model);

// The tray menu, top to bottom: the status line, then which commands are enabled.
struct TrayMenuState {
    std::string status;
    bool resume = false;
    bool pause = false;
    bool emergencyReturn = false;
    bool operator==(const TrayMenuState&) const = default;
};
TrayMenuState trayMenuState(const MacAppModel& model);

// Where the dashboard's frame (its size and place) is kept between launches.
std::filesystem::path shellFrameSettingsPath();
