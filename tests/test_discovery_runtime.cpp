// Discovery handles in isolated loopback mode: two handles find each other, epochs, snapshots and
// the C-ABI rules. Every handle runs on a UDP port of its own test, on 127.0.0.1 only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "discovery_runtime.hpp"
#include "polling.hpp"
#include "pontivex.h"

namespace {

using namespace std::chrono_literals;

// Upper-case and therefore valid ids; their first 12 characters lower-cased give the
// "aaaaaaaaaaaa" seen in the instance name below.
const std::string kIdA = std::string(48, 'A') + "0123456789ABCDEF";
const std::string kIdB = std::string(48, 'B') + "0123456789ABCDEF";
constexpr auto kFindWithin = 5s; // about a second is expected; generous under sanitizers

using test_support::ownPort;

// Owns one handle and frees it once; copies are deleted for that reason. A null pointer from a
// refused constructor is fine, because px_discovery_free accepts null.
struct Handle {
    PxDiscovery* d;
    explicit Handle(PxDiscovery* p) : d(p) {}
    ~Handle() { px_discovery_free(d); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// Uses the returned length rather than the terminator. Any negative result, whether nothing was
// found or the arguments were refused, becomes an empty string.
std::string next_text(PxDiscovery* d, const std::string& peer, std::uint64_t* epoch) {
    char buf[128];
    const auto n = px_discovery_next(d, peer.c_str(), buf, sizeof buf, epoch);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// Polls done every 20 ms until it returns true or the time runs out.
template <class F> bool eventually(F&& done, std::chrono::milliseconds within = kFindWithin) {
    return test_support::eventually(done, within, 20ms);
}

// The returned length excludes the terminating NUL, which still needs room in the buffer (see
// NullAndBufferRules).
std::string snapshot(PxDiscovery* d) {
    std::string buf(262144, '\0');
    const auto n = px_discovery_snapshot(d, buf.data(), buf.size());
    return n < 0 ? std::string() : buf.substr(0, static_cast<std::size_t>(n));
}

// Connects, then expects the peer to close without a byte.
bool connects(const char* host, std::uint16_t port) {
    // A colon in the text selects IPv6. inet_pton fills the address in network order and htons
    // does the same for the port.
    const bool v6 = std::strchr(host, ':') != nullptr;
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, host, &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, host, &a->sin_addr);
        len = sizeof *a;
    }
    bool closed = false;
    // recv returns 0 only when the peer closes without sending. The two-second timeout makes a
    // peer that stays silent and open give -1, and therefore false; a failed connect is also
    // false.
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char c;
        closed = recv(fd, &c, 1, 0) == 0;
    }
    close(fd);
    return closed;
}

std::vector<std::string> thread_names() {
    std::vector<std::string> out;
    // Each entry under /proc/self/task is one thread of this process, and its comm file holds that
    // thread's name.
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(t.path() / "comm");
        std::string name;
        std::getline(comm, name);
        out.push_back(name);
    }
    return out;
}

