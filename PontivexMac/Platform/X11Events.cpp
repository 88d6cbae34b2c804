#include "Platform/X11Events.hpp"

// The foundation first: Xlib's macros (Status, None, ...) would rewrite its names.
#include "files.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>

#include "Platform/KeyCodes.hpp"
#include "Platform/ModifierKeys.hpp"
#include "Platform/X11Keys.hpp"

namespace platform::x11 {

namespace {

// A posted event that has not come back by then never will.
constexpr std::uint64_t kExpectationLifeNs = 2'000'000'000;
constexpr std::size_t kMaxExpected = 4096;
// A wheel click here is a line of the peer's, and a peer sends a line as 120 wheel units that
// the injector posts in thirds of a pixel: one click every 40 pixels scrolls notch for notch.
constexpr double kPixelsPerClick = 40.0;

// The window system numbers its buttons 0 left, 1 right, 2 middle, then the others; X numbers
// them Button1 left, Button2 middle, Button3 right, then the wheel's four, then the others.
constexpr std::int64_t kLeftButton = 0;
constexpr std::int64_t kRightButton = 1;
constexpr std::int64_t kMiddleButton = 2;
constexpr std::int64_t kFirstOtherButton = 3;
constexpr std::int64_t kOtherButtonLimit = 60;
constexpr int kFirstWheelButton = Button4; // up, down, left, right
constexpr int kWheelButtons = 4;
constexpr int kFirstOtherXButton = kFirstWheelButton + kWheelButtons; // back, forward, ...
constexpr int kOtherButtonShift = kFirstOtherXButton - static_cast<int>(kFirstOtherButton);
// X key codes run from 8 to 255.
constexpr int kFirstXKey = 8;
constexpr int kLastXKey = 255;
// A pointer's first two valuators are its x and y.
constexpr int kXValuator = 0;
constexpr int kYValuator = 1;

int xButtonOf(std::int64_t number) {
    switch (number) {
    case kLeftButton:
        return Button1;
    case kRightButton:
        return Button3;
    case kMiddleButton:
        return Button2;
    default:
        return number >= kFirstOtherButton && number < kOtherButtonLimit
                   ? static_cast<int>(number) + kOtherButtonShift
                   : 0;
    }
}

std::int64_t buttonNumberOf(int xButton) {
    switch (xButton) {
    case Button1:
        return kLeftButton;
    case Button3:
        return kRightButton;
    case Button2:
        return kMiddleButton;
    default:
        return xButton - kOtherButtonShift;
    }
}

unsigned int buttonMaskOf(std::int64_t number) {
    switch (number) {
    case kLeftButton:
        return Button1Mask;
    case kRightButton:
        return Button3Mask;
    case kMiddleButton:
        return Button2Mask;
    default:
        return 0;
    }
}

std::uint64_t flagsOfMask(unsigned int mask) {
    std::uint64_t flags = 0;
    if (mask & ShiftMask) flags |= kFlagShift;
    if (mask & ControlMask) flags |= kFlagControl;
    if (mask & Mod1Mask) flags |= kFlagAlternate;
    if (mask & Mod4Mask) flags |= kFlagCommand;
    if (mask & LockMask) flags |= kFlagAlphaShift;
    return flags;
}

bool isMouseDown(EventType type) {
    return type == EventType::LeftMouseDown || type == EventType::RightMouseDown ||
           type == EventType::OtherMouseDown;
}
bool isMouseUp(EventType type) {
    return type == EventType::LeftMouseUp || type == EventType::RightMouseUp ||
           type == EventType::OtherMouseUp;
}
bool isMouseMove(EventType type) {
    return type == EventType::MouseMoved || type == EventType::LeftMouseDragged ||
           type == EventType::RightMouseDragged || type == EventType::OtherMouseDragged;
}

std::int64_t ownUserData(const std::optional<X11EventSystem::Expected>& posted) {
    return posted ? posted->userData : 0;
}

// How one device's valuators read.
struct DeviceAxes {
    bool relative = true; // x and y are deltas
    struct Scroll {
        bool vertical;
        double increment;
    };
    std::map<int, Scroll> scrolls; // by valuator number
};

} // namespace

// One tap: its own connection for raw events and another for the grabs (a client's own grab
// would keep raw events from it, and a core grab delivers core events that only that connection
// reads and drops).
struct X11EventSystem::Tap final : TapPort {
    X11EventSystem* system = nullptr;
    std::unique_ptr<Connection> events;
    std::unique_ptr<Connection> grab;
    std::uint64_t mask = 0;
    TapCallback callback = nullptr;
    void* userInfo = nullptr;
    std::atomic<bool> enabled{true};
    std::atomic<bool> valid{true};
    bool grabbed = false;
    int xiOpcode = 0;

