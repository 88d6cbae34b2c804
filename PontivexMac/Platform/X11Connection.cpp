#include "Platform/X11Connection.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <mutex>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform::x11 {

namespace {

thread_local int lastError = 0;

int recordError(Display*, XErrorEvent* error) {
    if (!lastError) lastError = error->error_code;
    return 0;
}

// Xlib's own handler prints and ends the process; ours returns, and each connection's exit
// handler (Connection::onIoError) then marks it broken. Connections opened elsewhere keep Xlib's
// exit handler, which still ends the process.
int ignoreIoError(Display*) {
    return 0;
}

void installHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(&recordError);
        XSetIOErrorHandler(&ignoreIoError);
    });
}

} // namespace

int takeError() {
    return std::exchange(lastError, 0);
}

std::unique_ptr<Connection> Connection::open(const std::string& name) {
    installHandlers();
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display) return nullptr;
    return std::unique_ptr<Connection>(new Connection(display));
}

Connection::Connection(Display* display) : display_(display) {
    XSetIOErrorExitHandler(display_, &Connection::onIoError, this);
}

void Connection::onIoError(Display*, void* self) {
    // Returning marks the display dead inside Xlib; every later call on it does nothing.
    static_cast<Connection*>(self)->broken_ = true;
}

Connection::~Connection() {
    if (!broken_) {
        XCloseDisplay(display_);
        return;
    }
    // Xlib cannot close a display whose server went away while a thread waited on it (it waits
    // forever for that thread): only its descriptor is closed, and the rest stays reachable.
    static std::mutex mutex;
    static auto* lost = new std::vector<Display*>; // never destroyed: kept reachable to the end
    std::lock_guard lock(mutex);
    ::close(ConnectionNumber(display_));
    lost->push_back(display_);
}

int Connection::fd() const {
    return ConnectionNumber(display_);
}

unsigned long Connection::root() const {
    return DefaultRootWindow(display_);
}

bool Connection::sync() {
    if (broken_) return false;
    XSync(display_, False);
    return takeError() == 0 && !broken_;
}

void Connection::flush() {
    if (!broken_) XFlush(display_);
}

Support checkExtensions(Connection& connection) {
    Display* d = connection.get();
    int opcode, event, error, major, minor;
    if (!XTestQueryExtension(d, &event, &error, &major, &minor))
        return {false, "the X server has no XTEST extension"};
    if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error))
        return {false, "the X server has no XInput extension"};
    major = 2;
    minor = 2;
    if (XIQueryVersion(d, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2))
        return {false, "the X server's XInput is older than 2.2"};
    if (!XFixesQueryExtension(d, &event, &error))
        return {false, "the X server has no XFIXES extension"};
    major = 5;
    minor = 0;
    XFixesQueryVersion(d, &major, &minor);
    if (major < 4) return {false, "the X server's XFIXES is older than 4.0"};
    if (!XRRQueryExtension(d, &event, &error) || !XRRQueryVersion(d, &major, &minor) || major < 1 ||
        (major == 1 && minor < 5))
        return {false, "the X server's RandR is older than 1.5"};
    return {true, {}};
}

} // namespace platform::x11
