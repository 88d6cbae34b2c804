/*
 * Builds the live bundle. Each desktop service points at its platform-wide live instance, the run
 * loop is the calling thread's own, and a new serial queue is made for transport.
 */
#include "Session/SessionServices.hpp"

#include "Session/MacSessionController.hpp"

SessionServices SessionServices::live() {
    SessionServices s;
    s.clock = &platform::systemClock();
    s.runLoop = platform::RunLoop::current();
    s.transportQueue =
        std::make_shared<platform::SerialQueue>(MacSessionController::kTransportQueueLabel);
    s.events = &platform::liveEvents();
    s.privacy = &platform::livePrivacy();
    s.cursor = &platform::liveCursor();
    s.workspace = &platform::liveWorkspace();
    s.displays = &platform::liveDisplays();
    s.pasteboard = &platform::livePasteboard();
    s.network.paths = &platform::liveNetworkPath();
    // The network monitor reads the same clock as the rest of the bundle.
    s.network.clock = s.clock;
    s.mainQueue = &platform::mainQueue();
    return s;
}
