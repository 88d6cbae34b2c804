/*
 * Builds this device's DNS-SD advertisement and its TXT properties, turns a peer's TXT properties
 * back into an Advertisement and judges it, converts resolved addresses into connectable socket
 * addresses, and keeps a cache of peer instances. from_properties is the strict inverse of
 * properties: any limit it breaks fails the whole record, not just one key. DiscoveryCache::insert
 * filters names and addresses, then stores each instance under its lowercased name with a
 * deadline. Every query calls expire first, so stale entries never answer. next hands out a peer's
 * endpoints in turn through a per-device cursor, and snapshot groups instances by device, role and
 * purpose for write_snapshot's JSON.
 */
#include "discovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "json.hpp"
#include "mdns_wire.hpp"
#include "protocol.hpp"
#include "text.hpp"

namespace discovery {

namespace {

// Device ids are exactly this many uppercase hexadecimal characters; see valid_device_id.
constexpr std::size_t kDeviceIdLength = 64;
// How many leading id characters go into the instance name, and, lowercased, into the host name.
constexpr std::size_t kInstanceIdChars = 12;
constexpr std::size_t kHostIdChars = 24;
// Limits a received TXT record must meet: key length, number of keys, total bytes over all keys
// and values, and the length of one value. Breaking any of them drops the whole record.
constexpr std::size_t kMaxKeyLength = 32;
constexpr std::size_t kMaxProperties = 16;
constexpr std::size_t kMaxPropertyBytes = 1024;
constexpr std::size_t kMaxValueLength = 255;
// Longest full instance name DiscoveryCache::insert accepts, in bytes.
constexpr std::size_t kMaxNameLength = 255;
// insert stops collecting after this many usable addresses, one more than allowed. This lets it
// notice when a peer offers more than kMaxEndpoints distinct endpoints and reject the instance.
constexpr std::size_t kMaxUsableEndpoints = kMaxEndpoints + 1;

// Text form used both in TXT properties and in the snapshot JSON; from_properties accepts exactly
// these words back.
const char* role_text(Role r) {
    return r == Role::Receiver ? "receiver" : "controller";
}

// Presence breaks out to the final return, which also covers any value outside the three cases.
const char* purpose_text(Purpose p) {
    switch (p) {
    case Purpose::Input:
        return "input";
    case Purpose::Pairing:
        return "pairing";
    case Purpose::Presence:
        break;
    }
    return "presence";
}

// Shared builder for the named constructors. It refuses an invalid device id and leaves caps,
// pmin, pmax and platform at their defaults.
std::optional<Advertisement> make(std::string id, Role role, Purpose purpose,
                                  std::uint16_t pairing) {
    if (!valid_device_id(id)) return std::nullopt;
    Advertisement a;
    a.device_id = std::move(id);
    a.role = role;
    a.purpose = purpose;
    a.pairing = pairing;
    return a;
}

// Decimal digits with at most one leading "+", nothing else, within T's range.
template <class T> std::optional<T> parse_unsigned(std::string_view text) {
    // A single leading '+' is stripped first. So "+42" gives 42, while "+" alone and "++4" fail.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so v never exceeds T's maximum before the next multiply and v
        // * 10 + 9 stays inside 64 bits for the 16- and 32-bit types used here. Example for
        // uint16_t: "65535" passes, "65536" fails at its last digit.
        if (v > std::numeric_limits<T>::max()) return std::nullopt;
    }
    return static_cast<T>(v);
}

// TXT keys may use only ASCII letters, digits and '-'.
bool valid_key_byte(char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// C0 controls, DEL and the C1 controls U+0080 to U+009F (encoded C2 80 to C2 9F).
bool has_control_character(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // 0xC2 followed by 0x80 to 0x9F is the UTF-8 form of a C1 control. A trailing 0xC2 with
        // nothing after it is not flagged.
        if (c == 0xC2 && i + 1 < s.size()) {
            const auto d = static_cast<unsigned char>(s[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return true;
        }
    }
    return false;
}

// Packs the peer's capability word for negotiation: caps in bits 0-31, pmin in bits 32-47, pmax in
// bits 48-63. With the defaults 0x3fff, 1 and 1 this is 0x0001000100003fff.
std::uint64_t word_of(const Advertisement& a) {
    return std::uint64_t{a.caps} | (std::uint64_t{a.pmin} << 32) | (std::uint64_t{a.pmax} << 48);
}

// The flags agreed between LOCAL_CAPABILITIES and the peer's packed word. Returns none whenever
// negotiate_input returns nothing.
std::optional<std::uint32_t> negotiated_flags(const Advertisement& a) {
    auto n = protocol::Hello::negotiate_input(protocol::LOCAL_CAPABILITIES, word_of(a));
    if (!n) return std::nullopt;
    return n->flags;
}

} // namespace

// Exactly 64 characters from 0-9 and A-F; lowercase hex is refused.
bool valid_device_id(std::string_view text) {
    return text.size() == kDeviceIdLength && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
           });
}

