// Advertisements and their TXT properties, the endpoint filter, the discovery cache and the
// snapshot document.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "discovery.hpp"

namespace {

using discovery::Advertisement;
using discovery::DiscoveryCache;
using discovery::Purpose;
using discovery::Role;
using discovery::SocketAddress;
using mdns::TxtProperty;

// Sixty-four upper-case hex characters, the form valid_device_id accepts; kOther is a second valid
// id, used to show that cache lookups are keyed by exact device id.
const std::string kId = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
const std::string kOther = std::string(64, 'E');

// Fills only the first four bytes, leaving v6 and scope_id at the type's own defaults.
mdns::IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    mdns::IpAddress ip;
    ip.bytes[0] = a;
    ip.bytes[1] = b;
    ip.bytes[2] = c;
    ip.bytes[3] = d;
    return ip;
}

// Copies the given bytes to the front of the array, so v6({}) relies on the untouched bytes
// staying zero, which the "unspecified" Filter case expects.
mdns::IpAddress v6(std::initializer_list<std::uint8_t> bytes, std::uint32_t scope = 0) {
    mdns::IpAddress ip;
    ip.v6 = true;
    std::copy(bytes.begin(), bytes.end(), ip.bytes.begin());
    ip.scope_id = scope;
    return ip;
}

// Turns string pairs into the wire form with every value present, so the round-trip test feeds
// from_properties exactly what properties() wrote.
std::vector<TxtProperty> txt(const discovery::Properties& props) {
    std::vector<TxtProperty> out;
    for (const auto& [k, v] : props)
        out.emplace_back(k, std::vector<std::uint8_t>(v.begin(), v.end()));
    return out;
}

// A property whose value is present; a TxtProperty with std::nullopt as its second member is a key
// with no value at all.
TxtProperty prop(std::string k, std::string v) {
    return {std::move(k), std::vector<std::uint8_t>(v.begin(), v.end())};
}

// A valid receiver-input property list to vary.
std::vector<TxtProperty> base() {
    // The same eight keys in the same order that properties() writes for local(kId, true), so each
    // reader case differs from a writer-shaped list only in the key it changes.
    return {prop("v", "1"),           prop("device", kId),    prop("role", "receiver"),
            prop("purpose", "input"), prop("mode", "stored"), prop("pmin", "1"),
            prop("pmax", "1"),        prop("caps", "16383")};
}

// Replaces the value of the first property whose key matches exactly (case-sensitive), or appends
// a new property after caps when none matches. A nullopt value gives a key without a value, which
// the reader treats differently from an empty value ("v without value" versus "caps empty").
std::vector<TxtProperty> with(std::vector<TxtProperty> list, const std::string& key,
                              std::optional<std::string> value) {
    for (auto& p : list)
        if (p.first == key) {
            if (value)
                p.second = std::vector<std::uint8_t>(value->begin(), value->end());
            else
                p.second.reset();
            return list;
        }
    list.push_back(value ? prop(key, *value) : TxtProperty{key, std::nullopt});
    return list;
}

// Each bad id is refused by all three entry points: the plain check, the local constructor and the
// TXT reader. The bad ids are lower-case hex, 63 and 65 characters, a non-hex 'G' and a trailing
// space.
TEST(Advertisement, DeviceIdRule) {
    EXPECT_TRUE(discovery::valid_device_id(kId));
    for (const std::string& bad : {std::string(64, 'a'), kId.substr(0, 63), kId + "0",
                                   std::string(63, 'A') + "G", std::string(63, 'A') + " "}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(discovery::valid_device_id(bad));
        EXPECT_FALSE(Advertisement::local(bad, true));
        EXPECT_FALSE(Advertisement::from_properties(with(base(), "device", bad)));
    }
}

// properties() writes a fixed order. platform is appended after caps only when it is set, and
// comparison_pairing adds a ninth key, pairing with value "2", at the end.
TEST(Advertisement, PropertiesInOrder) {
    auto ad = *Advertisement::local(kId, true);
    const discovery::Properties want = {
        {"v", "1"},         {"device", kId}, {"role", "receiver"}, {"purpose", "input"},
        {"mode", "stored"}, {"pmin", "1"},   {"pmax", "1"},        {"caps", "16383"}};
    EXPECT_EQ(ad.properties(), want);
    ad.platform = "mac";
    auto with_platform = want;
    with_platform.emplace_back("platform", "mac");
    EXPECT_EQ(ad.properties(), with_platform);

    const auto cmp = Advertisement::comparison_pairing(kId)->properties();
    ASSERT_EQ(cmp.size(), 9u);
    EXPECT_EQ(cmp[8], (std::pair<std::string, std::string>{"pairing", "2"}));
}

