// The network path as the system reports it: status, IPv4 and IPv6 support and the available
// interfaces. Monitors receive one update at start and one per change, on a dispatcher of theirs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/SerialQueue.hpp"

namespace platform {

struct NetworkInterface {
    std::uint32_t index = 0;
    std::string type; // "wifi", "wiredEthernet", "cellular", "loopback", "other"
    bool operator==(const NetworkInterface&) const = default;
};

struct NetworkPath {
    std::string status = "satisfied"; // "satisfied", "unsatisfied", "requiresConnection"
    bool supportsIpv4 = true;
    bool supportsIpv6 = false;
    std::vector<NetworkInterface> available;
    bool operator==(const NetworkPath&) const = default;
};

class NetworkPathService {
public:
    virtual ~NetworkPathService() = default;
    using Token = std::uint64_t;
    // Delivers the current path at once and every later one, each as a block on queue. The queue
    // must outlive the monitor; nothing is delivered once it is cancelled.
    virtual Token startMonitor(Dispatcher& queue,
                               std::function<void(const NetworkPath&)> update) = 0;
    virtual void cancelMonitor(Token token) = 0;
};

// A scriptable path: by default one satisfied wired interface with IPv4.
class SimulatedNetworkPath final : public NetworkPathService {
public:
    Token startMonitor(Dispatcher& queue, std::function<void(const NetworkPath&)> update) override;
    void cancelMonitor(Token token) override;

    void setPath(NetworkPath path);
    NetworkPath path() const;
    std::size_t monitorCount() const;
    void reset();

private:
    struct Monitor {
        Dispatcher* queue;
        std::shared_ptr<std::function<void(const NetworkPath&)>> update;
    };
    struct Registry {
        std::mutex mutex;
        std::map<Token, Monitor> monitors;
        Token nextToken = 1;
    };
    void deliver(Token token, const Monitor& monitor, const NetworkPath& path);

    mutable std::mutex mutex_;
    NetworkPath path_ = defaultPath();
    std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();

    static NetworkPath defaultPath() { return {"satisfied", true, false, {{2, "wiredEthernet"}}}; }
};

NetworkPathService& liveNetworkPath();
SimulatedNetworkPath& simulatedNetworkPath();
void setLiveNetworkPath(NetworkPathService* backend);

} // namespace platform