    // Run-loop plumbing, on the creating thread.
    std::weak_ptr<RunLoop> loop;
    RunLoop::FdSourceId eventsFd = 0;
    RunLoop::FdSourceId grabFd = 0;
    RunLoopSourceRef source;

    // What the tap has seen, for flags and drags.
    ModifierKeys modifierKeys;
    std::map<int, DeviceAxes> devices;
    std::optional<Point> lastLocation; // where the last motion left the pointer
    // While the pointer is taken, where it stays: each batch of motion is undone by a warp back,
    // so the local pointer reaches no edge or corner while its deltas drive the peer.
    std::optional<Point> anchor;
    bool movedFromAnchor = false;
    // The root window's size when the pointer was taken, where a held pointer can go.
    Point rootSize{};
    // The pointer buttons (core mask) as the server last answered; every button event asks.
    unsigned int heldButtons = 0;

    // Posted events still to come back (guarded by the system's tapsMutex_).
    std::deque<Expected> expected;

    ~Tap() override { detach(); }

    // Leaves the run loop; a closed or lost connection must not stay polled.
    void detach() {
        if (auto l = loop.lock()) {
            if (eventsFd) l->removeFdSource(eventsFd);
            if (grabFd) l->removeFdSource(grabFd);
        }
        eventsFd = grabFd = 0;
    }
    void drain();
    void drainGrab();
    void returnToAnchor();
    void handle(const XIRawEvent& raw);
    void handleKey(const XIRawEvent& raw, bool down);
    void handleButton(const XIRawEvent& raw, bool down);
    void handleWheelClick(const XIRawEvent& raw, std::int64_t own);
    void handleMotion(const XIRawEvent& raw);
    void deliverMotion(const DeviceAxes& axes, double dx, double dy);
    std::optional<Point> heldMoveTo(const DeviceAxes& axes, double dx, double dy) const;
    void deliverScroll(const double lines[2]);
    // Hands an event on with the flags now in force, marked as posted by own (0: by nobody).
    void send(Event& event, std::int64_t own);
    void deliver(Event& event);
    const DeviceAxes& axesOf(int deviceId);
    Point pointer(unsigned int* mask);
};

std::unique_ptr<X11EventSystem> X11EventSystem::create(Options options) {
    auto control = Connection::open(options.display);
    if (!control || !checkExtensions(*control).usable) return nullptr;
    Clock& clock = options.clock ? *options.clock : systemClock();
    std::unique_ptr<X11EventSystem> system(
        new X11EventSystem(std::move(control), std::move(options), clock));
    system->releaseOwnDeviceInput();
    system->restoreRecordedRepeat();
    system->recordRepeat();
    return system;
}

X11EventSystem::X11EventSystem(std::unique_ptr<Connection> control, Options options, Clock& clock)
    : control_(std::move(control)), clock_(clock), repeatFile_(std::move(options.repeatStateFile)) {
}

X11EventSystem::~X11EventSystem() {
    std::lock_guard lock(controlMutex_);
    Display* d = control_->get();
    for (auto& [key, wasOn] : repeatOff_) {
        XKeyboardControl control{};
        control.key = key;
        control.auto_repeat_mode = AutoRepeatModeOn;
        XChangeKeyboardControl(d, KBKey | KBAutoRepeatMode, &control);
    }
    repeatOff_.clear();
    control_->sync();
    if (!repeatFile_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(repeatFile_, ignored);
    }
}

EventSourceRef X11EventSystem::createSource(SourceState state) {
    auto source = std::make_shared<EventSource>();
    source->state = state;
    return source;
}

EventRef X11EventSystem::createMouseEvent(const EventSource* source, EventType type, Point location,
                                          std::int64_t button) {
    return newMouseEvent(source, type, location, button, clock_.nowNs());
}

EventRef X11EventSystem::createKeyboardEvent(const EventSource* source, std::uint16_t keyCode,
                                             bool down) {
    return newKeyboardEvent(source, keyCode, down, clock_.nowNs());
}

EventRef X11EventSystem::createScrollEvent(const EventSource* source, ScrollUnit unit,
                                           std::uint32_t wheelCount, std::int32_t wheel1,
                                           std::int32_t wheel2, std::int32_t) {
    return newScrollEvent(source, unit, wheelCount, wheel1, wheel2, clock_.nowNs());
}

void X11EventSystem::expect(Expected expected) {
    expected.deadlineNs = clock_.nowNs() + kExpectationLifeNs;
    std::lock_guard lock(tapsMutex_);
    for (auto& weak : taps_) {
        auto tap = weak.lock();
        if (!tap || !tap->valid) continue;
        if (tap->expected.size() >= kMaxExpected) tap->expected.pop_front();
        tap->expected.push_back(expected);
    }
}

std::optional<X11EventSystem::Expected> X11EventSystem::matchPosted(Tap& tap, Expected::Kind kind,
                                                                    int detail, bool down, double x,
                                                                    double y) {
    const std::uint64_t now = clock_.nowNs();
    std::lock_guard lock(tapsMutex_);
    auto& queue = tap.expected;
    while (!queue.empty() && queue.front().deadlineNs < now)
        queue.pop_front();
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        const bool same = it->kind == kind && (kind == Expected::Kind::Motion
                                                   ? it->x == x && it->y == y
                                                   : it->detail == detail && it->down == down);
        if (!same) continue;
        // The server delivers in posting order: what was posted before it will not come back.
        const Expected matched = *it;
        queue.erase(queue.begin(), it + 1);
        return matched;
    }
    return std::nullopt;
}