// Every constructor, first without a platform and then with "mac", must come back equal after
// properties() -> txt -> from_properties. The copy keeps "mac" once it is set, so the false pass
// always runs first.
TEST(Advertisement, ReadsBackWhatItWrites) {
    for (auto ad :
         {*Advertisement::local(kId, true), *Advertisement::local(kId, false),
          *Advertisement::pairing_advertisement(kId), *Advertisement::comparison_pairing(kId),
          *Advertisement::receiver_presence(kId)}) {
        for (bool mac : {false, true}) {
            if (mac) ad.platform = "mac";
            EXPECT_EQ(Advertisement::from_properties(txt(ad.properties())), ad);
        }
    }
}

TEST(Advertisement, ReaderRules) {
    // Pads base() with keys "x8", "x9", ... up to n properties in total, so the names never
    // collide with base keys or with each other.
    auto many = [](std::size_t n) {
        auto l = base();
        for (std::size_t i = l.size(); i < n; ++i)
            l.push_back(prop("x" + std::to_string(i), "1"));
        return l;
    };
    // Builds a list whose total is exactly want, counting each property as key plus value plus
    // two. Base sums to 141, so for 1024 the remainder is 883. Each pad "pN" costs its value plus
    // 4, giving pads of 255, 255, 255 and 102, which is 12 properties and within the count limit.
    // For 1025 the last pad is 103.
    auto big = [&](std::size_t want) { // values at most 255: split over two pads
        auto l = base();
        std::size_t sum = 0;
        for (const auto& [k, v] : l)
            sum += k.size() + v->size() + 2;
        std::size_t rest = want - sum;
        for (int i = 0; rest > 0; ++i) {
            const std::size_t v = std::min<std::size_t>(rest - 4, 255);
            l.push_back(prop("p" + std::to_string(i), std::string(v, 'x')));
            rest -= v + 4;
        }
        return l;
    };
    struct Case {
        const char* why;
        std::vector<TxtProperty> list;
        bool accepted;
    };
    // Key matching ignores case, so "V", "MODE" and "Device" are still accepted. Adding "V" next
    // to "v" counts as a duplicate and is refused. Values stay case-sensitive (see "role in
    // capitals").
    auto upper = base();
    upper[0].first = "V";
    upper[4].first = "MODE";
    upper[1].first = "Device";
    auto both_v = base();
    both_v.push_back(prop("V", "1"));
    // Key syntax and limits come first: at most 32 bytes per key, 16 properties, 1024 bytes in
    // total and 255 per value. Then the per-key value rules follow. pmin takes one leading '+' but
    // refuses 0, 65536, a leading space and a value above pmax. caps refuses a sign, a value above
    // 32 bits and an empty value. A controller is accepted only with purpose presence. A numeric
    // pairing key is accepted even with purpose input.
    const Case cases[] = {
        {"empty list", {}, false},
        {"keys in capitals", upper, true},
        {"v and V", both_v, false},
        {"key with underscore", with(base(), "caps_x", "1"), false},
        {"key with space", with(base(), "a b", "1"), false},
        {"empty key", with(base(), "", "1"), false},
        {"33-byte key", with(base(), std::string(33, 'k'), "1"), false},
        {"32-byte key", with(base(), std::string(32, 'k'), "1"), true},
        {"16 properties", many(16), true},
        {"17 properties", many(17), false},
        {"total 1024", big(1024), true},
        {"total 1025", big(1025), false},
        {"value of 255", with(base(), "extra", std::string(255, 'x')), true},
        {"value of 256", with(base(), "extra", std::string(256, 'x')), false},
        {"v without value", with(base(), "v", std::nullopt), false},
        {"v 01", with(base(), "v", "01"), false},
        {"mode other", with(base(), "mode", "ephemeral"), false},
        {"no mode",
         [] {
             // Index 4 is "mode", so this list lacks only that key.
             auto l = base();
             l.erase(l.begin() + 4);
             return l;
         }(),
         false},
        {"pmin 0", with(base(), "pmin", "0"), false},
        {"pmin 2 above pmax 1", with(base(), "pmin", "2"), false},
        {"pmin +1", with(base(), "pmin", "+1"), true},
        {"pmin +", with(base(), "pmin", "+"), false},
        {"pmin ++1", with(base(), "pmin", "++1"), false},
        {"pmin 65536", with(base(), "pmin", "65536"), false},
        {"pmin with space", with(base(), "pmin", " 1"), false},
        {"caps -1", with(base(), "caps", "-1"), false},
        {"caps 4294967296", with(base(), "caps", "4294967296"), false},
        {"caps empty", with(base(), "caps", ""), false},
        {"controller with input", with(base(), "role", "controller"), false},
        {"controller with presence",
         with(with(base(), "role", "controller"), "purpose", "presence"), true},
        {"controller with pairing", with(with(base(), "role", "controller"), "purpose", "pairing"),
         false},
        {"role in capitals", with(base(), "role", "Receiver"), false},
        {"pairing not a number", with(base(), "pairing", "two"), false},
        {"pairing 7 with input", with(base(), "pairing", "7"), true},
        {"device not UTF-8", with(base(), "device", "\xff"), false},
    };
    // Only acceptance is checked here; decoded field values are checked by the other tests.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(Advertisement::from_properties(c.list).has_value(), c.accepted);
    }
}

