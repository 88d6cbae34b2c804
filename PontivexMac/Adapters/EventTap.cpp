/*
 * Captures session input through an event tap, turns each event into one CapturedInput for the
 * handler, and decides per event whether it is swallowed. start() checks both permissions and
 * seeds the held keys and buttons from the current key and button state. It then installs the tap
 * on the run loop of the thread that built the object; stop() removes the tap and leaves remote
 * mode. Each event goes through process(), which passes the tap's own injections, re-enables a tap
 * the system disabled, and checks routing before and after handing the event to its per-kind
 * handler. setRemoteActive() ties remote mode to hiding the cursor and, where the port exists, to
 * exclusive tap access, while the held sets feed isClearToTransfer().
 */
#include "Adapters/EventTap.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Adapters/MacInputInjector.hpp"
#include "Adapters/PhysicalKey.hpp"
#include "Platform/KeyCodes.hpp"

using platform::EventField;
using platform::EventType;

namespace {

constexpr std::int64_t kSeedKeyCodes = 128; // key codes 0 to 127
constexpr std::int64_t kSeedButtons = 3;    // left, right, middle
constexpr double kFixedPointOne = 65536.0;  // one line in 16.16 fixed point
// The int32 bounds as doubles let the conversions below clamp before casting, since converting an
// out-of-range double to an integer is undefined behaviour.
constexpr double kInt32Min = static_cast<double>(std::numeric_limits<std::int32_t>::min());
constexpr double kInt32Max = static_cast<double>(std::numeric_limits<std::int32_t>::max());

// The four motion kinds whose swallowing in local mode depends on forwardMotion_; process() routes
// the same four to handleMotion.
bool isMotion(EventType type) {
    return type == EventType::MouseMoved || type == EventType::LeftMouseDragged ||
           type == EventType::RightMouseDragged || type == EventType::OtherMouseDragged;
}

// A pointer delta as a whole number of points. Locally a sub-point motion is kept as one point so
// it is never lost; remotely it is dropped.
std::int32_t motionDelta(double value, bool local) {
    // NaN and infinities give no motion; std::clamp alone would pass NaN straight through to the
    // cast.
    if (!std::isfinite(value)) return 0;
    double truncated = std::trunc(std::clamp(value, kInt32Min, kInt32Max));
    // Example: a local 0.4 truncates to 0 and becomes 1, and a local -0.7 becomes -1; a remote 0.4
    // gives 0, and 2.9 gives 2 in either mode.
    if (local && value != 0.0 && truncated == 0.0) return value > 0 ? 1 : -1;
    return static_cast<std::int32_t>(truncated);
}

// Lines to 16.16 fixed point, halves away from zero.
std::int32_t scrollFixedPoint(double lines) {
    // Example: 1.5 lines gives 98304, a product of 0.5 rounds to 1 and -0.5 to -1, and finite
    // values beyond the int32 range saturate at its bounds.
    double product = lines * kFixedPointOne;
    // A non-finite product, whether from NaN or from lines large enough to overflow, becomes 0
    // rather than a bound.
    if (!std::isfinite(product)) return 0;
    return static_cast<std::int32_t>(std::clamp(std::round(product), kInt32Min, kInt32Max));
}

} // namespace

// The process-wide event system, privacy service and clock.
EventTap::System EventTap::System::live() {
    return System{&platform::liveEvents(), &platform::livePrivacy(), &platform::systemClock()};
}

// Liveness is shared so that blocks posted later can learn through a weak pointer whether this tap
// still exists; the destructor clears its pointer.
EventTap::EventTap(Callbacks callbacks, std::unique_ptr<MacCursorVisibility> cursor, System system)
    : system_(system), liveness_(std::make_shared<Liveness>(Liveness{this})),
      handler_(std::move(callbacks.handler)), onDisabled_(std::move(callbacks.onDisabled)),
      canRoute_(std::move(callbacks.canRoute)), forwardMotion_(std::move(callbacks.forwardMotion)),
      onCapture_(std::move(callbacks.onCapture)), runLoop_(platform::RunLoop::current()),
      cursor_(std::move(cursor)), onEmergency_(std::move(callbacks.onEmergency)) {
    if (!cursor_) {
        // The cursor reports failures on the main queue; the tap acts on them on its own loop.
        std::weak_ptr<Liveness> weak = liveness_;
        // The loop is held weakly as well, so a failure reported after the loop is gone is
        // dropped.
        std::weak_ptr<platform::RunLoop> loop = runLoop_;
        cursor_ = MacCursorVisibility::live([weak, loop] {
            auto target = loop.lock();
            if (!target) return;
            target->post([weak] {
                auto alive = weak.lock();
                if (!alive || !alive->tap) return;
                EventTap& tap = *alive->tap;
                // Re-checked on the loop, since a hide or show request made in between may have
                // cleared the failure.
                if (!tap.cursor_->failed()) return;
                tap.setRemoteActive(false);
                tap.onDisabled_();
            });
        });
    }
}

