// The application shell: the tray icon with its menu, the dashboard window (made once, hidden on
// close, its frame kept between runs), the requests of later copies to show it, and quitting,
// which ends the process only after the app model has shut down.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "App/AppObservers.hpp"
#include "App/SingleInstance.hpp"

class MacAppModel;
class QAction;
class QMenu;
class QSocketNotifier;
class QSystemTrayIcon;

class TandemdeskApp final : public QObject {
public:
    static constexpr int kWindowWidth = 1220;
    static constexpr int kWindowHeight = 790;
    static constexpr int kMinimumWidth = 1000;
    static constexpr int kMinimumHeight = 680;
    static constexpr const char* kFrameName = "TandemdeskDashboard";

    struct Options {
        // The running copy's socket: each request on it shows the dashboard.
        std::unique_ptr<single_instance::Listener> listener;
        // Ends the process; by default the Qt event loop's exit with the status.
        std::function<void(int)> terminate;
        // Whether the desktop shows tray icons; by default Qt's answer.
        std::optional<bool> trayAvailable;
        // Where the window's frame is kept; by default in the user's configuration directory.
        std::optional<std::filesystem::path> frameSettings;
    };

    TandemdeskApp(std::shared_ptr<MacAppModel> model, Options options);
    ~TandemdeskApp() override;

    // After start-up: shows the dashboard when something needs the user (always without a tray).
    void launched();
    // Makes the window on first use and brings it to the front.
    void showDashboard();
    // Shuts the model down, then ends the process; repeated calls wait for the same shutdown.
    void quit();

    QWidget* dashboardWindow() const { return window_; }
    QMenu* menu() const { return menu_; }
    bool hasTray() const { return tray_ != nullptr; }
    bool terminating() const { return terminating_; }

    // The menu's commands, in order, for the tray and for the window's menu bar without a tray.
    struct MenuActions {
        QAction* status;
        QAction* settings;
        QAction* resume;
        QAction* pause;
        QAction* emergencyReturn;
        QAction* quit;
    };
    const MenuActions& actions() const { return actions_; }

private:
    QMenu* buildMenu(QWidget* parent);
    void syncMenu();
    void saveFrame();
    bool eventFilter(QObject* watched, QEvent* event) override;

    std::shared_ptr<MacAppModel> model_;
    std::weak_ptr<MacAppModel> modelReference_;
    Options options_;
    QPointer<QWidget> window_;
    QMenu* menu_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QSocketNotifier* requests_ = nullptr;
    MenuActions actions_{};
    AppObservers::Token observer_;
    bool terminating_ = false;
};

// SIGTERM and SIGINT quit the application as the menu does. Install once, after the shell exists.
// Should that quit not end the process within a grace period, the process ends at once (status
// 128 plus the signal).
void quitOnTerminationSignals(TandemdeskApp& app);
// The quit has finished: the grace period no longer runs.
void cancelTerminationDeadline();
