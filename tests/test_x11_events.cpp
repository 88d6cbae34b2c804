// The X11 event system, cursor and key table on a private Xvfb server: capture through the event
// tap of input another client produces with XTest, injection seen by a window of another client,
// own injections left out of capture, the grab while remote (the pointer held still, the emergency
// gesture still working), auto-repeat of injected keys, and the cursor.
#include <gtest/gtest.h>

#include "xvfb_fixture.hpp"

#include "Adapters/EventTap.hpp"
#include "Adapters/MacInputInjector.hpp"
#include "Adapters/PhysicalKey.hpp"
#include "Platform/KeyCodes.hpp"
#include "Platform/RunLoop.hpp"
#include "Platform/X11Cursor.hpp"
#include "Platform/X11Desktop.hpp"
#include "Platform/X11Events.hpp"
#include "Platform/X11Keys.hpp"
#include "Session/CoreHandles.hpp"
#include "platform_fixtures.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

using platform::x11::X11EventSystem;

// Another X client: the user's hands (XTest) and a window that records what it receives.
class OtherClient {
public:
    OtherClient() : display_(XOpenDisplay(nullptr)) {}
    ~OtherClient() {
        if (window_) XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    Display* get() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }

    void key(int xKey, bool down) { XTestFakeKeyEvent(display_, xKey, down, CurrentTime); }
    void tapKey(int xKey) {
        key(xKey, true);
        key(xKey, false);
    }
    void button(int b, bool down) { XTestFakeButtonEvent(display_, b, down, CurrentTime); }
    void moveBy(int dx, int dy) { XTestFakeRelativeMotionEvent(display_, dx, dy, CurrentTime); }
    void moveTo(int x, int y) { XTestFakeMotionEvent(display_, -1, x, y, CurrentTime); }
    void sync() { XSync(display_, False); }

    // A window at (100, 100), 400 x 300, taking keys, buttons and motion.
    void openWindow() {
        window_ = XCreateSimpleWindow(display_, root(), 100, 100, 400, 300, 0, 0, 0);
        XSelectInput(display_, window_,
                     KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                         PointerMotionMask | ExposureMask);
        XMapWindow(display_, window_);
        // Mapped once the first expose arrives.
        for (XEvent e;;) {
            XNextEvent(display_, &e);
            if (e.type == Expose) break;
        }
    }
    // Events the window got within the time limit, until `enough` says so.
    std::vector<XEvent> windowEvents(std::size_t enough, int waitMs = 3000) {
        std::vector<XEvent> got;
        for (int waited = 0; got.size() < enough && waited < waitMs; waited += 5) {
            while (XPending(display_)) {
                XEvent e;
                XNextEvent(display_, &e);
                if (e.type != Expose) got.push_back(e);
            }
            if (got.size() < enough) ::usleep(5000);
        }
        return got;
    }
    bool keyRepeats(int xKey) {
        XKeyboardState state{};
        XGetKeyboardControl(display_, &state);
        return state.auto_repeats[xKey / 8] & (1u << (xKey % 8));
    }
    int grabKeyboard() {
        int result =
            XGrabKeyboard(display_, root(), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (result == GrabSuccess) XUngrabKeyboard(display_, CurrentTime);
        sync();
        return result;
    }
    std::pair<int, int> pointer() {
        Window r, c;
        int x, y, wx, wy;
        unsigned int mask;
        XQueryPointer(display_, root(), &r, &c, &x, &y, &wx, &wy, &mask);
        return {x, y};
    }

private:
    Display* display_;
    Window window_ = 0;
};

constexpr int kEscape = 9, kA = 38, kLeftShift = 50, kCapsLock = 66;

class X11Events : public ::testing::Test {
protected:
    void SetUp() override {
        XVFB_OR_SKIP();
        events = X11EventSystem::create({});
        ASSERT_TRUE(events);
        loop = platform::RunLoop::current();
    }

