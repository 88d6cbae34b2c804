/*
 * Answers the shell's launch and tray questions by reading the model's permissions, settings,
 * status and preview flag. The launch mode comes from exact whole-argument matches on the command
 * line.
 */
#include "App/AppShell.hpp"

#include <algorithm>

#include "App/MacAppModel.hpp"
#include "Platform/Files.hpp"

LaunchMode launchMode(std::span<const std::string_view> arguments) {
    const auto given = [&](std::string_view flag) {
        return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
    };
    if (given("--ui-self-test")) return LaunchMode::uiSelfTest;
    if (given("--layout-self-test")) return LaunchMode::layoutSelfTest;
    if (given("--app-self-test")) return LaunchMode::appSelfTest;
    if (given("--ui-preview")) return LaunchMode::preview;
    return LaunchMode::normal;
}

// This is not the negation of opensOnOverview: a paused session with both permissions and a
// selected peer shows the dashboard at launch and still opens it on the overview.
bool showsDashboardAtLaunch(const MacAppModel& model) {
    return model.setupVisible() || model.settings().paused ||
           !model.settings().selected_peer.has_value() || !model.accessibility() ||
           !model.inputMonitoring();
}

bool opensOnOverview(const MacAppModel& model) {
    return model.accessibility() && model.inputMonitoring() &&
           model.settings().selected_peer.has_value();
}

// In preview, all three commands are disabled but the status line is still shown. Resume also
// needs canStartSession, so a live model with a start blocker enables only pause and emergency
// return.
TrayMenuState trayMenuState(const MacAppModel& model) {
    const bool live = !model.preview();
    return {model.status(), live && model.canStartSession(), live, live};
}

std::filesystem::path shellFrameSettingsPath() {
    return platform::configHome() / "Korvan" / "shell.conf";
}
