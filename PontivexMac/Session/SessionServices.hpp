// Everything a session controller touches outside itself, as one bundle: the clock, the run loop it
// lives on, its transport queue, and the desktop it captures from and injects into (events and
// taps, privacy, cursor, workspace, displays, pasteboard, network path). The host hands in the
// live bundle; tests hand each controller its own simulated desktop, a manual loop and queue and a
// fake clock, so two controllers can share one process and every time-out is exact.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>

#include "Adapters/EventTap.hpp"
#include "Adapters/MacNetworkMonitor.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Cursor.hpp"
#include "Platform/Displays.hpp"
#include "Platform/Events.hpp"
#include "Platform/NetworkPath.hpp"
#include "Platform/Pasteboard.hpp"
#include "Platform/Privacy.hpp"
#include "Platform/RunLoop.hpp"
#include "Platform/SerialQueue.hpp"
#include "Platform/Workspace.hpp"

struct SessionServices {
    platform::Clock* clock = nullptr;
    // The loop the controller lives on: every block from another thread is posted here.
    std::shared_ptr<platform::RunLoop> runLoop;
    // Serial queue for the blocking core calls (connect, accept, send, poll, frees).
    std::shared_ptr<platform::SerialQueue> transportQueue;
    platform::EventSystem* events = nullptr;
    platform::PrivacyService* privacy = nullptr;
    platform::CursorService* cursor = nullptr;
    platform::Workspace* workspace = nullptr;
    platform::DisplayService* displays = nullptr;
    platform::Pasteboard* pasteboard = nullptr;
    // Network change notices; its paths and clock are filled from this bundle when left empty.
    MacNetworkMonitor::Calls network;
    // Where results and status lines of the main thread go (cursor failures).
    platform::Dispatcher* mainQueue = nullptr;
    // Status lines are written here when the controller logs (standard output by default).
    std::ostream* statusOutput = nullptr;

    // The live desktop on the calling thread's run loop and a new transport queue with its thread.
    static SessionServices live();

    EventTap::System tapSystem() const { return EventTap::System{events, privacy, clock}; }
};
