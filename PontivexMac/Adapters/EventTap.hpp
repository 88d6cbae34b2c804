// Captures this Mac's keyboard, pointer and scroll input through a session event tap, hands each
// event to the session controller as one CapturedInput, tracks what is physically held, and
// swallows everything while control is remote (hiding the cursor meanwhile). Escape pressed three
// times, each within 1.0 s of the previous press, gives control back at once. The tap is bound to
// the run loop of the thread that constructs it; every call and callback happens on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <variant>

#include "Adapters/MacCursorVisibility.hpp"
#include "AppAPI/CapturedInput.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Events.hpp"
#include "Platform/Privacy.hpp"
#include "Platform/RunLoop.hpp"
#include "result.hpp"

enum class EventTapError : std::uint8_t {
    inputMonitoringRequired,
    accessibilityRequired,
    couldNotCreateTap
};

class EventTap {
public:
    // The event types the tap listens to: moves and drags, buttons, scrolling, keys and flags.
    static constexpr std::uint64_t kEventMask = 0x0E401CFE;
    static constexpr std::uint16_t kEscapeKeyCode = 53;
    static constexpr int kEmergencyPresses = 3;
    static constexpr double kEmergencyInterval = 1.0; // seconds between counted presses

    // The platform the tap runs on; live() is this process's desktop.
    struct System {
        platform::EventSystem* events;
        platform::PrivacyService* privacy;
        platform::Clock* clock;
        static System live();
    };

    // What the session controller hears from the tap, and what it answers.
    struct Callbacks {
        std::function<void(const CapturedInput&)> handler{};
        std::function<void()> onDisabled{};  // the tap left remote mode on its own
        std::function<void()> onEmergency{}; // Escape pressed three times
        std::function<bool()> canRoute{};    // false returns control to local
        std::function<void(std::uint64_t)> onCapture{};
        std::function<bool()> forwardMotion{}; // true swallows motion in local mode too
    };

    // Without a cursor the tap builds the live one, whose failure (reported on the main queue)
    // leaves remote mode on the tap's run loop and calls onDisabled.
    EventTap(Callbacks callbacks, std::unique_ptr<MacCursorVisibility> cursor = nullptr,
             System system = System::live());
    ~EventTap();
    EventTap(const EventTap&) = delete;
    EventTap& operator=(const EventTap&) = delete;

    px::Result<void, EventTapError> start();
    void stop();
    bool setRemoteActive(bool want);
    bool isRemoteActive() const { return remoteActive_; }
    bool isClearToTransfer() const {
        return heldModifiers_.empty() && heldKeys_.empty() && heldButtons_.empty();
    }
    // Answers true when the event is to be swallowed.
    bool process(platform::Event& event, platform::EventType type);

    static bool isOwnInjection(const platform::Event& event);
    static bool hasInputMonitoring();
    static bool hasAccessibility();
    static bool requestInputMonitoring();
    static bool requestAccessibility();

    // What the tap believes is held, and its emergency count.
    const std::set<std::int64_t>& heldModifiers() const { return heldModifiers_; }
    const std::set<std::int64_t>& heldKeys() const { return heldKeys_; }
    const std::set<std::int64_t>& heldButtons() const { return heldButtons_; }
    std::int64_t escapeCount() const { return escapeCount_; }
    bool isInstalled() const { return port_ != nullptr; }
    MacCursorVisibility& cursor() { return *cursor_; }

private:
    static platform::Event* tapCallback(platform::EventType type, platform::Event* event,
                                        void* userInfo);
    void remoteCheck();
    void handleMotion(const platform::Event& event);
    void handleScroll(const platform::Event& event);
    void handleButton(const platform::Event& event, platform::EventType type);
    // The held sets from what the event system reads as down now.
    void seedHeld();
    void handleKey(const platform::Event& event, platform::EventType type);
    void handleFlagsChanged(const platform::Event& event);

    // Lets the cursor's failure block find out whether the tap still exists.
    struct Liveness {
        EventTap* tap;
    };

    System system_;
    std::shared_ptr<Liveness> liveness_;
    std::optional<platform::Point> previousLocalMotion_;
    std::function<void(const CapturedInput&)> handler_;
    std::function<void()> onDisabled_;
    std::function<bool()> canRoute_;
    std::function<bool()> forwardMotion_;
    std::function<void(std::uint64_t)> onCapture_;
    platform::TapPortRef port_;
    platform::RunLoopSourceRef source_;
    std::shared_ptr<platform::RunLoop> runLoop_;
    bool remoteActive_ = false;
    std::unique_ptr<MacCursorVisibility> cursor_;
    std::int64_t escapeCount_ = 0;
    double lastEscapeTime_ = 0;
    std::function<void()> onEmergency_;
    std::set<std::int64_t> heldModifiers_;
    std::set<std::int64_t> heldKeys_;
    std::set<std::int64_t> heldButtons_;
};
