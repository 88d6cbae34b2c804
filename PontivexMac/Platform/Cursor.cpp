#include "Platform/Cursor.hpp"

#include "Platform/Live.hpp"

namespace platform {

bool SimulatedCursor::hide_cursor() {
    std::lock_guard lock(mutex_);
    ++hides_;
    if (fail_hide) return false;
    ++depth_;
    return true;
}

bool SimulatedCursor::show_cursor() {
    std::lock_guard lock(mutex_);
    ++shows_;
    if (fail_show) return false;
    if (depth_ > 0) --depth_;
    return true;
}

bool SimulatedCursor::visible() const {
    std::lock_guard lock(mutex_);
    return depth_ == 0;
}

int SimulatedCursor::hide_calls() const {
    std::lock_guard lock(mutex_);
    return hides_;
}

int SimulatedCursor::show_calls() const {
    std::lock_guard lock(mutex_);
    return shows_;
}

void SimulatedCursor::reset() {
    std::lock_guard lock(mutex_);
    depth_ = hides_ = shows_ = 0;
    fail_hide = false;
    fail_show = false;
}

using LiveCursor = Live<CursorService, SimulatedCursor>;

SimulatedCursor& simulated_cursor() {
    return LiveCursor::simulated();
}

CursorService& live_cursor() {
    return LiveCursor::get();
}

void set_live_cursor(CursorService* backend) {
    LiveCursor::install(backend);
}

} // namespace platform
