// Our responder and browser against an independent implementation (avahi) over a veth pair
// between two network namespaces that this test creates: avahi browses and resolves our instance,
// and our browser resolves an instance that avahi publishes. Nothing leaves the namespaces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "linked_namespaces.hpp"
#include "namespace_skip.hpp"
#include "polling.hpp"
#include "pontivex.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kIdOurs = std::string(48, 'A') + "0123456789ABCDEF";
const std::string kIdAvahi = std::string(48, 'C') + "0123456789ABCDEF";
constexpr auto kFindWithin = 15s;
constexpr auto kCommandLimit = 8s;

using fixtures::Child;
using fixtures::Outcome;

Outcome run(const std::vector<std::string>& argv) {
    return fixtures::run(argv, kCommandLimit);
}

template <class F> bool eventually(F&& done, std::chrono::milliseconds within = kFindWithin) {
    return test_support::eventually(done, within, 100ms);
}

class AvahiInterop : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) PX_SKIP_WITHOUT_NAMESPACES("needs root to create network namespaces");
        if (run({"ip", "netns", "list"}).status != 0)
            PX_SKIP_WITHOUT_NAMESPACES("ip netns is unavailable");
        const std::string tag = std::to_string(getpid() % 100000);
        const std::string veth_avahi = "pxa" + tag;
        char dir[] = "/tmp/pxmdns-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        bus_ = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_ + "/bus";

        namespaces_ = std::make_unique<fixtures::LinkedNamespaces>("pxmdns-o", "pxmdns-a", "pxo",
                                                                   "pxa", "10.77.0");
        if (!namespaces_->made())
            PX_SKIP_WITHOUT_NAMESPACES("cannot create network namespaces here");
        ASSERT_TRUE(namespaces_->linked());
        ns_ours_ = namespaces_->a();
        ns_avahi_ = namespaces_->b();

        std::ofstream(dir_ + "/avahi.conf") << "[server]\nhost-name=avahipeer\ndomain-name=local\n"
                                               "use-ipv4=yes\nuse-ipv6=yes\nallow-interfaces="
                                            << veth_avahi
                                            << "\nenable-dbus=yes\n[wide-area]\n"
                                               "enable-wide-area=no\n[publish]\npublish-hinfo=no\n"
                                               "publish-workstation=no\n[reflector]\n"
                                               "enable-reflector=no\n";
        // A private bus for avahi and its tools, inside the avahi namespace.
        dbus_ = Child({"ip", "netns", "exec", ns_avahi_, "dbus-daemon", "--session",
                       "--address=unix:path=" + dir_ + "/bus", "--nofork", "--nopidfile"});
        ASSERT_TRUE(eventually([&] { return access((dir_ + "/bus").c_str(), F_OK) == 0; }, 5s));
        // avahi with a private /run (its pid file and socket) in the namespace's mount space.
        avahi_ = Child({"ip", "netns", "exec", ns_avahi_, "env", bus_, "sh", "-c",
                        "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && exec "
                        "avahi-daemon -f \"$0\" --no-drop-root --no-chroot --no-proc-title",
                        dir_ + "/avahi.conf"});
        ASSERT_TRUE(eventually(
            [&] {
                return avahi({"avahi-browse", "-a", "-t", "-p", "-k"}).status == 0;
            },
            10s))
            << "avahi-daemon did not start";
    }

    void TearDown() override {
        publisher_.stop();
        avahi_.stop();
        dbus_.stop();
        namespaces_.reset();
        if (!dir_.empty()) {
            unlink((dir_ + "/avahi.conf").c_str());
            unlink((dir_ + "/bus").c_str());
            rmdir(dir_.c_str());
        }
    }

    Outcome avahi(std::vector<std::string> tool) {
        std::vector<std::string> argv = {"ip", "netns", "exec", ns_avahi_, "env", bus_};
        argv.insert(argv.end(), tool.begin(), tool.end());
        return run(argv);
    }

    std::string ns_ours_, ns_avahi_, dir_, bus_;
    std::unique_ptr<fixtures::LinkedNamespaces> namespaces_;
    Child dbus_, avahi_, publisher_;
};

// Runs the calling thread (and the threads it starts) in a network namespace until dropped.
class InNamespace {
public:
    explicit InNamespace(const std::string& name) {
        home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        entered_ = target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) close(target);
    }
    ~InNamespace() {
        if (entered_) setns(home_, CLONE_NEWNET);
        close(home_);
    }
    bool entered() const { return entered_; }

private:
    int home_ = -1;
    bool entered_ = false;
};

std::string snapshot(PxDiscovery* d) {
    std::string buf(262144, '\0');
    const auto n = px_discovery_snapshot(d, buf.data(), buf.size());
    return n < 0 ? std::string() : buf.substr(0, static_cast<std::size_t>(n));
}