// An unrecognised or differently cased platform value is dropped to nullopt rather than refusing
// the advertisement. Purpose pairing without a pairing key reads back as pairing 1.
TEST(Advertisement, PlatformAndPairingDefaults) {
    EXPECT_EQ(Advertisement::from_properties(with(base(), "platform", "Mac"))->platform,
              std::nullopt);
    EXPECT_EQ(Advertisement::from_properties(with(base(), "platform", "linux"))->platform,
              std::nullopt);
    EXPECT_EQ(Advertisement::from_properties(with(base(), "platform", "windows"))->platform,
              "windows");
    EXPECT_EQ(Advertisement::from_properties(with(base(), "purpose", "pairing"))->pairing, 1);
}

// Only the local receiver is input-compatible here, not the local(kId, false) advertisement or
// receiver presence. Pairing and comparison compatibility are separate checks: the pairing
// advertisement passes the first but not the second.
TEST(Advertisement, Compatibility) {
    auto input = *Advertisement::local(kId, true);
    auto pairing = *Advertisement::pairing_advertisement(kId);
    auto cmp = *Advertisement::comparison_pairing(kId);
    EXPECT_TRUE(input.input_compatible());
    EXPECT_FALSE(input.pairing_compatible());
    EXPECT_TRUE(pairing.pairing_compatible());
    EXPECT_FALSE(pairing.comparison_compatible());
    EXPECT_TRUE(cmp.comparison_compatible());
    EXPECT_FALSE(Advertisement::local(kId, false)->input_compatible());
    EXPECT_FALSE(Advertisement::receiver_presence(kId)->input_compatible());

    // A pmin..pmax range of 2..3 does not contain 1, which makes both checks fail for either
    // advertisement.
    for (auto* ad : {&input, &pairing}) {
        auto v23 = *ad;
        v23.pmin = 2;
        v23.pmax = 3;
        EXPECT_FALSE(v23.input_compatible());
        EXPECT_FALSE(v23.pairing_compatible());
    }
    // caps 3 passes the pairing check but not the input check, and caps 1 passes neither, so the
    // two checks ask for different caps bits.
    input.caps = pairing.caps = 3;
    EXPECT_FALSE(input.input_compatible()) << "0x4 missing";
    EXPECT_TRUE(pairing.pairing_compatible());
    input.caps = pairing.caps = 1;
    EXPECT_FALSE(input.input_compatible());
    EXPECT_FALSE(pairing.pairing_compatible());
}

