// The korvan executable. Command-line modes are looked for first, anywhere in the argument list;
// a mode runs and its status becomes the process's exit status. A normal start hands over to a
// copy already running (which shows its dashboard), else makes the live app model and the shell.
#include <cstdio>
#include <string_view>
#include <vector>

#include <QApplication>

#include "App/AppSelfTest.hpp"
#include "App/AppShell.hpp"
#include "App/MacAppModel.hpp"
#include "App/SingleInstance.hpp"
#include "Platform/GioTypes.hpp"
#include "Platform/SystemEvents.hpp"
#include "Platform/X11Desktop.hpp"
#include "UI/InterfaceSelfTest.hpp"
#include "UI/LayoutSelfTest.hpp"
#include "UI/QtMainQueue.hpp"
#include "UI/TandemdeskApp.hpp"

namespace {

// The live facilities of this machine, installed before the model observes them.
// On an X11 desktop that is the X11 backend; elsewhere the simulated desktop stays, and the
// selection says why on standard error.
void installLivePlatform() {
    platform::prepareGioTypes(); // before the logind and keychain threads start
    static platform::LogindSystemEvents logind;
    platform::setLiveSystemEvents(&logind);
    platform::installDesktopBackend();
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const LaunchMode mode = launchMode(args);

    switch (mode) {
    case LaunchMode::uiSelfTest: {
        QApplication app(argc, argv);
        return runUISelfTest();
    }
    case LaunchMode::layoutSelfTest: {
        QApplication app(argc, argv);
        return runLayoutSelfTest();
    }
    case LaunchMode::appSelfTest:
        return runAppSelfTest();
    case LaunchMode::preview:
    case LaunchMode::normal:
        break;
    }

    const bool preview = mode == LaunchMode::preview;
    single_instance::Claim claim;
    if (!preview) {
        claim = single_instance::claim();
        switch (claim.outcome) {
        case single_instance::Claim::Outcome::askedRunningCopy:
            return 0;
        case single_instance::Claim::Outcome::busy:
            std::fprintf(stderr, "korvan: another copy is running but does not answer yet\n");
            return 0;
        case single_instance::Claim::Outcome::refused:
            std::fprintf(stderr, "korvan: another copy is running, but it cannot be asked: %s\n",
                         claim.problem.c_str());
            return 1;
        case single_instance::Claim::Outcome::failed:
        case single_instance::Claim::Outcome::first:
            // Without the lease the model reports that it cannot run.
            break;
        }
    }

    QApplication app(argc, argv);
    QtMainQueue mainQueue;
    platform::setMainQueue(&mainQueue);
    installLivePlatform();

    std::shared_ptr<MacAppModel> model;
    if (preview) {
        model = MacAppModel::makePreview();
    } else {
        MacAppModelServices services;
        services.takeLease = [lease = std::make_shared<std::unique_ptr<MacInstanceLease>>(
                                  std::move(claim.lease))]() { return std::move(*lease); };
        model = MacAppModel::makeLive(std::move(services));
    }

    TandemdeskApp::Options options;
    options.listener = std::move(claim.listener);
    TandemdeskApp shell(model, std::move(options));
    quitOnTerminationSignals(shell);
    shell.launched();
    const int status = app.exec();
    platform::setMainQueue(nullptr);
    return status;
}
