// A fake clock, fixed random delays and in-memory links for the parts of the mDNS engine.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mdns_link.hpp"
#include "mdns_wire.hpp"

namespace mdns_test {

using namespace std::chrono_literals;
using mdns::Message;
using mdns::Record;
using std::chrono::milliseconds;
namespace rr = mdns::rr;

const mdns::Time kStart = mdns::Time{} + 100h;
const std::string kType = "_pontivex._tcp.local.";
const std::string kInstance = "Box._pontivex._tcp.local.";

inline milliseconds since_start(mdns::Time t) {
    return std::chrono::duration_cast<milliseconds>(t - kStart);
}

// Random delays that always take the low (or high) end and remember the ranges asked for.
struct FixedJitter {
    bool high = false;
    std::vector<std::pair<int, int>> asked;

    mdns::Jitter function() {
        return [this](int lo, int hi) {
            asked.emplace_back(lo, hi);
            return milliseconds{high ? hi : lo};
        };
    }
};

// Loopback (interface 1, 127.0.0.1) and an Ethernet-like interface 2 (192.168.1.10).
inline mdns::LocalAddress loopback_address() {
    return {1, false, {127, 0, 0, 1}, true};
}
inline mdns::LocalAddress lan_address() {
    return {2, false, {192, 168, 1, 10}, false};
}
inline mdns::Link link_of(const mdns::LocalAddress& a) {
    return {a.ifindex, a.v6, a.bytes};
}

inline mdns::Message parsed(const mdns::Packet& p) {
    auto m = mdns::parse(p.data);
    return m ? *m : mdns::Message{};
}

inline mdns::Name name(const std::string& text) {
    return *mdns::Name::from_text(text);
}

inline bool has_type(const std::vector<mdns::Record>& list, std::uint16_t type) {
    for (const auto& r : list)
        if (r.type == type) return true;
    return false;
}

inline mdns::Record record(const std::string& owner, std::uint16_t type, std::uint32_t ttl) {
    mdns::Record r;
    r.name = name(owner);
    r.type = type;
    r.ttl = ttl;
    return r;
}

} // namespace mdns_test
