// What a device says about itself over DNS-SD (its advertisement and TXT properties), the rules
// for judging another device's advertisement, and the cache of resolved peers with its snapshot.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mdns.hpp"

namespace discovery {

// Service type that is browsed and registered; a cached instance's full name must end with it,
// compared after lowercasing.
inline constexpr std::string_view kServiceType = "_pontivex._tcp.local.";
// Defaults for Advertisement's caps, pmin and pmax, used whenever a local advertisement is built.
inline constexpr std::uint32_t kLocalCaps = 0x3fff;
inline constexpr std::uint16_t kLocalVersion = 1;
// Values of the pairing property. Code entry is the default; comparison is what
// comparison_compatible looks for.
inline constexpr std::uint16_t kPairingCodeEntry = 1;
inline constexpr std::uint16_t kPairingComparison = 2;

enum class Role : std::uint8_t { Controller = 0, Receiver = 1 };
enum class Purpose : std::uint8_t { Presence = 0, Input = 1, Pairing = 2 };

using Properties = std::vector<std::pair<std::string, std::string>>;

struct Advertisement {
    std::string device_id;
    std::optional<std::string> platform;
    std::uint32_t caps = kLocalCaps;
    std::uint16_t pmin = kLocalVersion;
    std::uint16_t pmax = kLocalVersion;
    std::uint16_t pairing = kPairingCodeEntry;
    Role role = Role::Controller;
    Purpose purpose = Purpose::Presence;

    static std::optional<Advertisement> local(std::string device_id, bool receiver);
    static std::optional<Advertisement> pairing_advertisement(std::string device_id);
    static std::optional<Advertisement> comparison_pairing(std::string device_id);
    static std::optional<Advertisement> receiver_presence(std::string device_id);

    Properties properties() const;
    static std::optional<Advertisement> from_properties(const std::vector<mdns::TxtProperty>& list);

    bool input_compatible() const;
    bool pairing_compatible() const;
    bool comparison_compatible() const;

    std::string instance_name() const;
    std::string host_name() const;

    friend bool operator==(const Advertisement&, const Advertisement&) = default;
};

bool valid_device_id(std::string_view text);

// A socket address to connect to; ordered IPv4 before IPv6, then by bytes, port, flow, scope.
struct SocketAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{}; // IPv4 in the first 4
    std::uint16_t port = 0;
    // Takes part in ordering and equality, but text does not print it and parse does not read it.
    std::uint32_t flowinfo = 0;
    std::uint32_t scope_id = 0;

    auto operator<=>(const SocketAddress&) const = default;

    // "a.b.c.d:port" or "[v6%scope]:port" (RFC 5952 form, scope only when not 0).
    std::string text() const;
    static std::optional<SocketAddress> parse(std::string_view text);
};

std::optional<SocketAddress> endpoint(const mdns::IpAddress& ip, std::uint16_t port,
                                      std::uint32_t scope_id, bool allow_loopback);

// At most this many instances are cached at once. A new name beyond the limit is refused, while a
// known name is replaced.
inline constexpr std::size_t kMaxInstances = 64;
// An instance offering more distinct usable endpoints than this is refused.
inline constexpr std::size_t kMaxEndpoints = 16;
// An entry lives 90 seconds after its last insert unless it is inserted again.
inline constexpr std::uint64_t kEntryLifetimeMs = 90000;

struct CachedInstance {
    Advertisement advertisement;
    std::set<SocketAddress> endpoints;
    // A time in milliseconds on the clock passed to insert as now, saturated at the maximum.
    std::uint64_t deadline = 0;
};

// One snapshot row: all cached instances sharing an id, role and purpose, with their names and
// address texts.
struct DiscoveredDevice {
    std::string device_id;
    std::optional<std::string> platform;
    Role role = Role::Controller;
    Purpose purpose = Purpose::Presence;
    std::vector<std::string> instances;
    std::vector<std::string> addresses;
    bool input_compatible = false;
    bool pairing_compatible = false;
    bool comparison_compatible = false;
    bool trusted = false;
};

class DiscoveryCache {
public:
    bool insert(std::string_view name, Advertisement advertisement,
                const std::vector<mdns::IpAddress>& addresses, std::uint16_t port,
                bool allow_loopback, std::uint64_t now);
    std::optional<SocketAddress> next(std::string_view peer, std::uint64_t now);
    bool contains(std::string_view peer, const SocketAddress& endpoint, std::uint64_t now);
    void remove(std::string_view name);
    void expire(std::uint64_t now);
    void clear();
    std::vector<DiscoveredDevice> snapshot(std::uint64_t now);

    std::size_t size() const { return instances_.size(); }

private:
    void drop_unused_cursors();
    std::set<SocketAddress> candidates(std::string_view peer) const;

    // Keyed by lowercased full instance name.
    std::map<std::string, CachedInstance> instances_;
    // Round-robin position per device id, used by next and dropped with the peer's last instance.
    std::map<std::string, std::uint64_t> cursors_;
};

std::string write_snapshot(const std::vector<DiscoveredDevice>& devices, bool announced,
                           const std::optional<std::string>& last_error, std::uint64_t epoch);

} // namespace discovery