// A receiver advertises for input and a controller for presence; both use code-entry pairing.
std::optional<Advertisement> Advertisement::local(std::string id, bool receiver) {
    return receiver ? make(std::move(id), Role::Receiver, Purpose::Input, kPairingCodeEntry)
                    : make(std::move(id), Role::Controller, Purpose::Presence, kPairingCodeEntry);
}
std::optional<Advertisement> Advertisement::pairing_advertisement(std::string id) {
    return make(std::move(id), Role::Receiver, Purpose::Pairing, kPairingCodeEntry);
}
// Same as pairing_advertisement but with the comparison method, which is what
// comparison_compatible checks for.
std::optional<Advertisement> Advertisement::comparison_pairing(std::string id) {
    return make(std::move(id), Role::Receiver, Purpose::Pairing, kPairingComparison);
}
std::optional<Advertisement> Advertisement::receiver_presence(std::string id) {
    return make(std::move(id), Role::Receiver, Purpose::Presence, kPairingCodeEntry);
}

// Every record carries v, device, role, purpose, mode, pmin, pmax and caps. pairing is added only
// for a Pairing purpose and platform only when set, matching what from_properties demands back.
Properties Advertisement::properties() const {
    Properties out = {
        {"v", "1"},
        {"device", device_id},
        {"role", role_text(role)},
        {"purpose", purpose_text(purpose)},
        {"mode", "stored"},
        {"pmin", std::to_string(pmin)},
        {"pmax", std::to_string(pmax)},
        {"caps", std::to_string(caps)},
    };
    if (purpose == Purpose::Pairing) out.emplace_back("pairing", std::to_string(pairing));
    if (platform) out.emplace_back("platform", *platform);
    return out;
}

