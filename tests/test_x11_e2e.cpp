// Two desktops as a user has them: two korvan processes, each on its own Xvfb server (A 1920 x
// 1080, B 2560 x 1440), with its own home and data directories, in its own network namespace
// joined to the other by a veth pair (discovery and the session run over it and nowhere else),
// paired beforehand through the core as a confirmed pairing leaves them. The test is the user's
// hands on A (XTest from a connection of its own) and watches both screens with windows of its
// own: the pointer crosses A's right edge and moves B's pointer, typed text reaches the window on
// B and no window on A, the clipboard crosses both ways, and the return edge and the emergency
// gesture give control back with no key or button left held on B; and korvan on B killed while
// it holds a key and a button there leaves nothing held once it runs again, and the two connect
// again.
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "linked_namespaces.hpp"
#include "namespace_skip.hpp"
#include "platform_fixtures.hpp"
#include "polling.hpp"
#include "vault_pairing.hpp"
#include "xvfb_server.hpp"

#include "Adapters/MacIdentityStore.hpp"
#include "App/MacAppModel.hpp"
#include "AppAPI/NativeSettings.hpp"
#include "Platform/Files.hpp"
#include "Platform/Keychain.hpp"
#include "Session/MacVault.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: the suite runs with every core busy, and under the sanitizers.
constexpr auto kConnectWithin = 90s;
constexpr auto kArriveWithin = 20s;
// The longest back-off between two attempts, with room for discovery to find the peer again and
// for the handshake under the sanitizers.
constexpr auto kReconnectWithin = 8s + 10s;

