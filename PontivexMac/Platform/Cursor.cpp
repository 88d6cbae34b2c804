/*
 * SimulatedCursor records each hide, show and warp under one mutex, and keeps a hide depth that
 * decides visibility. The fail switches are atomics that tests flip to make a call refuse. The
 * free functions route the live and simulated cursor through Live.
 */
#include "Platform/Cursor.hpp"

#include "Platform/Live.hpp"
#include "Platform/SimulatedEvents.hpp"

namespace platform {

bool SimulatedCursor::hideCursor() {
    std::lock_guard lock(mutex_);
    ++hides_;
    // A refused hide still counts as a call but leaves the depth unchanged.
    if (failHide) return false;
    ++depth_;
    return true;
}

bool SimulatedCursor::showCursor() {
    std::lock_guard lock(mutex_);
    ++shows_;
    if (failShow) return false;
    // Extra shows never push the depth below zero. Hide, hide, show leaves a depth of 1, so the
    // cursor stays hidden.
    if (depth_ > 0) --depth_;
    return true;
}

bool SimulatedCursor::warpCursor(Point to) {
    if (failWarp) return false;
    // The pointer moves before mutex_ is taken, so the event system is never called under the
    // cursor's lock.
    SimulatedEventSystem& pointer = pointer_ ? *pointer_ : simulatedEvents();
    pointer.setCursorLocation(to);
    std::lock_guard lock(mutex_);
    warps_.push_back(to);
    // Both vectors grow in the same locked step, so index i in each describes the same warp.
    warpsWhileHidden_.push_back(depth_ > 0);
    return true;
}

bool SimulatedCursor::visible() const {
    std::lock_guard lock(mutex_);
    return depth_ == 0;
}

int SimulatedCursor::hideCalls() const {
    std::lock_guard lock(mutex_);
    return hides_;
}

int SimulatedCursor::showCalls() const {
    std::lock_guard lock(mutex_);
    return shows_;
}

std::vector<Point> SimulatedCursor::warps() const {
    std::lock_guard lock(mutex_);
    return warps_;
}

std::vector<bool> SimulatedCursor::warpsWhileHidden() const {
    std::lock_guard lock(mutex_);
    return warpsWhileHidden_;
}

void SimulatedCursor::reset() {
    std::lock_guard lock(mutex_);
    // The fail switches are cleared as well, but pointer_ is kept.
    depth_ = hides_ = shows_ = 0;
    warps_.clear();
    warpsWhileHidden_.clear();
    failHide = false;
    failShow = false;
    failWarp = false;
}

using LiveCursor = Live<CursorService, SimulatedCursor>;

SimulatedCursor& simulatedCursor() {
    return LiveCursor::simulated();
}

CursorService& liveCursor() {
    return LiveCursor::get();
}

void setLiveCursor(CursorService* backend) {
    LiveCursor::install(backend);
}

} // namespace platform
