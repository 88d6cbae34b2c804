#include "Platform/Cursor.hpp"

#include "Platform/Live.hpp"

namespace platform {

bool SimulatedCursor::hideCursor() {
    std::lock_guard lock(mutex_);
    ++hides_;
    if (failHide) return false;
    ++depth_;
    return true;
}

bool SimulatedCursor::showCursor() {
    std::lock_guard lock(mutex_);
    ++shows_;
    if (failShow) return false;
    if (depth_ > 0) --depth_;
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

void SimulatedCursor::reset() {
    std::lock_guard lock(mutex_);
    depth_ = hides_ = shows_ = 0;
    failHide = false;
    failShow = false;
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
