/*
 * Replays a peer's pointer, button, key and scroll input as local events inside the bounds of one
 * selected display. select sets the bounds and releases whatever was held. absolute, through
 * enterAt, must then place the pointer inside those bounds before relative moves, buttons, keys or
 * scrolls are accepted, and releaseAll ends that state. The injector tracks the keys and buttons
 * it pressed itself and derives the modifier flags from the held keys. It merges its own buttons
 * with the physically held ones so that moves become drags. Every event leaves through post, which
 * sets the flags and the tag.
 */
#include "Adapters/MacInputInjector.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "Adapters/PhysicalKey.hpp"

using platform::EventType;

namespace {

// Physical buttons the live default reads: left, right and the middle one.
constexpr std::int64_t kReadButtons = 3;
// Scroll amounts count in thirds of a pixel.
constexpr std::int64_t kScrollDivisor = 3;

std::int32_t clampToInt32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

} // namespace

// Delegates with empty hooks, so each hook takes the live default chosen in the other constructor.
MacInputInjector::MacInputInjector() : MacInputInjector(Calls{}) {}

MacInputInjector::MacInputInjector(Calls calls, platform::EventSystem& events,
                                   platform::PrivacyService& privacy)
    : events_(events), source_(events.createSource(platform::SourceState::Private)),
      accessibility_(std::move(calls.accessibility)), postEvent_(std::move(calls.postEvent)) {
    // The default hooks capture privacy and events by reference, so both must outlive the
    // injector. The default post always reports success.
    if (!accessibility_) accessibility_ = [&privacy] { return privacy.accessibilityTrusted(); };
    if (!postEvent_)
        postEvent_ = [&events](platform::EventRef event) {
            events.post(platform::TapLocation::HID, std::move(event));
            return true;
        };
    // Read together where both are live: a pointer move asks for both, and some window systems
    // answer only across a round trip.
    physical_ = [&events, buttons = std::move(calls.physicalButtons),
                 flags = std::move(calls.physicalFlags)] {
        // The session's pointer state is queried only when at least one of the two hooks is
        // missing.
        auto held = buttons && flags ? platform::PointerState{}
                                     : events.pointerState(platform::SourceState::CombinedSession);
        if (buttons) {
            held.buttons = 0;
            // Only buttons 0 to 2 become bits; for example {0, 2, 5} gives 0b101.
            for (std::int64_t b : buttons())
                if (b >= 0 && b < kReadButtons) held.buttons |= 1u << b;
        }
        if (flags) held.flags = flags();
        return held;
    };
}

std::uint64_t MacInputInjector::injectedFlags() const {
    auto held = [&](std::uint16_t left, std::uint16_t right) {
        return keys_.count(left) > 0 || keys_.count(right) > 0;
    };
    std::uint64_t flags = 0;
    // A modifier counts as held when either its left or its right HID usage is held, for example
    // 0xE1 or 0xE5 for shift.
    if (held(0xE0, 0xE4)) flags |= platform::kFlagControl;
    if (held(0xE1, 0xE5)) flags |= platform::kFlagShift;
    if (held(0xE2, 0xE6)) flags |= platform::kFlagAlternate;
    if (held(0xE3, 0xE7)) flags |= platform::kFlagCommand;
    return flags;
}

bool MacInputInjector::post(platform::EventRef event, std::uint64_t flags) {
    if (!event) return false;
    event->setFlags(flags);
    event->setInteger(platform::EventField::SourceUserData, eventTag);
    return postEvent_(std::move(event));
}

void MacInputInjector::select(const platform::Rect& bounds) {
    // Everything is released before the bounds change, so nothing stays pressed on the display
    // being left.
    releaseAll();
    bounds_ = bounds;
}

void MacInputInjector::releaseAll() {
    // Ascending usages put the modifiers last, so each key goes up under the modifiers still held.
    while (!keys_.empty()) {
        std::uint16_t usage = *keys_.begin();
        // Each key is erased before its up is posted, so the flags sent with it describe only the
        // keys still held. Usages without a Mac key code are dropped without an event.
        keys_.erase(keys_.begin());
        if (auto code = PhysicalKey::macKeyCode(usage))
            post(events_.createKeyboardEvent(source_.get(), *code, false), injectedFlags());
    }
    for (std::int64_t number : buttons_) {
        EventType type = number == 0   ? EventType::LeftMouseUp
                         : number == 1 ? EventType::RightMouseUp
                                       : EventType::OtherMouseUp;
        post(events_.createMouseEvent(source_.get(), type, position_, number), pointerFlags());
    }
    buttons_.clear();
    // Until the next absolute call, moves, buttons, keys and scrolls are refused. The scroll
    // remainders start again from zero.
    entered_ = false;
    scrollVertical_ = 0;
    scrollHorizontal_ = 0;
}

bool MacInputInjector::absolute(std::int32_t x, std::int32_t y) {
    // Posts a plain move with button number 0 even while buttons are held. It fails without
    // posting when accessibility is off or the point lies outside the bounds.
    return enterAt(x, y) &&
           post(events_.createMouseEvent(source_.get(), EventType::MouseMoved, position_, 0),
                pointerFlags());
}

