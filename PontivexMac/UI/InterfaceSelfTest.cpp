/*
 * Renders every screen of a fixed table offscreen on a preview model and checks it. Each screen
 * first puts the model into the state it shows, then renders the given view in a forced light or
 * dark appearance. It checks the view's width and the grabbed image, optionally saves the image as
 * a PNG file, and finally checks that the model was not set going. check() stops at the first
 * screen that fails. After the last screen it clears the pairing and requires the model to be idle
 * and paused. Failing to create the output folder or to write an image throws WriteFailed, which
 * runUISelfTest turns into a printed failure and status 1.
 */
#include "UI/InterfaceSelfTest.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <system_error>

#include <QApplication>
#include <QImage>
#include <QVBoxLayout>
#include <QWidget>

#include "App/MacAppModel.hpp"
#include "UI/Dashboard.hpp"
#include "UI/PageSupport.hpp"
#include "UI/PairingPanel.hpp"
#include "UI/PermissionSetup.hpp"
#include "UI/SelfCheckModel.hpp"
#include "UI/WorkspaceTheme.hpp"

namespace {

using WorkspaceTheme::Appearance;

constexpr int kPageWidth = 1220;
constexpr int kPageHeight = 760;
constexpr int kPermissionWidth = 820;
constexpr int kPermissionHeight = 600;
constexpr int kMinimumPageWidth = 1000;
constexpr int kPageSettleMs = 250;
constexpr int kShortSettleMs = 200;
// The setup screens cover steps 0 to 4.
constexpr int kSetupSteps = 5;
// Applied on all four sides, so an 820×600 window leaves the block at most 772×552.
constexpr int kPermissionPadding = 24;

// ---- the views of the screens ----

QWidget* dashboard(MacAppModel& model, WorkspacePage page) {
    return new Dashboard(model, page);
}

// The permission block as the startup page shows it: padded, top-leading, on the background.
QWidget* permissionSetup(MacAppModel& model, bool showFallback) {
    auto* area = new FilledArea(WorkspaceTheme::background);
    auto* layout = new QVBoxLayout(area);
    layout->setContentsMargins(kPermissionPadding, kPermissionPadding, kPermissionPadding,
                               kPermissionPadding);
    layout->addWidget(new PermissionSetup(model, showFallback));
    layout->addStretch(1);
    return area;
}

QWidget* pairingPanel(MacAppModel& model) {
    return new PairingPanel(model);
}

// ---- the table of screens ----

struct Context {
    MacAppModel& model;
    bool pausedAtStart;
};

struct Screen {
    std::string file;
    QSize window;
    Appearance appearance;
    int settleMs;
    // Checked after settling: a view narrower than 1000 pixels fails the screen.
    bool fullWidth; // the content must be at least kMinimumPageWidth wide
    // The model state the screen shows; false when the model refuses it.
    std::function<bool(Context&)> prepare;
    std::function<QWidget*(MacAppModel&)> view;
    // What rendering must have left alone.
    std::function<bool(const Context&)> unchanged;
    // The window takes the view's own size (a sheet), not `window`.
    bool fitted = false;
};

const char* schemeWord(Appearance appearance) {
    return appearance == Appearance::light ? "light" : "dark";
}

// Holds when no session or pairing is running and the paused flag still has the value it had when
// check() began.
bool nothingStarted(const Context& c) {
    return !c.model.sessionBusy() && !c.model.pairingBusy() &&
           c.model.settings().paused == c.pausedAtStart;
}

// Copies the settings, edits the copy and hands the whole copy back, so the model receives one
// complete settings value.
void changeSettings(MacAppModel& model, const std::function<void(NativeSettings&)>& change) {
    NativeSettings next = model.settings();
    change(next);
    model.setSettings(std::move(next));
}

std::vector<Screen> screens() {
    std::vector<Screen> list;
    const Appearance both[] = {Appearance::light, Appearance::dark};
    const QSize page(kPageWidth, kPageHeight);

    for (Appearance a : both) {
        // The counter restarts for each appearance, so both schemes produce the same numbered
        // names, e.g. mac-light-0.png and mac-dark-0.png for the first page.
        int i = 0;
        for (WorkspacePage shown : WorkspacePages::allCases)
            list.push_back(
                {std::string("mac-") + schemeWord(a) + "-" + std::to_string(i++) + ".png", page, a,
                 kPageSettleMs, true, [](Context&) { return true; },
                 [shown](MacAppModel& m) { return dashboard(m, shown); }, nothingStarted});
    }

    struct Permissions {
        const char* name;
        bool accessibility;
        bool inputMonitoring;
    };
    for (Appearance a : both)
        for (Permissions p :
             {Permissions{"missing", false, false}, Permissions{"partial", true, false},
              Permissions{"ready", true, true}})
            list.push_back({std::string("mac-permissions-") + schemeWord(a) + "-" + p.name + ".png",
                            QSize(kPermissionWidth, kPermissionHeight), a, kShortSettleMs, false,
                            [p](Context& c) {
                                c.model.setAccessibility(p.accessibility);
                                c.model.setInputMonitoring(p.inputMonitoring);
                                return true;
                            },
                            [fallback = !p.accessibility && !p.inputMonitoring](MacAppModel& m) {
                                return permissionSetup(m, fallback);
                            },
                            nothingStarted});

    for (Appearance a : both)
        for (int s = 0; s < kSetupSteps; ++s)
            list.push_back(
                {std::string("mac-setup-") + schemeWord(a) + "-" + std::to_string(s) + ".png", page,
                 a, kPageSettleMs, false,
                 [s](Context& c) {
                     // Running and connected, so that every step's facts hold in the preview.
                     c.model.setSetupVisible(true);
                     changeSettings(c.model, [s](NativeSettings& n) {
                         n.paused = false;
                         n.setup_step = static_cast<std::uint8_t>(s);
                     });
                     // Fails the screen when the model does not take the requested step.
                     return c.model.setupStep() == s;
                 },
                 [](MacAppModel& m) { return dashboard(m, WorkspacePage::overview); },
                 [](const Context& c) {
                     // The paused flag is checked against false here because prepare cleared it.
                     // nothingStarted would fail, since it expects the starting value.
                     return !c.model.settings().paused && !c.model.sessionBusy() &&
                            !c.model.pairingBusy();
                 }});

    for (Appearance a : both) {
        int j = 0;
        for (WorkspacePage shown :
             {WorkspacePage::overview, WorkspacePage::devices, WorkspacePage::displays})
            list.push_back(
                {std::string("mac-pair-") + schemeWord(a) + "-" + std::to_string(j++) + ".png",
                 page, a, kShortSettleMs, false,
                 [](Context& c) {
                     c.model.setSetupVisible(false);
                     const auto& peer = c.model.settings().selected_peer;
                     // Without a selected peer there is nothing to show as paired, and check()
                     // fails with status 1.
                     if (!peer) return false;
                     // Leaves the selected peer as the only trusted Mac peer. The nearby device
                     // below reuses its id and sets every compatibility flag, so the pairing rows
                     // show their compatible states.
                     changeSettings(c.model, [&](NativeSettings& n) { n.mac_peers = {{*peer}}; });
                     NearbyDevice device;
                     device.device_id = *peer;
                     device.role = "receiver";
                     device.purpose = "pairing";
                     device.platform = "mac";
                     device.input_compatible = true;
                     device.pairing_compatible = true;
                     device.comparison_compatible = true;
                     c.model.setNearby({device});
                     return true;
                 },
                 [shown](MacAppModel& m) { return dashboard(m, shown); },
                 [](const Context& c) {
                     return !c.model.sessionBusy() && !c.model.pairingBusy();
                 }});
    }

    // The single fitted screen: the empty size is never used, because the layout's fixed size
    // constraint gives the window the panel's own size.
    list.push_back({"mac-pairing-comparison.png", QSize(), Appearance::dark, kPageSettleMs, false,
                    [](Context& c) {
                        c.model.setSetupVisible(false);
                        // Restores the starting paused flag that the setup screens cleared, so
                        // nothingStarted holds here and the final check in check() can pass.
                        changeSettings(c.model,
                                       [&](NativeSettings& n) { n.paused = c.pausedAtStart; });
                        // A fixed code and a 64-character filler key put the panel into its
                        // comparison state.
                        c.model.setPairing({"compare", "123456", std::string(64, 'B')});
                        return true;
                    },
                    pairingPanel, nothingStarted, true});
    return list;
}

// ---- rendering ----

struct WriteFailed {};

// Renders one screen; false when it does not hold. Throws WriteFailed when its file cannot be
// written.
bool render(const Screen& screen, Context& context,
            const std::optional<std::filesystem::path>& output) {
    if (!screen.prepare(context)) return false;
    // Forced before any widget exists, so the window and view are built in the screen's
    // appearance. runUISelfTest clears the forcing afterwards.
    WorkspaceTheme::forceAppearance(screen.appearance);
    QWidget window(nullptr, Qt::Window);
    // Lets the window be shown, laid out and grabbed without appearing on screen.
    window.setAttribute(Qt::WA_DontShowOnScreen);
    if (!screen.fitted) window.resize(screen.window);
    WorkspaceTheme::apply(&window);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    if (screen.fitted) layout->setSizeConstraint(QLayout::SetFixedSize);
    QWidget* view = screen.view(context.model);
    layout->addWidget(view);
    window.show();
    // Lets layouts and deferred updates run before width and pixels are read.
    runMainLoopFor(screen.settleMs);

    if (screen.fullWidth && view->width() < kMinimumPageWidth) return false;
    const QImage image = window.grab().toImage();
    if (image.isNull()) return false;
    // Without an output folder the image is still grabbed and checked but not saved.
    if (output && !image.save(QString::fromStdString((*output / screen.file).string()), "PNG"))
        throw WriteFailed{};
    window.close();
    // Reports the screen's own check of the model state after rendering.
    return screen.unchanged(context);
}

int check(MacAppModel& model, const InterfaceSelfTestOptions& options) {
    if (options.output) {
        std::error_code error;
        std::filesystem::create_directories(*options.output, error);
        if (error) throw WriteFailed{};
    }
    Context context{model, model.settings().paused};
    // Builds a new table and stops at the first screen that fails, so later screens are not
    // rendered.
    for (const Screen& screen : screens())
        if (!render(screen, context, options.output)) return 1;
    model.setPairing({});

    // The run passes only if the model ends idle and paused. The comparison screen, the last one,
    // left paused at its starting value.
    if (model.sessionBusy() || model.pairingBusy() || !model.settings().paused) return 1;
    std::printf("Mac workspace UI passed: dashboard pages, the three permission states, setup "
                "steps and pairing rendered light and dark on a synthetic topology; input "
                "remains disabled.\n");
    std::fflush(stdout);
    return 0;
}

} // namespace

InterfaceSelfTestOptions InterfaceSelfTestOptions::fromEnvironment() {
    InterfaceSelfTestOptions options;
    if (const char* folder = std::getenv("TANDEMDESK_UI_TEST_OUTPUT")) options.output = folder;
    return options;
}

// Builds the table only for its names; no prepare or view function runs.
std::vector<std::string> interfaceSelfTestFiles() {
    std::vector<std::string> files;
    for (const Screen& screen : screens())
        files.push_back(screen.file);
    return files;
}

int runUISelfTest(const InterfaceSelfTestOptions& options) {
    SelfCheckModel model;
    int status = 1;
    try {
        status = check(*model, options);
    } catch (const WriteFailed&) {
        std::fputs(kInterfaceSelfTestFailed, stderr);
        status = 1;
    }
    // Reached after a normal result and after WriteFailed, so later code sees the normal
    // appearance again.
    WorkspaceTheme::forceAppearance(std::nullopt);
    return status;
}

int runUISelfTest() {
    return runUISelfTest(InterfaceSelfTestOptions::fromEnvironment());
}
