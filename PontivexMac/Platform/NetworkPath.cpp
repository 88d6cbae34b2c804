/*
 * Scripts the network path for tests: setPath stores a path and posts it to each registered
 * monitor as an async block on that monitor's dispatcher. Monitors sit in a shared registry under
 * increasing tokens from 1, and each block re-checks its token when it runs, so cancelling drops
 * deliveries still queued.
 */
#include "Platform/NetworkPath.hpp"
#include "Platform/Live.hpp"

namespace platform {
void SimulatedNetworkPath::deliver(Token token, const Monitor& monitor, const NetworkPath& path) {
    // The block holds the registry and the callback through shared pointers, so it can run after
    // this object is gone.
    monitor.queue->async([registry = registry_, token, update = monitor.update, path] {
        {
            std::lock_guard lock(registry->mutex);
            // The lock is let go before the callback runs, so the callback may start or cancel
            // monitors without deadlocking on registry_->mutex.
            if (!registry->monitors.contains(token)) return;
        }
        (*update)(path);
    });
}

NetworkPathService::Token
SimulatedNetworkPath::startMonitor(Dispatcher& queue,
                                   std::function<void(const NetworkPath&)> update) {
    Monitor monitor{&queue,
                    std::make_shared<std::function<void(const NetworkPath&)>>(std::move(update))};
    Token token;
    {
        std::lock_guard lock(registry_->mutex);
        token = registry_->nextToken++;
        registry_->monitors.emplace(token, monitor);
    }
    deliver(token, monitor, path());
    return token;
}

void SimulatedNetworkPath::cancelMonitor(Token token) {
    std::lock_guard lock(registry_->mutex);
    registry_->monitors.erase(token);
}

void SimulatedNetworkPath::setPath(NetworkPath path) {
    {
        std::lock_guard lock(mutex_);
        path_ = path;
    }
    // Monitors are copied under the lock and posted outside it, each with the path passed in
    // rather than one read again later.
    std::vector<std::pair<Token, Monitor>> targets;
    {
        std::lock_guard lock(registry_->mutex);
        targets.assign(registry_->monitors.begin(), registry_->monitors.end());
    }
    for (const auto& [token, monitor] : targets)
        deliver(token, monitor, path);
}

NetworkPath SimulatedNetworkPath::path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

std::size_t SimulatedNetworkPath::monitorCount() const {
    std::lock_guard lock(registry_->mutex);
    return registry_->monitors.size();
}

void SimulatedNetworkPath::reset() {
    {
        std::lock_guard lock(mutex_);
        path_ = defaultPath();
    }
    std::lock_guard lock(registry_->mutex);
    registry_->monitors.clear();
}

using LiveNetworkPath = Live<NetworkPathService, SimulatedNetworkPath>;

SimulatedNetworkPath& simulatedNetworkPath() {
    return LiveNetworkPath::simulated();
}

NetworkPathService& liveNetworkPath() {
    return LiveNetworkPath::get();
}

void setLiveNetworkPath(NetworkPathService* backend) {
    LiveNetworkPath::install(backend);
}

} // namespace platform