std::optional<Advertisement>
Advertisement::from_properties(const std::vector<mdns::TxtProperty>& list) {
    // An empty record is refused.
    if (list.empty()) return std::nullopt;
    // Keys are lowercased before insertion, so "V" and "v" count as the same key and the record is
    // refused as a duplicate.
    std::map<std::string, std::optional<std::string>> map; // none: not UTF-8
    std::size_t total = 0;
    for (const auto& [key, value] : list) {
        // A key without a value counts as an empty value.
        const std::size_t value_size = value ? value->size() : 0;
        if (key.empty() || key.size() > kMaxKeyLength) return std::nullopt;
        // Counted before insertion, so a 17th key fails the record.
        if (map.size() >= kMaxProperties) return std::nullopt;
        // Each entry costs its key, its value and 2 more bytes. Example: key "caps" with value
        // "16383" adds 4 + 5 + 2 = 11.
        total += key.size() + value_size + 2;
        if (total > kMaxPropertyBytes) return std::nullopt;
        if (!std::all_of(key.begin(), key.end(), valid_key_byte)) return std::nullopt;
        if (value_size > kMaxValueLength) return std::nullopt;
        std::string text = value ? std::string(value->begin(), value->end()) : std::string();
        std::optional<std::string> entry;
        // A value that is not valid UTF-8 does not fail the record here. It is stored as none, and
        // get treats it as absent, so it matters only for a key that is read.
        if (text::valid_utf8(text)) entry = std::move(text);
        if (!map.emplace(mdns::lower_ascii(key), std::move(entry)).second) return std::nullopt;
    }
    auto get = [&](const char* key) -> std::optional<std::string_view> {
        auto it = map.find(key);
        if (it == map.end() || !it->second) return std::nullopt;
        return std::string_view(*it->second);
    };
    // Comparing an optional with a literal is false for none, so a missing or non-UTF-8 v or mode
    // also fails.
    if (get("v") != "1" || get("mode") != "stored") return std::nullopt;
    Advertisement a;
    const auto device = get("device");
    if (!device || !valid_device_id(*device)) return std::nullopt;
    a.device_id = std::string(*device);
    const auto role = get("role");
    if (role == "receiver")
        a.role = Role::Receiver;
    else if (role == "controller")
        a.role = Role::Controller;
    else
        return std::nullopt;
    const auto purpose = get("purpose");
    // Input and pairing are valid only from a receiver; a controller may only announce presence.
    if (purpose == "presence")
        a.purpose = Purpose::Presence;
    else if (purpose == "input" && a.role == Role::Receiver)
        a.purpose = Purpose::Input;
    else if (purpose == "pairing" && a.role == Role::Receiver)
        a.purpose = Purpose::Pairing;
    else
        return std::nullopt;
    const auto pmin = get("pmin"), pmax = get("pmax"), caps = get("caps");
    if (!pmin || !pmax || !caps) return std::nullopt;
    auto vmin = parse_unsigned<std::uint16_t>(*pmin);
    auto vmax = parse_unsigned<std::uint16_t>(*pmax);
    auto vcaps = parse_unsigned<std::uint32_t>(*caps);
    // pmin must be at least 1 and not above pmax. Example: pmin 2 with pmax 1 fails.
    if (!vmin || !vmax || !vcaps || *vmin < 1 || *vmin > *vmax) return std::nullopt;
    a.pmin = *vmin;
    a.pmax = *vmax;
    a.caps = *vcaps;
    const auto platform = get("platform");
    // Any other platform value, or none, is ignored rather than refused.
    if (platform == "mac" || platform == "windows") a.platform = std::string(*platform);
    // The key's presence is tested on the raw map. So a pairing key with a non-UTF-8 or
    // non-numeric value fails the record, while a missing key keeps the default method.
    if (map.count("pairing")) {
        const auto pairing = get("pairing");
        auto method = pairing ? parse_unsigned<std::uint16_t>(*pairing) : std::nullopt;
        if (!method) return std::nullopt;
        a.pairing = *method;
    }
    return a;
}

// Only a receiver advertising input qualifies, and the negotiated flags must include input, role
// base and display selection together.
bool Advertisement::input_compatible() const {
    if (role != Role::Receiver || purpose != Purpose::Input) return false;
    constexpr std::uint32_t kNeeded =
        protocol::flag::kInput | protocol::flag::kRoleBase | protocol::flag::kDisplaySelection;
    const auto flags = negotiated_flags(*this);
    return flags && (*flags & kNeeded) == kNeeded;
}

bool Advertisement::pairing_compatible() const {
    return role == Role::Receiver && purpose == Purpose::Pairing && negotiated_flags(*this);
}

bool Advertisement::comparison_compatible() const {
    return pairing_compatible() && pairing == kPairingComparison;
}

// Example: a receiver with no platform advertising presence gets the prefix, "-Windows-", its
// first 12 id characters and "-Presence". A receiver for input gets no suffix, and any pairing
// advertisement ends in "-Pair". A controller is labelled Mac and gets "-Presence" only when its
// platform is mac.
std::string Advertisement::instance_name() const {
    const bool mac = platform == "mac";
    std::string name = "Tandemdesk-";
    name += (mac || role == Role::Controller) ? "Mac" : "Windows";
    name += '-';
    name += device_id.substr(0, kInstanceIdChars);
    if (purpose == Purpose::Pairing)
        name += "-Pair";
    else if (role == Role::Receiver || mac)
        name += purpose == Purpose::Presence ? "-Presence" : "";
    return name;
}

