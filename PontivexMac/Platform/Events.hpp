// The window system's event services: event objects with numbered integer and floating-point
// fields, event sources with their key and button state, posting, and event taps that see (and
// may drop) events before applications do. Taps deliver on the run loop their source is added to.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/RunLoop.hpp"

namespace platform {

enum class EventType : std::uint32_t {
    Null = 0,
    LeftMouseDown = 1,
    LeftMouseUp = 2,
    RightMouseDown = 3,
    RightMouseUp = 4,
    MouseMoved = 5,
    LeftMouseDragged = 6,
    RightMouseDragged = 7,
    KeyDown = 10,
    KeyUp = 11,
    FlagsChanged = 12,
    ScrollWheel = 22,
    OtherMouseDown = 25,
    OtherMouseUp = 26,
    OtherMouseDragged = 27,
    TapDisabledByTimeout = 0xFFFFFFFE,
    TapDisabledByUserInput = 0xFFFFFFFF,
};

// Field numbers as the window system numbers them.
enum class EventField : std::uint32_t {
    MouseEventNumber = 0,
    MouseClickState = 1,
    MouseButtonNumber = 3,
    MouseDeltaX = 4,
    MouseDeltaY = 5,
    KeyboardAutorepeat = 8,
    KeyboardKeycode = 9,
    ScrollDeltaAxis1 = 11,
    ScrollDeltaAxis2 = 12,
    SourceUserData = 42,
    SourceStateID = 45,
    ScrollIsContinuous = 88,
    ScrollFixedPtDeltaAxis1 = 93,
    ScrollFixedPtDeltaAxis2 = 94,
    ScrollPointDeltaAxis1 = 96,
    ScrollPointDeltaAxis2 = 97,
};

// Event flags (modifier masks).
inline constexpr std::uint64_t kFlagAlphaShift = 0x10000;
inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagAlternate = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;
inline constexpr std::uint64_t kFlagSecondaryFn = 0x800000;

enum class SourceState : std::int32_t { Private = -1, CombinedSession = 0, HIDSystem = 1 };
enum class TapLocation : std::uint32_t { HID = 0, Session = 1, AnnotatedSession = 2 };
enum class TapPlacement : std::uint32_t { HeadInsert = 0, TailAppend = 1 };
enum class TapOptions : std::uint32_t { Default = 0, ListenOnly = 1 };
enum class ScrollUnit : std::uint32_t { Pixel = 0, Line = 1 };

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double minX() const { return x; }
    double maxX() const { return x + width; }
    double minY() const { return y; }
    double maxY() const { return y + height; }
    // Half-open, as the window system counts: the right and bottom edges lie outside.
    bool contains(Point p) const {
        return width > 0 && height > 0 && p.x >= x && p.x < x + width && p.y >= y &&
               p.y < y + height;
    }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// One event. Integer and floating-point reads of a field see the same value: writing either kind
// sets both (a floating-point value is truncated toward zero for the integer side).
class Event {
public:
    // Room for the fields an event of any kind is made with, so that making one allocates once.
    explicit Event(EventType type = EventType::Null) : type_(type) { fields_.reserve(8); }

    EventType type() const { return type_; }
    void setType(EventType type) { type_ = type; }
    Point location() const { return location_; }
    void setLocation(Point p) { location_ = p; }
    std::uint64_t flags() const { return flags_; }
    void setFlags(std::uint64_t flags) { flags_ = flags; }
    std::uint64_t timestamp() const { return timestamp_; }
    void setTimestamp(std::uint64_t ns) { timestamp_ = ns; }

    std::int64_t integer(EventField field) const;
    double real(EventField field) const;
    void setInteger(EventField field, std::int64_t value);
    void setReal(EventField field, double value);

private:
    struct Field {
        EventField number;
        std::int64_t integer;
        double real;
    };
    Field* find(EventField field);
    const Field* find(EventField field) const;

