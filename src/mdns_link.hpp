// What the parts of the multicast DNS engine share: time as the engine's clock gives it, the local
// addresses and links in use, and the outbox of packets that the engine's thread sends.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "mdns.hpp"

namespace mdns {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

inline constexpr std::size_t kSendLimit = 1460; // fits an Ethernet frame with IPv6 and UDP headers

// One usable address of a local interface.
struct LocalAddress {
    unsigned ifindex = 0;
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
    bool loopback = false;
    auto operator<=>(const LocalAddress&) const = default;
};

// One (interface, family) pair on which packets are sent and received.
struct Link {
    unsigned ifindex = 0;
    bool v6 = false;
    std::array<std::uint8_t, 16> local{};
};

inline bool same_link(const Link& a, const Link& b) {
    return a.ifindex == b.ifindex && a.v6 == b.v6;
}

// The addresses in use (sorted, without repeats) and the links they give.
struct LinkSet {
    std::vector<LocalAddress> addresses;
    bool v6_open = false; // IPv6 links count only once their socket is open

    std::vector<Link> links() const {
        std::vector<Link> out;
        for (const auto& a : addresses) {
            if (a.v6 && !v6_open) continue;
            const Link l{a.ifindex, a.v6, a.bytes};
            if (std::none_of(out.begin(), out.end(),
                             [&](const Link& x) { return same_link(x, l); }))
                out.push_back(l);
        }
        return out;
    }
    bool enabled(unsigned ifindex, bool v6) const {
        return std::any_of(addresses.begin(), addresses.end(), [&](const LocalAddress& a) {
            return a.ifindex == ifindex && a.v6 == v6;
        });
    }
    bool loopback(const Link& link) const {
        return std::any_of(addresses.begin(), addresses.end(), [&](const LocalAddress& a) {
            return a.ifindex == link.ifindex && a.loopback;
        });
    }
};

// One querier's own address, for the conventional unicast answers to legacy queriers.
struct Endpoint {
    IpAddress address;
    std::uint16_t port = 0;
};

// A packet to send on a link: to the link's multicast group, or to one endpoint.
struct Packet {
    Link link;
    std::vector<std::uint8_t> data;
    std::optional<Endpoint> to;
};
using Outbox = std::vector<Packet>;

// A random delay between lo and hi milliseconds, both included.
using Jitter = std::function<std::chrono::milliseconds(int lo, int hi)>;

} // namespace mdns