    std::unique_ptr<EventTap> makeTap() {
        auto cursor = std::make_unique<MacCursorVisibility>([this] { return ++hides, hideOk; },
                                                            [this] { return ++shows, true; },
                                                            [] { return false; });
        return std::make_unique<EventTap>(
            EventTap::Callbacks{
                .handler = [this](const CapturedInput& input) { captured.push_back(input); },
                .onDisabled = [] {},
                .onEmergency = [this] { ++emergencies; },
                .canRoute = [] { return true; },
                .onCapture = [](std::uint64_t) {},
                .forwardMotion = [] { return false; },
            },
            std::move(cursor), EventTap::System{events.get(), &privacy, &platform::systemClock()});
    }

    // Puts the pointer somewhere through the other client, and forgets the motion seen.
    void placePointer(OtherClient& user, int x, int y) {
        user.moveTo(x, y);
        user.sync();
        runUntil([&] { return !captured.empty(); });
        captured.clear();
    }

    // Runs the loop until pred holds (at most five seconds).
    template <class Pred> bool runUntil(Pred pred) {
        for (int i = 0; i < 500 && !pred(); ++i)
            loop->runFor(10'000'000);
        return pred();
    }
    template <class T> std::vector<T> only() const {
        std::vector<T> out;
        for (auto& c : captured)
            if (auto* v = std::get_if<T>(&c)) out.push_back(*v);
        return out;
    }

    // A tap of the event system itself, not the adapter's, recording every event it gets.
    struct Seen {
        platform::EventType type;
        platform::Point location;
        std::int64_t userData;
        double dx, dy;
        double lines[2]; // a scroll's vertical and horizontal lines
    };
    struct RecordingTap {
        std::vector<Seen> seen;
        platform::TapPortRef port;
        platform::RunLoopSourceRef source;
    };
    std::unique_ptr<RecordingTap> recordingTap() {
        auto tap = std::make_unique<RecordingTap>();
        auto record = [](platform::EventType type, platform::Event* e, void* info) {
            using platform::EventField;
            static_cast<std::vector<Seen>*>(info)->push_back(
                {type,
                 e->location(),
                 e->integer(EventField::SourceUserData),
                 e->real(EventField::MouseDeltaX),
                 e->real(EventField::MouseDeltaY),
                 {e->real(EventField::ScrollFixedPtDeltaAxis1),
                  e->real(EventField::ScrollFixedPtDeltaAxis2)}});
            return e;
        };
        tap->port =
            events->createTap(platform::TapLocation::Session, platform::TapPlacement::HeadInsert,
                              platform::TapOptions::Default, ~std::uint64_t{0}, record, &tap->seen);
        if (!tap->port) return nullptr;
        tap->source = events->createTapSource(tap->port);
        if (!tap->source) return nullptr;
        loop->addSource(tap->source);
        return tap;
    }
    void removeTap(RecordingTap& tap) {
        loop->removeSource(tap.source);
        events->invalidateTap(tap.port);
    }