    EventType type_;
    Point location_{};
    std::uint64_t flags_ = 0;
    std::uint64_t timestamp_ = 0;
    std::vector<Field> fields_;
};

using EventRef = std::unique_ptr<Event>;

// Where created events come from: its state table and the user data it writes into field 42.
struct EventSource {
    SourceState state = SourceState::Private;
    std::int64_t userData = 0;
};
using EventSourceRef = std::shared_ptr<EventSource>;

// The callback of a tap: answers the event to pass on, or nullptr to drop it. For the
// tap-disabled notices the event is a blank one and the answer is ignored.
using TapCallback = Event* (*)(EventType type, Event* event, void* userInfo);

// One installed tap (the port of the tap). Its delivery state belongs to the event system.
class TapPort {
public:
    virtual ~TapPort() = default;
};
using TapPortRef = std::shared_ptr<TapPort>;

// A scroll line in pixels, as pixel and line scrolling convert.
inline constexpr double kPixelsPerLine = 10.0;

// Events as every event system makes them: stamped, with the source's user data and state (a
// missing source reads as private with no user data), and the fields of their kind.
EventRef newEvent(const EventSource* source, EventType type, std::uint64_t timestampNs);
EventRef newMouseEvent(const EventSource* source, EventType type, Point location,
                       std::int64_t button, std::uint64_t timestampNs);
EventRef newKeyboardEvent(const EventSource* source, std::uint16_t keyCode, bool down,
                          std::uint64_t timestampNs);
// Pixel amounts also read as lines (kPixelsPerLine each), line amounts also as pixels.
EventRef newScrollEvent(const EventSource* source, ScrollUnit unit, std::uint32_t wheelCount,
                        std::int32_t wheel1, std::int32_t wheel2, std::uint64_t timestampNs);

// The pointer buttons and modifier flags of a source state, read together.
struct PointerState {
    std::uint32_t buttons = 0; // bit n: button n held (0 left, 1 right, 2 middle)
    std::uint64_t flags = 0;
};

class EventSystem {
public:
    virtual ~EventSystem() = default;

    // Creation answers nullptr when the window system makes no source or event.
    virtual EventSourceRef createSource(SourceState state) = 0;
    virtual EventRef createMouseEvent(const EventSource* source, EventType type, Point location,
                                      std::int64_t button) = 0;
    virtual EventRef createKeyboardEvent(const EventSource* source, std::uint16_t keyCode,
                                         bool down) = 0;
    virtual EventRef createScrollEvent(const EventSource* source, ScrollUnit unit,
                                       std::uint32_t wheelCount, std::int32_t wheel1,
                                       std::int32_t wheel2, std::int32_t wheel3) = 0;
    // Posts an event into the event stream at the given location; it passes every enabled tap of
    // the session before it reaches applications.
    virtual void post(TapLocation location, EventRef event) = 0;

    virtual bool keyState(SourceState state, std::uint16_t keyCode) = 0;
    virtual bool buttonState(SourceState state, std::int64_t button) = 0;
    virtual std::uint64_t flagsState(SourceState state) = 0;
    // Buttons 0 to 2 and the flags; a window system that must be asked for them answers both
    // from one question.
    virtual PointerState pointerState(SourceState state);

    // A tap, enabled on creation; nullptr when it cannot be made.
    virtual TapPortRef createTap(TapLocation location, TapPlacement placement, TapOptions options,
                                 std::uint64_t mask, TapCallback callback, void* userInfo) = 0;
    // The run-loop source that delivers the tap's events; nullptr when it cannot be made.
    virtual RunLoopSourceRef createTapSource(const TapPortRef& port) = 0;
    virtual void enableTap(const TapPortRef& port, bool enable) = 0;
    virtual bool isTapEnabled(const TapPortRef& port) = 0;
    // Removes the tap; events waiting for it move on as if it had passed them.
    virtual void invalidateTap(const TapPortRef& port) = 0;
    // The tap's owner takes the keyboard and pointer for itself (true) while control is remote,
    // or gives them back (false); answers false when the window system refuses. Where a tap can
    // drop events itself there is nothing to take, and this always succeeds.
    virtual bool setTapExclusive(const TapPortRef& port, bool exclusive) {
        (void)port;
        (void)exclusive;
        return true;
    }
};

class SimulatedEventSystem;
EventSystem& liveEvents();
SimulatedEventSystem& simulatedEvents();
void setLiveEvents(EventSystem* backend);

} // namespace platform