void X11EventSystem::post(TapLocation, EventRef event) {
    if (!event) return;
    const EventType type = event->type();
    const std::int64_t userData = event->integer(EventField::SourceUserData);
    std::lock_guard lock(controlMutex_);
    Display* d = control_->get();
    if (isMouseMove(type)) {
        const Point p = event->location();
        const int x = static_cast<int>(std::lround(p.x));
        const int y = static_cast<int>(std::lround(p.y));
        Expected motion{Expected::Kind::Motion, 0, false, double(x), double(y), userData};
        motion.motion = type;
        expect(motion);
        XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    } else if (isMouseDown(type) || isMouseUp(type)) {
        const int button = xButtonOf(event->integer(EventField::MouseButtonNumber));
        if (!button) return;
        const bool down = isMouseDown(type);
        expect({Expected::Kind::Button, button, down, 0, 0, userData});
        XTestFakeButtonEvent(d, static_cast<unsigned>(button), down, CurrentTime);
    } else if (type == EventType::KeyDown || type == EventType::KeyUp) {
        auto key = xKeyOfVirtualKey(event->integer(EventField::KeyboardKeycode));
        if (!key) return;
        const bool down = type == EventType::KeyDown;
        // The repeat change goes ahead of the press (behind the release) on this connection, so
        // the server applies it before the key goes down; one wait for both then puts them in
        // force for every other client.
        const bool repeatChanged = down && holdRepeat(*key, true);
        expect({Expected::Kind::Key, *key, down, 0, 0, userData});
        XTestFakeKeyEvent(d, static_cast<unsigned>(*key), down, CurrentTime);
        if (repeatChanged || (!down && holdRepeat(*key, false))) {
            control_->sync();
            return;
        }
    } else if (type == EventType::ScrollWheel) {
        // Only whole wheel clicks exist here; what is left of a click waits for the next scroll.
        // A line is a click whatever its size in pixels.
        const bool inLines = event->integer(EventField::ScrollIsContinuous) == 0;
        const EventField lines[2] = {EventField::ScrollFixedPtDeltaAxis1,
                                     EventField::ScrollFixedPtDeltaAxis2};
        const EventField points[2] = {EventField::ScrollPointDeltaAxis1,
                                      EventField::ScrollPointDeltaAxis2};
        for (int axis = 0; axis < 2; ++axis) {
            double& pixels = scrollPixels_[axis];
            pixels +=
                inLines ? event->real(lines[axis]) * kPixelsPerClick : event->real(points[axis]);
            const double clicks = std::trunc(pixels / kPixelsPerClick);
            pixels -= clicks * kPixelsPerClick;
            // Positive amounts scroll up or left: the first button of each axis's pair.
            const int button = kFirstWheelButton + axis * 2 + (clicks < 0 ? 1 : 0);
            for (int i = 0; i < static_cast<int>(std::fabs(clicks)); ++i) {
                expect({Expected::Kind::Button, button, true, 0, 0, userData});
                expect({Expected::Kind::Button, button, false, 0, 0, userData});
                XTestFakeButtonEvent(d, static_cast<unsigned>(button), True, CurrentTime);
                XTestFakeButtonEvent(d, static_cast<unsigned>(button), False, CurrentTime);
            }
        }
    } else {
        return;
    }
    control_->flush();
}

// Called with controlMutex_ held; answers whether it asked the server for a change.
bool X11EventSystem::holdRepeat(int xKey, bool down) {
    Display* d = control_->get();
    XKeyboardControl control{};
    control.key = xKey;
    if (down) {
        if (repeatOff_.count(xKey)) return false;
        XKeyboardState state{};
        XGetKeyboardControl(d, &state);
        if (!(state.auto_repeats[xKey / 8] & (1u << (xKey % 8)))) return false;
        control.auto_repeat_mode = AutoRepeatModeOff;
        XChangeKeyboardControl(d, KBKey | KBAutoRepeatMode, &control);
        repeatOff_[xKey] = true;
    } else {
        if (!repeatOff_.erase(xKey)) return false;
        control.auto_repeat_mode = AutoRepeatModeOn;
        XChangeKeyboardControl(d, KBKey | KBAutoRepeatMode, &control);
    }
    return true;
}