// A forked child holds the peer so that the two handles live in separate processes. The pipes
// sequence the steps: the child reports 'r' or 'f' after creating its handle, waits for any byte,
// frees the handle and then acknowledges.
TEST(DiscoveryRuntime, TwoProcessesFindEachOtherAndLoseEachOther) {
    const std::uint16_t port = ownPort();
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The peer: a receiver's session listener on port 7000, until told to go.
        PxDiscovery* d = px_discovery_isolated_new(kIdA.c_str(), 2, 7000, port);
        char c = d ? 'r' : 'f';
        (void)!write(to_parent[1], &c, 1);
        (void)!read(to_child[0], &c, 1);
        px_discovery_free(d);
        (void)!write(to_parent[1], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(to_parent[0], &c, 1), 1);
    ASSERT_EQ(c, 'r');
    Handle me(px_discovery_isolated_new(kIdB.c_str(), 1, 0, port));
    ASSERT_NE(me.d, nullptr);

    std::uint64_t epoch = 0;
    // Discovery takes time, so the test polls until the peer shows up before checking the exact
    // text and the epoch written out.
    ASSERT_TRUE(eventually([&] { return !next_text(me.d, kIdA, &epoch).empty(); }));
    EXPECT_EQ(next_text(me.d, kIdA, &epoch), "127.0.0.1:7000");
    EXPECT_EQ(epoch, 1u);
    EXPECT_TRUE(px_discovery_valid(me.d, kIdA.c_str(), "127.0.0.1:7000", 1));
    const std::string expected =
        R"({"announced":true,"devices":[{"addresses":["127.0.0.1:7000"],)"
        R"("comparison_compatible":false,"device_id":")" +
        kIdA +
        R"(","input_compatible":true,"instances":["tandemdesk-windows-aaaaaaaaaaaa._pontivex._tcp.local."],)"
        R"("pairing_compatible":false,"platform":null,"purpose":"input","role":"receiver",)"
        R"("trusted":false}],"last_error":null,"network_epoch":1,"version":1})";
    // The snapshot converges after the first find; the instance name appears lower-cased.
    EXPECT_TRUE(eventually([&] { return snapshot(me.d) == expected; })) << snapshot(me.d);

    c = 'q';
    ASSERT_EQ(write(to_child[1], &c, 1), 1);
    // Waiting for the acknowledgement ensures the child's free has returned before the test
    // watches for the peer to disappear.
    ASSERT_EQ(read(to_parent[0], &c, 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(eventually([&] { return next_text(me.d, kIdA, &epoch).empty(); }, 3s));
    EXPECT_FALSE(px_discovery_valid(me.d, kIdA.c_str(), "127.0.0.1:7000", 1));
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]})
        close(fd);
}

TEST(DiscoveryRuntime, NetworkChangeAdvancesEpochUntilFoundAgain) {
    const std::uint16_t port = ownPort();
    Handle peer(px_discovery_isolated_new(kIdA.c_str(), 2, 7001, port));
    // Kind 0 accepts a null id, which kind 1 does not (see ConstructorsRefuseBadArguments).
    Handle me(px_discovery_isolated_new(nullptr, 0, 0, port));
    ASSERT_NE(peer.d, nullptr);
    ASSERT_NE(me.d, nullptr);
    EXPECT_EQ(px_discovery_epoch(me.d), 1u);
    std::uint64_t epoch = 0;
    ASSERT_TRUE(eventually([&] { return !next_text(me.d, kIdA, &epoch).empty(); }));

    // The epoch moves from 1 to 2 and the known endpoints are cleared, so next finds nothing until
    // the peer is found again. valid() only accepts an endpoint under the epoch it was found in.
    px_discovery_network_changed(me.d);
    EXPECT_EQ(px_discovery_epoch(me.d), 2u);
    EXPECT_EQ(next_text(me.d, kIdA, &epoch), "");
    EXPECT_FALSE(px_discovery_valid(me.d, kIdA.c_str(), "127.0.0.1:7001", 1));
    ASSERT_TRUE(eventually([&] { return next_text(me.d, kIdA, &epoch) == "127.0.0.1:7001"; }));
    EXPECT_EQ(epoch, 2u);
    EXPECT_FALSE(px_discovery_valid(me.d, kIdA.c_str(), "127.0.0.1:7001", 1));
    EXPECT_TRUE(px_discovery_valid(me.d, kIdA.c_str(), "127.0.0.1:7001", 2));
}