// Each name is a prefix chosen by role, purpose and platform, followed by the first 12 id
// characters; "{}" in the table marks where they go. platform "windows" gives the same name as no
// platform. A null mac entry skips the "mac" check for receiver presence.
TEST(Advertisement, InstanceAndHostNames) {
    const std::string id12 = kId.substr(0, 12);
    struct Case {
        std::optional<Advertisement> ad;
        const char* plain;
        const char* mac;
    };
    const Case cases[] = {
        {Advertisement::local(kId, false), "Tandemdesk-Mac-{}", "Tandemdesk-Mac-{}-Presence"},
        {Advertisement::local(kId, true), "Tandemdesk-Windows-{}", "Tandemdesk-Mac-{}"},
        {Advertisement::pairing_advertisement(kId), "Tandemdesk-Windows-{}-Pair",
         "Tandemdesk-Mac-{}-Pair"},
        {Advertisement::comparison_pairing(kId), "Tandemdesk-Windows-{}-Pair",
         "Tandemdesk-Mac-{}-Pair"},
        {Advertisement::receiver_presence(kId), "Tandemdesk-Windows-{}-Presence", nullptr},
    };
    // s is a copy, so the table literals stay untouched; each pattern holds one "{}".
    auto fill = [&](std::string s) { return s.replace(s.find("{}"), 2, id12); };
    for (const auto& c : cases) {
        auto ad = *c.ad;
        EXPECT_EQ(ad.instance_name(), fill(c.plain));
        ad.platform = "windows";
        EXPECT_EQ(ad.instance_name(), fill(c.plain)) << "windows does not change the rule";
        if (c.mac) {
            ad.platform = "mac";
            EXPECT_EQ(ad.instance_name(), fill(c.mac));
        }
    }
    // "lw-" is followed by the first 24 id characters in lower case and then ".local.".
    EXPECT_EQ(Advertisement::local(kId, true)->host_name(), "lw-0123456789abcdef01234567.local.");
}

// endpoint(ip, port, scope, allow_loopback) gives an address or nothing. Loopback passes only with
// the flag set. Broadcast, multicast, 0.x, 240.x, port 0, the unspecified address and v6 multicast
// are refused even with it. fe80 needs a non-zero scope. A v4-mapped address is unwrapped to IPv4.
// A global v6 address drops the scope it was given (9 here).
TEST(Endpoint, Filter) {
    struct Case {
        const char* why;
        mdns::IpAddress ip;
        std::uint16_t port;
        std::uint32_t scope;
        bool loopback;
        const char* want; // null: refused
    };
    const Case cases[] = {
        {"loopback refused", v4(127, 0, 0, 1), 7000, 0, false, nullptr},
        {"loopback allowed", v4(127, 0, 0, 1), 7000, 0, true, "127.0.0.1:7000"},
        {"link-local v4", v4(169, 254, 1, 1), 7000, 0, false, "169.254.1.1:7000"},
        {"broadcast", v4(255, 255, 255, 255), 7000, 0, true, nullptr},
        {"multicast", v4(224, 0, 0, 251), 7000, 0, true, nullptr},
        {"zero network", v4(0, 1, 2, 3), 7000, 0, true, nullptr},
        {"class E", v4(240, 0, 0, 1), 7000, 0, true, nullptr},
        {"port 0", v4(10, 0, 0, 1), 0, 0, true, nullptr},
        {"fe80 without scope", v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 7000, 0,
         true, nullptr},
        {"fe80 with scope", v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 7000, 4,
         true, "[fe80::1%4]:7000"},
        {"v4-mapped", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 5}), 7000, 0, false,
         "10.0.0.5:7000"},
        {"::1 refused", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 7000, 0, false,
         nullptr},
        {"::1 allowed", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 7000, 0, true,
         "[::1]:7000"},
        {"unspecified", v6({}), 7000, 0, true, nullptr},
        {"v6 multicast", v6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb}), 7000, 1,
         true, nullptr},
        {"global v6 drops scope", v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
         7000, 9, false, "[2001:db8::1]:7000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto e = discovery::endpoint(c.ip, c.port, c.scope, c.loopback);
        if (!c.want) {
            EXPECT_FALSE(e);
            continue;
        }
        ASSERT_TRUE(e);
        EXPECT_EQ(e->text(), c.want);
        // Every accepted text must parse back to an equal address, so text() and parse() agree on
        // these forms, including the "%scope" inside brackets.
        EXPECT_EQ(SocketAddress::parse(c.want), e) << "text parses back";
    }
    // Refused texts: empty, no port, empty port, port above 65535, an unclosed bracket, a
    // non-numeric host and an empty scope after '%'.
    for (const char* bad :
         {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "[::1:7000", "x:1", "[fe80::1%]:1"})
        EXPECT_FALSE(SocketAddress::parse(bad)) << bad;
}

// Every cached instance name must end in this suffix; its length sets up the 255-byte name limit
// below.
constexpr std::string_view kSuffix = "._pontivex._tcp.local.";

// The local receiver advertisement, the one kind that next() hands out as a candidate.
Advertisement input_ad(const std::string& id = kId) {
    return *Advertisement::local(id, true);
}

