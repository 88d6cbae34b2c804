#include "Platform/X11Cursor.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cmath>

namespace platform::x11 {

std::unique_ptr<X11Cursor> X11Cursor::create(const std::string& display) {
    auto connection = Connection::open(display);
    int event = 0, error = 0;
    if (!connection || !XFixesQueryExtension(connection->get(), &event, &error)) return nullptr;
    int major = 4, minor = 0;
    XFixesQueryVersion(connection->get(), &major, &minor);
    return std::unique_ptr<X11Cursor>(new X11Cursor(std::move(connection)));
}

bool X11Cursor::hideCursor() {
    std::lock_guard lock(mutex_);
    if (depth_ == 0) {
        XFixesHideCursor(connection_->get(), connection_->root());
        if (!connection_->sync()) return false;
    }
    ++depth_;
    return true;
}

bool X11Cursor::showCursor() {
    std::lock_guard lock(mutex_);
    if (depth_ == 0) return true;
    if (depth_ == 1) {
        XFixesShowCursor(connection_->get(), connection_->root());
        if (!connection_->sync()) return false;
    }
    --depth_;
    return true;
}

bool X11Cursor::warpCursor(Point to) {
    if (!std::isfinite(to.x) || !std::isfinite(to.y)) return false;
    // X coordinates are 16-bit.
    auto coordinate = [](double v) {
        return static_cast<int>(std::lround(std::clamp(v, -32768.0, 32767.0)));
    };
    std::lock_guard lock(mutex_);
    XWarpPointer(connection_->get(), None, connection_->root(), 0, 0, 0, 0, coordinate(to.x),
                 coordinate(to.y));
    return connection_->sync();
}

bool X11Cursor::hidden() const {
    std::lock_guard lock(mutex_);
    return depth_ > 0;
}

} // namespace platform::x11