void X11EventSystem::recordRepeat() {
    if (repeatFile_.empty()) return;
    std::string text;
    {
        std::lock_guard lock(controlMutex_);
        XKeyboardState state{};
        XGetKeyboardControl(control_->get(), &state);
        if (control_->broken()) return;
        for (int key = kFirstXKey; key <= kLastXKey; ++key)
            if (state.auto_repeats[key / 8] & (1u << (key % 8)))
                text += std::to_string(key) + "\n";
    }
    (void)files::write_file_atomically(repeatFile_, text);
}

void X11EventSystem::restoreRecordedRepeat() {
    if (repeatFile_.empty()) return;
    auto text = files::read_file_capped(repeatFile_, 4096, "auto-repeat record too large");
    if (!text) return;
    std::lock_guard lock(controlMutex_);
    std::istringstream in(*text);
    for (int key; in >> key;) {
        if (key < kFirstXKey || key > kLastXKey) continue;
        XKeyboardControl control{};
        control.key = key;
        control.auto_repeat_mode = AutoRepeatModeOn;
        XChangeKeyboardControl(control_->get(), KBKey | KBAutoRepeatMode, &control);
    }
    control_->sync();
}

namespace {

bool isXTestDevice(Display* d, int device, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XIGetProperty(d, device, property, 0, 1, False, XA_INTEGER, &type, &format,
                                     &count, &after, &data) == Success &&
                       type == XA_INTEGER && format == 8 && count == 1 && data[0] != 0;
    if (data) XFree(data);
    return found;
}

// Reads what one device holds: key codes and button numbers, each a bit.
void readHeld(Display* d, int device, std::set<int>& keys, std::set<int>& buttons) {
    XDevice* opened = XOpenDevice(d, static_cast<XID>(device));
    if (!opened) return;
    if (XDeviceState* state = XQueryDeviceState(d, opened)) {
        auto* cls = state->data;
        for (int i = 0; i < state->num_classes; ++i) {
            if (cls->c_class == KeyClass) {
                const auto* held = reinterpret_cast<const XKeyState*>(cls);
                for (int key = kFirstXKey; key <= kLastXKey; ++key)
                    if (held->keys[key / 8] & (1 << (key % 8))) keys.insert(key);
            } else if (cls->c_class == ButtonClass) {
                const auto* held = reinterpret_cast<const XButtonState*>(cls);
                for (int button = 1; button < 256 && button <= held->num_buttons; ++button)
                    if (held->buttons[button / 8] & (1 << (button % 8))) buttons.insert(button);
            }
            cls = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(cls) + cls->length);
        }
        XFreeDeviceState(state);
    }
    XCloseDevice(d, opened);
}

} // namespace

void X11EventSystem::releaseOwnDeviceInput() {
    // Posting goes through the XTest devices of this client's master pointer and keyboard; what
    // they still hold was posted by a run that ended without letting go (a crash), and stays down
    // on the server until released through them.
    std::lock_guard lock(controlMutex_);
    Display* d = control_->get();
    const Atom property = XInternAtom(d, "XTEST Device", True);
    if (property == None) return;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
    if (!devices) return;
    // A client is given its pointer when it first needs one: the first master pointer.
    int pointerMaster = 0;
    XIGetClientPointer(d, None, &pointerMaster);
    int keyboardMaster = 0;
    for (int i = 0; i < count; ++i) {
        const XIDeviceInfo& device = devices[i];
        if (device.use != XIMasterPointer) continue;
        if (pointerMaster == 0) pointerMaster = device.deviceid;
        if (device.deviceid == pointerMaster) keyboardMaster = device.attachment;
    }
    std::set<int> keys, buttons;
    for (int i = 0; i < count; ++i) {
        const XIDeviceInfo& device = devices[i];
        const bool slave = device.use == XISlaveKeyboard || device.use == XISlavePointer;
        const bool ours = device.attachment == pointerMaster || device.attachment == keyboardMaster;
        if (slave && ours && isXTestDevice(d, device.deviceid, property))
            readHeld(d, device.deviceid, keys, buttons);
    }
    XIFreeDeviceInfo(devices);
    for (int key : keys)
        XTestFakeKeyEvent(d, static_cast<unsigned>(key), False, CurrentTime);
    for (int button : buttons)
        XTestFakeButtonEvent(d, static_cast<unsigned>(button), False, CurrentTime);
    control_->sync();
}

std::vector<int> X11EventSystem::keysWithoutRepeat() const {
    std::lock_guard lock(controlMutex_);
    std::vector<int> keys;
    for (auto& [key, wasOn] : repeatOff_)
        keys.push_back(key);
    return keys;
}