    std::unique_ptr<X11EventSystem> events;
    platform::x11::X11Privacy privacy;
    std::shared_ptr<platform::RunLoop> loop;
    std::vector<CapturedInput> captured;
    int hides = 0, shows = 0, emergencies = 0;
    bool hideOk = true;
};

TEST(X11Keys, EveryVirtualKeyHasAnXKeyAndComesBack) {
    for (const auto& [code, usage] : platform::virtualKeyUsages()) {
        auto xKey = platform::x11::xKeyOfVirtualKey(code);
        ASSERT_TRUE(xKey) << "virtual key " << code;
        EXPECT_EQ(platform::x11::virtualKeyOfXKey(*xKey), code);
    }
    EXPECT_EQ(platform::x11::usageOfEvdev(30), 0x04);  // A
    EXPECT_EQ(platform::x11::usageOfEvdev(125), 0xE3); // left Meta is the left GUI key
    EXPECT_EQ(platform::x11::xKeyOfVirtualKey(53), kEscape);
    EXPECT_FALSE(platform::x11::virtualKeyOfXKey(8)); // evdev 0 is no key
}

TEST_F(X11Events, TapCapturesKeysButtonsMotionAndScrollOfAnotherClient) {
    auto tap = makeTap();
    ASSERT_TRUE(tap->start());
    OtherClient user;
    placePointer(user, 500, 500);

    user.key(kLeftShift, true);
    user.tapKey(kA);
    user.key(kLeftShift, false);
    user.tapKey(kCapsLock);
    user.button(1, true);
    user.moveBy(7, -3);
    user.button(1, false);
    user.button(3, true);
    user.button(3, false);
    user.button(4, true);
    user.button(4, false);
    user.button(7, true);
    user.button(7, false);
    user.sync();
    ASSERT_TRUE(runUntil([&] { return only<captured::Scroll>().size() >= 2; }));

    using captured::Key;
    EXPECT_EQ(only<Key>(), (std::vector<Key>{{0xE1, PhysicalKey::kLeft, true},
                                             {0x04, PhysicalKey::kStandard, true},
                                             {0x04, PhysicalKey::kStandard, false},
                                             {0xE1, PhysicalKey::kLeft, false},
                                             {0x39, PhysicalKey::kStandard, true},
                                             {0x39, PhysicalKey::kStandard, false}}));
    EXPECT_EQ(only<captured::Button>(),
              (std::vector<captured::Button>{{0, true}, {0, false}, {1, true}, {1, false}}));
    auto moves = only<captured::Move>();
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].dx, 7);
    EXPECT_EQ(moves[0].dy, -3);
    EXPECT_EQ(moves[0].x, 507);
    EXPECT_EQ(moves[0].y, 497);
    // Up one line, then right one line (the window system counts left as positive).
    EXPECT_EQ(only<captured::Scroll>(), (std::vector<captured::Scroll>{{65536, 0}, {0, -65536}}));
    tap->stop();
}

TEST_F(X11Events, RelativeMotionKeepsComingAtTheScreenEdge) {
    auto tap = makeTap();
    ASSERT_TRUE(tap->start());
    OtherClient user;
    placePointer(user, 1919, 300);
    for (int i = 0; i < 3; ++i)
        user.moveBy(25, 0);
    user.sync();
    ASSERT_TRUE(runUntil([&] { return only<captured::Move>().size() >= 3; }));
    for (auto& move : only<captured::Move>()) {
        EXPECT_EQ(move.dx, 25);
        EXPECT_EQ(move.x, 1919);
    }

    // An absolute move (as tools post them) reads as the distance it went.
    captured.clear();
    user.moveTo(1800, 400);
    user.sync();
    ASSERT_TRUE(runUntil([&] { return !only<captured::Move>().empty(); }));
    EXPECT_EQ(only<captured::Move>().front(), (captured::Move{-119, 100, 1800, 400}));
}

TEST_F(X11Events, InjectionReachesAWindowAndIsNotCapturedAsInput) {
    OtherClient other;
    other.openWindow();
    auto tap = makeTap();
    ASSERT_TRUE(tap->start());

    MacInputInjector injector(MacInputInjector::Calls{}, *events, privacy);
    injector.select({0, 0, 1920, 1080});
    ASSERT_TRUE(injector.absolute(300, 250)); // inside the window: focus follows the pointer
    ASSERT_TRUE(injector.key(0x04, true));
    ASSERT_TRUE(injector.key(0x04, false));
    ASSERT_TRUE(injector.button(0, true));
    ASSERT_TRUE(injector.button(0, false));
    // A click every 40 pixels, as a trackpad's pixels add up.
    ASSERT_TRUE(injector.scroll(150, 0)); // 50 pixels: one click, ten pixels left over
    EXPECT_EQ(events->scrollRemainder().first, 10.0);
    ASSERT_TRUE(injector.scroll(90, 0)); // thirty more: the second click
    EXPECT_EQ(events->scrollRemainder().first, 0.0);

    auto got = other.windowEvents(9);
    std::vector<std::pair<int, unsigned>> seen; // type, key code or button
    for (auto& e : got) {
        if (e.type == KeyPress || e.type == KeyRelease) seen.emplace_back(e.type, e.xkey.keycode);
        if (e.type == ButtonPress || e.type == ButtonRelease)
            seen.emplace_back(e.type, e.xbutton.button);
        if (e.type == MotionNotify) {
            EXPECT_EQ(e.xmotion.x_root, 300);
            EXPECT_EQ(e.xmotion.y_root, 250);
        }
    }
    EXPECT_EQ(seen, (std::vector<std::pair<int, unsigned>>{{KeyPress, kA},
                                                           {KeyRelease, kA},
                                                           {ButtonPress, 1},
                                                           {ButtonRelease, 1},
                                                           {ButtonPress, 4},
                                                           {ButtonRelease, 4},
                                                           {ButtonPress, 4},
                                                           {ButtonRelease, 4}}));

    // The tap saw all of it come back and left it out; a key of the user still comes through.
    OtherClient user;
    user.tapKey(kA);
    user.sync();
    ASSERT_TRUE(runUntil([&] { return only<captured::Key>().size() >= 2; }));
    EXPECT_TRUE(only<captured::Move>().empty());
    EXPECT_TRUE(only<captured::Button>().empty());
    EXPECT_TRUE(only<captured::Scroll>().empty());
    EXPECT_EQ(only<captured::Key>().size(), 2u);
}