bool MacInputInjector::enterAt(std::int32_t x, std::int32_t y) {
    if (!accessibility_()) return false;
    platform::Point point{static_cast<double>(x), static_cast<double>(y)};
    if (!bounds_.contains(point)) return false;
    position_ = point;
    entered_ = true;
    return true;
}

bool MacInputInjector::relative(std::int32_t dx, std::int32_t dy) {
    if (!entered_ || !accessibility_()) return false;
    // The position is clamped to one point inside the max edges. With minX 0 and maxX 1920, 1900
    // plus 50 stops at 1919. Unlike the absolute forms, a relative move never fails on the bounds.
    position_.x = std::min(std::max(position_.x + dx, bounds_.minX()), bounds_.maxX() - 1);
    position_.y = std::min(std::max(position_.y + dy, bounds_.minY()), bounds_.maxY() - 1);
    return pointerMove();
}

// Requires an earlier entry and does not set entered_ itself; a rejected point leaves the position
// unchanged.
bool MacInputInjector::sharedPosition(std::int32_t x, std::int32_t y) {
    if (!entered_ || !accessibility_()) return false;
    platform::Point point{static_cast<double>(x), static_cast<double>(y)};
    if (!bounds_.contains(point)) return false;
    position_ = point;
    return pointerMove();
}

bool MacInputInjector::observeNativePosition(std::int32_t x, std::int32_t y) {
    if (!entered_ || !accessibility_()) return false;
    platform::Point point{static_cast<double>(x), static_cast<double>(y)};
    if (!bounds_.contains(point)) return false;
    // Only records the position and posts nothing, so the next relative move starts from this
    // point.
    position_ = point;
    return true;
}

bool MacInputInjector::pointerMove() {
    const auto physical = physical_();
    std::uint32_t held = physical.buttons;
    for (std::int64_t b : buttons_)
        held |= 1u << b;
    auto holds = [held](std::int64_t b) { return (held >> b) & 1u; };
    EventType type = holds(0)   ? EventType::LeftMouseDragged
                     : holds(1) ? EventType::RightMouseDragged
                     : holds(2) ? EventType::OtherMouseDragged
                                : EventType::MouseMoved;
    // Left decides the type first, while right and then other decide the number. With left and
    // right both held, this posts LeftMouseDragged with number 1.
    std::int64_t number = holds(1) ? 1 : holds(2) ? 2 : 0;
    return post(events_.createMouseEvent(source_.get(), type, position_, number),
                injectedFlags() | physical.flags);
}

bool MacInputInjector::button(std::int64_t number, bool down) {
    if (!entered_) return false;
    if (!accessibility_() || number < 0 || number > 2) return false;
    // The set changes before posting, so a repeated down, or an up for a button never pressed,
    // still posts its event.
    if (down)
        buttons_.insert(number);
    else
        buttons_.erase(number);
    static constexpr EventType kDown[] = {EventType::LeftMouseDown, EventType::RightMouseDown,
                                          EventType::OtherMouseDown};
    static constexpr EventType kUp[] = {EventType::LeftMouseUp, EventType::RightMouseUp,
                                        EventType::OtherMouseUp};
    EventType type = down ? kDown[number] : kUp[number];
    return post(events_.createMouseEvent(source_.get(), type, position_, number), pointerFlags());
}

bool MacInputInjector::key(std::uint16_t usage, bool down) {
    if (!entered_ || !accessibility_()) return false;
    auto code = PhysicalKey::macKeyCode(usage);
    // A usage with no Mac key code is refused before keys_ changes.
    if (!code) return false;
    if (down)
        keys_.insert(usage);
    else
        keys_.erase(usage);
    // Flags after the update: a modifier's own down carries its flag, its up does not.
    return post(events_.createKeyboardEvent(source_.get(), *code, down), injectedFlags());
}

bool MacInputInjector::scroll(std::int32_t vertical, std::int32_t horizontal) {
    if (!entered_ || !accessibility_()) return false;
    auto split = [](std::int64_t& remainder, std::int32_t amount) {
        std::int64_t sum = remainder + amount;
        // For example, 5 posts 1 and keeps 2. A following 1 makes 3, which posts 1 with no
        // remainder. -4 posts -1 and keeps -1.
        remainder = sum % kScrollDivisor; // truncated division keeps the sign of sum
        return clampToInt32(sum / kScrollDivisor);
    };
    std::int32_t postedVertical = split(scrollVertical_, vertical);
    std::int32_t postedHorizontal = split(scrollHorizontal_, horizontal);
    // Two wheel axes in pixel units, vertical first. A call whose quotients are both zero still
    // posts an event.
    return post(events_.createScrollEvent(source_.get(), platform::ScrollUnit::Pixel, 2,
                                          postedVertical, postedHorizontal, 0),
                injectedFlags());
}
