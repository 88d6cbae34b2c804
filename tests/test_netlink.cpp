// Interface change notifications: the route netlink parser against hand-written messages, and, as
// root, an address added and removed inside a network namespace of the test's own reaching the
// mDNS engine through the notifications alone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mdns.hpp"
#include "namespace_skip.hpp"
#include "netlink.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Kind = netlink::InterfaceChange::Kind;

// Netlink speaks the host's byte order.
template <class T> void put(Bytes& out, T value) {
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    out.insert(out.end(), raw, raw + sizeof(T));
}

Bytes message(std::uint16_t type, const Bytes& body, std::uint32_t claimed_length = 0) {
    Bytes out;
    put<std::uint32_t>(out, claimed_length ? claimed_length : 16 + body.size());
    put<std::uint16_t>(out, type);
    put<std::uint16_t>(out, 0); // flags
    put<std::uint32_t>(out, 0); // sequence
    put<std::uint32_t>(out, 0); // port id: the kernel
    out.insert(out.end(), body.begin(), body.end());
    while (out.size() % 4)
        out.push_back(0);
    return out;
}

Bytes address_body(std::uint8_t family, std::uint32_t index,
                   std::vector<std::pair<std::uint16_t, Bytes>> attributes) {
    Bytes out = {family, 24, 0, 0};
    put<std::uint32_t>(out, index);
    for (const auto& [type, data] : attributes) {
        put<std::uint16_t>(out, static_cast<std::uint16_t>(4 + data.size()));
        put<std::uint16_t>(out, type);
        out.insert(out.end(), data.begin(), data.end());
        while (out.size() % 4)
            out.push_back(0);
    }
    return out;
}

Bytes link_body(std::int32_t index) {
    Bytes out = {AF_UNSPEC, 0};
    put<std::uint16_t>(out, 1); // ARPHRD_ETHER
    put<std::int32_t>(out, index);
    put<std::uint32_t>(out, 0x1043); // flags: up, running, multicast
    put<std::uint32_t>(out, 0xffffffff);
    return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string text_of(const netlink::InterfaceChange& c) {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(c.v6 ? AF_INET6 : AF_INET, c.address.data(), buf, sizeof buf);
    return buf;
}

TEST(Netlink, ParsesAddressAndLinkChangesAndSkipsTheRest) {
    const Bytes fe80_1 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const Bytes datagram =
        // A point-to-point IPv4 address: IFA_ADDRESS is the peer's, IFA_LOCAL ours.
        message(
            RTM_NEWADDR,
            address_body(AF_INET, 3, {{IFA_ADDRESS, {10, 9, 0, 2}}, {IFA_LOCAL, {10, 9, 0, 1}}})) +
        message(RTM_NEWROUTE, Bytes(12, 0)) + // not an interface change
        message(RTM_DELADDR,
                address_body(AF_INET6, 5, {{IFA_CACHEINFO, Bytes(16, 7)}, {IFA_ADDRESS, fe80_1}})) +
        message(RTM_NEWADDR, address_body(AF_UNIX, 5, {})) + // no address family of ours
        message(RTM_DELLINK, link_body(4)) + message(RTM_NEWLINK, link_body(6)) +
        // Claims more bytes than the datagram holds: ends the parse.
        message(RTM_NEWLINK, link_body(7), 200);

    const auto changes = netlink::parse(datagram);
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[0].kind, Kind::AddressAdded);
    EXPECT_EQ(changes[0].ifindex, 3u);
    EXPECT_FALSE(changes[0].v6);
    EXPECT_EQ(text_of(changes[0]), "10.9.0.1");
    EXPECT_EQ(changes[1].kind, Kind::AddressRemoved);
    EXPECT_EQ(changes[1].ifindex, 5u);
    EXPECT_TRUE(changes[1].v6);
    EXPECT_EQ(text_of(changes[1]), "fe80::1");
    EXPECT_EQ(changes[2].kind, Kind::LinkRemoved);
    EXPECT_EQ(changes[2].ifindex, 4u);
    EXPECT_EQ(changes[3].kind, Kind::LinkChanged);
    EXPECT_EQ(changes[3].ifindex, 6u);
}

TEST(Netlink, MalformedDatagramsGiveWhatPrecedesTheFault) {
    const Bytes good = message(RTM_DELLINK, link_body(4));
    struct Case {
        const char* why;
        Bytes datagram;
        std::size_t changes;
    };
    Bytes short_attribute = address_body(AF_INET, 2, {{IFA_LOCAL, {10, 0, 0, 1}}});
    const std::uint16_t two = 2; // an attribute shorter than its own header
    std::memcpy(&short_attribute[8], &two, sizeof two);
    const Case cases[] = {
        {"empty", {}, 0},
        {"shorter than a header", Bytes(10, 0), 0},
        {"length below the header's", good + message(RTM_NEWLINK, link_body(5), 8), 1},
        {"body too short for its header", good + message(RTM_NEWADDR, {2, 24}), 1},
        {"broken attribute: the change without an address", message(RTM_NEWADDR, short_attribute),
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto changes = netlink::parse(c.datagram);
        EXPECT_EQ(changes.size(), c.changes);
    }
}

// Runs a command in the calling thread's network namespace and answers its exit status.
int run(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits for the engine's event of the given kind about the given address.
bool event_for(const mdns::EventStream& events, mdns::ResponderEvent::Kind kind,
               const std::string& address) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (auto e = events->take_until(until))
        if (e->kind == kind && e->text == address) return true;
    return false;
}

TEST(NetlinkEngine, AnAddressChangeInANamespaceReachesTheEngineWithoutAnyRecheck) {
    if (::geteuid() != 0) PX_SKIP_WITHOUT_NAMESPACES("needs root to create a network namespace");
    // The namespace belongs to this thread (and the engine thread it starts); it goes away with
    // them.
    std::thread inside([] {
        if (::unshare(CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "unshare: " << std::strerror(errno);
            return;
        }
        auto created = mdns::Responder::create(5353);
        ASSERT_TRUE(created) << created.error().text;
        auto& responder = **created;
        // The periodic check is an hour away: only the kernel's notification can bring the news.
        responder.set_interface_check_interval(std::chrono::hours(1));
        auto events = responder.events();
        ASSERT_TRUE(responder.browse("_pontivex._tcp.local."));
        ASSERT_EQ(run({"ip", "link", "add", "pxv0", "type", "veth", "peer", "name", "pxv1"}), 0);
        ASSERT_EQ(run({"ip", "link", "set", "pxv0", "up"}), 0);
        ASSERT_EQ(run({"ip", "address", "add", "10.9.0.1/24", "dev", "pxv0"}), 0);
        EXPECT_TRUE(event_for(events, mdns::ResponderEvent::Kind::AddressAdded, "10.9.0.1"));
        ASSERT_EQ(run({"ip", "address", "del", "10.9.0.1/24", "dev", "pxv0"}), 0);
        EXPECT_TRUE(event_for(events, mdns::ResponderEvent::Kind::AddressRemoved, "10.9.0.1"));
        (void)responder.shutdown()->take_for(2s);
    });
    inside.join();
}

} // namespace
