/*
 * Runs the application shell around the app model: a tray icon carrying the command menu when the
 * desktop shows tray icons, or else the same menu in the dashboard window's menu bar. The window
 * is made on first show, hidden on close, and its geometry is read from and written to an INI
 * file. Every model change re-syncs the menu's status text and which commands are enabled.
 * Quitting goes through the model's shutdown before the process ends. Termination signals reach
 * the Qt loop as bytes on a socket pair, and an alarm ends the process should that quit stall.
 */
#include "UI/TandemdeskApp.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QScreen>
#include <QSettings>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include "App/AppBuildInformation.hpp"
#include "App/AppShell.hpp"
#include "App/MacAppModel.hpp"
#include "AppAPI/L10n.hpp"
#include "UI/Dashboard.hpp"
#include "UI/Localized.hpp"
#include "UI/WorkspaceTheme.hpp"

namespace {

constexpr const char* kGeometryKey = "TandemdeskDashboard/geometry";
constexpr int kDashboardMinimumHeight = 650;

QString productName() {
    return qtText(ProductBrand::productName);
}

// QSettings opens its file with a blocking open, so a named pipe there would hang the window for
// good. Only a regular file, or none yet, is handed to it; anything else is neither read nor
// replaced, and said once on standard error.
bool frameFileUsable(const std::filesystem::path& path) {
    struct stat st {};
    // When stat fails, the file counts as usable only if the error is ENOENT, so it can be
    // created. When stat succeeds, it counts only if it is a regular file. A missing file gives
    // true, while a directory, a pipe or a permission error gives false.
    if (::stat(path.c_str(), &st) != 0 ? errno == ENOENT : S_ISREG(st.st_mode)) return true;
    // std::exchange returns the old value, so the warning prints on the first refusal only,
    // however many saves or loads are refused later in the process.
    static bool said = false;
    if (!std::exchange(said, true))
        std::fprintf(stderr, "korvan: %s is not a regular file; the window's frame is kept there "
                             "no longer\n", path.c_str());
    return false;
}

} // namespace

// modelReference_ is built from model_ after the move, which relies on model_ being declared
// before it. The callbacks use only the weak reference, so they do nothing once the model is gone.
TandemdeskApp::TandemdeskApp(std::shared_ptr<MacAppModel> model, Options options)
    : model_(std::move(model)), modelReference_(model_), options_(std::move(options)) {
    if (!options_.terminate)
        options_.terminate = [](int status) { QCoreApplication::exit(status); };
    if (!options_.frameSettings) options_.frameSettings = shellFrameSettingsPath();
    // Closing the dashboard only hides it, so the process keeps running with no window shown. Only
    // quit() ends it.
    QApplication::setQuitOnLastWindowClosed(false);

    // The option, when set, overrides Qt's detection of a tray.
    const bool tray =
        options_.trayAvailable ? *options_.trayAvailable : QSystemTrayIcon::isSystemTrayAvailable();
    if (tray) {
        // This menu has no parent widget, so the destructor deletes it when there is a tray.
        menu_ = buildMenu(nullptr);
        tray_ = new QSystemTrayIcon(this);
        tray_->setIcon(
            QIcon(QPixmap::fromImage(WorkspaceTheme::korvanStatus(WorkspaceTheme::appearance()))));
        tray_->setToolTip(productName());
        tray_->setContextMenu(menu_);
        // Only a click or a double click shows the dashboard. The context click is left to the
        // tray's menu.
        connect(tray_, &QSystemTrayIcon::activated, this, [this](auto reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                showDashboard();
        });
        tray_->show();
    }
    // The token kept in observer_ holds the subscription. Any property change refreshes the whole
    // menu.
    if (model_) observer_ = model_->observeAll([this](AppProperty) { syncMenu(); });

    if (options_.listener) {
        requests_ =
            new QSocketNotifier(options_.listener->descriptor(), QSocketNotifier::Read, this);
        connect(requests_, &QSocketNotifier::activated, this, [this] {
            // A wake-up with no pending request shows nothing.
            if (options_.listener->takeRequests() > 0) showDashboard();
        });
    }
}