// The first 24 id characters, lowercased after a fixed prefix, under the .local. domain.
std::string Advertisement::host_name() const {
    return "lw-" + mdns::lower_ascii(device_id.substr(0, kHostIdChars)) + ".local.";
}

// ---- endpoints ----

std::string SocketAddress::text() const {
    // Large enough for the longest IPv6 text, and zeroed so a failing inet_ntop leaves an empty
    // host.
    char buf[INET6_ADDRSTRLEN] = {};
    if (!v6) {
        ::inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(port);
    }
    ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf); // RFC 5952 form on glibc
    std::string out = "[";
    out += buf;
    // The scope is printed only when nonzero; flowinfo is never printed.
    if (scope_id) {
        out += '%';
        out += std::to_string(scope_id);
    }
    return out + "]:" + std::to_string(port);
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
    // The last ':' separates the port, so IPv6 colons stay in the host part. An unbracketed IPv6
    // address then falls through to IPv4 parsing and fails.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parse_unsigned<std::uint16_t>(text.substr(colon + 1));
    // parse_unsigned allows a leading '+', but a port here may not have one. An empty port already
    // fails in parse_unsigned, so text[colon + 1] is read only when it exists.
    if (!port || text[colon + 1] == '+') return std::nullopt;
    std::string_view host = text.substr(0, colon);
    SocketAddress a;
    a.port = *port;
    if (!host.empty() && host.front() == '[') {
        if (host.size() < 2 || host.back() != ']') return std::nullopt;
        host = host.substr(1, host.size() - 2);
        if (const auto pct = host.find('%'); pct != std::string_view::npos) {
            auto scope = parse_unsigned<std::uint32_t>(host.substr(pct + 1));
            // The same rule holds for the scope: "[fe80::1%]:80" and a "+" scope both fail.
            if (!scope || host[pct + 1] == '+') return std::nullopt;
            a.scope_id = *scope;
            host = host.substr(0, pct);
        }
        a.v6 = true;
        const std::string h(host);
        // flowinfo stays 0, so an address whose flowinfo is 0 goes through text and back through
        // parse unchanged.
        if (::inet_pton(AF_INET6, h.c_str(), a.bytes.data()) != 1) return std::nullopt;
        return a;
    }
    const std::string h(host);
    if (::inet_pton(AF_INET, h.c_str(), a.bytes.data()) != 1) return std::nullopt;
    return a;
}

// Turns one resolved address into a connectable endpoint, or none. It refuses port 0, unusable
// IPv4 ranges, multicast and unspecified IPv6, loopback unless allowed, and link-local IPv6
// without a scope.
std::optional<SocketAddress> endpoint(const mdns::IpAddress& ip, std::uint16_t port,
                                      std::uint32_t scope_id, bool allow_loopback) {
    if (port == 0) return std::nullopt;
    SocketAddress out;
    out.port = port;
    const auto& b = ip.bytes;
    bool v4 = !ip.v6;
    std::array<std::uint8_t, 4> four{b[0], b[1], b[2], b[3]};
    static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is handled and stored as plain IPv4.
    if (ip.v6 && std::memcmp(b.data(), kMappedPrefix, 12) == 0) {
        v4 = true;
        four = {b[12], b[13], b[14], b[15]};
    }
    if (v4) {
        if (four[0] < 1 || four[0] > 223) return std::nullopt;
        if (four[0] == 127 && !allow_loopback) return std::nullopt;
        std::copy(four.begin(), four.end(), out.bytes.begin());
        return out;
    }
    static constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr std::array<std::uint8_t, 16> kUnspecified{};
    if (b == kLoopback && !allow_loopback) return std::nullopt;
    // All-zero bytes are the unspecified address, and a first byte of 0xff is multicast.
    if (b == kUnspecified || b[0] == 0xff) return std::nullopt;
    out.v6 = true;
    out.bytes = b;
    // fe80::/10 is link-local, which is usable only with the interface scope the address came in
    // on.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) {
        if (scope_id == 0) return std::nullopt;
        out.scope_id = scope_id;
    }
    return out;
}