TEST(DiscoveryRuntime, PresenceAdvertisesItsOwnListenerOnLoopback) {
    const std::uint16_t port = ownPort();
    // Session port 0 is passed here, yet the snapshot shows a port: the presence handle advertises
    // a listener of its own.
    Handle presence(px_discovery_isolated_new(kIdA.c_str(), 5, 0, port));
    Handle me(px_discovery_isolated_new(nullptr, 0, 0, port));
    ASSERT_NE(presence.d, nullptr);
    ASSERT_NE(me.d, nullptr);
    // The presence instance is not input-compatible, so it shows only in the snapshot.
    ASSERT_TRUE(eventually([&] { return snapshot(me.d).find(kIdA) != std::string::npos; }));
    const std::string s = snapshot(me.d);
    const auto at = s.find("\"addresses\":[\"127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << s;
    EXPECT_NE(s.find(R"("purpose":"presence","role":"receiver")"), std::string::npos) << s;
    EXPECT_EQ(s.find("Presence"), std::string::npos) << "instance keys are lower-cased: " << s;
    // The advertised port is the presence listener's: it accepts on 127.0.0.1 and closes at
    // once, and in isolated mode it listens nowhere else.
    const auto listen_port = static_cast<std::uint16_t>(std::stoi(s.substr(at + 24)));
    EXPECT_TRUE(connects("127.0.0.1", listen_port));
    EXPECT_FALSE(connects("::1", listen_port));
    // The threads carry the first 15 bytes of their names.
    const auto names = thread_names();
    // Two handles give two discovery threads, and the presence handle adds one listener thread.
    EXPECT_EQ(std::count(names.begin(), names.end(), "tandemdesk-disc"), 2);
    EXPECT_EQ(std::count(names.begin(), names.end(), "tandemdesk-pres"), 1);
}

TEST(DiscoveryRuntime, OwnInstanceIsNeverListed) {
    const std::uint16_t port = ownPort();
    Handle me(px_discovery_isolated_new(kIdA.c_str(), 2, 7002, port));
    ASSERT_NE(me.d, nullptr);
    // Position 1 means "announced" is the first key, right after the opening brace.
    ASSERT_TRUE(eventually([&] { return snapshot(me.d).find("\"announced\":true") == 1; }));
    // Gives the handle time to hear its own announcement, so a wrongly listed self would show in
    // the snapshot below.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(snapshot(me.d),
              R"({"announced":true,"devices":[],"last_error":null,"network_epoch":1,"version":1})");
}

TEST(DiscoveryRuntime, FailedRestartsBackOffFrom250To8000Milliseconds) {
    using discovery_runtime::Hooks;
    using Clock = Hooks::Clock;
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    // The discovery thread runs on a clock that moves only while it waits between passes, so the
    // times of its restart attempts are exact. Starts 2 to 9 and 11 to 12 fail.
    auto ticks = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
    // The fake clock lives in a shared atomic because the hooks run on the discovery thread and
    // outlive this scope's captures by copy.
    auto fake_now = [ticks] { return Clock::time_point(Clock::duration(ticks->load())); };
    std::mutex mutex;
    std::vector<Clock::time_point> failed;
    int calls = 0;
    std::atomic<discovery_runtime::Discovery*> handle{nullptr};
    std::string snapshot_while_failing;
    Hooks hooks;
    hooks.now = fake_now;
    // Each wait moves the clock on by at most 25 ms, so a restart asked for while the thread waits
    // is still taken within a few milliseconds of fake time.
    hooks.wait = [ticks](threads::Bell&, Clock::time_point deadline) {
        // Advances by the time left to the deadline, capped at 25 ms and never negative. The real
        // 1 ms sleep keeps the thread from spinning.
        const auto step = std::clamp<Clock::rep>(
            (deadline - Clock::time_point(Clock::duration(ticks->load()))).count(), 0,
            Clock::duration(25ms).count());
        *ticks += step;
        std::this_thread::sleep_for(1ms);
    };
    hooks.start = [&](const discovery_runtime::DiscoveryOptions& options)
        -> px::Result<discovery_runtime::Running> {
        std::lock_guard lock(mutex);
        ++calls;
        // Call 1 is the initial start. Calls 2 to 9 are the eight failures after the first network
        // change, and call 10 succeeds. After the second change, calls 11 and 12 fail and call 13
        // succeeds.
        if (calls == 1 || calls == 10 || calls >= 13)
            return discovery_runtime::start_and_browse(options);
        failed.push_back(fake_now());
        // The hook runs on the discovery thread, so this snapshot shows the state a failed start
        // has already published before the next attempt.
        if (calls == 3) snapshot_while_failing = handle.load()->snapshot();
        return px::fail(px::ErrorKind::Other, "scripted start failure");
    };
    auto created = discovery_runtime::Discovery::with_options(
        {discovery::Advertisement::local(kIdA, true), 7004, ownPort(), false, true},
        std::move(hooks));
    ASSERT_TRUE(created) << created.error().text;
    std::unique_ptr<discovery_runtime::Discovery> d = std::move(*created);
    handle = d.get();
    // Needs both fields, so a handle that announced earlier but still carries an error does not
    // count.
    auto announced = [&] {
        return d->snapshot().find(R"("announced":true)") != std::string::npos &&
               d->snapshot().find(R"("last_error":null)") != std::string::npos;
    };
    ASSERT_TRUE(eventually(announced));

    const auto changed_at = fake_now();
    d->network_changed();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return calls >= 10;
    }));
    ASSERT_TRUE(eventually(announced)) << "a successful restart clears the error";
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(failed.size(), 8u);
        EXPECT_LE(failed[0] - changed_at, 100ms) << "the first restart is not delayed";
        std::vector<std::int64_t> gaps;
        for (std::size_t i = 1; i < failed.size(); ++i)
            gaps.push_back(duration_cast<milliseconds>(failed[i] - failed[i - 1]).count());
        // Each delay doubles from 250 ms and stops growing at 8000 ms.
        EXPECT_EQ(gaps, (std::vector<std::int64_t>{250, 500, 1000, 2000, 4000, 8000, 8000}));
        EXPECT_NE(snapshot_while_failing.find(R"("announced":false)"), std::string::npos);
        EXPECT_NE(snapshot_while_failing.find(R"("last_error":"dns-sd-start")"), std::string::npos)
            << snapshot_while_failing;
    }

    // A start that succeeded resets the back-off.
    d->network_changed();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return calls >= 13;
    }));
    std::lock_guard lock(mutex);
    ASSERT_EQ(failed.size(), 10u);
    // The gap between calls 11 and 12 is back to 250 ms because call 10 succeeded.
    EXPECT_EQ(duration_cast<milliseconds>(failed[9] - failed[8]).count(), 250);
}