template <class Pred> bool eventually(Pred done, std::chrono::milliseconds within = kArriveWithin) {
    return test_support::eventually(done, within, 20ms);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Another X client on one server: the user's hands there (XTest), its pointer and key state, and
// a full-screen window with the input focus that records the keys it receives as text.
class XClient {
public:
    explicit XClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
    ~XClient() {
        if (display_) XCloseDisplay(display_);
    }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    bool connected() const { return display_ != nullptr; }
    Window root() const { return DefaultRootWindow(display_); }
    int width() const { return DisplayWidth(display_, DefaultScreen(display_)); }

    // ---- hands ----
    void key(KeySym sym, bool down) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down, CurrentTime);
        XSync(display_, False);
        pace();
    }
    void tap(KeySym sym) {
        key(sym, true);
        key(sym, false);
    }
    void type(const std::string& text) {
        for (char c : text) {
            const bool upper = c >= 'A' && c <= 'Z';
            const KeySym sym = c == ' ' ? XK_space : XStringToKeysym(std::string(1, c).c_str());
            if (upper) key(XK_Shift_L, true);
            tap(sym);
            if (upper) key(XK_Shift_L, false);
        }
    }
    void button(unsigned int number, bool down) {
        XTestFakeButtonEvent(display_, number, down, CurrentTime);
        XSync(display_, False);
        pace();
    }
    void click(unsigned int number) {
        button(number, true);
        button(number, false);
    }
    void moveTo(int x, int y) {
        XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
        XSync(display_, False);
        pace();
    }
    void moveBy(int dx, int dy) {
        XTestFakeRelativeMotionEvent(display_, dx, dy, CurrentTime);
        XSync(display_, False);
        pace();
    }

    // ---- what the server holds ----
    struct Pointer {
        int x = 0, y = 0;
        unsigned int mask = 0;
    };
    Pointer pointer() {
        Window r, c;
        int wx, wy;
        Pointer p;
        XQueryPointer(display_, root(), &r, &c, &p.x, &p.y, &wx, &wy, &p.mask);
        return p;
    }
    // Key codes the server reads as down.
    std::vector<int> keysDown() {
        char keys[32];
        XQueryKeymap(display_, keys);
        std::vector<int> down;
        for (int code = 0; code < 256; ++code)
            if (keys[code / 8] & (1 << (code % 8))) down.push_back(code);
        return down;
    }
    int keycode(KeySym sym) { return XKeysymToKeycode(display_, sym); }
    bool repeats(int keycode) {
        XKeyboardState state{};
        XGetKeyboardControl(display_, &state);
        return state.auto_repeats[keycode / 8] & (1 << (keycode % 8));
    }
    static constexpr unsigned int kButtons =
        Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask;
    // "keys=[..] buttons=0x.."; "nothing" when neither a key nor a button is down.
    std::string held() {
        const auto keys = keysDown();
        const unsigned int buttons = pointer().mask & kButtons;
        if (keys.empty() && buttons == 0) return "nothing";
        std::string text = "keys=[";
        for (int k : keys)
            text += std::to_string(k) + " ";
        return text + "] buttons=" + std::to_string(buttons);
    }

    // Whether a client other than this one shows a window (korvan's dashboard, which opens at
    // start where the desktop has no tray).
    bool otherWindowShown() {
        Window r, parent, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display_, root(), &r, &parent, &children, &count)) return false;
        bool shown = false;
        for (unsigned int i = 0; i < count && !shown; ++i) {
            XWindowAttributes attributes{};
            shown = children[i] != window_ &&
                    XGetWindowAttributes(display_, children[i], &attributes) &&
                    attributes.map_state == IsViewable;
        }
        if (children) XFree(children);
        return shown;
    }
    // Whether another client could take the pointer now; a successful grab is let go at once.
    bool pointerFree() {
        const int result = XGrabPointer(display_, root(), False, 0, GrabModeAsync, GrabModeAsync,
                                        None, None, CurrentTime);
        if (result == GrabSuccess) XUngrabPointer(display_, CurrentTime);
        XSync(display_, False);
        return result == GrabSuccess;
    }
    // Whether another client could take the keyboard now (korvan holds it while control is on
    // the other computer); a successful grab is let go at once.
    int lastGrab = -1;
    bool keyboardFree() {
        const int result =
            XGrabKeyboard(display_, root(), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (result == GrabSuccess) XUngrabKeyboard(display_, CurrentTime);
        XSync(display_, False);
        lastGrab = result;
        return result == GrabSuccess;
    }

    // ---- the window ----
    // A window over the whole screen, mapped on top, with the input focus; `more` selects more
    // input (ButtonPressMask: it records wheel clicks).
    void openWindow(long more = 0) {
        window_ = XCreateSimpleWindow(display_, root(), 0, 0, width(),
                                      DisplayHeight(display_, DefaultScreen(display_)), 0, 0, 0);
        XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask | more);
        XMapRaised(display_, window_);
        XSync(display_, False);
        ASSERT_TRUE(eventually([&] {
            XWindowAttributes attributes{};
            return XGetWindowAttributes(display_, window_, &attributes) &&
                   attributes.map_state == IsViewable;
        })) << "the test window was not mapped";
        focus();
    }
    // Gives the window the input focus (again) and answers whether it has it.
    bool focus() {
        XRaiseWindow(display_, window_);
        XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
        XSync(display_, False);
        Window focused = 0;
        int revert = 0;
        XGetInputFocus(display_, &focused, &revert);
        return focused == window_;
    }
    // The text of the key presses the window received so far.
    const std::string& typed() {
        while (XPending(display_)) {
            XEvent e;
            XNextEvent(display_, &e);
            if (e.type == ButtonPress && e.xbutton.button >= Button4 && e.xbutton.button <= 7)
                wheel_.push_back(e.xbutton.button);
            if (e.type != KeyPress) continue;
            char text[8] = {};
            KeySym sym = 0;
            const int n = XLookupString(&e.xkey, text, sizeof text, &sym, nullptr);
            typed_.append(text, static_cast<std::size_t>(n > 0 ? n : 0));
        }
        return typed_;
    }
    // The wheel buttons the window saw pressed so far (4 up, 5 down, 6 left, 7 right).
    const std::vector<unsigned int>& wheelClicks() {
        typed();
        return wheel_;
    }
    void forget() {
        typed();
        typed_.clear();
        wheel_.clear();
    }

private:
    // The user's hands are not instant: the other side sees each step on its own.
    static void pace() { std::this_thread::sleep_for(2ms); }

    Display* display_;
    Window window_ = 0;
    std::string typed_;
    std::vector<unsigned int> wheel_;
};

// One user's computer: its X server, its own home and data directories, and korvan running on
// them inside its network namespace.
struct Desktop {
    std::string name;
    std::unique_ptr<fixtures::XvfbServer> server;
    fs::path home;
    std::string deviceId;
    fixtures::Child korvan;

    fs::path dataHome() const { return home / "data"; }
    fs::path log() const { return home / "korvan.log"; }

