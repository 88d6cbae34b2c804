// The pairing operation against a scripted core call (answers, deadline, cancel, candidate
// addresses, the listening address), and two app models pairing with each other through the real
// core over loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

#include "AppAPI/L10n.hpp"
#include "app_model_fixture.hpp"

using namespace app_fixture;

namespace {

// Sixty-four upper-case hex characters, the only peer form the comparison accepts; the lower-case
// case in ComparisonPayloadRules shows the difference.
const std::string kPeer(64, 'B');
const std::string kComparison = R"({"peer":")" + kPeer + R"(","code":"123456"})";

// The core's pairing call, scripted: each call runs the script with the call's index, a way to
// raise events through the operation's callback, and the output buffer.
struct ScriptedCore {
    using Emit = std::function<bool(std::uint32_t event, const std::string& text)>;
    using Script = std::function<std::int64_t(std::size_t index, const Emit& emit, char* out)>;

    // One record per core call; control is the handle the operation passes with that call,
    // expected to be non-null for each attempt.
    struct Call {
        std::string address;
        std::string peer;
        bool receiving;
        PxPairControl* control;
    };

    Script script;
    std::mutex mutex;
    // Appended from the operation's calls while the test reads them, hence the mutex around the
    // appends.
    std::vector<Call> calls;
    std::vector<bool> answers; // every answer of the operation's callback

    // Returns a function with the core's pairing signature. It records the call under the mutex,
    // passes the script its zero-based index, and wraps the C callback in an Emit that records
    // each boolean answer. A null peer is stored as an empty string, and the output size argument
    // is ignored.
    MacPairServices::Compare compare() {
        return [this](PxVault*, const char* address, const char* peer, std::uint8_t receiving,
                      void* context, PairingCallback callback, char* out, std::size_t,
                      PxPairControl* control) -> std::int64_t {
            std::size_t index;
            {
                std::lock_guard lock(mutex);
                index = calls.size();
                calls.push_back({address, peer ? peer : "", receiving != 0, control});
            }
            // Emit captures the call's arguments by reference, so it is valid only while this call
            // runs, which is how every script uses it.
            Emit emit = [&](std::uint32_t event, const std::string& text) {
                bool answer = callback(context, event, text.c_str(), nullptr, 0);
                std::lock_guard lock(mutex);
                answers.push_back(answer);
                return answer;
            };
            return script(index, emit, out);
        };
    }
};

// A comparison that pairs when the user accepts.
std::int64_t compareAndPair(const ScriptedCore::Emit& emit, char* out) {
    // A refused comparison returns -1 with nothing written to out; an accepted one copies the
    // 64-character peer id with its terminator and returns 64, its length.
    if (!emit(PX_PAIR_EVENT_COMPARE, kComparison)) return -1;
    std::memcpy(out, kPeer.c_str(), kPeer.size() + 1);
    return 64;
}

struct OperationRun {
    Harness h;
    ScriptedCore core;
    std::vector<PairViewState> published;
    // The outer optional tells whether completion fired; the inner one holds the paired peer and
    // is empty on failure.
    std::optional<std::optional<std::string>> completed;
    std::shared_ptr<MacPairOperation> operation;

    // Starts with a null vault; the state and completion callbacks capture this run, so the run
    // must outlive the operation's callbacks.
    void start(std::vector<std::string> addresses, std::string intended, bool receiving) {
        MacPairServices services = h.services().pairing;
        services.compare = core.compare();
        services.mainQueue = h.main.get();
        // Without a vault the operation has no id of its own to advertise with.
        services.advertise = [advertise = services.advertise](const std::string&, std::uint8_t mode,
                                                              std::uint16_t port, bool ipv6) {
            return advertise(std::string(64, 'A'), mode, port, ipv6);
        };
        operation = MacPairOperation::start(
            nullptr, std::move(addresses), std::move(intended), receiving,
            [this](PairViewState s) { published.push_back(std::move(s)); },
            [this](std::optional<std::string> peer) { completed = std::move(peer); }, services);
    }
    bool showed(const std::string& stage) {
        for (const auto& s : published)
            if (s.stage == stage) return true;
        return false;
    }
    bool waitShown(const std::string& stage) {
        return waitFor([&] { return showed(stage); }, {&h});
    }
    bool waitCompleted() {
        return waitFor([&] { return completed.has_value(); }, {&h});
    }
};

class PairOperationTest : public ::testing::Test {
protected:
    // The language is fixed for the whole suite, so message texts such as the cancelled-pairing
    // text checked at the end are in Polish.
    static void SetUpTestSuite() { L10n::set_language("pl"); }
};

} // namespace