// Wheel clicks of another client on their way to the peer and back, as a session carries them:
// captured by the tap, scaled to wheel units by the pair's scroll scale, posted by the injector.
// The wheel clicks that come out are counted where the tap sees them come back.
TEST_F(X11Events, AWheelClickComesOutAsTheScrollScaleSays) {
    struct Case {
        const char* why;
        std::uint32_t permille;
        std::vector<int> in;  // wheel buttons clicked: 4 up, 5 down, 6 left, 7 right
        std::vector<int> out; // wheel buttons posted
    };
    const Case cases[] = {
        {"one click gives one click, each way of both axes", 1000, {4, 5, 6, 7}, {4, 5, 6, 7}},
        {"twice the scale gives two", 2000, {5, 6}, {5, 5, 6, 6}},
        {"half the scale: a click for every two, the half kept between them",
         500,
         {4, 4, 4, 7, 7},
         {4, 7}},
        {"half a click one way is used up by the other way first", 500, {5, 4, 4, 4}, {4}},
    };
    OtherClient user;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        events = X11EventSystem::create({}); // no remainder left by the case before
        ASSERT_TRUE(events);
        captured.clear();
        auto tap = makeTap();
        ASSERT_TRUE(tap->start());
        auto recorder = recordingTap();
        ASSERT_TRUE(recorder);
        MacInputInjector injector(MacInputInjector::Calls{}, *events, privacy);
        injector.select({0, 0, 1920, 1080});
        ASSERT_TRUE(injector.absolute(960, 540));
        ScrollHandle scale(px_scroll_new(c.permille));
        ASSERT_TRUE(scale);

        for (int button : c.in) {
            const auto before = only<captured::Scroll>().size();
            user.button(button, true);
            user.button(button, false);
            user.sync();
            ASSERT_TRUE(runUntil([&] { return only<captured::Scroll>().size() > before; }));
            const auto scroll = only<captured::Scroll>().back();
            std::int32_t vertical = 0, horizontal = 0;
            ASSERT_EQ(px_scroll_convert(scale.get(), scroll.vertical, scroll.horizontal, &vertical,
                                        &horizontal),
                      1);
            ASSERT_TRUE(injector.scroll(vertical, horizontal));
        }
        // A key posted after the scrolling comes back after every click posted before it.
        ASSERT_TRUE(injector.key(0x04, true));
        ASSERT_TRUE(injector.key(0x04, false));
        auto posted = [&](platform::EventType type) {
            std::vector<Seen> got;
            for (const auto& e : recorder->seen)
                if (e.type == type && e.userData == MacInputInjector::eventTag) got.push_back(e);
            return got;
        };
        ASSERT_TRUE(runUntil([&] { return !posted(platform::EventType::KeyUp).empty(); }));
        std::vector<int> out;
        for (const auto& e : posted(platform::EventType::ScrollWheel))
            out.push_back(e.lines[0] > 0 ? 4 : e.lines[0] < 0 ? 5 : e.lines[1] > 0 ? 6 : 7);
        EXPECT_EQ(out, c.out);
        removeTap(*recorder);
        tap->stop();
    }
}