    std::vector<std::string> environment() const {
        std::vector<std::string> env = {
            "HOME=" + home.string(),
            "XDG_DATA_HOME=" + dataHome().string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_CACHE_HOME=" + (home / "cache").string(),
            "XDG_STATE_HOME=" + (home / "state").string(),
            "XDG_RUNTIME_DIR=" + (home / "run").string(),
            "DISPLAY=" + server->display(),
            "XDG_SESSION_TYPE=x11",
            // No desktop bus here: the identity is kept in the file store, and nothing of the
            // machine's own session or logind is reached.
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-session-bus").string(),
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home / "no-system-bus").string(),
            "QT_QPA_PLATFORM=xcb",
            "QT_ACCESSIBILITY=0",
            "NO_AT_BRIDGE=1",
            "LANG=C.UTF-8",
        };
        for (const char* pass : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(pass))
                env.push_back(std::string(pass) + "=" + value);
        return env;
    }

    void start(const std::string& netns) {
        const int out = ::open(log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        fixtures::Spawn spawn;
        spawn.argv = {std::string(PX_BINARY_DIR) + "/korvan"};
        spawn.environment = environment();
        spawn.outFd = out;
        spawn.netns = netns;
        spawn.stopWithin = 15s; // the app model shuts down first, under the sanitizers slowly
        korvan = fixtures::Child(spawn);
        ::close(out);
    }
};