// insert(name, ad, addresses, port, allow_loopback, now) reports whether the entry was stored.
// Names are stored lower-cased and must end in the TCP service suffix, which is also matched
// case-insensitively.
TEST(DiscoveryCache, InsertRules) {
    DiscoveryCache c;
    const std::vector<mdns::IpAddress> addr = {v4(10, 0, 0, 1)};
    EXPECT_TRUE(c.insert("A._PONTIVEX._TCP.LOCAL.", input_ad(), addr, 7000, false, 0));
    EXPECT_EQ(c.snapshot(0).at(0).instances.at(0), "a._pontivex._tcp.local.");
    EXPECT_FALSE(c.insert("a._pontivex._udp.local.", input_ad(), addr, 7000, false, 0));
    // 256 - kSuffix.size() 'n's plus the suffix make a 256-byte name, which is refused; the next
    // insert, at 255 bytes, is accepted.
    EXPECT_FALSE(c.insert(std::string(256 - kSuffix.size(), 'n') + std::string(kSuffix), input_ad(),
                          addr, 7000, false, 0));
    EXPECT_TRUE(c.insert(std::string(255 - kSuffix.size(), 'n') + std::string(kSuffix), input_ad(),
                         addr, 7000, false, 0));
    // The tab and the \xc2\x85 sequence are refused inside a name, while the \xc3\xa9 in the next
    // insert is accepted.
    EXPECT_FALSE(c.insert("a\tb" + std::string(kSuffix), input_ad(), addr, 7000, false, 0));
    EXPECT_FALSE(c.insert("a\xc2\x85"
                          "b" +
                              std::string(kSuffix),
                          input_ad(), addr, 7000, false, 0));
    EXPECT_TRUE(c.insert("caf\xc3\xa9" + std::string(kSuffix), input_ad(), addr, 7000, false, 0));
    auto bad_id = input_ad();
    bad_id.device_id = std::string(64, 'a');
    // The cache checks the device id itself rather than trusting the advertisement it is given.
    EXPECT_FALSE(c.insert("x" + std::string(kSuffix), bad_id, addr, 7000, false, 0));
}

// The cache holds at most 64 entries. A 65th new name is refused, but "N5" lower-cases to the
// existing "n5", so it updates that entry with port 7001 and the size stays 64.
TEST(DiscoveryCache, SixtyFourEntries) {
    DiscoveryCache c;
    const std::vector<mdns::IpAddress> addr = {v4(10, 0, 0, 1)};
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(c.insert("n" + std::to_string(i) + std::string(kSuffix), input_ad(), addr, 7000,
                             false, 0));
    EXPECT_FALSE(c.insert("extra" + std::string(kSuffix), input_ad(), addr, 7000, false, 0));
    EXPECT_TRUE(c.insert("N5" + std::string(kSuffix), input_ad(), addr, 7001, false, 0));
    EXPECT_EQ(c.size(), 64u);
}

// Re-inserting a known name with no usable endpoint returns false and also removes the earlier
// entry, so its old address is not kept. Each case starts from a fresh cache.
TEST(DiscoveryCache, UnusableInstancesAreRefusedAndDropTheirEarlierEntry) {
    const std::string name = "a" + std::string(kSuffix);
    const std::vector<mdns::IpAddress> good = {v4(10, 0, 0, 1)};
    struct Case {
        const char* why;
        std::vector<mdns::IpAddress> addrs;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"only loopback", {v4(127, 0, 0, 1)}, 7000},
        {"port 0", good, 0},
        {"link-local v6 without scope",
         {v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
         7000},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.why);
        DiscoveryCache c;
        ASSERT_TRUE(c.insert(name, input_ad(), good, 7000, false, 0));
        EXPECT_FALSE(c.insert(name, input_ad(), k.addrs, k.port, false, 0));
        EXPECT_EQ(c.size(), 0u);
    }
}