TEST_F(X11Events, GrabHeldWhileRemoteAndTheEmergencyGestureStillWorks) {
    auto tap = makeTap();
    ASSERT_TRUE(tap->start());
    OtherClient user;
    EXPECT_EQ(user.grabKeyboard(), GrabSuccess);

    ASSERT_TRUE(tap->setRemoteActive(true));
    EXPECT_EQ(hides, 1);
    EXPECT_EQ(user.grabKeyboard(), AlreadyGrabbed);

    // Input still reaches the tap under the grab: a key goes to the peer, then three Escapes.
    user.tapKey(kA);
    for (int i = 0; i < 3; ++i)
        user.tapKey(kEscape);
    user.sync();
    ASSERT_TRUE(runUntil([&] { return emergencies == 1; }));
    EXPECT_FALSE(tap->isRemoteActive());
    EXPECT_EQ(only<captured::Key>().front(), (captured::Key{0x04, PhysicalKey::kStandard, true}));
    EXPECT_EQ(user.grabKeyboard(), GrabSuccess);
    EXPECT_EQ(shows, 1);

    // Leaving remote mode by hand lets go as well.
    ASSERT_TRUE(tap->setRemoteActive(true));
    EXPECT_EQ(user.grabKeyboard(), AlreadyGrabbed);
    tap->setRemoteActive(false);
    EXPECT_EQ(user.grabKeyboard(), GrabSuccess);
}