// Runs body with XDG_DATA_HOME naming the desktop's data directory, as korvan sees it there.
template <class Body> void withDataHome(const Desktop& desktop, Body&& body) {
    const char* before = std::getenv("XDG_DATA_HOME");
    const std::string saved = before ? before : "";
    ::setenv("XDG_DATA_HOME", desktop.dataHome().c_str(), 1);
    body();
    if (before)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

// The identity in the desktop's own store, as korvan opens it there without a Secret Service.
std::unique_ptr<MacVault> openVault(const Desktop& desktop) {
    std::unique_ptr<MacVault> vault;
    withDataHome(desktop, [&] {
        auto store = MacIdentityStore::open(
            std::string(MacIdentityStore::defaultNamespace), MacIdentityStore::defaultDirectory(),
            platform::fileKeychain(platform::defaultFileKeychainDirectory()));
        if (!store) return;
        auto opened = MacVault::open(std::move(*store));
        if (opened) vault = std::move(*opened);
    });
    return vault;
}

// The settings a confirmed pairing leaves (the peer selected, both Linux computers count as Macs,
// the listening side lists the peer as inbound), with the setup done and control on.
bool writeSettings(const Desktop& desktop, const std::string& peer, bool listens,
                   std::uint32_t scrollScale) {
    NativeSettings settings;
    settings.selected_peer = peer;
    settings.mac_peers = std::vector<std::string>{peer};
    settings.inbound_mac_peers =
        listens ? std::vector<std::string>{peer} : std::vector<std::string>{};
    settings.auto_connect = true;
    settings.paused = false;
    settings.setup_completed = true;
    settings.setup_step = 4;
    settings.language = "en";
    settings.scroll_scale_permille = scrollScale;
    bool saved = false;
    withDataHome(desktop, [&] {
        const fs::path directory = platform::dataHome() / MacAppModel::kDirectory;
        std::error_code ignored;
        fs::create_directories(directory, ignored);
        saved = settings.save(directory / MacAppModel::kSettingsFile).has_value();
    });
    return saved;
}

class TwoDesktops : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) PX_SKIP_WITHOUT_NAMESPACES("needs root to create network namespaces");
        if (!fixtures::onPath("Xvfb")) PX_SKIP_WITHOUT_NAMESPACES("Xvfb is not installed");
        if (!fixtures::onPath("xclip")) PX_SKIP_WITHOUT_NAMESPACES("xclip is not installed");
        if (!fixtures::onPath("ip")) PX_SKIP_WITHOUT_NAMESPACES("ip (iproute2) is not installed");
        namespaces_ = std::make_unique<fixtures::LinkedNamespaces>("pxe2e-a", "pxe2e-b", "pxea",
                                                                   "pxeb", "10.78.0");
        if (!namespaces_->made())
            PX_SKIP_WITHOUT_NAMESPACES("network namespaces cannot be created here");
        ASSERT_TRUE(namespaces_->linked()) << "the veth pair between the namespaces failed";

        a.name = "A";
        b.name = "B";
        a.server = fixtures::XvfbServer::start("1920x1080x24");
        b.server = fixtures::XvfbServer::start("2560x1440x24");
        ASSERT_TRUE(a.server && b.server) << "Xvfb did not start";
        a.home = dir_.path() / "a";
        b.home = dir_.path() / "b";
        for (Desktop* d : {&a, &b}) {
            for (const char* sub : {"", "data", "config", "cache", "state", "run"}) {
                fs::create_directories(d->home / sub);
                fs::permissions(d->home / sub, fs::perms::owner_all);
            }
        }

        // B listens for A's connection; A connects to what discovery finds for B.
        auto vaultA = openVault(a);
        auto vaultB = openVault(b);
        ASSERT_TRUE(vaultA && vaultB) << "the identities could not be made";
        a.deviceId = vaultA->deviceID().value_or("");
        b.deviceId = vaultB->deviceID().value_or("");
        ASSERT_TRUE(vault_pairing::pairVaults(*vaultB, *vaultA)) << "pairing failed";
        vaultA.reset();
        vaultB.reset();
        ASSERT_TRUE(writeSettings(a, b.deviceId, false, scrollScale()));
        ASSERT_TRUE(writeSettings(b, a.deviceId, true, scrollScale()));

        handsA = std::make_unique<XClient>(a.server->display());
        screenB = std::make_unique<XClient>(b.server->display());
        ASSERT_TRUE(handsA->connected() && screenB->connected());

        b.start(namespaces_->b());
        a.start(namespaces_->a());
        ASSERT_TRUE(a.korvan.started() && b.korvan.started()) << "korvan did not start";
    }

    void TearDown() override {
        for (auto& owner : clipboardOwners_)
            owner.stop();
        // A copy that hangs shows where.
        if (HasFailure() && fixtures::onPath("gdb")) {
            for (Desktop* d : {&a, &b})
                if (d->korvan.running())
                    std::cerr << "---- threads of korvan on " << d->name << " ----\n"
                              << fixtures::run({"gdb", "-p", std::to_string(d->korvan.pid()),
                                                "-batch", "-ex", "thread apply all bt 16"},
                                               60s)
                                     .output;
        }
        // Both copies quit as on SIGTERM; the servers stay until then.
        a.korvan.stop();
        b.korvan.stop();
        if (HasFailure()) {
            for (const Desktop* d : {&a, &b})
                if (!d->home.empty())
                    std::cerr << "---- korvan on " << d->name << " ----\n" << readFile(d->log());
        }
        handsA.reset();
        screenB.reset();
    }

    // The scroll scale both sides are set to, in thousandths.
    virtual std::uint32_t scrollScale() const { return 1000; }

    // Both copies still run; otherwise says how each one ended.
    ::testing::AssertionResult bothRunning() {
        for (Desktop* d : {&a, &b})
            if (!d->korvan.running())
                return ::testing::AssertionFailure()
                       << "korvan on " << d->name << " ended with status "
                       << d->korvan.status().value_or(-1);
        return ::testing::AssertionSuccess();
    }

    // Moves A's pointer from the middle of its display right, past its right edge, until B's
    // pointer moves (nothing else moves it); tried again while the two are still connecting.
    bool crossOntoB(std::chrono::milliseconds within) {
        return cross(*handsA, {960, 540, 0}, 60, *screenB, within);
    }
    // The same with the user's hands on B, from the middle of B's display past its left edge.
    bool crossOntoA(std::chrono::milliseconds within) {
        return cross(*screenB, {1280, 720, 0}, -60, *handsA, within);
    }
    bool cross(XClient& hands, XClient::Pointer from, int step, XClient& other,
               std::chrono::milliseconds within) {
        const auto end = Clock::now() + within;
        const auto before = other.pointer();
        const auto moved = [&] {
            const auto now = other.pointer();
            return now.x != before.x || now.y != before.y;
        };
        while (Clock::now() < end && bothRunning()) {
            hands.moveTo(from.x, from.y);
            for (int steps = 0; steps < 40; ++steps) {
                hands.moveBy(step, 0);
                if (moved()) return true;
            }
            if (eventually(moved, 300ms)) return true;
        }
        return false;
    }

    // Moves A's pointer left, with control on B, until korvan on A lets the pointer go: the
    // pointer is back on A. Answers at once when it is.
    bool returnToA() {
        const auto end = Clock::now() + kArriveWithin;
        while (Clock::now() < end && bothRunning()) {
            handsA->moveBy(-80, 0);
            for (const auto until = Clock::now() + 20ms; Clock::now() < until;)
                if (handsA->pointerFree()) return true;
        }
        return false;
    }

    // xclip owns the clipboard of a server with the text (in the foreground, until stopped or
    // until another client takes the selection).
    void copyOn(const Desktop& desktop, const std::string& text) {
        const fs::path file = dir_.path() / ("copy-" + desktop.name);
        std::ofstream(file, std::ios::binary) << text;
        fixtures::Spawn xclip;
        xclip.argv = {"xclip",      "-display",   desktop.server->display(),
                      "-selection", "clipboard",  "-quiet",
                      "-i",         file.string()};
        clipboardOwners_[&desktop == &a ? 0 : 1] = fixtures::Child(xclip);
    }
    std::string pastedOn(const Desktop& desktop) {
        auto out = fixtures::run(
            {"xclip", "-display", desktop.server->display(), "-selection", "clipboard", "-o"}, 3s);
        return out.status == 0 ? out.output : std::string();
    }

    fixtures::TempDir dir_;
    std::unique_ptr<fixtures::LinkedNamespaces> namespaces_;
    Desktop a, b;
    std::unique_ptr<XClient> handsA;  // the user's hands on A and A's screen
    std::unique_ptr<XClient> screenB; // B's screen
    fixtures::Child clipboardOwners_[2];
};

