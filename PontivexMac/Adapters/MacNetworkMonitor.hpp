// Notices when this computer's network changes (another network, a cable, a renewed address): the
// network path and the interface addresses, polled once a second, are each reduced to a signature,
// and onChange is called when either differs from its previous value.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Clock.hpp"
#include "Platform/NetworkPath.hpp"
#include "Platform/SerialQueue.hpp"

struct ifaddrs;

class MacNetworkMonitor {
public:
    static constexpr const char* kQueueLabel = "tandemdesk.network-monitor";
    static constexpr std::uint64_t kPollIntervalNs = platform::kNanosPerSecond;
    static constexpr std::size_t kHostBufferSize = 1025;
    static constexpr unsigned kFlagMask = 0x41; // IFF_UP | IFF_RUNNING

    // The system calls, replaceable for tests; null members take the live ones.
    struct Calls {
        std::function<int(struct ifaddrs**)> getifaddrs;
        std::function<void(struct ifaddrs*)> freeifaddrs;
        platform::NetworkPathService* paths = nullptr;
        platform::Clock* clock = nullptr;
    };

    // onChange runs on the monitor's own queue; never after the monitor is destroyed.
    explicit MacNetworkMonitor(std::function<void()> onChange);
    MacNetworkMonitor(std::function<void()> onChange, Calls calls);
    ~MacNetworkMonitor();
    MacNetworkMonitor(const MacNetworkMonitor&) = delete;
    MacNetworkMonitor& operator=(const MacNetworkMonitor&) = delete;

    // Non-loopback IPv4 and IPv6 addresses as "name:flags:host", sorted, joined by ";"; none when
    // the interface list cannot be read.
    static std::optional<std::string> addressSignature(const Calls& calls);
    // "status:ipv4:ipv6:" and the available interfaces as "index:type", sorted, joined by ",".
    static std::string pathSignature(const platform::NetworkPath& path);

private:
    struct State;

    std::shared_ptr<State> state_;
    std::unique_ptr<platform::SerialQueue> queue_;
    platform::NetworkPathService* paths_;
    platform::NetworkPathService::Token monitor_ = 0;
    platform::RunLoop::TimerId timer_ = 0;
};