EventTap::~EventTap() {
    // stop() runs while the object is whole: it shows the cursor, drops exclusivity and
    // invalidates the port that carries this pointer as userInfo.
    stop();
    // Any failure block still queued then finds a null tap and returns.
    liveness_->tap = nullptr;
}

bool EventTap::isOwnInjection(const platform::Event& event) {
    // Events this program injects carry the injector's tag in their user-data field; process()
    // lets them through without capturing them again.
    return event.integer(EventField::SourceUserData) == MacInputInjector::eventTag;
}

bool EventTap::hasInputMonitoring() {
    return platform::livePrivacy().listenEventAccess();
}

bool EventTap::hasAccessibility() {
    return platform::livePrivacy().accessibilityTrusted();
}

bool EventTap::requestInputMonitoring() {
    return platform::livePrivacy().requestListenEventAccess();
}

bool EventTap::requestAccessibility() {
    return platform::livePrivacy().accessibilityTrustedWithPrompt(true);
}

px::Result<void, EventTapError> EventTap::start() {
    // The permissions are checked first, also while the tap runs.
    if (!system_.privacy->listenEventAccess())
        return px::unexpected(EventTapError::inputMonitoringRequired);
    if (!system_.privacy->accessibilityTrusted())
        return px::unexpected(EventTapError::accessibilityRequired);
    // Already installed: a repeated start succeeds without doing anything more.
    if (port_) return {};

    auto& events = *system_.events;
    // Seeded anew: what a failed earlier start recorded may have been released since, unseen.
    seedHeld();

    // This pointer becomes the userInfo that tapCallback casts back, so the port must not outlive
    // the tap; the destructor's stop() invalidates it.
    auto port =
        events.createTap(platform::TapLocation::Session, platform::TapPlacement::HeadInsert,
                         platform::TapOptions::Default, kEventMask, &EventTap::tapCallback, this);
    if (!port) return px::unexpected(EventTapError::couldNotCreateTap);
    auto source = events.createTapSource(port);
    if (!source) {
        // Without a source the new port is invalidated, so a failed start installs nothing and
        // port_ stays empty.
        events.invalidateTap(port);
        return px::unexpected(EventTapError::couldNotCreateTap);
    }
    // Read again now that the tap listens: a key let go between the first reading and the tap's
    // start would otherwise count as held for good, and the pointer could not cross until that
    // key was pressed once more. What changes from here on reaches the tap.
    seedHeld();
    // port_ and source_ are assigned only after both exist, so isInstalled() stays false on every
    // failure path; the tap is enabled last, once its source is on the loop.
    port_ = port;
    source_ = source;
    runLoop_->addSource(source_);
    events.enableTap(port_, true);
    return {};
}

// Queries key codes 0 to 127 and buttons 0 to 2 from the combined session state. Modifiers go to
// heldModifiers_, and any other down code goes to heldKeys_, including codes with no usage. Caps
// Lock is left out, matching handleFlagsChanged, which never records it as held.
void EventTap::seedHeld() {
    auto& events = *system_.events;
    const auto combined = platform::SourceState::CombinedSession;
    heldModifiers_.clear();
    heldKeys_.clear();
    heldButtons_.clear();
    for (std::int64_t code = 0; code < kSeedKeyCodes; ++code) {
        if (!events.keyState(combined, static_cast<std::uint16_t>(code))) continue;
        auto usage = PhysicalKey::usage(code);
        if (usage && PhysicalKey::isModifier(*usage))
            heldModifiers_.insert(code);
        else if (usage != PhysicalKey::kCapsLock)
            heldKeys_.insert(code);
    }
    for (std::int64_t button = 0; button < kSeedButtons; ++button)
        if (events.buttonState(combined, button)) heldButtons_.insert(button);
}

