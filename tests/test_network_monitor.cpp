/*
 * Tests the network monitor's two change signals: a signature of interface addresses built from a
 * getifaddrs-style listing, and a signature of the network path from a path service.
 * FakeInterfaces scripts that listing through the Calls given to the monitor, and counts nodes
 * handed out and not yet released, so tests can see that every list is freed. Changes counts
 * onChange callbacks under a mutex and lets a test block until a count is reached. The fixture
 * runs monitors on a fake clock and uses a short real sleep to let their queue act.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ifaddrs.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <thread>

#include "Adapters/MacNetworkMonitor.hpp"

namespace {

// A scripted interface list in place of getifaddrs.
class FakeInterfaces {
public:
    // One scripted row; a colon anywhere in the address text makes it IPv6, otherwise it is parsed
    // as IPv4.
    struct Entry {
        std::string name;
        unsigned flags;
        std::string address; // IPv4 or IPv6 text; empty: no address
    };

    // Replaced under the mutex because list reads entries_ from the monitor's thread.
    void set(std::vector<Entry> entries) {
        std::lock_guard lock(mutex_);
        entries_ = std::move(entries);
    }
    // Makes list return -1 without building anything, so the failure path of the monitor can be
    // driven.
    void fail(bool failing) { failing_ = failing; }
    // Nodes handed out by list and not yet freed by release; zero after a call means everything
    // listed was released.
    int outstanding() const { return outstanding_; }

    // The lambdas capture this, so this object must outlive any monitor given these calls; paths
    // and clock are passed through unchanged, with a null clock used for the real clock.
    MacNetworkMonitor::Calls calls(platform::NetworkPathService* paths, platform::Clock* clock) {
        return {[this](ifaddrs** out) { return list(out); }, [this](ifaddrs* l) { release(l); },
                paths, clock};
    }

private:
    // Builds a singly linked list the way getifaddrs returns one. Walking the entries in reverse
    // and prepending each node keeps list order equal to entry order: for {lo, wlan0}, wlan0 is
    // prepended first and lo last, giving lo then wlan0. Each node owns a strdup'd name and, when
    // an address is given, a sockaddr_storage.
    int list(ifaddrs** out) {
        if (failing_) return -1;
        std::lock_guard lock(mutex_);
        ifaddrs* head = nullptr;
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
            auto* node = new ifaddrs{};
            node->ifa_next = head;
            node->ifa_name = strdup(it->name.c_str());
            node->ifa_flags = it->flags;
            // An empty address leaves ifa_addr null from the value-initialized node, as a real
            // listing does for rows without an address.
            if (!it->address.empty()) {
                auto* storage = new sockaddr_storage{};
                if (it->address.find(':') != std::string::npos) {
                    auto* in6 = reinterpret_cast<sockaddr_in6*>(storage);
                    in6->sin6_family = AF_INET6;
                    inet_pton(AF_INET6, it->address.c_str(), &in6->sin6_addr);
                } else {
                    auto* in4 = reinterpret_cast<sockaddr_in*>(storage);
                    in4->sin_family = AF_INET;
                    inet_pton(AF_INET, it->address.c_str(), &in4->sin_addr);
                }
                node->ifa_addr = reinterpret_cast<sockaddr*>(storage);
            }
            head = node;
            ++outstanding_;
        }
        *out = head;
        return 0;
    }
    // Frees each part with the form list used: free for the strdup'd name and delete as
    // sockaddr_storage for the address, where deleting a null address does nothing.
    void release(ifaddrs* list) {
        while (list) {
            ifaddrs* next = list->ifa_next;
            free(list->ifa_name);
            delete reinterpret_cast<sockaddr_storage*>(list->ifa_addr);
            delete list;
            --outstanding_;
            list = next;
        }
    }

    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::atomic<bool> failing_{false};
    std::atomic<int> outstanding_{0};
};

constexpr unsigned kUpRunning = IFF_UP | IFF_RUNNING;

// Counts onChange calls and lets the test wait for them.
struct Changes {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;

    // The count changes under the mutex and waiters are woken, because the callback is run from
    // the monitor's queue while the test thread waits.
    std::function<void()> callback() {
        return [this] {
            std::lock_guard lock(mutex);
            ++count;
            changed.notify_all();
        };
    }
    // Returns false if the count stays below want for the whole limit; a count already reached
    // returns true at once.
    bool wait_for(int want, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return count >= want; });
    }
    int now() {
        std::lock_guard lock(mutex);
        return count;
    }
};

// The expected signature shows the rules. Loopback rows are dropped, rows without an address are
// skipped, and entries are sorted by name and written name:flags:address joined by semicolons.
// wlan0 prints the same 65 as dummy's up-and-running flags, so its broadcast and multicast bits
// are left out, while eth0, only up, prints 1. A failed listing gives nullopt.
TEST(NetworkMonitor, AddressSignature) {
    FakeInterfaces interfaces;
    interfaces.set({{"lo", IFF_LOOPBACK | kUpRunning, "127.0.0.1"},
                    {"lo", IFF_LOOPBACK | kUpRunning, "::1"},
                    {"wlan0", kUpRunning | IFF_BROADCAST | IFF_MULTICAST, "192.168.1.20"},
                    {"eth0", IFF_UP, "fe80::1"},
                    {"eth0", kUpRunning, ""},
                    {"dummy", kUpRunning, "10.0.0.1"}});
    platform::SimulatedNetworkPath paths;
    auto calls = interfaces.calls(&paths, nullptr);
    EXPECT_EQ(MacNetworkMonitor::addressSignature(calls),
              "dummy:65:10.0.0.1;eth0:1:fe80::1;wlan0:65:192.168.1.20");
    EXPECT_EQ(interfaces.outstanding(), 0) << "the list is freed";
    interfaces.fail(true);
    EXPECT_EQ(MacNetworkMonitor::addressSignature(calls), std::nullopt);
}

// Entries appear ordered by their index as text, so 12 comes before 3 and 3 before 7; the status
// and the two flags come first, separated by colons.
TEST(NetworkMonitor, PathSignature) {
    platform::NetworkPath path{
        "satisfied", true, true, {{7, "wifi"}, {12, "wiredEthernet"}, {3, "other"}}};
    EXPECT_EQ(MacNetworkMonitor::pathSignature(path),
              "satisfied:true:true:12:wiredEthernet,3:other,7:wifi");
}

// Default Calls use the host's real interfaces, so only the absence of loopback addresses is
// checked; ":::1" is the separator colon followed by ::1.
TEST(NetworkMonitor, LiveInterfacesLeaveLoopbackOut) {
    auto signature = MacNetworkMonitor::addressSignature(MacNetworkMonitor::Calls{});
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(signature->find(":::1"), std::string::npos);
}

struct MonitorFixture : ::testing::Test {
    platform::FakeClock clock;
    platform::SimulatedNetworkPath paths;
    FakeInterfaces interfaces;
    Changes changes;

    // Each test starts from one non-loopback address, the baseline that later changes are compared
    // with.
    void SetUp() override { interfaces.set({{"wlan0", kUpRunning, "192.168.1.20"}}); }
    // Lets the monitor's queue finish what it has (a path update or a timer tick).
    void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }
};

// The first path update only sets the baseline, and an equal path reports nothing; only a
// different path reaches the callback.
TEST_F(MonitorFixture, PathChangesAfterTheFirstUpdate) {
    MacNetworkMonitor monitor(changes.callback(), interfaces.calls(&paths, &clock));
    settle();
    EXPECT_EQ(changes.now(), 0) << "the first path update never reports";
    paths.setPath({"satisfied", true, false, {{2, "wiredEthernet"}}}); // the same path again
    settle();
    EXPECT_EQ(changes.now(), 0);
    paths.setPath({"satisfied", true, true, {{5, "wifi"}}});
    EXPECT_TRUE(changes.wait_for(1, std::chrono::seconds(1)));
}

// Address polls follow the fake clock at one-second intervals: a change is not seen 999 ms after
// the last poll but is seen at 1000 ms. Adding a loopback address leaves the signature unchanged.
// A failed listing neither reports nor replaces the stored signature, so the next successful
// listing, equal to it, reports nothing.
TEST_F(MonitorFixture, AddressChangeWithinASecond) {
    MacNetworkMonitor monitor(changes.callback(), interfaces.calls(&paths, &clock));
    settle();
    clock.advanceMs(1000);
    settle();
    EXPECT_EQ(changes.now(), 0) << "nothing changed since construction";

    interfaces.set({{"wlan0", kUpRunning, "192.168.1.21"}});
    clock.advanceMs(999);
    settle();
    EXPECT_EQ(changes.now(), 0) << "not before the next poll";
    clock.advanceMs(1);
    EXPECT_TRUE(changes.wait_for(1, std::chrono::seconds(1)));

    interfaces.set(
        {{"wlan0", kUpRunning, "192.168.1.21"}, {"lo", IFF_LOOPBACK | kUpRunning, "127.0.0.2"}});
    clock.advanceMs(1000);
    settle();
    EXPECT_EQ(changes.now(), 1) << "a loopback address changes nothing";

    interfaces.fail(true);
    clock.advanceMs(1000);
    settle();
    interfaces.fail(false);
    clock.advanceMs(1000);
    settle();
    EXPECT_EQ(changes.now(), 1) << "a failed listing keeps the last signature";
}

// With a null clock the monitor polls on real time; 2500 ms leaves room for more than two
// one-second polls.
TEST_F(MonitorFixture, AddressChangeOnTheRealClock) {
    MacNetworkMonitor monitor(changes.callback(), interfaces.calls(&paths, nullptr));
    interfaces.set({{"wlan0", kUpRunning, "192.168.1.99"}});
    EXPECT_TRUE(changes.wait_for(1, std::chrono::milliseconds(2500)));
}

// The baseline is taken at construction, so a change made before the first tick is still reported
// at that tick.
TEST_F(MonitorFixture, ChangeBeforeTheFirstTickIsReported) {
    MacNetworkMonitor monitor(changes.callback(), interfaces.calls(&paths, &clock));
    interfaces.set({{"eth0", kUpRunning, "10.1.1.1"}});
    clock.advanceMs(1000);
    EXPECT_TRUE(changes.wait_for(1, std::chrono::seconds(1)));
}

// After the monitor is destroyed its path registration is gone, and neither later ticks nor path
// updates reach the callback. Every interface list it took has been released.
TEST_F(MonitorFixture, NothingDeliveredAfterDestruction) {
    auto monitor =
        std::make_unique<MacNetworkMonitor>(changes.callback(), interfaces.calls(&paths, &clock));
    settle();
    EXPECT_EQ(paths.monitorCount(), 1u);
    interfaces.set({{"wlan0", kUpRunning, "192.168.1.77"}});
    paths.setPath({"unsatisfied", false, false, {}}); // queued, then destroyed before it runs
    monitor.reset();
    EXPECT_EQ(paths.monitorCount(), 0u);
    int seen = changes.now();
    clock.advanceMs(5000);
    paths.setPath({"satisfied", true, true, {{9, "wifi"}}});
    settle();
    EXPECT_EQ(changes.now(), seen);
    EXPECT_EQ(interfaces.outstanding(), 0);
}

} // namespace
