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

// One simulated desktop.
struct Desk {
    platform::SimulatedEventSystem events;
    platform::SimulatedPrivacy privacy;
    platform::SimulatedCursor cursor{&events};
    platform::SimulatedWorkspace workspace;
    platform::SimulatedDisplays displays;
    platform::SimulatedPasteboard pasteboard;
    platform::SimulatedNetworkPath path;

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
