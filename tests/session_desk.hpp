// Test and benchmark helper: one simulated desktop, and that desktop as the services of a session
// controller.
#pragma once

#include <ifaddrs.h>

#include <memory>

#include "Platform/Cursor.hpp"
#include "Platform/Displays.hpp"
#include "Platform/NetworkPath.hpp"
#include "Platform/Pasteboard.hpp"
#include "Platform/Privacy.hpp"
#include "Platform/SimulatedEvents.hpp"
#include "Platform/Workspace.hpp"
#include "Session/SessionServices.hpp"

namespace session_fixture {

inline constexpr const char* kStudioUuid = "5D1E2F3A-0B4C-4D5E-8F60-718293A4B5C6";
inline constexpr std::uint32_t kStudioRoute = 5;

// A 2560 x 1440 external display at twice the pixel density, the peer's only display in the
// two-controller tests and benchmarks.
inline platform::SimulatedDisplays::Display studioDisplay() {
    platform::SimulatedDisplays::Display studio;
    studio.id = kStudioRoute;
    studio.uuid = kStudioUuid;
    studio.name = "Studio Display";
    studio.bounds = {0, 0, 2560, 1440};
    studio.backingScale = 2.0;
    studio.mode = platform::DisplayMode{5120, 2880};
    studio.pixelsWide = 2560;
    studio.pixelsHigh = 1440;
    return studio;
}

// A 1920 x 1080 display at single pixel density whose left edge is at x.
inline platform::SimulatedDisplays::Display fullHdDisplay(std::uint32_t id, std::string uuid,
                                                          std::string name, double x) {
    platform::SimulatedDisplays::Display display;
    display.id = id;
    display.uuid = std::move(uuid);
    display.name = std::move(name);
    display.bounds = {x, 0, 1920, 1080};
    display.mode = platform::DisplayMode{1920, 1080};
    display.pixelsWide = 1920;
    display.pixelsHigh = 1080;
    return display;
}

// One simulated desktop.
struct Desk {
    platform::SimulatedEventSystem events;
    platform::SimulatedPrivacy privacy;
    platform::SimulatedCursor cursor{&events};
    platform::SimulatedWorkspace workspace;
    platform::SimulatedDisplays displays;
    platform::SimulatedPasteboard pasteboard;
    platform::SimulatedNetworkPath path;

    // A second display to plug in, to the right of the built-in one.
    static platform::SimulatedDisplays::Display secondDisplay() {
        return fullHdDisplay(2, "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9", "LG UltraFine", 1440);
    }

    // This desktop as a controller's services; without a queue the controller makes its own.
    SessionServices services(platform::Clock& clock, std::shared_ptr<platform::RunLoop> loop,
                             std::shared_ptr<platform::SerialQueue> queue,
                             platform::Dispatcher* main) {
        SessionServices s;
        s.clock = &clock;
        s.runLoop = std::move(loop);
        s.transportQueue = std::move(queue);
        s.events = &events;
        s.privacy = &privacy;
        s.cursor = &cursor;
        s.workspace = &workspace;
        s.displays = &displays;
        s.pasteboard = &pasteboard;
        s.network.paths = &path;
        s.network.clock = &clock;
        s.network.getifaddrs = [](ifaddrs** list) {
            *list = nullptr;
            return 0;
        };
        s.network.freeifaddrs = [](ifaddrs*) {};
        s.mainQueue = main;
        return s;
    }
};

} // namespace session_fixture