std::pair<double, double> X11EventSystem::scrollRemainder() const {
    std::lock_guard lock(controlMutex_);
    return {scrollPixels_[0], scrollPixels_[1]};
}

bool X11EventSystem::keyState(SourceState, std::uint16_t keyCode) {
    auto key = xKeyOfVirtualKey(keyCode);
    if (!key) return false;
    char keys[32] = {};
    std::lock_guard lock(controlMutex_);
    XQueryKeymap(control_->get(), keys);
    if (control_->broken()) return false;
    return (static_cast<unsigned char>(keys[*key / 8]) >> (*key % 8)) & 1u;
}

unsigned int X11EventSystem::pointerMask() {
    std::lock_guard lock(controlMutex_);
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(control_->get(), control_->root(), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return control_->broken() ? 0 : mask;
}

bool X11EventSystem::buttonState(SourceState, std::int64_t button) {
    const unsigned int bit = buttonMaskOf(button);
    return bit && (pointerMask() & bit);
}

std::uint64_t X11EventSystem::flagsState(SourceState) {
    return flagsOfMask(pointerMask());
}

PointerState X11EventSystem::pointerState(SourceState) {
    const unsigned int mask = pointerMask();
    PointerState held;
    for (std::int64_t button : {kLeftButton, kRightButton, kMiddleButton})
        if (mask & buttonMaskOf(button)) held.buttons |= 1u << button;
    held.flags = flagsOfMask(mask);
    return held;
}

// ---- Taps

TapPortRef X11EventSystem::createTap(TapLocation, TapPlacement, TapOptions, std::uint64_t mask,
                                     TapCallback callback, void* userInfo) {
    auto tap = std::make_shared<Tap>();
    tap->system = this;
    tap->events = Connection::open(XDisplayString(control_->get()));
    tap->grab = Connection::open(XDisplayString(control_->get()));
    if (!tap->events || !tap->grab) return nullptr;
    int event = 0, error = 0;
    Display* d = tap->events->get();
    if (!XQueryExtension(d, "XInputExtension", &tap->xiOpcode, &event, &error)) return nullptr;
    int major = 2, minor = 2;
    XIQueryVersion(d, &major, &minor);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask selection{XIAllMasterDevices, sizeof bits, bits};
    for (int type :
         {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease, XI_RawMotion})
        XISetMask(bits, type);
    XISelectEvents(d, tap->events->root(), &selection, 1);
    if (!tap->events->sync()) return nullptr;
    // Flags start from what is held and locked now.
    unsigned int state = 0;
    tap->pointer(&state);
    char keys[32] = {};
    XQueryKeymap(d, keys);
    std::set<std::uint16_t> held;
    for (const auto& [evdev, usage] : evdevUsages()) {
        const int key = evdev + kEvdevOffset;
        if (!isModifierUsage(usage) || !((keys[key / 8] >> (key % 8)) & 1)) continue;
        if (auto code = virtualKeyOfUsage(usage)) held.insert(*code);
    }
    tap->modifierKeys.assume(held, state & LockMask);
    tap->mask = mask;
    tap->callback = callback;
    tap->userInfo = userInfo;
    {
        std::lock_guard lock(tapsMutex_);
        taps_.erase(std::remove_if(taps_.begin(), taps_.end(),
                                   [](const std::weak_ptr<Tap>& t) { return t.expired(); }),
                    taps_.end());
        taps_.push_back(tap);
    }
    return tap;
}

std::shared_ptr<X11EventSystem::Tap> X11EventSystem::tapOf(const TapPortRef& port) const {
    auto tap = std::dynamic_pointer_cast<Tap>(port);
    return tap && tap->system == this ? tap : nullptr;
}

RunLoopSourceRef X11EventSystem::createTapSource(const TapPortRef& port) {
    auto tap = tapOf(port);
    if (!tap || !tap->valid || tap->source) return nullptr;
    std::weak_ptr<Tap> weak = tap;
    // The descriptors wake the creating thread's loop; the source delivers what Xlib already
    // buffered, so events read during another request are not left waiting.
    auto loop = RunLoop::current();
    tap->loop = loop;
    tap->source = std::make_shared<RunLoopSource>([weak] {
        if (auto t = weak.lock()) t->drain();
    });
    tap->eventsFd = loop->addFdSource(tap->events->fd(), [weak] {
        if (auto t = weak.lock()) t->drain();
    });
    tap->grabFd = loop->addFdSource(tap->grab->fd(), [weak] {
        if (auto t = weak.lock()) t->drainGrab();
    });
    return tap->source;
}

void X11EventSystem::enableTap(const TapPortRef& port, bool enable) {
    if (auto tap = tapOf(port)) tap->enabled = enable && tap->valid;
}

bool X11EventSystem::isTapEnabled(const TapPortRef& port) {
    auto tap = tapOf(port);
    return tap && tap->enabled;
}

void X11EventSystem::invalidateTap(const TapPortRef& port) {
    auto tap = tapOf(port);
    if (!tap || !tap->valid) return;
    setTapExclusive(port, false);
    tap->valid = false;
    tap->enabled = false;
    tap->detach();
    if (tap->source) tap->source->invalidate();
    std::lock_guard lock(tapsMutex_);
    tap->expected.clear();
    taps_.erase(std::remove_if(taps_.begin(), taps_.end(),
                               [&](const std::weak_ptr<Tap>& t) {
                                   auto locked = t.lock();
                                   return !locked || locked == tap;
                               }),
                taps_.end());
}

bool X11EventSystem::setTapExclusive(const TapPortRef& port, bool exclusive) {
    auto tap = tapOf(port);
    if (!tap) return !exclusive;
    Display* d = tap->grab->get();
    const Window root = tap->grab->root();
    if (!exclusive) {
        if (tap->grabbed) {
            XUngrabKeyboard(d, CurrentTime);
            XUngrabPointer(d, CurrentTime);
            tap->grab->sync();
            tap->grabbed = false;
        }
        tap->anchor.reset();
        tap->movedFromAnchor = false;
        return true;
    }
    if (!tap->valid || tap->grab->broken()) return false;
    if (tap->grabbed) return true;
    const int keyboard = XGrabKeyboard(d, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    const int pointer =
        keyboard == GrabSuccess
            ? XGrabPointer(d, root, False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime)
            : GrabNotViewable;
    if (keyboard != GrabSuccess || pointer != GrabSuccess || tap->grab->broken()) {
        if (keyboard == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
        tap->grab->sync();
        return false;
    }
    tap->grabbed = true;
    Window geometryRoot = 0;
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    XGetGeometry(d, root, &geometryRoot, &x, &y, &width, &height, &border, &depth);
    tap->rootSize = {static_cast<double>(width), static_cast<double>(height)};
    tap->anchor = tap->pointer(nullptr);
    tap->movedFromAnchor = false;
    // Input that came while the server answered now waits in the library's queue, and its socket
    // will not wake the loop for it.
    if (XEventsQueued(tap->events->get(), QueuedAlready) > 0 && tap->source) tap->source->signal();
    return true;
}

void X11EventSystem::Tap::drainGrab() {
    // Events the grab reports to this connection; nobody wants them.
    Display* d = grab->get();
    while (!grab->broken() && XPending(d)) {
        XEvent event;
        XNextEvent(d, &event);
    }
    if (grab->broken()) detach();
}

void X11EventSystem::Tap::drain() {
    Display* d = events->get();
    // The warp's flush may itself read what arrived meanwhile (the connection reads while it
    // writes), leaving the socket quiet and the events in the library's queue: the pass ends only
    // when nothing is left there after the warp either. Each round reads the socket once.
    while (valid && !events->broken() && XEventsQueued(d, QueuedAfterReading) > 0) {
        while (valid && !events->broken() && XEventsQueued(d, QueuedAlready) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            XGenericEventCookie* cookie = &event.xcookie;
            if (event.type != GenericEvent || cookie->extension != xiOpcode) continue;
            if (!XGetEventData(d, cookie)) continue;
            if (enabled) handle(*static_cast<const XIRawEvent*>(cookie->data));
            XFreeEventData(d, cookie);
        }
        returnToAnchor();
    }
    if (events->broken()) detach();
}

void X11EventSystem::Tap::returnToAnchor() {
    if (!anchor || !movedFromAnchor || events->broken()) return;
    // A warp moves the pointer without a device event, so no raw motion comes of it and the
    // deltas handed on stay exactly the device's. Sent on the events connection, it is applied
    // before the pointer is next asked for there; what the tap last saw is the anchor again, so
    // an absolute move still reads as the distance from it.
    XWarpPointer(events->get(), None, events->root(), 0, 0, 0, 0, static_cast<int>(anchor->x),
                 static_cast<int>(anchor->y));
    events->flush();
    lastLocation = anchor;
    movedFromAnchor = false;
}

Point X11EventSystem::Tap::pointer(unsigned int* mask) {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int state = 0;
    XQueryPointer(events->get(), events->root(), &root, &child, &rx, &ry, &wx, &wy, &state);
    if (mask) *mask = state;
    heldButtons = state & (Button1Mask | Button2Mask | Button3Mask);
    return {static_cast<double>(rx), static_cast<double>(ry)};
}

std::optional<Point> X11EventSystem::Tap::heldMoveTo(const DeviceAxes& axes, double dx,
                                                      double dy) const {
    // Only an absolute move needs the server's word on where the pointer is, and an absolute
    // move's values are where it went: whole root coordinates, 0 to 32767. Values no position
    // has (a negative or fractional part, or beyond) are a relative move's, and while the pointer
    // is held it went from where the tap last saw it by those values, within the root window.
    if (!anchor || !axes.relative || rootSize.x <= 0 || rootSize.y <= 0) return std::nullopt;
    auto position = [](double v) { return v >= 0 && v <= 32767 && v == std::floor(v); };
    if (position(dx) && position(dy)) return std::nullopt;
    const Point from = lastLocation.value_or(*anchor);
    return Point{std::clamp(from.x + dx, 0.0, rootSize.x - 1),
                 std::clamp(from.y + dy, 0.0, rootSize.y - 1)};
}

const DeviceAxes& X11EventSystem::Tap::axesOf(int deviceId) {
    auto found = devices.find(deviceId);
    if (found != devices.end()) return found->second;
    DeviceAxes axes;
    int count = 0;
    if (XIDeviceInfo* info = XIQueryDevice(events->get(), deviceId, &count)) {
        for (int i = 0; i < info->num_classes; ++i) {
            const XIAnyClassInfo* any = info->classes[i];
            if (any->type == XIValuatorClass) {
                auto* valuator = reinterpret_cast<const XIValuatorClassInfo*>(any);
                if (valuator->number == kXValuator)
                    axes.relative = valuator->mode == XIModeRelative;
            } else if (any->type == XIScrollClass) {
                auto* scroll = reinterpret_cast<const XIScrollClassInfo*>(any);
                if (scroll->increment != 0)
                    axes.scrolls[scroll->number] = {scroll->scroll_type == XIScrollTypeVertical,
                                                    scroll->increment};
            }
        }
        XIFreeDeviceInfo(info);
    }
    return devices.emplace(deviceId, std::move(axes)).first->second;
}

void X11EventSystem::Tap::deliver(Event& event) {
    const EventType type = event.type();
    if (!enabled || !callback) return;
    if (!(mask & (std::uint64_t{1} << static_cast<std::uint32_t>(type)))) return;
    callback(type, &event, userInfo);
}

void X11EventSystem::Tap::send(Event& event, std::int64_t own) {
    event.setFlags(modifierKeys.flags());
    event.setInteger(EventField::SourceUserData, own);
    deliver(event);
}

void X11EventSystem::Tap::handle(const XIRawEvent& raw) {
    switch (raw.evtype) {
    case XI_RawKeyPress:
    case XI_RawKeyRelease:
        handleKey(raw, raw.evtype == XI_RawKeyPress);
        return;
    case XI_RawButtonPress:
    case XI_RawButtonRelease:
        handleButton(raw, raw.evtype == XI_RawButtonPress);
        return;
    case XI_RawMotion:
        handleMotion(raw);
        return;
    default:
        return;
    }
}

void X11EventSystem::Tap::handleKey(const XIRawEvent& raw, bool down) {
    const std::uint64_t now = system->clock_.nowNs();
    const std::int64_t own =
        ownUserData(system->matchPosted(*this, Expected::Kind::Key, raw.detail, down, 0, 0));
    auto code = virtualKeyOfXKey(raw.detail);
    if (!code) return;
    EventRef event;
    switch (modifierKeys.key(*code, down)) {
    case ModifierKeys::Effect::Nothing:
        return;
    case ModifierKeys::Effect::FlagsChanged:
        event = newEvent(nullptr, EventType::FlagsChanged, now);
        break;
    case ModifierKeys::Effect::Key:
        event = newKeyboardEvent(nullptr, *code, down, now);
        event->setInteger(EventField::KeyboardAutorepeat, (raw.flags & XIKeyRepeat) ? 1 : 0);
        break;
    }
    event->setInteger(EventField::KeyboardKeycode, *code);
    send(*event, own);
}

void X11EventSystem::Tap::handleButton(const XIRawEvent& raw, bool down) {
    const std::int64_t own =
        ownUserData(system->matchPosted(*this, Expected::Kind::Button, raw.detail, down, 0, 0));
    if (raw.detail >= kFirstWheelButton && raw.detail < kFirstWheelButton + kWheelButtons) {
        // Smooth scrolling arrives as valuators, its emulated clicks are left out.
        if (down && !(raw.flags & XIPointerEmulated)) handleWheelClick(raw, own);
        return;
    }
    const std::int64_t number = buttonNumberOf(raw.detail);
    if (number < 0) return;
    const EventType type =
        number == kLeftButton    ? (down ? EventType::LeftMouseDown : EventType::LeftMouseUp)
        : number == kRightButton ? (down ? EventType::RightMouseDown : EventType::RightMouseUp)
                                 : (down ? EventType::OtherMouseDown : EventType::OtherMouseUp);
    auto event = newMouseEvent(nullptr, type, pointer(nullptr), number, system->clock_.nowNs());
    send(*event, own);
}

void X11EventSystem::Tap::handleWheelClick(const XIRawEvent& raw, std::int64_t own) {
    // The wheel's buttons come in pairs, vertical first: up then down, left then right.
    const int index = raw.detail - kFirstWheelButton;
    const bool vertical = index < 2;
    const int amount = index % 2 == 0 ? 1 : -1;
    auto event = newScrollEvent(nullptr, ScrollUnit::Line, 2, vertical ? amount : 0,
                                vertical ? 0 : amount, system->clock_.nowNs());
    event->setLocation(pointer(nullptr));
    send(*event, own);
}

void X11EventSystem::Tap::handleMotion(const XIRawEvent& raw) {
    const DeviceAxes& axes = axesOf(raw.sourceid);
    double dx = 0, dy = 0, lines[2] = {0, 0};
    bool moved = false, scrolled = false;
    const double* value = raw.valuators.values;
    for (int i = 0; i < raw.valuators.mask_len * 8; ++i) {
        if (!XIMaskIsSet(raw.valuators.mask, i)) continue;
        const double v = *value++;
        if (i == kXValuator || i == kYValuator) {
            (i == kXValuator ? dx : dy) = v;
            moved = true;
        } else if (auto scroll = axes.scrolls.find(i); scroll != axes.scrolls.end()) {
            // Positive valuator deltas scroll down or right; the window system counts up
            // and left as positive.
            lines[scroll->second.vertical ? 0 : 1] -= v / scroll->second.increment;
            scrolled = true;
        }
    }
    if (moved) deliverMotion(axes, dx, dy);
    if (scrolled) deliverScroll(lines);
}

void X11EventSystem::Tap::deliverMotion(const DeviceAxes& axes, double dx, double dy) {
    const auto posted = system->matchPosted(*this, Expected::Kind::Motion, 0, false, dx, dy);
    // A posted motion comes back as it was posted, without asking the server: of its kind, and
    // where it was put, which is what an absolute move's values tell.
    Point location{dx, dy};
    EventType type = posted ? posted->motion : EventType::MouseMoved;
    bool relativeOnly = false; // the values cannot be a position
    if (!posted) {
        unsigned int state = heldButtons;
        if (auto moved = heldMoveTo(axes, dx, dy)) {
            location = *moved;
            relativeOnly = true;
        } else {
            location = pointer(&state);
        }
        type = (state & Button1Mask)   ? EventType::LeftMouseDragged
               : (state & Button3Mask) ? EventType::RightMouseDragged
               : (state & Button2Mask) ? EventType::OtherMouseDragged
                                       : EventType::MouseMoved;
    }
    const std::int64_t button = type == EventType::RightMouseDragged   ? kRightButton
                                : type == EventType::OtherMouseDragged ? kMiddleButton
                                                                       : kLeftButton;
    auto event = newMouseEvent(nullptr, type, location, button, system->clock_.nowNs());
    // An absolute device tells where, not how far: the tap works the distance out. So does an
    // absolute XTest move, which arrives on the relative XTest device: its values are where the
    // pointer now is rather than how far it went.
    const bool movedTo = !relativeOnly && lastLocation && dx == location.x && dy == location.y &&
                         (dx != location.x - lastLocation->x || dy != location.y - lastLocation->y);
    if (!axes.relative) {
        dx = dy = 0;
    } else if (movedTo) {
        dx = location.x - lastLocation->x;
        dy = location.y - lastLocation->y;
    }
    lastLocation = location;
    if (anchor && (location.x != anchor->x || location.y != anchor->y)) movedFromAnchor = true;
    event->setReal(EventField::MouseDeltaX, dx);
    event->setReal(EventField::MouseDeltaY, dy);
    send(*event, ownUserData(posted));
}

void X11EventSystem::Tap::deliverScroll(const double lines[2]) {
    auto event = newEvent(nullptr, EventType::ScrollWheel, system->clock_.nowNs());
    event->setReal(EventField::ScrollFixedPtDeltaAxis1, lines[0]);
    event->setReal(EventField::ScrollFixedPtDeltaAxis2, lines[1]);
    event->setInteger(EventField::ScrollDeltaAxis1, std::lround(lines[0]));
    event->setInteger(EventField::ScrollDeltaAxis2, std::lround(lines[1]));
    event->setReal(EventField::ScrollPointDeltaAxis1, lines[0] * kPixelsPerLine);
    event->setReal(EventField::ScrollPointDeltaAxis2, lines[1] * kPixelsPerLine);
    event->setInteger(EventField::ScrollIsContinuous, 1);
    send(*event, 0);
}

} // namespace platform::x11
