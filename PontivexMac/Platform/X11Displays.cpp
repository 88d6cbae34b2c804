#include "Platform/X11Displays.hpp"

// The foundation first: Xlib's macros (Status, None, ...) would rewrite its names.
#include "crypto.hpp"
#include "text.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform::x11 {

namespace {

// A UUID-shaped text from the first 16 bytes of a digest.
std::string uuidOf(std::string_view seed) {
    const crypto::Digest digest = crypto::sha256({crypto::bytes(seed)});
    const std::string h = text::hex(std::span(digest).first(16));
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20, 12);
}

std::string edidOf(Display* d, RROutput output) {
    Atom edid = XInternAtom(d, "EDID", True);
    if (edid == None) return {};
    unsigned char* data = nullptr;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    std::string bytes;
    if (XRRGetOutputProperty(d, output, edid, 0, 256, False, False, AnyPropertyType, &type, &format,
                             &count, &after, &data) == Success &&
        data && format == 8 && count >= 128)
        bytes.assign(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    return bytes;
}

double degreesOf(Rotation rotation) {
    if (rotation & RR_Rotate_90) return 90;
    if (rotation & RR_Rotate_180) return 180;
    if (rotation & RR_Rotate_270) return 270;
    return 0;
}

std::vector<X11Displays::Monitor> readMonitors(Display* d, Window root) {
    std::vector<X11Displays::Monitor> out;
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d, root);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &count);
    std::set<DisplayId> taken;
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        X11Displays::Monitor monitor;
        char* name = XGetAtomName(d, m.name);
        monitor.name = name ? name : "";
        if (name) XFree(name);
        monitor.bounds = {double(m.x), double(m.y), double(m.width), double(m.height)};
        monitor.primary = m.primary;
        std::string edid;
        if (m.noutput > 0 && resources) {
            edid = edidOf(d, m.outputs[0]);
            if (XRROutputInfo* output = XRRGetOutputInfo(d, resources, m.outputs[0])) {
                if (output->crtc)
                    if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, resources, output->crtc)) {
                        monitor.rotation = degreesOf(crtc->rotation);
                        XRRFreeCrtcInfo(crtc);
                    }
                XRRFreeOutputInfo(output);
            }
        }
        monitor.uuid =
            edid.empty() ? uuidOf("x11-monitor:" + monitor.name) : uuidOf("x11-edid:" + edid);
        DisplayId id = X11Displays::idOf(monitor.uuid);
        while (!taken.insert(id).second)
            id = (id % 0x7FFFFFFF) + 1;
        monitor.id = id;
        out.push_back(std::move(monitor));
    }
    if (monitors) XRRFreeMonitors(monitors);
    if (resources) XRRFreeScreenResources(resources);
    return out;
}

} // namespace

DisplayId X11Displays::idOf(const std::string& uuid) {
    const crypto::Digest digest = crypto::sha256({crypto::bytes(uuid)});
    DisplayId id = (DisplayId(digest[0]) << 24 | DisplayId(digest[1]) << 16 |
                    DisplayId(digest[2]) << 8 | DisplayId(digest[3])) &
                   0x7FFFFFFF;
    return id ? id : 1;
}

std::unique_ptr<X11Displays> X11Displays::create(const std::string& display) {
    auto connection = Connection::open(display);
    if (!connection) return nullptr;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(connection->get(), &event, &error) ||
        !XRRQueryVersion(connection->get(), &major, &minor) || major < 1 ||
        (major == 1 && minor < 5))
        return nullptr;
    const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop < 0) return nullptr;
    std::unique_ptr<X11Displays> displays(new X11Displays(std::move(connection), stop));
    displays->randrEventBase_ = event;
    XRRSelectInput(displays->connection_->get(), displays->connection_->root(),
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask |
                       RROutputPropertyNotifyMask);
    // Monitors set by a client (xrandr --setmonitor) show only as a configure of the root.
    XSelectInput(displays->connection_->get(), displays->connection_->root(), StructureNotifyMask);
    displays->refresh(false);
    displays->watcher_ = std::thread([self = displays.get()] { self->watch(); });
    return displays;
}

X11Displays::X11Displays(std::unique_ptr<Connection> connection, int stopFd)
    : connection_(std::move(connection)), stopFd_(stopFd) {}

X11Displays::~X11Displays() {
    const std::uint64_t one = 1;
    (void)::write(stopFd_, &one, sizeof one);
    if (watcher_.joinable()) watcher_.join();
    ::close(stopFd_);
}