// window_ is a top-level widget with no parent, so it is deleted here. Without a tray, menu_ lies
// under the window's menu bar and goes with the window. With a tray, it is freed separately.
TandemdeskApp::~TandemdeskApp() {
    delete window_; // without a tray it owns the menu
    if (tray_) delete menu_;
}

// Called once: from the constructor when there is a tray, otherwise from the first showDashboard.
// The status action starts empty, and syncMenu fills it in.
QMenu* TandemdeskApp::buildMenu(QWidget* parent) {
    auto* menu = new QMenu(productName(), parent);
    actions_.status = menu->addAction(QString());
    actions_.settings = menu->addAction(localized("Ustawienia Korvan…"));
    menu->addSeparator();
    actions_.resume = menu->addAction(localized("Wznów sterowanie"));
    actions_.pause = menu->addAction(localized("Pauza"));
    actions_.emergencyReturn = menu->addAction(localized("Awaryjny powrót na Maca"));
    menu->addSeparator();
    actions_.quit = menu->addAction(localized("Zakończ"));
    actions_.quit->setShortcut(QKeySequence::Quit);
    // The application context lets the quit shortcut work from any window, not only from the menu.
    actions_.quit->setShortcutContext(Qt::ApplicationShortcut);

    connect(actions_.settings, &QAction::triggered, this, [this] { showDashboard(); });
    connect(actions_.resume, &QAction::triggered, this, [this] {
        if (auto model = modelReference_.lock()) model->startSession();
    });
    connect(actions_.pause, &QAction::triggered, this, [this] {
        if (auto model = modelReference_.lock()) model->pause(false);
    });
    connect(actions_.emergencyReturn, &QAction::triggered, this, [this] {
        if (auto model = modelReference_.lock()) model->emergencyReturn();
    });
    connect(actions_.quit, &QAction::triggered, this, [this] { quit(); });
    // menu_ must be set before syncMenu, which returns early while it is null.
    menu_ = menu;
    syncMenu();
    return menu;
}

void TandemdeskApp::syncMenu() {
    auto model = modelReference_.lock();
    // Before the menu exists, or after the model is gone, nothing is updated.
    if (!menu_ || !model) return;
    const TrayMenuState state = trayMenuState(*model);
    actions_.status->setText(QString::fromStdString(state.status));
    actions_.resume->setEnabled(state.resume);
    actions_.pause->setEnabled(state.pause);
    actions_.emergencyReturn->setEnabled(state.emergencyReturn);
}

void TandemdeskApp::launched() {
    auto model = modelReference_.lock();
    if (!model) return;
    // Without a tray the window is the only way in.
    if (!tray_ || showsDashboardAtLaunch(*model)) showDashboard();
}

void TandemdeskApp::showDashboard() {
    auto model = modelReference_.lock();
    if (!model) return;
    if (!window_) {
        auto* window = new QWidget(nullptr, Qt::Window);
        window->setAttribute(Qt::WA_DeleteOnClose, false); // closing only hides
        window->setWindowTitle(productName());
        window->setMinimumSize(kMinimumWidth, kMinimumHeight);
        window->resize(kWindowWidth, kWindowHeight);
        WorkspaceTheme::apply(window);
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        if (!tray_) {
            // The menu the tray would hold, so that "Zakończ" stays within reach.
            auto* bar = new QMenuBar(window);
            bar->addMenu(buildMenu(bar));
            layout->setMenuBar(bar);
        }
        // The first page depends on the model: the overview when opensOnOverview holds, otherwise
        // the start-up page.
        auto* dashboard = new Dashboard(
            *model, opensOnOverview(*model) ? WorkspacePage::overview : WorkspacePage::startup,
            window);
        dashboard->setMinimumSize(kMinimumWidth, kDashboardMinimumHeight);
        layout->addWidget(dashboard);

        QByteArray saved;
        if (frameFileUsable(*options_.frameSettings)) {
            QSettings frame(QString::fromStdString(options_.frameSettings->string()),
                            QSettings::IniFormat);
            saved = frame.value(kGeometryKey).toByteArray();
        }
        // With no saved frame, or one restoreGeometry rejects, the window is centred on its
        // screen. For an available area of 1440×900, the 1220×790 window moves to about (111, 56).
        if (saved.isEmpty() || !window->restoreGeometry(saved)) {
            if (QScreen* screen = window->screen())
                window->move(screen->availableGeometry().center() - window->rect().center());
        }
        // The filter catches Close, so the geometry is saved each time the user hides the window.
        window->installEventFilter(this);
        window_ = window;
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

bool TandemdeskApp::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::Close) saveFrame();
    // The event passes on unchanged, so the close still happens, which only hides the window.
    return QObject::eventFilter(watched, event);
}