TEST_F(TwoDesktops, OneKeyboardAndPointerDriveBothAndGiveControlBack) {
    // A window with the focus on each screen, over korvan's own: on A it stands for A's
    // applications, and it sees what they would get. The keys typed here reach A while korvan
    // is still starting there.
    ASSERT_TRUE(eventually(
        [&] { return handsA->otherWindowShown() && screenB->otherWindowShown(); }, kConnectWithin))
        << "korvan showed no window";
    handsA->openWindow();
    screenB->openWindow();
    ASSERT_TRUE(handsA->focus());
    handsA->type("local");
    ASSERT_TRUE(eventually([&] { return handsA->typed() == "local"; }))
        << "the window on A saw: " << handsA->typed();
    handsA->forget();

    // ---- the pointer crosses A's right edge and moves B's pointer ----
    ASSERT_TRUE(crossOntoB(kConnectWithin)) << "B's pointer never entered";
    const auto entered = screenB->pointer();
    EXPECT_LT(entered.x, 200) << "B's pointer did not enter at B's left edge";
    for (int i = 0; i < 10; ++i)
        handsA->moveBy(30, 20);
    EXPECT_TRUE(eventually([&] {
        const auto now = screenB->pointer();
        return now.x >= entered.x + 250 && now.y >= entered.y + 150;
    })) << "B's pointer went from "
        << entered.x << "," << entered.y << " to " << screenB->pointer().x << ","
        << screenB->pointer().y;

    // ---- text typed on A reaches the window on B and no window on A ----
    ASSERT_TRUE(screenB->focus());
    handsA->type("Hello B");
    EXPECT_TRUE(eventually([&] { return screenB->typed() == "Hello B"; }))
        << "the window on B saw: " << screenB->typed();
    EXPECT_EQ(handsA->typed(), "");
    EXPECT_TRUE(eventually([&] { return screenB->held() == "nothing"; })) << screenB->held();

    // ---- the clipboard crosses both ways ----
    copyOn(a, "copied on A");
    EXPECT_TRUE(eventually([&] { return pastedOn(b) == "copied on A"; }))
        << "B pastes: " << pastedOn(b);
    copyOn(b, "copied on B, zażółć");
    EXPECT_TRUE(eventually([&] { return pastedOn(a) == "copied on B, zażółć"; }))
        << "A pastes: " << pastedOn(a);

    // ---- the return edge: not while a key is held there, and then nothing stays held on B ----
    screenB->forget();
    handsA->key(XK_Shift_L, true);
    ASSERT_TRUE(eventually([&] { return !screenB->keysDown().empty(); }))
        << "the held Shift did not reach B";
    ASSERT_TRUE(eventually([&] {
        handsA->moveBy(-80, 0);
        return screenB->pointer().x < 100;
    })) << "B's pointer did not reach its left edge";
    for (int i = 0; i < 10; ++i)
        handsA->moveBy(-80, 0);
    EXPECT_FALSE(handsA->keyboardFree()) << "control came back while Shift was held on B";
    EXPECT_FALSE(screenB->keysDown().empty());
    handsA->key(XK_Shift_L, false);
    const bool returned = eventually([&] {
        handsA->moveBy(-80, 0);
        return handsA->keyboardFree();
    });
    ASSERT_TRUE(returned) << "A's keyboard is still grabbed (" << handsA->lastGrab << ")";
    EXPECT_TRUE(eventually([&] { return screenB->held() == "nothing"; })) << screenB->held();
    // Control is local again: A's pointer moves on A alone (once the return has put it at the
    // crossing point), and keys reach A's window.
    const auto bStays = screenB->pointer();
    EXPECT_LT(bStays.x, 100);
    EXPECT_TRUE(eventually([&] {
        handsA->moveBy(-20, 0);
        return handsA->pointer().x < 1800;
    })) << "A's pointer stays at "
        << handsA->pointer().x;
    ASSERT_TRUE(handsA->focus());
    handsA->tap(XK_q);
    EXPECT_TRUE(eventually([&] { return handsA->typed() == "q"; })) << handsA->typed();
    EXPECT_EQ(screenB->pointer().x, bStays.x);
    EXPECT_EQ(screenB->typed(), "");
    handsA->forget();

    // ---- the emergency gesture, with a key and a button held on B ----
    ASSERT_TRUE(crossOntoB(kArriveWithin)) << "B's pointer did not enter again";
    handsA->key(XK_Control_L, true);
    handsA->button(1, true);
    ASSERT_TRUE(eventually([&] {
        return !screenB->keysDown().empty() && (screenB->pointer().mask & Button1Mask);
    })) << "B holds "
        << screenB->held();
    for (int i = 0; i < 3; ++i)
        handsA->tap(XK_Escape);
    EXPECT_TRUE(eventually([&] { return screenB->held() == "nothing"; })) << screenB->held();
    EXPECT_TRUE(eventually([&] { return handsA->keyboardFree(); })) << "A's keyboard stays grabbed";
    handsA->button(1, false);
    handsA->key(XK_Control_L, false);
    // Control stays here: A's pointer moves on A, B's does not follow.
    const auto bAfter = screenB->pointer();
    const auto aBefore = handsA->pointer();
    handsA->moveBy(-200, -100);
    EXPECT_TRUE(eventually([&] { return handsA->pointer().x != aBefore.x; }));
    EXPECT_EQ(screenB->pointer().x, bAfter.x);
    EXPECT_EQ(screenB->held(), "nothing");
    EXPECT_TRUE(bothRunning());
}

