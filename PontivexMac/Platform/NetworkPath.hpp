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
    bool supports_ipv4 = true;
    bool supports_ipv6 = false;
    std::vector<NetworkInterface> available;
    bool operator==(const NetworkPath&) const = default;
};

class NetworkPathService {
public:
    virtual ~NetworkPathService() = default;
    using Token = std::uint64_t;
    // Delivers the current path at once and every later one, each as a block on queue. The queue
    // must outlive the monitor; nothing is delivered once it is cancelled.
    virtual Token start_monitor(Dispatcher& queue,
                                std::function<void(const NetworkPath&)> update) = 0;
    virtual void cancel_monitor(Token token) = 0;
};

// A scriptable path: by default one satisfied wired interface with IPv4.
class SimulatedNetworkPath final : public NetworkPathService {
public:
    Token start_monitor(Dispatcher& queue, std::function<void(const NetworkPath&)> update) override;
    void cancel_monitor(Token token) override;

    void set_path(NetworkPath path);
    NetworkPath path() const;
    std::size_t monitor_count() const;
    void reset();

private:
    struct Monitor {
        Dispatcher* queue;
        std::shared_ptr<std::function<void(const NetworkPath&)>> update;
    };
    struct Registry {
        std::mutex mutex;
        std::map<Token, Monitor> monitors;
        Token next_token = 1;
    };
    void deliver(Token token, const Monitor& monitor, const NetworkPath& path);

    mutable std::mutex mutex_;
    NetworkPath path_ = default_path();
    std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();

    static NetworkPath default_path() { return {"satisfied", true, false, {{2, "wiredEthernet"}}}; }
};

NetworkPathService& live_network_path();
SimulatedNetworkPath& simulated_network_path();
void set_live_network_path(NetworkPathService* backend);

} // namespace platform