// More than 16 usable endpoints are refused. Duplicates are merged first, so 16 addresses plus a
// repeat are stored as 16.
TEST(DiscoveryCache, SixteenEndpoints) {
    auto addrs = [](int n) {
        std::vector<mdns::IpAddress> out;
        for (int i = 0; i < n; ++i)
            out.push_back(v4(10, 0, 0, static_cast<std::uint8_t>(i + 1)));
        return out;
    };
    const std::string name = "a" + std::string(kSuffix);
    DiscoveryCache c;
    EXPECT_FALSE(c.insert(name, input_ad(), addrs(17), 7000, false, 0));
    EXPECT_TRUE(c.insert(name, input_ad(), addrs(16), 7000, false, 0));
    auto dup = addrs(16);
    dup.push_back(dup.front());
    EXPECT_TRUE(c.insert(name, input_ad(), dup, 7000, false, 0));
    EXPECT_EQ(c.snapshot(0).at(0).addresses.size(), 16u);
    // Only the first 17 usable results count: a later 18th does not make it refuse less.
    auto unusable_first = addrs(16);
    unusable_first.insert(unusable_first.begin(), v4(127, 0, 0, 1));
    EXPECT_TRUE(c.insert(name, input_ad(), unusable_first, 7000, false, 0));
}

// An entry inserted at 1000 is found at 90999 but not at 91000, so it lives 90000 units of now.
// Near the top of the range the deadline does not wrap: inserted at max - 1000, it is still found
// at max - 1 and gone at max.
TEST(DiscoveryCache, Expiry) {
    DiscoveryCache c;
    const std::string name = "a" + std::string(kSuffix);
    ASSERT_TRUE(c.insert(name, input_ad(), {v4(10, 0, 0, 1)}, 7000, false, 1000));
    EXPECT_TRUE(c.next(kId, 90999));
    EXPECT_FALSE(c.next(kId, 91000));
    const auto max = std::numeric_limits<std::uint64_t>::max();
    ASSERT_TRUE(c.insert(name, input_ad(), {v4(10, 0, 0, 1)}, 7000, false, max - 1000));
    EXPECT_TRUE(c.next(kId, max - 1));
    EXPECT_FALSE(c.next(kId, max));
    // A second insert renews the deadline.
    ASSERT_TRUE(c.insert(name, input_ad(), {v4(10, 0, 0, 1)}, 7000, false, 0));
    ASSERT_TRUE(c.insert(name, input_ad(), {v4(10, 0, 0, 1)}, 7000, false, 50000));
    // 50000 + 90000 - 1: the second insert's deadline replaces the first one's.
    EXPECT_TRUE(c.next(kId, 139999));
}

// next(peer, now) cycles through the peer's input-compatible endpoints. b was inserted before a,
// yet a comes first, so the walk follows name order rather than insertion order. The pairing,
// presence, local(kId, false) and caps-3 entries share the device id but are skipped.
TEST(DiscoveryCache, NextWalksCandidatesRoundRobin) {
    DiscoveryCache c;
    ASSERT_TRUE(
        c.insert("b" + std::string(kSuffix), input_ad(), {v4(10, 0, 0, 2)}, 7000, false, 0));
    ASSERT_TRUE(
        c.insert("a" + std::string(kSuffix), input_ad(), {v4(10, 0, 0, 1)}, 7000, false, 0));
    // Entries of the peer that do not take input are no candidates.
    ASSERT_TRUE(c.insert("p" + std::string(kSuffix), *Advertisement::pairing_advertisement(kId),
                         {v4(10, 0, 0, 3)}, 7000, false, 0));
    ASSERT_TRUE(c.insert("q" + std::string(kSuffix), *Advertisement::receiver_presence(kId),
                         {v4(10, 0, 0, 4)}, 7000, false, 0));
    ASSERT_TRUE(c.insert("r" + std::string(kSuffix), *Advertisement::local(kId, false),
                         {v4(10, 0, 0, 5)}, 7000, false, 0));
    auto weak = input_ad();
    weak.caps = 3;
    ASSERT_TRUE(c.insert("s" + std::string(kSuffix), weak, {v4(10, 0, 0, 6)}, 7000, false, 0));
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i)
        seen.push_back(c.next(kId, 0)->text());
    EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.1:7000", "10.0.0.2:7000", "10.0.0.1:7000"}));
    std::string lower = kId;
    for (auto& ch : lower)
        ch = static_cast<char>(std::tolower(ch));
    // Device ids are matched exactly, so the lower-cased id finds nothing.
    EXPECT_FALSE(c.next(lower, 0));
    EXPECT_FALSE(c.next(kOther, 0));

    // Once all of the peer's instances are gone its cursor goes too: the walk starts again.
    c.remove("A" + std::string(kSuffix));
    c.remove("b" + std::string(kSuffix));
    c.remove("s" + std::string(kSuffix));
    ASSERT_TRUE(
        c.insert("a" + std::string(kSuffix), input_ad(), {v4(10, 0, 0, 1)}, 7000, false, 0));
    ASSERT_TRUE(
        c.insert("b" + std::string(kSuffix), input_ad(), {v4(10, 0, 0, 2)}, 7000, false, 0));
    // The cursor last stood at a; p, q and r still belong to the peer, so the walk resumes at b.
    EXPECT_EQ(c.next(kId, 0)->text(), "10.0.0.2:7000") << "p, q, r keep the cursor alive";
    for (const char* n : {"a", "b", "p", "q", "r"})
        c.remove(n + std::string(kSuffix));
    ASSERT_TRUE(
        c.insert("a" + std::string(kSuffix), input_ad(), {v4(10, 0, 0, 1)}, 7000, false, 0));
    ASSERT_TRUE(
        c.insert("b" + std::string(kSuffix), input_ad(), {v4(10, 0, 0, 2)}, 7000, false, 0));
    // With no instance of the peer left, the cursor was dropped and the walk starts again from a.
    EXPECT_EQ(c.next(kId, 0)->text(), "10.0.0.1:7000");
}