// ---- the cache ----

bool DiscoveryCache::insert(std::string_view name, Advertisement advertisement,
                            const std::vector<mdns::IpAddress>& addresses, std::uint16_t port,
                            bool allow_loopback, std::uint64_t now) {
    // The name must be 1 to 255 bytes, end in the service type regardless of case and contain no
    // control characters, and the advertisement must carry a valid id.
    if (name.empty() || name.size() > kMaxNameLength) return false;
    std::string key = mdns::lower_ascii(name);
    if (key.size() < kServiceType.size() || !key.ends_with(kServiceType)) return false;
    if (has_control_character(name)) return false;
    if (!valid_device_id(advertisement.device_id)) return false;
    // Expiring first lets the capacity check below count only live entries. A name already in the
    // cache may always be replaced, even when the cache is full.
    expire(now);
    if (!instances_.count(key) && instances_.size() >= kMaxInstances) return false;
    std::set<SocketAddress> endpoints;
    std::size_t usable = 0;
    for (const auto& a : addresses) {
        if (usable == kMaxUsableEndpoints) break;
        if (auto e = endpoint(a, port, a.scope_id, allow_loopback)) {
            endpoints.insert(*e);
            ++usable;
        }
    }
    // A record that yields no usable endpoints, or too many, also drops any entry already stored
    // under this name.
    if (endpoints.empty() || endpoints.size() > kMaxEndpoints) {
        remove(name);
        return false;
    }
    // Saturating add: a now near the top of the range gives the largest deadline instead of
    // wrapping to a small one that would expire at once.
    const std::uint64_t deadline =
        now > std::numeric_limits<std::uint64_t>::max() - kEntryLifetimeMs
            ? std::numeric_limits<std::uint64_t>::max()
            : now + kEntryLifetimeMs;
    // Replaces any earlier entry for the same lowercased name outright, refreshing its deadline.
    instances_[std::move(key)] = {std::move(advertisement), std::move(endpoints), deadline};
    return true;
}

void DiscoveryCache::expire(std::uint64_t now) {
    // An entry dies once now reaches its deadline. Example: one inserted at 1000 is gone at 91000.
    std::erase_if(instances_, [&](const auto& kv) { return kv.second.deadline <= now; });
    drop_unused_cursors();
}

// A cursor lives only while some cached instance still has its device id, so a peer that comes
// back starts again at its first endpoint.
void DiscoveryCache::drop_unused_cursors() {
    std::erase_if(cursors_, [&](const auto& kv) {
        return std::none_of(instances_.begin(), instances_.end(), [&](const auto& i) {
            return i.second.advertisement.device_id == kv.first;
        });
    });
}

void DiscoveryCache::remove(std::string_view name) {
    instances_.erase(mdns::lower_ascii(name));
    drop_unused_cursors();
}

void DiscoveryCache::clear() {
    instances_.clear();
    cursors_.clear();
}

// Union of the endpoints of every input-compatible instance of the peer. Set order follows
// SocketAddress's ordering, so IPv4 addresses come before IPv6.
std::set<SocketAddress> DiscoveryCache::candidates(std::string_view peer) const {
    std::set<SocketAddress> out;
    for (const auto& [key, inst] : instances_)
        if (inst.advertisement.device_id == peer && inst.advertisement.input_compatible())
            out.insert(inst.endpoints.begin(), inst.endpoints.end());
    return out;
}

// Round robin over the peer's current endpoints. Example: with 3 endpoints and cursor 4, index 4 %
// 3 = 1 is returned and the cursor becomes 5. If the set changes between calls, the same cursor
// simply lands on another position.
std::optional<SocketAddress> DiscoveryCache::next(std::string_view peer, std::uint64_t now) {
    expire(now);
    if (!valid_device_id(peer)) return std::nullopt;
    const auto set = candidates(peer);
    if (set.empty()) return std::nullopt;
    // Creates a cursor at 0 for a peer asked for the first time.
    std::uint64_t& cursor = cursors_[std::string(peer)];
    auto it = set.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(cursor % set.size()));
    ++cursor; // wraps modulo 2^64
    return *it;
}