void TandemdeskApp::saveFrame() {
    if (!window_ || !frameFileUsable(*options_.frameSettings)) return;
    QSettings frame(QString::fromStdString(options_.frameSettings->string()), QSettings::IniFormat);
    frame.setValue(kGeometryKey, window_->saveGeometry());
    // sync writes the file now rather than when the QSettings object is destroyed.
    frame.sync();
}

void TandemdeskApp::quit() {
    // A second call, from the menu or a signal, returns here and leaves the first shutdown
    // running.
    if (terminating_) return;
    terminating_ = true;
    saveFrame();
    auto model = modelReference_.lock();
    if (!model) {
        cancelTerminationDeadline();
        return options_.terminate(0);
    }
    // The process ends from the model's completion, once everything it runs has stopped.
    QPointer<TandemdeskApp> self(this);
    model->shutdown([self] {
        cancelTerminationDeadline();
        if (self) self->options_.terminate(0);
    });
}

// ---- termination signals ----

namespace {

// A quit that has not ended the process this long after the first termination signal (some
// call of the main thread or of a worker the shutdown waits for never returns) ends it at once.
constexpr unsigned kTerminationGraceSeconds = 10;

// A socket pair: the signal handler writes to end 1 and the event loop reads end 0. The value -1
// means it has not been made yet.
int signalPipe[2] = {-1, -1};
// 0 means no signal is pending. Otherwise it holds the first signal, which becomes the exit status
// if the deadline fires.
volatile sig_atomic_t firstSignal = 0;

void onTerminationSignal(int signal) {
    // The handler restores errno, because write may change it in the middle of interrupted code.
    const int saved = errno;
    const char byte = 1;
    // The socket is non-blocking, so a full buffer drops the byte instead of blocking in the
    // handler. One byte already queued is enough to wake the loop.
    [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
    // Only the first signal arms the alarm. Later ones keep the same deadline and reach quit(),
    // which ignores them.
    if (firstSignal == 0) {
        firstSignal = signal;
        ::alarm(kTerminationGraceSeconds);
    }
    errno = saved;
}

// _exit skips destructors and atexit handlers. SIGTERM (15) gives status 143, and SIGINT (2) gives
// 130.
void onTerminationDeadline(int) {
    ::_exit(128 + firstSignal);
}

} // namespace

void cancelTerminationDeadline() {
    ::alarm(0);
    // Reset so that a signal arriving after this re-arms the deadline.
    firstSignal = 0;
}

void quitOnTerminationSignals(TandemdeskApp& app) {
    // The pair is made only on the first install. If socketpair fails, no handlers are installed
    // and the signals keep their defaults.
    if (signalPipe[0] < 0 &&
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        char drain[16];
        // Reads until the non-blocking socket is empty, so several queued signals lead to a single
        // quit.
        while (::read(signalPipe[0], drain, sizeof(drain)) > 0) {
        }
        app.quit();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls interrupted by the handler resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    // The same action struct is reused, so SIGALRM gets the same empty mask and flags.
    action.sa_handler = onTerminationDeadline;
    ::sigaction(SIGALRM, &action, nullptr);
}