// Remote mode is left before the port is released, so setTapExclusive still reaches it; the held
// sets are cleared because nothing updates them once the tap is gone.
void EventTap::stop() {
    setRemoteActive(false);
    previousLocalMotion_.reset();
    heldModifiers_.clear();
    heldKeys_.clear();
    heldButtons_.clear();
    if (source_) runLoop_->removeSource(source_);
    if (port_) system_.events->invalidateTap(port_);
    source_.reset();
    port_.reset();
}

// canRoute_ is asked only when entering remote mode; leaving is always allowed. Returns true only
// when the wish was met, so setRemoteActive(true) with canRoute_ false returns false and leaves
// the cursor shown.
bool EventTap::setRemoteActive(bool want) {
    const bool allowed = want ? canRoute_() : true;
    const bool target = want && allowed;
    // The cursor is switched first and exclusivity then set to match its result.
    bool ok = cursor_->setRemote(target);
    if (port_) {
        // Where the tap cannot swallow input, the event system takes the keyboard and pointer
        // while remote; refused, remote mode fails as a refused hide does.
        const bool exclusive = system_.events->setTapExclusive(port_, target && ok);
        if (target && ok && !exclusive) {
            // Exclusivity was refused, so the cursor is shown again and the whole switch counts as
            // failed.
            cursor_->setRemote(false);
            ok = false;
        }
    }
    if (ok) {
        // A change of mode drops the last local position, so no fallback delta spans the switch.
        if (target != remoteActive_) previousLocalMotion_.reset();
        remoteActive_ = target;
    } else {
        // On any failure the tap ends up local, whatever was wished.
        remoteActive_ = false;
    }
    return allowed && ok;
}

void EventTap::remoteCheck() {
    // Runs before and after each dispatched event; it acts only in remote mode.
    if (!remoteActive_) return;
    if (!canRoute_() || cursor_->failed()) {
        setRemoteActive(false);
        onDisabled_();
    }
}

platform::Event* EventTap::tapCallback(EventType type, platform::Event* event, void* userInfo) {
    // Returning nullptr swallows the event; returning the event passes it on.
    if (!userInfo || !event) return event;
    auto* tap = static_cast<EventTap*>(userInfo);
    return tap->process(*event, type) ? nullptr : event;
}

bool EventTap::process(platform::Event& event, EventType type) {
    if (isOwnInjection(event)) return false;
    // The system switched the tap off, so remote mode ends, onDisabled_ is told and the tap is
    // re-enabled at once; the notice itself is passed on.
    if (type == EventType::TapDisabledByTimeout || type == EventType::TapDisabledByUserInput) {
        setRemoteActive(false);
        onDisabled_();
        if (port_) system_.events->enableTap(port_, true);
        return false;
    }
    remoteCheck();
    // Read before dispatch, so a motion's local outcome depends on forwardMotion_ as it arrives;
    // every event, motion or not, then reports its capture time.
    const bool localPass = isMotion(type) ? !forwardMotion_() : true;
    onCapture_(system_.clock->nowNs());

    switch (type) {
    case EventType::LeftMouseDown:
    case EventType::LeftMouseUp:
    case EventType::RightMouseDown:
    case EventType::RightMouseUp:
    case EventType::OtherMouseDown:
    case EventType::OtherMouseUp:
        handleButton(event, type);
        break;
    case EventType::MouseMoved:
    case EventType::LeftMouseDragged:
    case EventType::RightMouseDragged:
    case EventType::OtherMouseDragged:
        handleMotion(event);
        break;
    case EventType::ScrollWheel:
        handleScroll(event);
        break;
    case EventType::KeyDown:
    case EventType::KeyUp:
        handleKey(event, type);
        break;
    case EventType::FlagsChanged:
        handleFlagsChanged(event);
        break;
    default:
        break;
    }

    // Checked again because a handler may have changed routing.
    remoteCheck();
    // In remote mode every event is swallowed.
    if (remoteActive_) return true;
    // Locally, non-motion passes. Motion is swallowed only if forwardMotion_ was true before
    // dispatch and is still true now; otherwise it passes.
    if (localPass) return false;
    return forwardMotion_();
}

void EventTap::handleButton(const platform::Event& event, EventType type) {
    std::int64_t number;
    bool down;
    // Left and right take numbers 0 and 1 from the event type; other buttons take their number
    // from the event's field.
    switch (type) {
    case EventType::LeftMouseDown:
    case EventType::LeftMouseUp:
        number = 0;
        down = type == EventType::LeftMouseDown;
        break;
    case EventType::RightMouseDown:
    case EventType::RightMouseUp:
        number = 1;
        down = type == EventType::RightMouseDown;
        break;
    default:
        number = event.integer(EventField::MouseButtonNumber);
        down = type == EventType::OtherMouseDown;
        break;
    }
    // An up for a number never recorded leaves the set unchanged.
    if (down)
        heldButtons_.insert(number);
    else
        heldButtons_.erase(number);
    handler_(captured::Button{number, down});
}

