// Captured input on its way to the peer: dropped, held back during a hand-over, or encoded and
// queued.
#include "Session/MacSessionController.hpp"

#include "Session/SessionFrameBytes.hpp"

using namespace sessionFrame;

void MacSessionController::route(const CapturedInput&, bool) {}

void MacSessionController::replayPendingCaptured() {
    pendingCaptured_.clear();
}

void MacSessionController::sendDeferredEvent(const DeferredEvent&) {}