TEST_F(AvahiInterop, EachSideBrowsesAndResolvesTheOther) {
    PxDiscovery* d = nullptr;
    {
        InNamespace inside(ns_ours_);
        ASSERT_TRUE(inside.entered());
        d = px_discovery_new(kIdOurs.c_str(), 2, 7000, false); // a receiver's session listener
    }
    ASSERT_NE(d, nullptr);

    // avahi browses our instance and resolves it with its address, port and TXT properties.
    const std::string ours = "Tandemdesk-Windows-" + kIdOurs.substr(0, 12);
    std::string seen;
    auto avahi_resolves_ours = [&] {
        seen = avahi({"avahi-browse", "-r", "-p", "-t", "-k", "_pontivex._tcp"}).output;
        for (std::size_t at = 0; (at = seen.find("=;", at)) != std::string::npos; ++at) {
            const std::string line = seen.substr(at, seen.find('\n', at) - at);
            if (line.find(";IPv4;" + ours + ";_pontivex._tcp;local;") != std::string::npos &&
                line.find(";10.77.0.1;7000;") != std::string::npos &&
                line.find("\"device=" + kIdOurs + "\"") != std::string::npos &&
                line.find("\"mode=stored\"") != std::string::npos &&
                line.find("\"caps=16383\"") != std::string::npos &&
                line.find("\"purpose=input\"") != std::string::npos)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(eventually(avahi_resolves_ours)) << seen;

    // Our browser resolves what avahi publishes, addresses of both families included.
    publisher_ = Child({"ip",
                        "netns",
                        "exec",
                        ns_avahi_,
                        "env",
                        bus_,
                        "avahi-publish",
                        "-s",
                        "AvahiPeer",
                        "_pontivex._tcp",
                        "7100",
                        "v=1",
                        "device=" + kIdAvahi,
                        "role=receiver",
                        "purpose=input",
                        "mode=stored",
                        "pmin=1",
                        "pmax=1",
                        "caps=16383",
                        "platform=windows"});
    std::uint64_t epoch = 0;
    char text[128];
    auto next = [&] {
        const auto n = px_discovery_next(d, kIdAvahi.c_str(), text, sizeof text, &epoch);
        return n < 0 ? std::string() : std::string(text, static_cast<std::size_t>(n));
    };
    std::string snap;
    EXPECT_TRUE(eventually([&] {
        snap = snapshot(d);
        return snap.find("\"10.77.0.2:7100\"") != std::string::npos &&
               snap.find("[fe80::") != std::string::npos;
    })) << snap;
    EXPECT_NE(snap.find(R"("instances":["avahipeer._pontivex._tcp.local."])"), std::string::npos)
        << snap;
    EXPECT_NE(snap.find(R"("platform":"windows")"), std::string::npos) << snap;
    EXPECT_NE(snap.find(R"("input_compatible":true)"), std::string::npos) << snap;
    EXPECT_TRUE(eventually([&] { return next() == "10.77.0.2:7100"; }, 3s));

    // avahi's goodbye takes the instance out of our cache.
    publisher_.stop();
    EXPECT_TRUE(eventually([&] { return next().empty(); }, 5s));

    // And ours takes our instance out of avahi's.
    px_discovery_free(d);
    EXPECT_TRUE(eventually(
        [&] {
            return avahi({"avahi-browse", "-p", "-t", "-k", "_pontivex._tcp"}).output.find(ours) ==
                   std::string::npos;
        },
        5s));
}

} // namespace

namespace {

// Whether the namespace's loopback interface has joined the mDNS group (224.0.0.251): the
// responder joins it on the links its first look at the addresses found.
bool loopbackJoinedMdns(const std::string& ns) {
    InNamespace inside(ns);
    if (!inside.entered()) return false;
    std::ifstream igmp("/proc/thread-self/net/igmp");
    bool onLoopback = false;
    for (std::string line; std::getline(igmp, line);) {
        if (!line.empty() && line[0] != '\t') // an interface's line; its groups follow indented
            onLoopback = line.find("\tlo ") != std::string::npos;
        else if (onLoopback && line.find("FB0000E0") != std::string::npos)
            return true;
    }
    return false;
}

// A namespace of our own whose loopback interface changes under an isolated handle: the kernel
// tells the responder, which reports the change, and the epoch advances on its own.
TEST(AddressFollowing, NewLoopbackAddressAdvancesTheEpoch) {
    if (geteuid() != 0) PX_SKIP_WITHOUT_NAMESPACES("needs root to create network namespaces");
    if (run({"ip", "netns", "list"}).status != 0)
        PX_SKIP_WITHOUT_NAMESPACES("ip netns is unavailable");
    const std::string ns = "pxmdns-l" + std::to_string(getpid() % 100000);
    if (run({"ip", "netns", "add", ns}).status != 0)
        PX_SKIP_WITHOUT_NAMESPACES("cannot create network namespaces here");
    struct Drop {
        std::string ns;
        ~Drop() { run({"ip", "netns", "del", ns}); }
    } drop{ns};
    ASSERT_EQ(run({"ip", "-n", ns, "link", "set", "lo", "up"}).status, 0);
    PxDiscovery* d = nullptr;
    {
        InNamespace inside(ns);
        ASSERT_TRUE(inside.entered());
        d = px_discovery_isolated_new(nullptr, 0, 0, 5354);
    }
    ASSERT_NE(d, nullptr);
    // The first look at the addresses has run (they are its baseline, reported as no change).
    ASSERT_TRUE(eventually([&] { return loopbackJoinedMdns(ns); }, 5s));
    EXPECT_EQ(px_discovery_epoch(d), 1u);
    ASSERT_EQ(run({"ip", "-n", ns, "addr", "add", "127.0.0.5/8", "dev", "lo"}).status, 0);
    EXPECT_TRUE(eventually([&] { return px_discovery_epoch(d) == 2; }, 5s));
    ASSERT_EQ(run({"ip", "-n", ns, "addr", "del", "127.0.0.5/8", "dev", "lo"}).status, 0);
    EXPECT_TRUE(eventually([&] { return px_discovery_epoch(d) == 3; }, 5s));
    px_discovery_free(d);
}

} // namespace