void X11Displays::watch() {
    Display* d = connection_->get();
    for (;;) {
        bool changed = false;
        while (!connection_->broken() && XPending(d)) {
            XEvent event;
            XNextEvent(d, &event);
            XRRUpdateConfiguration(&event);
            if (event.type == randrEventBase_ + RRScreenChangeNotify ||
                event.type == randrEventBase_ + RRNotify || event.type == ConfigureNotify)
                changed = true;
        }
        if (changed) refresh(true);
        if (connection_->broken()) return;
        // The refresh's requests may have read further notifications with their answers; the
        // socket would not wake us for those.
        if (changed) continue;
        pollfd fds[2] = {{connection_->fd(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
    }
}

void X11Displays::refresh(bool tell) {
    std::vector<Monitor> now = readMonitors(connection_->get(), connection_->root());
    std::vector<Monitor> before;
    {
        std::lock_guard lock(mutex_);
        before = std::exchange(monitors_, now);
    }
    if (!tell) return;
    auto in = [](const std::vector<Monitor>& set, DisplayId id) -> const Monitor* {
        for (auto& m : set)
            if (m.id == id) return &m;
        return nullptr;
    };
    for (const Monitor& old : before)
        if (!in(now, old.id)) registry_.notify(old.id, kDisplayRemove);
    for (const Monitor& current : now) {
        const Monitor* old = in(before, current.id);
        std::uint32_t flags = 0;
        if (!old) {
            flags = kDisplayAdd;
        } else {
            if (old->bounds.x != current.bounds.x || old->bounds.y != current.bounds.y)
                flags |= kDisplayMoved;
            if (old->bounds.width != current.bounds.width ||
                old->bounds.height != current.bounds.height || old->rotation != current.rotation)
                flags |= kDisplaySetMode;
            if (old->primary != current.primary) flags |= kDisplaySetMain;
        }
        if (flags) registry_.notify(current.id, flags);
    }
}

std::vector<X11Displays::Monitor> X11Displays::monitors() const {
    std::lock_guard lock(mutex_);
    return monitors_;
}

std::optional<X11Displays::Monitor> X11Displays::find(DisplayId id) const {
    std::lock_guard lock(mutex_);
    for (auto& m : monitors_)
        if (m.id == id) return m;
    return std::nullopt;
}

std::vector<Screen> X11Displays::screens() {
    std::vector<Screen> out;
    for (const Monitor& m : monitors())
        out.push_back({m.id, m.name, m.bounds, 1.0});
    return out;
}

std::optional<std::string> X11Displays::displayUuid(DisplayId id) {
    auto m = find(id);
    if (!m) return std::nullopt;
    return m->uuid;
}

Rect X11Displays::displayBounds(DisplayId id) {
    auto m = find(id);
    return m ? m->bounds : Rect{};
}

std::optional<DisplayMode> X11Displays::displayMode(DisplayId id) {
    auto m = find(id);
    if (!m) return std::nullopt;
    return DisplayMode{static_cast<std::uint32_t>(m->bounds.width),
                       static_cast<std::uint32_t>(m->bounds.height)};
}

std::uint32_t X11Displays::pixelsWide(DisplayId id) {
    auto m = find(id);
    return m ? static_cast<std::uint32_t>(m->bounds.width) : 0;
}

std::uint32_t X11Displays::pixelsHigh(DisplayId id) {
    auto m = find(id);
    return m ? static_cast<std::uint32_t>(m->bounds.height) : 0;
}

double X11Displays::rotation(DisplayId id) {
    auto m = find(id);
    return m ? m->rotation : 0;
}

bool X11Displays::isActive(DisplayId id) {
    return find(id).has_value();
}

DisplayId X11Displays::mainDisplay() {
    std::lock_guard lock(mutex_);
    for (auto& m : monitors_)
        if (m.primary) return m.id;
    // Without a primary monitor the one at the origin leads, as the window system's main does.
    for (auto& m : monitors_)
        if (m.bounds.x == 0 && m.bounds.y == 0) return m.id;
    return monitors_.empty() ? 0 : monitors_.front().id;
}

DisplayService::Token X11Displays::registerReconfiguration(Reconfiguration callback) {
    return registry_.add(std::move(callback));
}

void X11Displays::removeReconfiguration(Token token) {
    registry_.remove(token);
}

} // namespace platform::x11