TEST(DiscoveryAbi, ConstructorsRefuseBadArguments) {
    const std::uint16_t port = ownPort();
    struct Case {
        const char* why;
        // Captureless lambdas convert to this function pointer, which is why the port arrives as a
        // parameter instead of a capture.
        PxDiscovery* (*make)(std::uint16_t);
    };
    static std::uint16_t p;
    p = port;
    const Case cases[] = {
        {"kind 6",
         [](std::uint16_t q) { return px_discovery_isolated_new(kIdA.c_str(), 6, 1, q); }},
        {"mdns port 1023",
         [](std::uint16_t) { return px_discovery_isolated_new(nullptr, 0, 0, 1023); }},
        {"kind 2 needs a port",
         [](std::uint16_t q) { return px_discovery_isolated_new(kIdA.c_str(), 2, 0, q); }},
        {"NULL id with kind 1",
         [](std::uint16_t q) { return px_discovery_isolated_new(nullptr, 1, 0, q); }},
        {"lower-case id",
         [](std::uint16_t q) {
             std::string id(64, 'a');
             return px_discovery_isolated_new(id.c_str(), 2, 1, q);
         }},
        {"id not UTF-8",
         [](std::uint16_t q) {
             std::string id(64, 'A');
             id[3] = '\xff';
             return px_discovery_isolated_new(id.c_str(), 2, 1, q);
         }},
        {"new with kind 6",
         [](std::uint16_t) { return px_discovery_new(kIdA.c_str(), 6, 1, true); }},
        {"new with bad id", [](std::uint16_t) { return px_discovery_new("x", 2, 1, true); }},
        {"mac mode 3",
         [](std::uint16_t) { return px_discovery_mac_new(kIdA.c_str(), 3, 1, true); }},
        {"mac mode 0 with NULL id",
         [](std::uint16_t) { return px_discovery_mac_new(nullptr, 0, 1, true); }},
        {"mac mode 1 with NULL id",
         [](std::uint16_t) { return px_discovery_mac_new(nullptr, 1, 1, true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        PxDiscovery* d = c.make(p);
        EXPECT_EQ(d, nullptr);
        // Freeing the null result keeps the loop harmless if a constructor wrongly succeeds.
        px_discovery_free(d);
    }
    Handle lowest(px_discovery_isolated_new(nullptr, 0, 0, 1024));
    EXPECT_NE(lowest.d, nullptr) << "1024 is the lowest isolated port";
}

TEST(DiscoveryAbi, NullAndBufferRules) {
    // Every call accepts a null handle and returns a neutral result: nothing happens, the epoch is
    // 0, next and snapshot return -1, and valid returns false.
    px_discovery_free(nullptr);
    px_discovery_network_changed(nullptr);
    EXPECT_EQ(px_discovery_epoch(nullptr), 0u);
    std::uint64_t epoch = 77;
    char buf[64];
    EXPECT_EQ(px_discovery_next(nullptr, kIdA.c_str(), buf, sizeof buf, &epoch), -1);
    EXPECT_FALSE(px_discovery_valid(nullptr, kIdA.c_str(), "127.0.0.1:1", 1));
    EXPECT_EQ(px_discovery_snapshot(nullptr, buf, sizeof buf), -1);

    const std::uint16_t port = ownPort();
    Handle me(px_discovery_isolated_new(nullptr, 0, 0, port));
    ASSERT_NE(me.d, nullptr);
    const std::string fresh =
        R"({"announced":false,"devices":[],"last_error":null,"network_epoch":1,"version":1})";
    EXPECT_EQ(snapshot(me.d), fresh);
    EXPECT_EQ(px_discovery_snapshot(me.d, nullptr, 1000), -1);
    std::string exact(fresh.size(), '\0');
    // A buffer exactly the JSON length is refused; it needs one more byte for the NUL.
    EXPECT_EQ(px_discovery_snapshot(me.d, exact.data(), exact.size()), -1) << "no room for NUL";
    EXPECT_EQ(px_discovery_next(me.d, nullptr, buf, sizeof buf, &epoch), -1);
    EXPECT_EQ(px_discovery_next(me.d, kIdA.c_str(), buf, sizeof buf, nullptr), -1);
    EXPECT_EQ(px_discovery_next(me.d, kIdA.c_str(), buf, sizeof buf, &epoch), -1);
    // No peer has been found yet, so next returns -1 and leaves the caller's epoch as it was.
    EXPECT_EQ(epoch, 77u) << "untouched when nothing is found";
    EXPECT_FALSE(px_discovery_valid(me.d, kIdA.c_str(), "not an address", 1));
    EXPECT_FALSE(px_discovery_valid(me.d, nullptr, "127.0.0.1:1", 1));
    EXPECT_FALSE(px_discovery_valid(me.d, kIdA.c_str(), nullptr, 1));
}

TEST(DiscoveryAbi, NextWithExactCapacityStoresEpochButFails) {
    const std::uint16_t port = ownPort();
    Handle peer(px_discovery_isolated_new(kIdA.c_str(), 2, 7003, port));
    Handle me(px_discovery_isolated_new(nullptr, 0, 0, port));
    std::uint64_t epoch = 0;
    ASSERT_TRUE(eventually([&] { return !next_text(me.d, kIdA, &epoch).empty(); }));
    const std::string text = "127.0.0.1:7003";
    char buf[64];
    epoch = 0;
    // A capacity equal to the text length fails because there is no room for the NUL, but the
    // epoch is still written. A null buffer fails too, and one more byte of capacity returns the
    // length with a NUL-terminated text.
    EXPECT_EQ(px_discovery_next(me.d, kIdA.c_str(), buf, text.size(), &epoch), -1);
    EXPECT_EQ(epoch, 1u);
    EXPECT_EQ(px_discovery_next(me.d, kIdA.c_str(), nullptr, 64, &epoch), -1);
    EXPECT_EQ(px_discovery_next(me.d, kIdA.c_str(), buf, text.size() + 1, &epoch),
              static_cast<std::int64_t>(text.size()));
    EXPECT_EQ(std::string(buf), text);
}

} // namespace