// The event's own delta is used. Locally, an axis reading zero falls back to the change from the
// previous local location. Example: previous (100, 100), now (103, 98), both deltas 0: the move
// becomes 3 and -2.
void EventTap::handleMotion(const platform::Event& event) {
    const platform::Point location = event.location();
    platform::Point fallback{};
    if (previousLocalMotion_)
        fallback = {location.x - previousLocalMotion_->x, location.y - previousLocalMotion_->y};
    const bool local = !remoteActive_;
    if (local)
        previousLocalMotion_ = location;
    else
        previousLocalMotion_.reset();

    double dx = event.real(EventField::MouseDeltaX);
    double dy = event.real(EventField::MouseDeltaY);
    if (local && dx == 0.0) dx = fallback.x;
    if (local && dy == 0.0) dy = fallback.y;
    handler_(
        captured::Move{motionDelta(dx, local), motionDelta(dy, local), location.x, location.y});
}

void EventTap::handleScroll(const platform::Event& event) {
    // Each axis goes through scrollFixedPoint on its own.
    handler_(captured::Scroll{scrollFixedPoint(event.real(EventField::ScrollFixedPtDeltaAxis1)),
                              scrollFixedPoint(event.real(EventField::ScrollFixedPtDeltaAxis2))});
}

void EventTap::handleKey(const platform::Event& event, EventType type) {
    const std::int64_t code = event.integer(EventField::KeyboardKeycode);
    const bool down = type == EventType::KeyDown;
    if (down) {
        // Only fresh presses count; autorepeats neither add to the run nor restart it.
        if (code == kEscapeKeyCode && event.integer(EventField::KeyboardAutorepeat) == 0) {
            const double now = system_.clock->nowSeconds();
            // Example: presses at 0.0, 0.8 and 1.7 s each lie within 1.0 s of the previous one, so
            // the third fires; a gap of 1.2 s restarts the count at 1.
            if (now - lastEscapeTime_ <= kEmergencyInterval) {
                ++escapeCount_;
                lastEscapeTime_ = now;
                if (escapeCount_ >= kEmergencyPresses) {
                    // Control comes back; this press is not handed on and reaches local
                    // applications.
                    escapeCount_ = 0;
                    setRemoteActive(false);
                    onEmergency_();
                    return;
                }
            } else {
                escapeCount_ = 1;
                lastEscapeTime_ = now;
            }
        }
        // Every down is recorded, Escape and codes without a usage included, so isClearToTransfer
        // waits for their release.
        heldKeys_.insert(code);
    } else {
        heldKeys_.erase(code);
    }
    auto usage = PhysicalKey::usage(code);
    // Codes without a usage stay tracked but are never reported.
    if (!usage) return;
    handler_(captured::Key{*usage, PhysicalKey::location(*usage), down});
}

void EventTap::handleFlagsChanged(const platform::Event& event) {
    const std::int64_t code = event.integer(EventField::KeyboardKeycode);
    auto usage = PhysicalKey::usage(code);
    if (!usage) return;
    if (*usage == PhysicalKey::kCapsLock) {
        // Each flags change of the lock key, on or off, is one press and release.
        handler_(captured::Key{*usage, PhysicalKey::kStandard, true});
        handler_(captured::Key{*usage, PhysicalKey::kStandard, false});
        return;
    }
    const std::uint8_t location = PhysicalKey::location(*usage);
    if (PhysicalKey::isModifier(*usage)) {
        // Down only when its flag is set and this very key is not held yet, so with both keys of a
        // kind down, releasing one (the flag still set) is its release.
        const bool down = (event.flags() & platform::modifierFlagOfUsage(*usage)) != 0 &&
                          !heldModifiers_.count(code);
        if (down)
            heldModifiers_.insert(code);
        else
            heldModifiers_.erase(code);
        handler_(captured::Key{*usage, location, down});
        return;
    }
    // A flags change for a key that is not a modifier is reported as a release and clears any
    // modifier entry it had.
    heldModifiers_.erase(code);
    handler_(captured::Key{*usage, location, false});
}