// B's korvan dies (SIGKILL) while it holds a key and a button on B's server for A's user: the
// restarted korvan lets go of them before its session starts, switches the key's auto-repeat
// back on, and the two connect again within the back-off bound.
TEST_F(TwoDesktops, AKeyHeldThroughACrashIsLetGoAndThePairConnectsAgain) {
    ASSERT_TRUE(crossOntoB(kConnectWithin)) << "B's pointer never entered";
    const int x = screenB->keycode(XK_x);
    handsA->key(XK_x, true);
    handsA->button(1, true);
    ASSERT_TRUE(eventually([&] {
        const auto keys = screenB->keysDown();
        return std::find(keys.begin(), keys.end(), x) != keys.end() &&
               (screenB->pointer().mask & Button1Mask);
    })) << "B holds "
        << screenB->held();
    ASSERT_FALSE(screenB->repeats(x)) << "the injected key repeats on B";

    b.korvan.kill();
    ASSERT_NE(screenB->held(), "nothing") << "nothing stayed held on B after the crash";
    handsA->button(1, false);
    handsA->key(XK_x, false);
    ASSERT_TRUE(eventually([&] { return !screenB->otherWindowShown(); }))
        << "the crashed korvan's window stays";

    b.start(namespaces_->b());
    ASSERT_TRUE(eventually([&] { return screenB->otherWindowShown(); }, kConnectWithin))
        << "korvan on B showed no window after the restart";
    EXPECT_EQ(screenB->held(), "nothing");
    EXPECT_TRUE(screenB->repeats(x)) << "the key's auto-repeat stays off on B";

    // A crosses onto B again as soon as the back-off between A's attempts allows.
    EXPECT_TRUE(crossOntoB(kReconnectWithin))
        << "B's pointer did not enter within " << kReconnectWithin.count() << " s of B's restart";
    EXPECT_TRUE(bothRunning());
}

