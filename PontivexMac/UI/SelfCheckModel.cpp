/*
 * Builds the preview model with background work run inline on this thread, and on destruction
 * pumps Qt events until the model's shutdown callback has fired.
 */
#include "UI/SelfCheckModel.hpp"

#include <functional>
#include <utility>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

SelfCheckModel::SelfCheckModel() {
    MacAppModelServices services;
    services.mainQueue = &mainQueue_;
    // Work runs at once, so anything handed to the background has finished before the call
    // returns.
    services.background = [](std::function<void()> work) { work(); };
    model_ = MacAppModel::makePreview({}, std::move(services));
}

SelfCheckModel::~SelfCheckModel() {
    bool down = false;
    model_->shutdown([&down] { down = true; });
    while (!down)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void runMainLoopFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}