// True only if the endpoint is still offered by an unexpired, input-compatible instance of the
// peer.
bool DiscoveryCache::contains(std::string_view peer, const SocketAddress& e, std::uint64_t now) {
    expire(now);
    return candidates(peer).count(e) != 0;
}

std::vector<DiscoveredDevice> DiscoveryCache::snapshot(std::uint64_t now) {
    expire(now);
    using GroupKey = std::tuple<std::string, Role, Purpose>;
    std::map<GroupKey, DiscoveredDevice> groups; // listed in ascending (id, role, purpose)
    for (const auto& [key, inst] : instances_) {
        const auto& ad = inst.advertisement;
        // One device may advertise several instances; those with the same id, role and purpose
        // merge into one entry.
        auto [it, fresh] = groups.try_emplace(GroupKey{ad.device_id, ad.role, ad.purpose});
        DiscoveredDevice& d = it->second;
        if (fresh) {
            d.device_id = ad.device_id;
            d.platform = ad.platform;
            d.role = ad.role;
            d.purpose = ad.purpose;
        }
        // If merged instances disagree on platform, or one has none, the platform becomes none and
        // stays none for the rest of the group.
        if (d.platform && d.platform != ad.platform) d.platform.reset();
        d.instances.push_back(key);
        for (const auto& e : inst.endpoints)
            d.addresses.push_back(e.text());
        // The compatibility flags are ORed over the merged instances.
        d.input_compatible = d.input_compatible || ad.input_compatible();
        d.pairing_compatible = d.pairing_compatible || ad.pairing_compatible();
        d.comparison_compatible = d.comparison_compatible || ad.comparison_compatible();
    }
    std::vector<DiscoveredDevice> out;
    out.reserve(groups.size());
    for (auto& [k, d] : groups) {
        // Addresses are sorted as text, not in SocketAddress order, and deduplicated because two
        // instances can share an endpoint.
        std::sort(d.addresses.begin(), d.addresses.end());
        d.addresses.erase(std::unique(d.addresses.begin(), d.addresses.end()), d.addresses.end());
        out.push_back(std::move(d));
    }
    return out;
}

// Serialises the snapshot as compact JSON with keys in ascending order; an absent platform or
// last_error is written as null.
std::string write_snapshot(const std::vector<DiscoveredDevice>& devices, bool announced,
                           const std::optional<std::string>& last_error, std::uint64_t epoch) {
    auto strings = [](const std::vector<std::string>& list) {
        json::Value a = json::Value::array();
        for (const auto& s : list)
            a.push(json::Value::string(s));
        return a;
    };
    json::Value list = json::Value::array();
    for (const auto& d : devices) {
        json::Value o = json::Value::object();
        o.add("addresses", strings(d.addresses))
            .add("comparison_compatible", json::Value::boolean(d.comparison_compatible))
            .add("device_id", json::Value::string(d.device_id))
            .add("input_compatible", json::Value::boolean(d.input_compatible))
            .add("instances", strings(d.instances))
            .add("pairing_compatible", json::Value::boolean(d.pairing_compatible))
            .add("platform", d.platform ? json::Value::string(*d.platform) : json::Value::null())
            .add("purpose", json::Value::string(purpose_text(d.purpose)))
            .add("role", json::Value::string(role_text(d.role)))
            .add("trusted", json::Value::boolean(d.trusted));
        list.push(std::move(o));
    }
    json::Value doc = json::Value::object();
    doc.add("announced", json::Value::boolean(announced))
        .add("devices", std::move(list))
        .add("last_error", last_error ? json::Value::string(*last_error) : json::Value::null())
        .add("network_epoch", json::Value::integer(epoch))
        .add("version", json::Value::integer(1));
    return json::write(doc, json::Form::Compact, json::KeyOrder::Ascending);
}

} // namespace discovery
