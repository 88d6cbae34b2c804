// The main queue of the application as the Qt event loop of the main thread: blocks posted from
// any thread run there, in order, between events. The application installs one as
// platform::mainQueue().
#pragma once

#include "Platform/SerialQueue.hpp"

class QtMainQueue final : public platform::Dispatcher {
public:
    // Blocks run once the QCoreApplication's event loop runs.
    QtMainQueue() = default;

    void async(std::function<void()> block) override;
    void asyncAfter(std::uint64_t delayNs, std::function<void()> block) override;
    bool isCurrent() const override;
};
