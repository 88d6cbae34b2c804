// The application shell with its windows: a later copy's request shows the dashboard, the tray
// menu's items and enable rules, the dashboard window (size, hidden on close, frame kept), the
// desktop without a tray, quitting only after the model's shutdown, and the termination signals.
#include <gtest/gtest.h>

#include <csignal>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QMenuBar>

#include "App/SingleInstance.hpp"
#include "Platform/TemporaryDirectory.hpp"
#include "UI/TandemdeskApp.hpp"
#include "app_model_fixture.hpp"
#include "special_files.hpp"
#include "ui_support.hpp"

namespace fs = std::filesystem;
using app_fixture::Harness;

namespace {

struct Scratch {
    platform::TemporaryDirectory dir = std::move(*platform::TemporaryDirectory::create("px-ui-"));
    const fs::path& path() const { return dir.path(); }
};

// Processes Qt events until the condition holds; false after a generous bound.
bool processUntil(const std::function<bool()>& condition) {
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < 10000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

std::shared_ptr<MacAppModel> preview(Harness& h) {
    return MacAppModel::makePreview({}, h.services());
}

QStringList titles(QMenu* menu) {
    QStringList list;
    for (QAction* action : menu->actions())
        list << (action->isSeparator() ? QStringLiteral("|") : action->text());
    return list;
}

struct Shell {
    Scratch scratch;
    std::vector<int> terminated;
    std::unique_ptr<TandemdeskApp> app;

    Shell(std::shared_ptr<MacAppModel> model, bool tray,
          std::unique_ptr<single_instance::Listener> listener = nullptr) {
        TandemdeskApp::Options options;
        options.listener = std::move(listener);
        options.trayAvailable = tray;
        options.frameSettings = scratch.path() / "shell.conf";
        options.terminate = [this](int status) { terminated.push_back(status); };
        app = std::make_unique<TandemdeskApp>(std::move(model), std::move(options));
    }
};

} // namespace

TEST(Shell, ALaterCopyShowsTheRunningCopysDashboard) {
    Harness h;
    Scratch places;
    auto claim =
        single_instance::claim({places.path() / "korvan" / "i.sock", places.path() / "leases"});
    ASSERT_EQ(claim.outcome, single_instance::Claim::Outcome::first);
    Shell shell(preview(h), true, std::move(claim.listener));
    EXPECT_EQ(shell.app->dashboardWindow(), nullptr);

    // What a second `korvan` does before it exits with 0.
    EXPECT_EQ(
        single_instance::claim({places.path() / "korvan" / "i.sock", places.path() / "leases"})
            .outcome,
        single_instance::Claim::Outcome::askedRunningCopy);
    ASSERT_TRUE(processUntil(
        [&] { return shell.app->dashboardWindow() && shell.app->dashboardWindow()->isVisible(); }));
    QWidget* window = shell.app->dashboardWindow();
    EXPECT_EQ(window->windowTitle(), "Korvan");
    EXPECT_EQ(window->size(), QSize(1220, 790));
    EXPECT_EQ(window->minimumSize(), QSize(1000, 680));
    EXPECT_TRUE(shell.terminated.empty());
}

TEST(Shell, TrayMenuItemsAndEnableRules) {
    Harness h;
    h.writeSettings(NativeSettings{});
    auto live = h.start(); // identity still opening: not ready, so no start
    Shell shell(live, true);
    ASSERT_TRUE(shell.app->hasTray());
    EXPECT_EQ(titles(shell.app->menu()),
              (QStringList{live->status().c_str(), "Ustawienia Korvan…", "|", "Wznów sterowanie",
                           "Pauza", "Awaryjny powrót na Maca", "|", "Zakończ"}));
    const auto& a = shell.app->actions();
    EXPECT_TRUE(a.status->isEnabled() && a.settings->isEnabled() && a.quit->isEnabled());
    EXPECT_EQ(a.quit->shortcut(), QKeySequence(QKeySequence::Quit));

    // A live model: resume follows whether a session can start; pause and return are always on.
    const std::string peer(64, 'B');
    live->setPeers({{peer, "active"}});
    NativeSettings selected = live->settings();
    selected.selected_peer = peer;
    live->setSettings(selected);
    ASSERT_TRUE(live->canStartSession()) << live->sessionStartBlocker();
    EXPECT_TRUE(a.resume->isEnabled());
    EXPECT_TRUE(a.pause->isEnabled() && a.emergencyReturn->isEnabled());
    live->setAccessibility(false);
    EXPECT_FALSE(a.resume->isEnabled());
    EXPECT_TRUE(a.pause->isEnabled() && a.emergencyReturn->isEnabled());
    EXPECT_EQ(a.status->text().toStdString(), live->status());

    a.pause->trigger();
    EXPECT_EQ(live->status(), "Pauza — sterowanie lokalne");
    EXPECT_EQ(a.status->text().toStdString(), live->status()); // the status line follows

    // Preview: every control is off, even though the preview could start a session.
    Harness hp;
    auto shown = preview(hp);
    Shell previewShell(shown, true);
    const auto& p = previewShell.app->actions();
    EXPECT_TRUE(shown->canStartSession());
    EXPECT_FALSE(p.resume->isEnabled() || p.pause->isEnabled() || p.emergencyReturn->isEnabled());
    shown->shutdown([] {});
    hp.drain();
    live->shutdown([] {});
    h.drain();
}

TEST(Shell, LaunchShowsTheDashboardOnlyWhenSomethingNeedsTheUser) {
    Harness h;
    auto model = preview(h);
    NativeSettings running = model->settings();
    running.paused = false;
    model->setSettings(running);
    {
        Shell quiet(model, true);
        quiet.app->launched();
        EXPECT_EQ(quiet.app->dashboardWindow(), nullptr);
    }
    running.paused = true;
    model->setSettings(running);
    Shell paused(model, true);
    paused.app->launched();
    ASSERT_NE(paused.app->dashboardWindow(), nullptr);
    EXPECT_TRUE(paused.app->dashboardWindow()->isVisible());
}

TEST(Shell, WithoutATrayTheWindowCarriesTheMenuAndClosingKeepsRunning) {
    Harness h;
    auto model = preview(h);
    NativeSettings running = model->settings();
    running.paused = false;
    model->setSettings(running);
    Shell shell(model, false);
    shell.app->launched(); // nothing needs the user, but the window is the only way in
    QWidget* window = shell.app->dashboardWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(window->isVisible());
    auto* bar = window->findChild<QMenuBar*>();
    ASSERT_NE(bar, nullptr);
    ASSERT_EQ(bar->actions().size(), 1);
    EXPECT_TRUE(titles(bar->actions().front()->menu()).contains("Zakończ"));
    ui_test::render(*window, "shell-no-tray");

    window->resize(1300, 850);
    window->close();
    ui_test::settle();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(shell.terminated.empty());
    shell.app->showDashboard();
    EXPECT_EQ(shell.app->dashboardWindow(), window); // the same window, shown again
    EXPECT_TRUE(window->isVisible());

    // The next run restores the frame the window had when it closed.
    const fs::path frame = shell.scratch.path() / "shell.conf";
    ASSERT_TRUE(fs::exists(frame));
    TandemdeskApp::Options options;
    options.trayAvailable = true;
    options.frameSettings = frame;
    options.terminate = [](int) {};
    TandemdeskApp next(model, std::move(options));
    next.showDashboard();
    EXPECT_EQ(next.dashboardWindow()->size(), QSize(1300, 850));
}

// Something other than a regular file where the window's frame is kept: the dashboard opens and
// closes without waiting on it, and it stays as it was.
TEST(Shell, AFrameFileThatIsNoRegularFileIsNeitherReadNorReplaced) {
    for (const auto& special : special_files::kAll) {
        SCOPED_TRACE(special.why);
        Harness h;
        Shell shell(preview(h), true);
        const auto frame = shell.scratch.path() / "shell.conf";
        ASSERT_TRUE(special_files::place(special.kind, frame));
        {
            special_files::Unblocker guard(frame);
            shell.app->showDashboard();
            ASSERT_TRUE(shell.app->dashboardWindow());
            shell.app->dashboardWindow()->close(); // keeps the frame
            EXPECT_FALSE(guard.fired()) << "the window waited on the file";
        }
        EXPECT_TRUE(special_files::unchanged(special.kind, frame));
    }
}

TEST(Shell, QuitEndsTheProcessOnlyAfterTheModelShutDown) {
    Harness h;
    h.writeSettings(NativeSettings{});
    auto model = h.start();
    h.runBackground();
    ASSERT_TRUE(model->ready());
    const std::string peer(64, 'B');
    model->setPeers({{peer, "active"}});
    NativeSettings selected = model->settings();
    selected.selected_peer = peer;
    model->setSettings(selected);
    model->startSession();
    auto host = h.lastHost();
    ASSERT_TRUE(host);

    Shell shell(model, true);
    shell.app->actions().quit->trigger();
    h.drain();
    EXPECT_TRUE(shell.terminated.empty()); // the session host has not stopped yet
    EXPECT_TRUE(model->shuttingDown());
    shell.app->quit(); // a second request waits for the same shutdown
    EXPECT_EQ(host->stops, 1);

    host->finish();
    h.drain();
    EXPECT_EQ(shell.terminated, std::vector<int>{0});
}

TEST(Shell, TerminationSignalsQuitLikeTheMenu) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        Harness h;
        auto model = preview(h);
        Shell shell(model, true);
        quitOnTerminationSignals(*shell.app);
        ASSERT_EQ(::raise(signal), 0);
        ASSERT_TRUE(processUntil([&] { return shell.app->terminating(); }));
        EXPECT_TRUE(model->shuttingDown());
        h.drain();
        EXPECT_EQ(shell.terminated, std::vector<int>{0});
    }
}
