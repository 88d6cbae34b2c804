// The event system on an X server. Taps listen to XInput 2 raw events on the root window, each
// tap on its own connection whose descriptor is a source of the run loop of the thread that made
// it; they cannot drop events, so while control is remote the keyboard and pointer are grabbed on
// another connection of the tap instead (raw events still reach the tap under the grab). A grab
// does not hold the pointer still, so meanwhile the tap warps it back to where the grab began after
// each batch of motion: as with a hidden cursor cut loose from the mouse, the deltas keep coming
// and the local pointer stays put. Posting goes through XTest; key, button and modifier state come
// from the server. Events this system posted are recognised when they come back through a tap by
// matching what was posted, and carry the posting source's user data again.
//
// A key pressed by posting would auto-repeat on this side while held; its repeat is switched off
// until it is released. The keys that repeat when the system starts are written to a file then,
// and the file is removed when it ends, so that the next start after a crash switches back on
// what the crash left off; no key waits on the disk. That start also lets go of every key and
// button the crashed run left held through the posting device.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/Events.hpp"
#include "Platform/X11Connection.hpp"

namespace platform::x11 {

class X11EventSystem final : public EventSystem {
public:
    struct Options {
        std::string display{};         // empty: $DISPLAY
        std::string repeatStateFile{}; // empty: nothing is kept across runs
        Clock* clock = nullptr;        // the system clock when none
    };

    // nullptr when the server does not answer or lacks an extension.
    static std::unique_ptr<X11EventSystem> create(Options options);
    ~X11EventSystem() override;

    EventSourceRef createSource(SourceState state) override;
    EventRef createMouseEvent(const EventSource* source, EventType type, Point location,
                              std::int64_t button) override;
    EventRef createKeyboardEvent(const EventSource* source, std::uint16_t keyCode,
                                 bool down) override;
    EventRef createScrollEvent(const EventSource* source, ScrollUnit unit, std::uint32_t wheelCount,
                               std::int32_t wheel1, std::int32_t wheel2,
                               std::int32_t wheel3) override;
    void post(TapLocation location, EventRef event) override;
    bool keyState(SourceState state, std::uint16_t keyCode) override;
    bool buttonState(SourceState state, std::int64_t button) override;
    std::uint64_t flagsState(SourceState state) override;
    PointerState pointerState(SourceState state) override;
    TapPortRef createTap(TapLocation location, TapPlacement placement, TapOptions options,
                         std::uint64_t mask, TapCallback callback, void* userInfo) override;
    RunLoopSourceRef createTapSource(const TapPortRef& port) override;
    void enableTap(const TapPortRef& port, bool enable) override;
    bool isTapEnabled(const TapPortRef& port) override;
    void invalidateTap(const TapPortRef& port) override;
    bool setTapExclusive(const TapPortRef& port, bool exclusive) override;

    // X key codes whose auto-repeat is off because a posted press holds them.
    std::vector<int> keysWithoutRepeat() const;
    // Posted wheel scrolling not yet a whole click, in pixels (vertical, horizontal).
    std::pair<double, double> scrollRemainder() const;

    // What a posted event is expected to look like when it comes back through a tap.
    struct Expected {
        enum class Kind { Key, Button, Motion } kind;
        int detail = 0; // key code or button
        bool down = false;
        double x = 0, y = 0;
        std::int64_t userData = 0;
        std::uint64_t deadlineNs = 0;
        EventType motion = EventType::MouseMoved; // what a posted motion was
    };

private:
    struct Tap;
    X11EventSystem(std::unique_ptr<Connection> control, Options options, Clock& clock);
    std::shared_ptr<Tap> tapOf(const TapPortRef& port) const;
    void expect(Expected expected);
    // The posted event the raw one matches, if any.
    std::optional<Expected> matchPosted(Tap& tap, Expected::Kind kind, int detail, bool down,
                                        double x, double y);
    bool holdRepeat(int xKey, bool down);
    void recordRepeat();
    void restoreRecordedRepeat();
    void releaseOwnDeviceInput();
    unsigned int pointerMask();

    std::unique_ptr<Connection> control_;
    Clock& clock_;
    std::string repeatFile_;
    mutable std::mutex controlMutex_; // the control connection and what it changes
    std::map<int, bool> repeatOff_;   // keys switched off by us
    double scrollPixels_[2] = {0, 0};

    mutable std::mutex tapsMutex_;
    std::vector<std::weak_ptr<Tap>> taps_;
};

} // namespace platform::x11
