// Turns the peer's input into local events while the peer controls this Mac: keeps its own pointer
// inside the selected display's rectangle, remembers what it pressed so it can release it all, and
// tags every event so this Mac's own event tap lets it through.
#pragma once

#include <cstdint>
#include <functional>
#include <set>

#include "Platform/Events.hpp"
#include "Platform/Privacy.hpp"

class MacInputInjector {
public:
    // "KORVANIN", most significant byte first: written into the source user-data field of every
    // event this object posts.
    static constexpr std::int64_t eventTag = 0x4B4F5256414E494E;

    using PostEvent = std::function<bool(platform::EventRef)>;

    // The system calls of the injector. Those left empty take their live defaults: the
    // accessibility permission, posting at the HID level, and the buttons and flags held in the
    // combined session state of `events`.
    struct Calls {
        std::function<bool()> accessibility{};
        PostEvent postEvent{};
        std::function<std::set<std::int64_t>()> physicalButtons{};
        std::function<std::uint64_t()> physicalFlags{};
    };

    // Every call live (the default argument cannot name Calls{} inside the class).
    MacInputInjector();
    explicit MacInputInjector(Calls calls, platform::EventSystem& events = platform::liveEvents(),
                              platform::PrivacyService& privacy = platform::livePrivacy());
    MacInputInjector(const MacInputInjector&) = delete;
    MacInputInjector& operator=(const MacInputInjector&) = delete;

    bool isEntered() const { return entered_; }
    bool isClear() const { return keys_.empty() && buttons_.empty(); }
    platform::Point position() const { return position_; }
    const platform::Rect& bounds() const { return bounds_; }

    void select(const platform::Rect& bounds);
    void releaseAll();
    bool absolute(std::int32_t x, std::int32_t y);
    // As absolute, for a point this Mac put its cursor at itself: nothing is posted, so a motion
    // of the user's since then stands.
    bool enterAt(std::int32_t x, std::int32_t y);
    bool relative(std::int32_t dx, std::int32_t dy);
    bool sharedPosition(std::int32_t x, std::int32_t y);
    bool observeNativePosition(std::int32_t x, std::int32_t y);
    bool button(std::int64_t number, bool down);
    bool key(std::uint16_t usage, bool down);
    bool scroll(std::int32_t vertical, std::int32_t horizontal);

    // Scroll remainders not yet posted, in thirds of a pixel.
    std::int64_t scrollRemainderVertical() const { return scrollVertical_; }
    std::int64_t scrollRemainderHorizontal() const { return scrollHorizontal_; }

private:
    std::uint64_t injectedFlags() const;
    std::uint64_t pointerFlags() const { return injectedFlags() | physical_().flags; }
    bool post(platform::EventRef event, std::uint64_t flags);
    bool pointerMove();

    platform::EventSystem& events_;
    platform::EventSourceRef source_;
    std::set<std::uint16_t> keys_;
    std::set<std::int64_t> buttons_;
    platform::Point position_{};
    platform::Rect bounds_{};
    bool entered_ = false;
    std::int64_t scrollVertical_ = 0;
    std::int64_t scrollHorizontal_ = 0;
    std::function<bool()> accessibility_;
    PostEvent postEvent_;
    // Buttons 0 to 2 and the flags physically held.
    std::function<platform::PointerState()> physical_;
};