// contains(device, address, now) needs the device id, address, scope and port all to match.
TEST(DiscoveryCache, ContainsComparesPortAndScope) {
    DiscoveryCache c;
    const auto ll = v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 4);
    ASSERT_TRUE(c.insert("a" + std::string(kSuffix), input_ad(), {ll}, 7000, false, 0));
    EXPECT_TRUE(c.contains(kId, *SocketAddress::parse("[fe80::1%4]:7000"), 0));
    EXPECT_FALSE(c.contains(kId, *SocketAddress::parse("[fe80::1%5]:7000"), 0));
    EXPECT_FALSE(c.contains(kId, *SocketAddress::parse("[fe80::1%4]:7001"), 0));
    EXPECT_FALSE(c.contains(kOther, *SocketAddress::parse("[fe80::1%4]:7000"), 0));
}

TEST(DiscoveryCache, SnapshotGroupsAndSorts) {
    DiscoveryCache c;
    auto mac = input_ad();
    mac.platform = "mac";
    ASSERT_TRUE(c.insert(
        "a" + std::string(kSuffix), mac,
        {v4(10, 0, 0, 9), v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}, 7000,
        false, 0));
    ASSERT_TRUE(c.insert("B" + std::string(kSuffix), input_ad(),
                         {v4(10, 0, 0, 10), v4(10, 0, 0, 9)}, 7000, false, 0));
    ASSERT_TRUE(c.insert("c" + std::string(kSuffix), *Advertisement::local(kId, false),
                         {v4(10, 0, 0, 1)}, 7000, false, 0));
    auto list = c.snapshot(0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].role, Role::Controller) << "controller before receiver";
    const auto& d = list[1];
    EXPECT_EQ(d.platform, std::nullopt);
    EXPECT_EQ(d.instances,
              (std::vector<std::string>{"a" + std::string(kSuffix), "b" + std::string(kSuffix)}));
    EXPECT_EQ(d.addresses,
              (std::vector<std::string>{"10.0.0.10:7000", "10.0.0.9:7000", "[2001:db8::1]:7000"}));
    EXPECT_TRUE(d.input_compatible);

    // write_snapshot(devices, announced, last_error, epoch) writes JSON with no spaces and keys in
    // alphabetical order at each level, plus version 1. An absent platform or error becomes null.
    const std::string json = discovery::write_snapshot({d}, true, std::string("dns-sd-start"), 7);
    EXPECT_EQ(json,
              R"({"announced":true,"devices":[{"addresses":["10.0.0.10:7000","10.0.0.9:7000",)"
              R"("[2001:db8::1]:7000"],"comparison_compatible":false,"device_id":")" +
                  kId +
                  R"(","input_compatible":true,"instances":["a._pontivex._tcp.local.",)"
                  R"("b._pontivex._tcp.local."],"pairing_compatible":false,"platform":null,)"
                  R"("purpose":"input","role":"receiver","trusted":false}],)"
                  R"("last_error":"dns-sd-start","network_epoch":7,"version":1})");
    EXPECT_EQ(
        discovery::write_snapshot({}, false, std::nullopt, 1),
        R"({"announced":false,"devices":[],"last_error":null,"network_epoch":1,"version":1})");
}

} // namespace