// Two clicks of each wheel button on one computer scroll the other as the scroll scale says, up,
// down, left and right, whichever computer the keyboard and pointer belong to: at the default
// scale a notch is a notch.
class TwoDesktopsScrolling : public TwoDesktops, public ::testing::WithParamInterface<int> {
protected:
    std::uint32_t scrollScale() const override { return static_cast<std::uint32_t>(GetParam()); }
};

TEST_P(TwoDesktopsScrolling, NotchesComeOutAsTheScrollScaleSaysEachWay) {
    ASSERT_TRUE(eventually(
        [&] { return handsA->otherWindowShown() && screenB->otherWindowShown(); }, kConnectWithin))
        << "korvan showed no window";
    handsA->openWindow(ButtonPressMask);
    screenB->openWindow(ButtonPressMask);
    std::vector<unsigned int> expected;
    for (unsigned int notch : {4u, 5u, 6u, 7u})
        expected.insert(expected.end(), static_cast<std::size_t>(2 * GetParam() / 1000), notch);
    // Each wheel button twice by the hands on one screen, then a key, which arrives after all
    // that the clicks gave on the other screen.
    const auto scroll = [&](XClient& hands, XClient& screen) {
        ASSERT_TRUE(screen.focus());
        screen.forget();
        hands.forget();
        for (unsigned int notch : {4u, 4u, 5u, 5u, 6u, 6u, 7u, 7u})
            hands.click(notch);
        hands.tap(XK_q);
        ASSERT_TRUE(eventually([&] { return screen.typed() == "q"; })) << screen.typed();
        EXPECT_EQ(screen.wheelClicks(), expected);
        EXPECT_TRUE(hands.wheelClicks().empty());
    };

    ASSERT_TRUE(crossOntoB(kConnectWithin)) << "B's pointer never entered";
    scroll(*handsA, *screenB);
    ASSERT_TRUE(returnToA()) << "A's pointer stays grabbed (" << handsA->lastGrab << ")";
    ASSERT_TRUE(crossOntoA(kArriveWithin)) << "B's pointer did not cross onto A";
    scroll(*screenB, *handsA);
    EXPECT_TRUE(bothRunning());
}

INSTANTIATE_TEST_SUITE_P(ScrollScale, TwoDesktopsScrolling, ::testing::Values(500, 1000, 2000),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Permille" + std::to_string(info.param);
                         });

// The pointer comes back to A across B's left edge, and the user's hand moves A's pointer 300 px
// further left the moment korvan on A lets it go: nothing moves it after that, hand-back after
// hand-back.
TEST_F(TwoDesktops, NoMotionIsUndoneAfterAHandBack) {
    constexpr int kHandBacks = 50;
    constexpr int kMotion = 300;
    constexpr auto kWatch = 100ms;
    ASSERT_TRUE(eventually(
        [&] { return handsA->otherWindowShown() && screenB->otherWindowShown(); }, kConnectWithin))
        << "korvan showed no window";
    const int lastColumn = handsA->width() - 1; // where the pointer comes back on A
    std::vector<std::string> undone;
    for (int i = 0; i < kHandBacks; ++i) {
        ASSERT_TRUE(crossOntoB(i == 0 ? kConnectWithin : kArriveWithin))
            << "hand-back " << i << ": B's pointer did not enter";
        ASSERT_TRUE(returnToA()) << "hand-back " << i << ": A's pointer stays grabbed";
        handsA->moveBy(-kMotion, 0);
        const auto landed = handsA->pointer();
        const auto start = Clock::now();
        auto now = landed;
        while (Clock::now() - start < kWatch && now.x == landed.x && now.y == landed.y)
            now = handsA->pointer();
        if (landed.x > lastColumn - kMotion || now.x != landed.x || now.y != landed.y) {
            const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start);
            undone.push_back("hand-back " + std::to_string(i) + ": landed at " +
                             std::to_string(landed.x) + "," + std::to_string(landed.y) +
                             ", then at " + std::to_string(now.x) + "," + std::to_string(now.y) +
                             " after " + std::to_string(ms.count()) + " ms");
        }
    }
    std::string list;
    for (const auto& line : undone)
        list += "\n  " + line;
    EXPECT_TRUE(undone.empty()) << undone.size() << " of " << kHandBacks
                                << " motions were undone:" << list;
    EXPECT_TRUE(bothRunning());
}

} // namespace