TEST_F(X11Events, PointerStaysWhereRemoteModeBeganWhileItsDeltasArriveIntact) {
    auto tap = makeTap();
    ASSERT_TRUE(tap->start());
    OtherClient user;
    placePointer(user, 800, 600);
    ASSERT_TRUE(tap->setRemoteActive(true));

    const std::vector<std::pair<int, int>> steps{{13, -7}, {-40, 25}, {3, 3}, {1500, 0}, {0, -900}};
    for (auto [dx, dy] : steps) {
        user.moveBy(dx, dy);
        user.sync();
        ASSERT_TRUE(runUntil([&] { return user.pointer() == std::pair{800, 600}; }));
    }
    ASSERT_TRUE(runUntil([&] { return only<captured::Move>().size() >= steps.size(); }));
    // An absolute move of another tool reads as its distance from the anchor.
    user.moveTo(850, 560);
    user.sync();
    ASSERT_TRUE(runUntil([&] { return only<captured::Move>().size() > steps.size(); }));
    loop->runFor(50'000'000); // the warps themselves make no motion of their own
    auto moves = only<captured::Move>();
    ASSERT_EQ(moves.size(), steps.size() + 1);
    for (std::size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ((std::pair{moves[i].dx, moves[i].dy}), steps[i]) << i;
    EXPECT_EQ((std::pair{moves.back().dx, moves.back().dy}), (std::pair{50, -40}));
    EXPECT_TRUE(runUntil([&] { return user.pointer() == std::pair{800, 600}; }));

    // Back in local mode the pointer moves again.
    tap->setRemoteActive(false);
    user.moveBy(10, 5);
    user.sync();
    loop->runFor(50'000'000);
    EXPECT_EQ(user.pointer(), (std::pair{810, 605}));
    tap->stop();
}

// Input the server sent just before remote mode began is read with its answer to where the
// pointer is; it is handed on then, not only once more input wakes the loop.
TEST_F(X11Events, InputArrivingAsRemoteModeBeginsIsNotHeldBack) {
    auto tap = makeTap();
    ASSERT_TRUE(tap->start());
    OtherClient user;
    placePointer(user, 800, 600);
    user.key(kA, true);
    user.sync();
    ASSERT_TRUE(tap->setRemoteActive(true));
    EXPECT_TRUE(runUntil([&] { return !only<captured::Key>().empty(); }));
    user.key(kA, false);
    user.sync();
    EXPECT_TRUE(runUntil([&] { return only<captured::Key>().size() == 2; }));
    tap->stop();
}

// The user's first motion after remote mode ends is kept: no warp back to where remote mode
// began lands after it, however close behind the motion of remote mode it comes.
TEST_F(X11Events, MotionRightAfterRemoteModeEndsStaysWhereItWent) {
    auto tap = makeTap();
    ASSERT_TRUE(tap->start());
    OtherClient user;
    for (int round = 0; round < 40; ++round) {
        placePointer(user, 800, 600);
        ASSERT_TRUE(tap->setRemoteActive(true));
        user.moveBy(37, -11);
        user.sync();
        ASSERT_TRUE(runUntil([&] { return !only<captured::Move>().empty(); }));
        tap->setRemoteActive(false);
        const int x = 300 + round, y = 200 + round;
        user.moveTo(x, y);
        user.sync();
        loop->runFor(5'000'000);
        ASSERT_EQ(user.pointer(), (std::pair{x, y})) << "round " << round;
        captured.clear();
    }
    tap->stop();
}

TEST_F(X11Events, RefusedGrabFailsRemoteModeAsARefusedHideDoes) {
    auto tap = makeTap();
    ASSERT_TRUE(tap->start());
    OtherClient holder;
    ASSERT_EQ(XGrabKeyboard(holder.get(), holder.root(), False, GrabModeAsync, GrabModeAsync,
                            CurrentTime),
              GrabSuccess);
    holder.sync();
    EXPECT_FALSE(tap->setRemoteActive(true));
    EXPECT_FALSE(tap->isRemoteActive());
    EXPECT_EQ(hides, 1);
    EXPECT_EQ(shows, 1); // the cursor came back
    XUngrabKeyboard(holder.get(), CurrentTime);
    holder.sync();
    EXPECT_TRUE(tap->setRemoteActive(true));
    tap->stop();
    EXPECT_EQ(holder.grabKeyboard(), GrabSuccess);
}

TEST_F(X11Events, InjectedKeyDoesNotRepeatWhileHeld) {
    OtherClient other;
    ASSERT_TRUE(other.keyRepeats(kA));
    MacInputInjector injector(MacInputInjector::Calls{}, *events, privacy);
    injector.select({0, 0, 1920, 1080});
    ASSERT_TRUE(injector.absolute(10, 10));
    ASSERT_TRUE(injector.key(0x04, true));
    EXPECT_FALSE(other.keyRepeats(kA));
    EXPECT_EQ(events->keysWithoutRepeat(), std::vector<int>{kA});
    ASSERT_TRUE(injector.key(0x04, false));
    EXPECT_TRUE(other.keyRepeats(kA));

    // Release-all lets go of it as well.
    ASSERT_TRUE(injector.key(0x04, true));
    injector.releaseAll();
    EXPECT_TRUE(other.keyRepeats(kA));
    EXPECT_TRUE(events->keysWithoutRepeat().empty());
}

TEST_F(X11Events, RepeatSwitchedOffBeforeACrashComesBackAtTheNextStart) {
    fixtures::TempDir dir;
    const auto record = dir.path() / "repeat";
    OtherClient other;
    {
        auto first = X11EventSystem::create({.repeatStateFile = record.string()});
        auto source = first->createSource(platform::SourceState::Private);
        first->post(platform::TapLocation::HID, first->createKeyboardEvent(source.get(), 0, true));
        EXPECT_FALSE(other.keyRepeats(kA));
        EXPECT_TRUE(std::filesystem::exists(record));
        // A crash: the process ends with the key held and its repeat off. Let the key go as
        // another client would, keeping the record and the switched-off repeat.
        std::filesystem::copy_file(record, dir.path() / "kept");
    }
    XKeyboardControl off{};
    off.key = kA;
    off.auto_repeat_mode = AutoRepeatModeOff;
    XChangeKeyboardControl(other.get(), KBKey | KBAutoRepeatMode, &off);
    other.sync();
    std::filesystem::rename(dir.path() / "kept", record);
    ASSERT_FALSE(other.keyRepeats(kA));

    auto next = X11EventSystem::create({.repeatStateFile = record.string()});
    EXPECT_TRUE(other.keyRepeats(kA));
    next.reset();
    EXPECT_FALSE(std::filesystem::exists(record));
}

// Typing never waits on the disk: the record is written when the system starts and left alone
// while keys go down and up, and it goes when the system ends.
TEST_F(X11Events, InjectedKeysWriteNoFile) {
    fixtures::TempDir dir;
    const auto record = dir.path() / "repeat";
    auto system = X11EventSystem::create({.repeatStateFile = record.string()});
    struct stat before {};
    ASSERT_EQ(::stat(record.c_str(), &before), 0);
    auto source = system->createSource(platform::SourceState::Private);
    OtherClient other;
    for (int i = 0; i < 30; ++i) {
        system->post(platform::TapLocation::HID,
                     system->createKeyboardEvent(source.get(), 0, true));
        system->post(platform::TapLocation::HID,
                     system->createKeyboardEvent(source.get(), 0, false));
    }
    EXPECT_TRUE(other.keyRepeats(kA));
    struct stat after {};
    ASSERT_EQ(::stat(record.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    system.reset();
    EXPECT_FALSE(std::filesystem::exists(record));
}

// What an earlier run left held through the posting device (a crash between a press and its
// release) is let go of when the next one starts.
TEST_F(X11Events, StartLetsGoOfWhatThePostingDeviceStillHolds) {
    OtherClient user;
    user.key(kA, true);
    user.key(kLeftShift, true);
    user.button(1, true);
    user.button(3, true);
    user.sync();
    ASSERT_TRUE(events->keyState(platform::SourceState::CombinedSession, 0));
    ASSERT_TRUE(events->buttonState(platform::SourceState::CombinedSession, 0));

    auto next = X11EventSystem::create({});
    ASSERT_TRUE(next);
    char keys[32] = {};
    XQueryKeymap(user.get(), keys);
    for (int key = 0; key < 256; ++key)
        EXPECT_FALSE(keys[key / 8] & (1 << (key % 8))) << "key " << key << " is still down";
    Window r, c;
    int x, y, wx, wy;
    unsigned int mask = 0;
    XQueryPointer(user.get(), user.root(), &r, &c, &x, &y, &wx, &wy, &mask);
    EXPECT_EQ(mask & (Button1Mask | Button2Mask | Button3Mask), 0u);
}

TEST_F(X11Events, StateComesFromTheServer) {
    OtherClient user;
    user.key(kLeftShift, true);
    user.button(3, true);
    user.sync();
    EXPECT_TRUE(events->keyState(platform::SourceState::CombinedSession, 56)); // left Shift
    EXPECT_TRUE(events->buttonState(platform::SourceState::CombinedSession, 1));
    EXPECT_FALSE(events->buttonState(platform::SourceState::CombinedSession, 0));
    // Caps Lock may be left on by another test.
    EXPECT_EQ(events->flagsState(platform::SourceState::CombinedSession) &
                  ~platform::kFlagAlphaShift,
              platform::kFlagShift);
    // Both at once, as a pointer move reads them.
    const auto held = events->pointerState(platform::SourceState::CombinedSession);
    EXPECT_EQ(held.buttons, 1u << 1);
    EXPECT_EQ(held.flags & ~platform::kFlagAlphaShift, platform::kFlagShift);
    user.key(kLeftShift, false);
    user.button(3, false);
    user.sync();
    EXPECT_FALSE(events->keyState(platform::SourceState::CombinedSession, 56));
    EXPECT_EQ(events->pointerState(platform::SourceState::CombinedSession).buttons, 0u);
}

// A posted motion comes back through a tap as it was posted (its kind, its place and its source's
// user data) without the server being asked where the pointer is; the user's absolute move after
// it still reads as the distance from that place.
TEST_F(X11Events, PostedMotionComesBackAsItWasPosted) {
    auto tap = recordingTap();
    ASSERT_TRUE(tap);
    auto& seen = tap->seen;
    OtherClient user;
    user.moveTo(100, 100);
    user.sync();
    ASSERT_TRUE(runUntil([&] { return !seen.empty(); }));
    seen.clear();

    auto posting = events->createSource(platform::SourceState::Private);
    posting->userData = 77;
    events->post(platform::TapLocation::HID,
                 events->createMouseEvent(posting.get(), platform::EventType::LeftMouseDragged,
                                          {300, 250}, 0));
    ASSERT_TRUE(runUntil([&] { return !seen.empty(); }));
    EXPECT_EQ(seen[0].type, platform::EventType::LeftMouseDragged);
    EXPECT_EQ(seen[0].location, (platform::Point{300, 250}));
    EXPECT_EQ(seen[0].userData, 77);
    EXPECT_EQ(user.pointer(), (std::pair<int, int>{300, 250}));

    user.moveTo(400, 300);
    user.sync();
    ASSERT_TRUE(runUntil([&] { return seen.size() >= 2; }));
    EXPECT_EQ(seen[1].type, platform::EventType::MouseMoved);
    EXPECT_EQ(seen[1].location, (platform::Point{400, 300}));
    EXPECT_EQ(seen[1].userData, 0);
    EXPECT_EQ(seen[1].dx, 100);
    EXPECT_EQ(seen[1].dy, 50);
    removeTap(*tap);
}

// While the pointer is held, a move reads as the server has it, whether its values could be a
// position (the tap asks the server) or not (the tap works it out): its kind from the buttons
// held, its distance, and where it went, stopped by the screen's edge.
TEST_F(X11Events, HeldPointerMovesReadAsTheServerHasThem) {
    using platform::EventType;
    auto tap = recordingTap();
    ASSERT_TRUE(tap);
    auto& seen = tap->seen;
    OtherClient user;
    user.moveTo(3, 500);
    user.sync();
    ASSERT_TRUE(runUntil([&] { return !seen.empty(); }));
    ASSERT_TRUE(events->setTapExclusive(tap->port, true));

    struct Step {
        const char* what;
        std::vector<std::pair<int, bool>> buttons; // pressed or released before the move
        int dx, dy;
        EventType type;
        platform::Point location; // from (3, 500), where each move is undone
    };
    const Step steps[] = {
        {"back and down", {}, -2, 7, EventType::MouseMoved, {1, 507}},
        {"past the left edge", {}, -10, 4, EventType::MouseMoved, {0, 504}},
        {"left held, up", {{1, true}}, -1, -1, EventType::LeftMouseDragged, {2, 499}},
        {"left held, a move that could be a position",
         {},
         5,
         5,
         EventType::LeftMouseDragged,
         {8, 505}},
        {"right held", {{1, false}, {3, true}}, -3, 0, EventType::RightMouseDragged, {0, 500}},
        {"none held", {{3, false}}, 0, -6, EventType::MouseMoved, {3, 494}},
    };
    for (const auto& step : steps) {
        seen.clear();
        for (auto [button, down] : step.buttons)
            user.button(button, down);
        user.sync();
        ASSERT_TRUE(runUntil([&] { return seen.size() == step.buttons.size(); })) << step.what;
        seen.clear();
        user.moveBy(step.dx, step.dy);
        user.sync();
        ASSERT_TRUE(runUntil([&] { return !seen.empty(); })) << step.what;
        EXPECT_EQ(seen[0].type, step.type) << step.what;
        EXPECT_EQ(seen[0].location, step.location) << step.what;
        EXPECT_EQ((std::pair{seen[0].dx, seen[0].dy}),
                  (std::pair<double, double>{step.dx, step.dy}))
            << step.what;
        ASSERT_TRUE(runUntil([&] { return user.pointer() == std::pair{3, 500}; })) << step.what;
    }
    events->setTapExclusive(tap->port, false);
    removeTap(*tap);
}

TEST(X11Cursor, HidesNestAndWarpMovesThePointer) {
    XVFB_OR_SKIP();
    auto cursor = platform::x11::X11Cursor::create();
    ASSERT_TRUE(cursor);
    EXPECT_TRUE(cursor->hideCursor());
    EXPECT_TRUE(cursor->hideCursor());
    EXPECT_TRUE(cursor->showCursor());
    EXPECT_TRUE(cursor->hidden());
    EXPECT_TRUE(cursor->showCursor());
    EXPECT_FALSE(cursor->hidden());
    EXPECT_TRUE(cursor->showCursor()); // one too many changes nothing

    OtherClient other;
    ASSERT_TRUE(cursor->warpCursor({640, 480}));
    EXPECT_EQ(other.pointer(), (std::pair<int, int>{640, 480}));
}

} // namespace
