/*
 * Posts blocks to the Qt application's event loop, either queued or after a rounded-up delay, and
 * tells whether the caller runs on the application's thread.
 */
#include "UI/QtMainQueue.hpp"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

void QtMainQueue::async(std::function<void()> block) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(block), Qt::QueuedConnection);
}

void QtMainQueue::asyncAfter(std::uint64_t delayNs, std::function<void()> block) {
    // The delay rounds up to whole milliseconds, so a short delay never fires early.
    const auto ms = static_cast<int>(std::min<std::uint64_t>(
        (delayNs + platform::kNanosPerMilli - 1) / platform::kNanosPerMilli, INT32_MAX));
    // The timer is made on the main thread, whatever thread asks.
    async([ms, block = std::move(block)]() mutable {
        QTimer::singleShot(ms, QCoreApplication::instance(), std::move(block));
    });
}

bool QtMainQueue::isCurrent() const {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}
