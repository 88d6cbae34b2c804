// The session host: its thread and run loop, the "sender" lease, the endpoint by peer policy,
// failure messages, and the stop protocol (every completion exactly once, in order, after
// onFinished, on the main queue).
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "Adapters/MacIdentityStore.hpp"
#include "Adapters/MacInstanceLease.hpp"
#include "AppAPI/L10n.hpp"
#include "Platform/Keychain.hpp"
#include "Session/MacSessionHost.hpp"
#include "session_fixture.hpp"

namespace {

using namespace session_fixture;

// What reached the main queue, in order.
struct Events {
    std::mutex mutex;
    std::vector<std::string> list;
    // Set when any event is added while the main queue is not the current dispatcher. Every test
    // expects it to stay false, because onFinished and every stop completion must run on the main
    // queue.
    bool offMain = false;
    // The lock is needed because callbacks add events from the main queue while the test thread
    // reads them through snapshot and has.
    void add(std::string e, platform::Dispatcher& main) {
        std::lock_guard guard(mutex);
        if (!main.isCurrent()) offMain = true;
        list.push_back(std::move(e));
    }
    // Returns a copy, so callers can compare or search it without holding the lock while more
    // events arrive.
    std::vector<std::string> snapshot() {
        std::lock_guard guard(mutex);
        return list;
    }
    bool has(const std::string& e) {
        auto l = snapshot();
        return std::find(l.begin(), l.end(), e) != l.end();
    }
};

// A latch the host thread waits on inside a seam.
struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    // Runs on the host thread from the browse seam. It marks entry, wakes waitEntered, then blocks
    // until release. Because of the predicate, a release that came first lets it return at once.
    void wait() {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    }
    // Returns once the host thread is parked inside the seam. A stop issued after this is certain
    // to arrive before any discovery handle exists.
    void waitEntered() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
    // The flag is set under the lock before notifying, so a waiter checking its predicate cannot
    // miss it.
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

class SessionHost : public ::testing::Test {
protected:
    void SetUp() override {
        L10n::set_language("pl"); // the messages as the host writes them
        // The directory is named by process id and test name, so separate tests never share lease
        // files, identity files or desk files.
        directory = std::filesystem::temp_directory_path() /
                    ("session-host-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(directory);
        // The identity store's file lives under the test directory and its keychain calls go to
        // the in-memory keychain. The vault opened from it is the host's own side of the pairing.
        auto store = MacIdentityStore::open("org.korvan.test.host.v1", directory / "identity",
                                            keychain.calls());
        ASSERT_TRUE(store);
        auto opened = MacVault::open(std::move(*store));
        ASSERT_TRUE(opened);
        vault = std::move(*opened);
        peerVault = std::make_unique<vault_pairing::MemoryVault>("mac");
        ASSERT_TRUE(peerVault->ok());
        // Pairing the in-memory peer vault with the host's vault makes peerId a trusted peer. The
        // trust failure case replaces it with an unpaired id.
        ASSERT_TRUE(
            vault_pairing::pairHandles(peerVault->handle(), peerVault->id(), vault->handle()));
        peerId = peerVault->id();
        // A fresh gate in the run state. Its ticket is handed to the host, and the ticket failure
        // case invalidates it by switching the gate to pause.
        gate = std::make_shared<AppRunGate>();
        ticket = gate->action(AppRunGate::run);
        mdnsPort = discoveryPort();
    }
    void TearDown() override {
        // The host goes first because its runtime lease and desk file live inside the directory
        // removed next.
        host.reset();
        std::filesystem::remove_all(directory);
    }

    // Replaces the host's outside dependencies. The lease goes under the test directory, discovery
    // uses isolated handles on mdnsPort, makeClient counts client endpoints, services come from
    // the fake desk, and completions go to the main queue.
    MacSessionHost::Seams seams() {
        MacSessionHost::Seams s;
        s.leaseDirectory = directory / "runtime";
        s.browse = [this] {
            // With a Hold set, the host thread stops here before it has a discovery handle. This
            // is the window for stopping a host that has no controller yet.
            if (hold) hold->wait();
            return MdnsDiscovery::adopt(px_discovery_isolated_new(nullptr, 0, 0, mdnsPort));
        };
        s.advertise = [this](const std::string& id, std::uint16_t port, bool) {
            return MdnsDiscovery::adopt(px_discovery_isolated_new(id.c_str(), 2, port, mdnsPort));
        };
        s.makeClient = [this](PxVault* v, const std::string& peer) {
            // Counting lets tests tell a connecting session from a listening one, or one that
            // ended before it made a client.
            ++endpoints;
            return px_stored_client_new(v, peer.c_str());
        };
        s.services = [this](std::shared_ptr<platform::RunLoop> loop) {
            return desk.services(platform::systemClock(), std::move(loop), nullptr, &main);
        };
        s.mainQueue = &main;
        return s;
    }

    // The snapshot callback only counts, so snapshots > 0 means the session ran and ticked.
    // onFinished records "finished:" followed by its message, or "-" when there is none.
    void startHost(NativeSettings settings = {}) {
        host = std::make_unique<MacSessionHost>(
            vault, peerId, std::move(settings), (directory / "desk.json").string(), gate, ticket,
            [this](const SessionSnapshot&) { ++snapshots; },
            [this](std::optional<std::string> message) {
                events.add("finished:" + message.value_or("-"), main);
            },
            seams());
    }
    // Each completion records its own name, so the event list shows both the order of the calls
    // and that each ran once.
    MacSessionHost::Completion completion(std::string name) {
        return [this, name] { events.add(name, main); };
    }
    // Waits for two things because they happen on different threads: the host reports finished,
    // and at least one event has reached the main queue.
    bool finished() {
        return eventually([&] { return host->isFinished() && !events.snapshot().empty(); });
    }

public: // the failure cases arrange these
    platform::MemoryKeychain keychain;
    std::filesystem::path directory;
    std::shared_ptr<MacVault> vault;
    std::unique_ptr<vault_pairing::MemoryVault> peerVault;
    std::string peerId;
    std::shared_ptr<AppRunGate> gate;
    std::uint64_t ticket = 0;
    std::uint16_t mdnsPort = 0;
    Desk desk;
    platform::SerialQueue main{"main-test"};
    Events events;
    std::atomic<int> snapshots{0};
    std::atomic<int> endpoints{0};
    std::unique_ptr<Hold> hold;
    std::unique_ptr<MacSessionHost> host;
};

// Stopping while the host thread is still inside browse must still give onFinished without a
// message first, then the stop completion.
TEST_F(SessionHost, StopBeforeTheControllerExistsEndsItUnstarted) {
    hold = std::make_unique<Hold>();
    startHost();
    hold->waitEntered(); // the host thread is making its discovery handle
    host->stop(completion("stop"));
    hold->release();
    ASSERT_TRUE(eventually([&] { return events.snapshot().size() == 2; }));
    EXPECT_EQ(events.snapshot(), (std::vector<std::string>{"finished:-", "stop"}));
    EXPECT_EQ(snapshots.load(), 0); // never started: no tick, no snapshot
    EXPECT_FALSE(events.offMain);
}

// Three stops issued while running must all complete after onFinished, in call order. A fourth
// after the end completes alone.
TEST_F(SessionHost, StopsWhileRunningCompleteOnceInOrderAfterFinishing) {
    startHost();
    ASSERT_TRUE(eventually([&] { return snapshots.load() > 0; })); // running: it has ticked
    host->stop(completion("stop 1"));
    host->stop(completion("stop 2"));
    host->stop(completion("stop 3"));
    ASSERT_TRUE(eventually([&] { return events.snapshot().size() == 4; }));
    // A stop after the end is completed on the main queue and touches nothing else.
    host->stop(completion("stop 4"));
    ASSERT_TRUE(eventually([&] { return events.snapshot().size() == 5; }));
    std::this_thread::sleep_for(50ms); // nothing is called twice
    EXPECT_EQ(events.snapshot(),
              (std::vector<std::string>{"finished:-", "stop 1", "stop 2", "stop 3", "stop 4"}));
    EXPECT_FALSE(events.offMain);
}

TEST_F(SessionHost, RequestsAreAnsweredWithOrWithoutAController) {
    startHost();
    ASSERT_TRUE(eventually([&] { return snapshots.load() > 0; }));
    std::atomic<int> answers{0};
    std::atomic<bool> ran{false};
    host->withController(
        [&](MacSessionController& c) {
            ran = true;
            return !c.isStopping();
        },
        [&](bool ok) {
            EXPECT_TRUE(ok);
            ++answers;
        });
    ASSERT_TRUE(eventually([&] { return answers.load() == 1; }));
    EXPECT_TRUE(ran.load());

    // Asked just as the session ends: the stopping controller declines, nobody waits forever.
    host->stop(completion("stop"));
    host->withController([](MacSessionController&) { return true; },
                         [&](bool ok) {
                             EXPECT_FALSE(ok);
                             ++answers;
                         });
    // Issued after stop but before the end. The test requires this proposal and the withController
    // request above to be answered once the session finishes.
    host->proposeDesk({'{', '}'}, 1, 1, [&](int code) {
        EXPECT_EQ(code, MacSessionHost::kNothingToApply);
        ++answers;
    });
    host->layoutEditingStarted();
    ASSERT_TRUE(finished());
    ASSERT_TRUE(eventually([&] { return answers.load() == 3; }));

    // Without a controller the answers come at once, on the caller's thread.
    bool answered = false;
    host->withController([](MacSessionController&) { return true; },
                         [&](bool ok) {
                             EXPECT_FALSE(ok);
                             answered = true;
                         });
    // A plain bool read right after the call is valid only because, with no controller, the answer
    // runs synchronously on this thread.
    EXPECT_TRUE(answered);
    int code = -1;
    host->proposeDesk({}, 1, 1, [&](int c) { code = c; });
    EXPECT_EQ(code, MacSessionHost::kNothingToApply);
    host->layoutEditingStarted(); // does nothing
}

TEST_F(SessionHost, FailuresEndTheSessionWithTheirMessage) {
    struct Case {
        const char* why;
        std::function<void(SessionHost&, std::unique_ptr<MacInstanceLease>&)> arrange;
        std::string message; // "-" for none
        int endpoints;
    };
    // Each case breaks one condition before the host starts. The expected endpoints count is zero
    // for the lease and ticket failures and one for the later ones.
    const Case cases[] = {
        {"the sender lease is held elsewhere",
         [](SessionHost& t, auto& lease) {
             // Holding the "sender" lease in the same runtime directory the host's seams use makes
             // the host's own acquire fail.
             auto held = MacInstanceLease::acquire("sender", t.directory / "runtime");
             ASSERT_TRUE(held);
             lease = std::move(*held);
         },
         "Korvan działa już w innym procesie albo blokada procesu jest niedostępna.", 0},
        {"the ticket is no longer valid",
         [](SessionHost& t, auto&) { t.gate->action(AppRunGate::pause); }, "-", 0},
        {"the peer is not trusted", [](SessionHost& t, auto&) { t.peerId = std::string(64, 'E'); },
         "Zaufanie odwołane lub sterowanie zatrzymane.", 1},
        {"no discovery handle",
         [](SessionHost& t, auto&) { t.mdnsPort = 80; }, // refused: below 1024
         "Wykrywanie sieci jest niedostępne.", 1},
        {"input monitoring not granted",
         [](SessionHost& t, auto&) { t.desk.privacy.inputMonitoring = false; },
         "Nadaj Accessibility i Input Monitoring, potem uruchom aplikację ponownie.", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::unique_ptr<MacInstanceLease> lease;
        c.arrange(*this, lease);
        // An ASSERT inside the arrange lambda only returns from the lambda, so a fatal failure is
        // checked here before the host starts.
        if (HasFatalFailure()) return;
        startHost();
        ASSERT_TRUE(finished());
        // No stop is called in these cases, so the first event must be onFinished with the case's
        // message.
        EXPECT_EQ(events.snapshot().front(), "finished:" + c.message);
        EXPECT_EQ(endpoints.load(), c.endpoints);
        // The host and the lease are released, and everything the cases may change is restored, so
        // the next case starts from the state SetUp left.
        host.reset();
        lease.reset();
        events.list.clear();
        endpoints = 0;
        gate = std::make_shared<AppRunGate>();
        ticket = gate->action(AppRunGate::run);
        peerId = peerVault->id();
        mdnsPort = discoveryPort();
        desk.privacy.inputMonitoring = true;
    }
}

// Listing the peer both as a Mac peer and as an inbound one makes the host listen rather than
// connect, so makeClient is never called.
TEST_F(SessionHost, ListensWhenThePeerIsAnInboundMac) {
    NativeSettings settings;
    settings.mac_peers = std::vector<std::string>{peerId};
    settings.inbound_mac_peers = std::vector<std::string>{peerId};
    startHost(settings);
    ASSERT_TRUE(eventually([&] { return snapshots.load() > 0; }));
    EXPECT_EQ(endpoints.load(), 0); // a listener, not a client
    host->stop(completion("stop"));
    ASSERT_TRUE(eventually([&] { return events.snapshot().size() == 2; }));
    EXPECT_EQ(events.snapshot().front(), "finished:-");
}

} // namespace