// Decoding needs a string peer and a string code, and extra keys are ignored. Validity further
// needs six digits and an upper-case hex peer: a five-digit code or a lower-case peer decodes but
// is not valid.
TEST_F(PairOperationTest, ComparisonPayloadRules) {
    struct Case {
        const char* why;
        std::string json;
        bool decodes;
        bool valid;
    };
    const Case cases[] = {
        {"well formed", kComparison, true, true},
        {"extra keys are ignored", R"({"x":1,"peer":")" + kPeer + R"(","code":"000000"})", true,
         true},
        {"five digits", R"({"peer":")" + kPeer + R"(","code":"12345"})", true, false},
        {"lower-case hexadecimal", R"({"peer":")" + std::string(64, 'b') + R"(","code":"123456"})",
         true, false},
        {"code missing", R"({"peer":")" + kPeer + R"("})", false, false},
        {"code a number", R"({"peer":")" + kPeer + R"(","code":123456})", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto comparison = PairComparison::decode(c.json);
        EXPECT_EQ(comparison.has_value(), c.decodes);
        if (comparison) {
            EXPECT_EQ(comparison->isValid(), c.valid);
        }
    }
}

// The script holds the core call until go is set, so the first approve comes before any code is
// shown and must be ignored. Once the code is shown only the first answer, false, reaches the
// core, so answers holds a single false and the completion carries no peer.
TEST_F(PairOperationTest, OnlyAnAnswerToAShownCodeCountsAndOnlyOnce) {
    OperationRun run;
    std::atomic<bool> go{false};
    run.core.script = [&](std::size_t, const ScriptedCore::Emit& emit, char* out) {
        while (!go)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return compareAndPair(emit, out);
    };
    run.start({"127.0.0.1:1"}, kPeer, false);
    run.operation->approve(true); // no code shown yet: ignored
    go = true;
    ASSERT_TRUE(run.waitShown("compare"));
    EXPECT_EQ(run.published.back(), (PairViewState{"compare", "123456", kPeer}));
    run.operation->approve(false);
    run.operation->approve(true); // a second answer: ignored
    ASSERT_TRUE(run.waitCompleted());
    EXPECT_FALSE(run.completed->has_value());
    EXPECT_EQ(run.core.answers, std::vector<bool>{false});
    EXPECT_EQ(run.published.back(), PairViewState{}); // the sheet goes back to idle
}

// Each case must end an operation whose code is shown with a single false answer to the core and
// no peer. An approval after the 120-second window still gives false, as do letting the window
// lapse and cancelling. The second candidate address is never called once a comparison was shown.
TEST_F(PairOperationTest, DeadlineAndCancelEndTheWait) {
    struct Case {
        const char* why;
        std::function<void(OperationRun&)> act;
    };
    const Case cases[] = {
        {"the user accepts after the 120-second window",
         [](OperationRun& r) {
             r.h.clock.advanceSeconds(120.5);
             r.operation->approve(true);
         }},
        {"the window closes without an answer",
         [](OperationRun& r) { r.h.clock.advanceSeconds(120.5); }},
        {"the user cancels while the code is shown",
         [](OperationRun& r) { r.operation->cancel(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        OperationRun run;
        run.core.script = [](std::size_t, const ScriptedCore::Emit& emit, char* out) {
            return compareAndPair(emit, out);
        };
        run.start({"127.0.0.1:1", "127.0.0.1:2"}, kPeer, false);
        ASSERT_TRUE(run.waitShown("compare"));
        c.act(run);
        ASSERT_TRUE(run.waitCompleted());
        EXPECT_FALSE(run.completed->has_value());
        EXPECT_EQ(run.core.answers, std::vector<bool>{false});
        EXPECT_EQ(run.core.calls.size(), 1u); // no further address after a comparison
    }
}

// Candidates are tried in order until one compares, a -1 from a call moving on to the next
// address. A comparison naming a device other than the intended one is refused without showing a
// code, as is an invalid code. The receiving side calls the core only once even with two
// addresses. No address completes at once with no call.
TEST_F(PairOperationTest, CandidateAddressesAreTriedInOrderEachWithItsOwnControl) {
    struct Case {
        const char* why;
        std::vector<std::string> addresses;
        bool receiving;
        std::string intended;
        std::function<std::int64_t(std::size_t, const ScriptedCore::Emit&, char*)> script;
        std::size_t wantCalls;
        bool wantPeer;
    };
    const Case cases[] = {
        {"the first refuses, the second pairs",
         {"127.0.0.1:1", "127.0.0.1:2", "127.0.0.1:3"},
         false,
         kPeer,
         [](std::size_t i, const ScriptedCore::Emit& emit, char* out) -> std::int64_t {
             return i == 0 ? -1 : compareAndPair(emit, out);
         },
         2,
         true},
        {"a comparison for another device is refused without showing a code",
         {"127.0.0.1:1"},
         false,
         std::string(64, 'C'),
         [](std::size_t, const ScriptedCore::Emit& emit, char* out) {
             return compareAndPair(emit, out);
         },
         1,
         false},
        {"an invalid code is refused",
         {"127.0.0.1:1"},
         false,
         kPeer,
         [](std::size_t, const ScriptedCore::Emit& emit, char*) -> std::int64_t {
             emit(PX_PAIR_EVENT_COMPARE, R"({"peer":")" + kPeer + R"(","code":"12345"})");
             return -1;
         },
         1,
         false},
        {"the receiving side makes one attempt",
         {"auto:0", "127.0.0.1:2"},
         true,
         "",
         [](std::size_t, const ScriptedCore::Emit&, char*) -> std::int64_t { return -1; },
         1,
         false},
        {"no address completes at once", {}, false, kPeer, nullptr, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        OperationRun run;
        run.core.script = c.script;
        run.start(c.addresses, c.intended, c.receiving);
        if (c.wantPeer) {
            ASSERT_TRUE(run.waitShown("compare"));
            run.operation->approve(true);
        }
        ASSERT_TRUE(run.waitCompleted());
        EXPECT_EQ(run.completed->has_value(), c.wantPeer);
        ASSERT_EQ(run.core.calls.size(), c.wantCalls);
        // Failing cases must never show a code, including the one whose comparison was well formed
        // but named another device.
        if (!c.wantPeer) {
            EXPECT_FALSE(run.showed("compare"));
        }
        // Each call must carry its candidate address, the run's receiving flag and a non-null
        // control.
        for (std::size_t i = 0; i < run.core.calls.size(); ++i) {
            EXPECT_EQ(run.core.calls[i].address, c.addresses[i]);
            EXPECT_EQ(run.core.calls[i].receiving, c.receiving);
            EXPECT_NE(run.core.calls[i].control, nullptr);
        }
    }
}

// On the receiving side, a listening event whose address carries a non-zero port is answered true,
// shown as "listening" and advertised once in mode 2 with that port and family. Port 0, a missing
// port or the initiating side are answered false and advertise nothing. For example "[::1]:5000"
// advertises port 5000 with ipv6 true.
TEST_F(PairOperationTest, ListeningAddressIsAdvertisedOnlyOnTheReceivingSide) {
    struct Case {
        const char* why;
        std::string address;
        bool receiving;
        bool answer;
        std::uint16_t port;
        bool ipv6;
    };
    const Case cases[] = {
        {"an IPv6 listener", "[::1]:5000", true, true, 5000, true},
        {"an IPv4 listener", "127.0.0.1:5001", true, true, 5001, false},
        {"port 0", "127.0.0.1:0", true, false, 0, false},
        {"no port", "[::1]", true, false, 0, false},
        {"the initiating side never listens", "127.0.0.1:5002", false, false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        OperationRun run;
        run.core.script = [&](std::size_t, const ScriptedCore::Emit& emit, char*) -> std::int64_t {
            emit(PX_PAIR_EVENT_LISTENING, c.address);
            return -1;
        };
        // The receiving side gets the "auto:0" address and no intended peer; the initiating side
        // gets a loopback address and kPeer.
        run.start({c.receiving ? "auto:0" : "127.0.0.1:1"}, c.receiving ? "" : kPeer, c.receiving);
        ASSERT_TRUE(run.waitCompleted());
        EXPECT_EQ(run.core.answers, std::vector<bool>{c.answer});
        EXPECT_EQ(run.showed("listening"), c.answer);
        // adverts is read under the harness mutex.
        std::lock_guard lock(run.h.mutex);
        ASSERT_EQ(run.h.adverts.size(), c.answer ? 1u : 0u);
        if (c.answer) {
            EXPECT_EQ(run.h.adverts[0].mode, 2);
            EXPECT_EQ(run.h.adverts[0].port, c.port);
            EXPECT_EQ(run.h.adverts[0].ipv6, c.ipv6);
        }
    }
}

// ---- two models through the real core ----

namespace {

// Both models start with setup marked complete. They get different mDNS ports and one shared
// session mDNS port, two above a's mDNS port.
struct PairedModels {
    Harness a, b; // a listens, b finds it and connects
    std::shared_ptr<MacAppModel> listener, initiator;

    PairedModels() {
        NativeSettings s;
        s.setup_completed = true;
        s.setup_step = 4;
        a.writeSettings(s);
        b.writeSettings(s);
        b.mdnsPort = static_cast<std::uint16_t>(a.mdnsPort + 1);
        a.sessionMdnsPort = b.sessionMdnsPort = static_cast<std::uint16_t>(a.mdnsPort + 2);
        listener = a.start();
        initiator = b.start();
    }

    // The listener's pairing window as b's discovery would show it.
    NearbyDevice listenerAt(std::vector<std::string> addresses) {
        NearbyDevice d;
        d.device_id = listener->publicID();
        d.role = "receiver";
        d.purpose = "pairing";
        d.platform = "mac";
        d.addresses = std::move(addresses);
        d.input_compatible = true;
        d.comparison_compatible = true;
        return d;
    }

    // Waits until the listener has advertised, then builds a loopback address from the port of its
    // latest advert.
    std::string listenerAddress() {
        EXPECT_TRUE(waitFor(
            [&] {
                std::lock_guard lock(a.mutex);
                return !a.adverts.empty();
            },
            {&a}));
        std::lock_guard lock(a.mutex);
        return "127.0.0.1:" + std::to_string(a.adverts.back().port);
    }

    bool bothShowCodes() {
        return waitFor(
            [&] {
                return listener->pairing().stage == "compare" &&
                       initiator->pairing().stage == "compare";
            },
            {&a, &b});
    }
    // Done means neither model still has a pairing operation running.
    bool bothDone() {
        return waitFor([&] { return !listener->pairingBusy() && !initiator->pairingBusy(); },
                       {&a, &b});
    }
};

// True only when the model lists the id among its peers and that row is active.
bool activePeer(const MacAppModel& model, const std::string& id) {
    for (const auto& row : model.peers())
        if (row.device_id == id && row.isActive()) return true;
    return false;
}

// A listener on loopback that accepts one connection and closes it at once.
struct ClosingListener {
    // Created at member initialization; the constructor binds it to loopback with port 0 and reads
    // the chosen port back with getsockname.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::uint16_t port = 0;
    std::thread thread;
    ClosingListener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 1);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        // Accepts a single connection and closes it at once, so the initiator's first candidate
        // connects and then loses the stream.
        thread = std::thread([this] {
            int client = ::accept(fd, nullptr, nullptr);
            if (client >= 0) ::close(client);
        });
    }
    // Shuts the listening socket down before joining the accept thread, then closes it.
    ~ClosingListener() {
        ::shutdown(fd, SHUT_RDWR);
        thread.join();
        ::close(fd);
    }
};

} // namespace

// The stale address comes first among the candidates; after it fails the initiator still reaches
// the real listener. Both sides then show the same code, each naming the other. Approving on both
// makes each an active peer of the other. The initiator becomes the listener's inbound and
// selected peer, and the listener becomes the initiator's outbound peer.
TEST_F(PairOperationTest, TwoModelsPairOverLoopbackAfterAStaleAddress) {
    PairedModels m;
    ASSERT_TRUE(m.listener->ready() && m.initiator->ready());
    m.listener->allowIncomingPairing();
    EXPECT_EQ(m.listener->pairing().stage, "starting");
    const std::string address = m.listenerAddress();
    // Pairing starts only after the listener reaches the listening stage, which follows its
    // advertisement.
    ASSERT_TRUE(waitFor([&] { return m.listener->pairing().stage == "listening"; }, {&m.a}));

    // The first candidate accepts and closes: the next address still pairs.
    ClosingListener stale;
    m.initiator->pair(m.listenerAt({"127.0.0.1:" + std::to_string(stale.port), address}));
    ASSERT_TRUE(m.bothShowCodes());
    EXPECT_EQ(m.listener->pairing().code, m.initiator->pairing().code);
    EXPECT_EQ(m.listener->pairing().peer, m.initiator->publicID());
    EXPECT_EQ(m.initiator->pairing().peer, m.listener->publicID());
    EXPECT_EQ(m.initiator->connectionPhase(), ConnectionPhase::pairing);
    m.listener->approvePairing(true);
    m.initiator->approvePairing(true);
    ASSERT_TRUE(m.bothDone());

    EXPECT_TRUE(activePeer(*m.listener, m.initiator->publicID()));
    EXPECT_TRUE(activePeer(*m.initiator, m.listener->publicID()));
    EXPECT_EQ(m.listener->settings().inbound_mac_peers,
              std::vector<std::string>{m.initiator->publicID()});
    EXPECT_EQ(m.initiator->settings().mac_peers, std::vector<std::string>{m.listener->publicID()});
    EXPECT_EQ(m.initiator->settings().inbound_mac_peers, std::vector<std::string>{});
    EXPECT_EQ(m.listener->settings().selected_peer, m.initiator->publicID());
    // Not paused: each side went on to start its session, and the two connect.
    EXPECT_FALSE(m.listener->settings().paused || m.initiator->settings().paused);
    EXPECT_TRUE(
        waitFor([&] { return m.listener->session().connected && m.initiator->session().connected; },
                {&m.a, &m.b}));
    EXPECT_EQ(m.initiator->session().phase, ConnectionPhase::connected);
    // Both sides call pause(false) and the test waits until neither session is busy before the
    // models are destroyed.
    m.listener->pause(false);
    m.initiator->pause(false);
    EXPECT_TRUE(waitFor([&] { return !m.listener->sessionBusy() && !m.initiator->sessionBusy(); },
                        {&m.a, &m.b}));
}

// Cancelling on the initiator returns its sheet to the default state at once. The listener's
// shutdown completes only after its own pairing operation reports back. The wait therefore
// advances the listener's clock 100 ms on each poll so shutdown can retry. Afterwards the
// initiator shows the Polish failure text and has no peers, and the listener has selected nobody.
TEST_F(PairOperationTest, CancelOnOneSideFailsBothAndShutdownWaitsForTheOperation) {
    PairedModels m;
    m.listener->allowIncomingPairing();
    const std::string address = m.listenerAddress();
    m.initiator->pair(m.listenerAt({address}));
    ASSERT_TRUE(m.bothShowCodes());
    m.initiator->cancelPairing();
    EXPECT_EQ(m.initiator->pairing(), PairViewState{});
    int completions = 0;
    m.listener->shutdown([&] { ++completions; }); // waits for its operation to report back
    ASSERT_TRUE(waitFor(
        [&] {
            m.a.clock.advanceMs(100); // shutdown's retry
            return completions > 0 && !m.initiator->pairingBusy();
        },
        {&m.a, &m.b}));
    // A further second on the listener's clock checks that the shutdown completion runs exactly
    // once.
    m.a.advanceSeconds(1);
    EXPECT_EQ(completions, 1);
    const std::string failed =
        "Parowanie anulowane, odrzucone, wygasło lub nie powiodło się. Nie nadano dostępu.";
    EXPECT_EQ(m.initiator->message(), failed);
    EXPECT_TRUE(m.initiator->peers().empty());
    EXPECT_FALSE(m.listener->settings().selected_peer.has_value());
}
