// Both pairing protocols end to end over loopback through the C entry points: two vaults in two
// threads (and once in two processes), refusals, cancellation, the window and the throttle.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>

#include "paired_transport.hpp"
#include "pairing_fixture.hpp"
#include "pairing_run.hpp"
#include "pairing_sas.hpp"
#include "polling.hpp"

namespace {

using namespace std::chrono_literals;
using pairing_fixture::Device;
using pairing_fixture::Outcome;
using pairing_fixture::Script;
using Clock = std::chrono::steady_clock;

// Runs both pairing protocols end to end through the C entry points over loopback. The listening
// side runs in a thread and announces its bound address with event 4; the connecting side then
// dials that address. Each side's Script answers the callbacks and records the events. ComparePair
// and CodePair drive the two sides of numeric comparison and of code entry, and
// compare_with_controls does the same through the C++ entry so tests can supply controls with
// their own clocks. kOut is the 64-character peer id plus its terminating NUL; a capacity of 64 is
// refused.
constexpr std::size_t kOut = 65;

struct Control {
    // Each Control owns one C control handle and frees it on destruction; the C calls take the raw
    // handle.
    PxPairControl* handle = px_pair_control_new();
    ~Control() { px_pair_control_free(handle); }
};

Outcome compare(Device& d, Script& s, PxPairControl* control, const std::string& address,
                const std::string& peer, bool receiving, std::size_t capacity = kOut) {
    Outcome o;
    // The buffer has at least one byte and is prefilled with 'x', so the capacity-0 case still
    // passes a valid pointer. Its contents are read as a C string only when the call answers 64.
    std::vector<char> out(std::max<std::size_t>(capacity, 1), 'x');
    o.result = px_pair_compare(&d.handle, address.c_str(), peer.c_str(), receiving ? 1 : 0, &s,
                               pairing_fixture::callback, out.data(), capacity, control);
    if (o.result == 64) o.out.assign(out.data());
    return o;
}

// The listening side runs in a thread; the connecting side starts once event 4 has come.
struct ComparePair {
    Device& responder;
    Device& initiator;
    Script rs, is;
    Control rc, ic;
    Outcome r, i;

    ComparePair(Device& listening, Device& connecting)
        : responder(listening), initiator(connecting) {}

    void run(const std::string& intended = "") {
        // The script's listening future yields the address text announced with event 4.
        auto listening = rs.listening.get_future();
        std::thread t([&] { r = compare(responder, rs, rc.handle, "auto:0", "", true); });
        // Without event 4 within 10 seconds the initiator never runs; the thread is still joined,
        // because destroying a joinable std::thread terminates the program.
        if (listening.wait_for(10s) == std::future_status::ready) {
            const auto address = pairing_fixture::loopback(listening.get());
            i = compare(initiator, is, ic.handle, address,
                        intended.empty() ? responder.id : intended, false);
        } else {
            ADD_FAILURE() << "no event 4";
        }
        t.join();
    }
};

std::string comparison_of(Script& s) {
    // Answers the text of the first compare event, which is the comparison document, or empty if
    // none came.
    for (const auto& e : s.events())
        if (e.event == PX_PAIR_EVENT_COMPARE) return e.text;
    return "";
}

TEST(PairCompare, TwoVaultsPairAndThenConnectPinned) {
    Device a, b;
    ASSERT_TRUE(a.vault && b.vault);
    ComparePair p{b, a};
    p.run();
    EXPECT_EQ(p.r.result, 64);
    EXPECT_EQ(p.i.result, 64);
    EXPECT_EQ(p.r.out, a.id);
    EXPECT_EQ(p.i.out, b.id);

    // The same code on both sides, in the exact document.
    const std::string rdoc = comparison_of(p.rs), idoc = comparison_of(p.is);
    // The document is the empty-peer template plus the 64-character id, so its size alone checks
    // the id's length.
    ASSERT_EQ(rdoc.size(), std::string("{\"code\":\"000000\",\"peer\":\"\"}").size() + 64);
    // Offset 9 is just past {"code":" and the code takes six characters from there.
    const std::string code = rdoc.substr(9, 6);
    EXPECT_TRUE(std::all_of(code.begin(), code.end(), ::isdigit));
    EXPECT_EQ(rdoc, "{\"code\":\"" + code + "\",\"peer\":\"" + a.id + "\"}");
    EXPECT_EQ(idoc, "{\"code\":\"" + code + "\",\"peer\":\"" + b.id + "\"}");
    // The responder sees 4, its listening announcement, and then 5, the comparison; the initiator
    // never listens and sees only 5.
    EXPECT_EQ(p.rs.kinds(), (std::vector<std::uint32_t>{4, 5}));
    EXPECT_EQ(p.is.kinds(), (std::vector<std::uint32_t>{5}));
    EXPECT_EQ(p.rs.events()[0].text.substr(0, 5), "[::]:");

    // Both hold an active record of the other with the same epoch: the run's operation id.
    auto ra = a.records(identity::TrustState::Active);
    auto rb = b.records(identity::TrustState::Active);
    ASSERT_EQ(ra.size(), 1u);
    ASSERT_EQ(rb.size(), 1u);
    EXPECT_EQ(ra[0].device_id, b.id);
    EXPECT_EQ(rb[0].device_id, a.id);
    // Equal epochs on both sides tie the two records to the same run.
    EXPECT_EQ(ra[0].epoch, rb[0].epoch);

    // A pinned session connection between the two now succeeds.
    auto listener = network::bind_dual_stack(0);
    ASSERT_TRUE(listener);
    auto local = network::local_address(listener->get());
    ASSERT_TRUE(local);
    const std::string address = "127.0.0.1:" + std::to_string(network::port_of(*local));
    auto server = paired_transport::Endpoint::create(b.vault, a.id);
    auto client = paired_transport::Endpoint::create(a.vault, b.id);
    ASSERT_TRUE(server && client);
    // Starts as a failure, so a test where accept never succeeds cannot read as a pass.
    px::Result<paired_transport::Endpoint::Session> accepted = px::fail(px::ErrorKind::Other, "");
    std::thread t([&] {
        auto s = network::accept(listener->get());
        // The server pins a.id and the client pins b.id, so each end must present the identity
        // learned during pairing.
        if (s && *s) accepted = server->accept(std::move(**s));
    });
    auto connected = client->connect(address);
    t.join();
    EXPECT_TRUE(connected) << (connected ? "" : connected.error().text);
    EXPECT_TRUE(accepted) << (accepted ? "" : accepted.error().text);
}

// A handle keeps the TLS configurations of its pairing connections; once its document is
// replaced by another identity in storage, the next pairing, listening or connecting, presents
// the new one.
TEST(PairCompare, KeptPairingConfigurationFollowsTheIdentity) {
    // Runs the same scenario once with the changed vault listening and once with it connecting.
    for (const bool listens : {true, false}) {
        SCOPED_TRACE(listens ? "the changed side listens" : "the changed side connects");
        auto stored = std::make_shared<identity::MemoryStorage>();
        Device changed, first_peer, next_peer, other;
        // This vault keeps its document in storage that the test can later rewrite underneath the
        // handle.
        changed.vault = vault_fixture::open_vault(identity::kRoleMac, stored);
        ASSERT_TRUE(changed.vault && other.vault);
        changed.handle.vault = changed.vault;
        changed.id = *changed.vault->device_id();

        // Each pairing uses a fresh peer, so the second result depends on the changed identity
        // rather than on an existing trust record.
        const auto pair = [&](Device& peer) {
            ComparePair p{listens ? changed : peer, listens ? peer : changed};
            p.run();
            return std::pair{p.r, p.i};
        };
        auto [r1, i1] = pair(first_peer);
        ASSERT_EQ(r1.result, 64);
        ASSERT_EQ(i1.result, 64);

        auto now = stored->load();
        // The other vault's verified snapshot is written out as a document that will replace the
        // stored one.
        auto next = other.vault->verified();
        ASSERT_TRUE(next);
        auto replacement = identity::write_snapshot((*next)->snapshot);
        ASSERT_TRUE(now && *now && replacement);
        // Compare-exchange against the hash of the current document swaps in the other vault's
        // snapshot, so the handle's next load sees a different identity.
        ASSERT_TRUE(stored->compare_exchange(identity::hash((*now)->span()), replacement->span()));
        // When changed listens, ComparePair passes changed.id as the initiator's intended peer, so
        // it must follow the swap.
        changed.id = other.id;

        auto [r2, i2] = pair(next_peer);
        EXPECT_EQ(r2.result, 64);
        EXPECT_EQ(i2.result, 64);
        // What the peer saw is the new identity's id.
        EXPECT_EQ(listens ? i2.out : r2.out, other.id);
    }
}

TEST(PairCompare, ARefusalOnEitherSideLeavesNoRecord) {
    for (bool responder_refuses : {true, false}) {
        SCOPED_TRACE(responder_refuses ? "responder refuses" : "initiator refuses");
        Device a, b;
        ComparePair p{b, a};
        (responder_refuses ? p.rs : p.is).accept_compare = false;
        p.run();
        EXPECT_EQ(p.r.result, -1);
        EXPECT_EQ(p.i.result, -1);
        EXPECT_TRUE(a.vault->peers()->empty());
        EXPECT_TRUE(b.vault->peers()->empty());
    }
}

TEST(PairCompare, WrongIntendedPeerGetsNothingButTheHandshake) {
    Device a, b, c;
    ComparePair p{b, a};
    // The initiator insists on c's id, so it stops after the TLS handshake: it sees no event, and
    // the responder gets only event 4.
    p.run(c.id);
    EXPECT_EQ(p.i.result, -1);
    EXPECT_EQ(p.r.result, -1);
    EXPECT_TRUE(p.is.events().empty());
    EXPECT_EQ(p.rs.kinds(), (std::vector<std::uint32_t>{4}));
    EXPECT_TRUE(a.vault->peers()->empty());
    EXPECT_TRUE(b.vault->peers()->empty());
}

TEST(PairCompare, AFailedHandshakeEndsTheListeningRun) {
    // Plain bytes instead of a TLS hello: the responder ends instead of waiting for another peer.
    Device b;
    Script s;
    Control c;
    auto listening = s.listening.get_future();
    Outcome r;
    std::thread t([&] { r = compare(b, s, c.handle, "auto:0", "", true); });
    ASSERT_EQ(listening.wait_for(10s), std::future_status::ready);
    auto addresses = network::resolve(pairing_fixture::loopback(listening.get()));
    ASSERT_TRUE(addresses && !addresses->empty());
    // Connects with a 3-second timeout; the junk bytes make the responder's handshake fail.
    auto socket = network::connect(addresses->front(), 3s, nullptr);
    ASSERT_TRUE(socket);
    const char junk[] = "hello, not TLS\r\n\r\n";
    ASSERT_GT(::send(socket->get(), junk, sizeof junk, MSG_NOSIGNAL), 0);
    t.join();
    EXPECT_EQ(r.result, -1);
    // Only the listening announcement came, because the run ended instead of waiting for another
    // peer.
    EXPECT_EQ(s.kinds(), (std::vector<std::uint32_t>{4}));
}

TEST(PairCompare, CancelWhileWaitingForAConnectionReturnsPromptly) {
    Device b;
    Script s;
    Control c;
    auto listening = s.listening.get_future();
    Outcome r;
    std::atomic<long> responder{0};
    std::thread t([&] {
        responder = test_support::threadId();
        r = compare(b, s, c.handle, "auto:0", "", true);
    });
    ASSERT_EQ(listening.wait_for(10s), std::future_status::ready);
    // Cancels only once the responder thread is blocked in a socket wait, so the test measures
    // waking from that wait.
    EXPECT_TRUE(test_support::eventually(
        [&] { return test_support::waitingInCall(responder, test_support::socketWaits()); }));
    const auto cancelled_at = Clock::now();
    EXPECT_TRUE(px_pair_control_cancel(c.handle));
    t.join();
    // The cancel has to wake the blocked wait; a run that kept waiting for a peer would exceed the
    // second.
    EXPECT_LE(Clock::now() - cancelled_at, 1s);
    EXPECT_EQ(r.result, -1);
    // A cancelled control fails the next call at once, without any event.
    Script again;
    // The cancel is final: reusing the control fails at once, before any bind, so not even event 4
    // arrives.
    EXPECT_EQ(compare(b, again, c.handle, "auto:0", "", true).result, -1);
    EXPECT_TRUE(again.events().empty());
}

TEST(PairCompare, CancelWhileBlockedInAReadReturnsPromptly) {
    Device a, b;
    ComparePair p{b, a};
    // The responder's user takes their time; meanwhile the initiator waits in a read, and
    // another thread cancels it.
    std::promise<void> initiator_returned;
    auto returned = initiator_returned.get_future();
    Clock::time_point cancelled_at;
    // The responder refuses, but only after its callback has cancelled the initiator.
    p.rs.accept_compare = false;
    const long initiator = test_support::threadId(); // the initiator runs on this thread
    // Runs inside the responder's compare event. It waits until the initiator's thread is blocked
    // in a socket read, cancels the initiator's control, and then holds the responder until the
    // initiator has returned.
    p.rs.on_event = [&](std::uint32_t event) {
        if (event != PX_PAIR_EVENT_COMPARE) return;
        EXPECT_TRUE(test_support::eventually(
            [&] { return test_support::waitingInCall(initiator, test_support::socketWaits()); }));
        cancelled_at = Clock::now();
        EXPECT_TRUE(px_pair_control_cancel(p.ic.handle));
        // Holding here keeps the responder from ending the connection, so only the cancel can wake
        // the initiator.
        returned.wait_for(10s);
    };
    // The initiator's script does nothing on events.
    p.is.on_event = [&](std::uint32_t) {};
    auto listening = p.rs.listening.get_future();
    std::thread t([&] { p.r = compare(b, p.rs, p.rc.handle, "auto:0", "", true); });
    ASSERT_EQ(listening.wait_for(10s), std::future_status::ready);
    p.i = compare(a, p.is, p.ic.handle, pairing_fixture::loopback(listening.get()), b.id, false);
    const auto returned_at = Clock::now();
    initiator_returned.set_value();
    t.join();
    EXPECT_EQ(p.i.result, -1);
    EXPECT_EQ(p.r.result, -1);
    // Measured from the cancel, taken on the responder's thread, to the initiator's return on this
    // one.
    EXPECT_LE(returned_at - cancelled_at, 1s);
    EXPECT_TRUE(a.vault->peers()->empty());
    EXPECT_TRUE(b.vault->peers()->empty());
}

// Runs a comparison between a (connecting) and b (listening) through the C++ entry with the given
// controls; answers the connecting and the listening side's results.
std::pair<px::Result<std::string>, px::Result<std::string>>
compare_with_controls(Device& a, Device& b, Script& is, Script& rs,
                      std::shared_ptr<pairing::PairControl> ic,
                      std::shared_ptr<pairing::PairControl> rc) {
    // Adapts a Script to the C++ callback by passing the reply span to the fixture's C-style
    // callback as a char pointer and a size.
    auto cb = [](Script& s) {
        return [&s](pairing::Event e, const char* text, std::span<std::uint8_t> reply) {
            return pairing_fixture::callback(&s, static_cast<std::uint32_t>(e), text,
                                             reinterpret_cast<char*>(reply.data()), reply.size());
        };
    };
    auto listening = rs.listening.get_future();
    // Preset to a rejection, so a listener that never assigns still answers a failure.
    px::Result<std::string> r = pairing::rejected();
    std::thread t(
        [&] { r = pairing_ffi::compare(b.vault, "auto:0", std::nullopt, true, cb(rs), rc); });
    if (listening.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the listening side never announced its address";
        t.join();
        return {pairing::rejected(), std::move(r)};
    }
    auto i = pairing_ffi::compare(a.vault, pairing_fixture::loopback(listening.get()), b.id, false,
                                  cb(is), ic);
    t.join();
    return {std::move(i), std::move(r)};
}

TEST(PairCompare, WindowOfTheControlEndsTheRun) {
    // Both controls run on a clock that the initiator's callback moves past 120 seconds.
    Device a, b;
    auto now = std::make_shared<std::atomic<std::int64_t>>(0);
    // Both controls read one atomic seconds counter, so a single step in the initiator's callback
    // moves both windows.
    auto clock = [now] { return Clock::time_point(std::chrono::seconds(now->load())); };
    auto ic = pairing::PairControl::create(clock);
    auto rc = pairing::PairControl::create(clock);
    Script is, rs;
    is.on_event = [&](std::uint32_t event) {
        // A jump of 120 seconds at the comparison puts both controls exactly at the window's end,
        // which counts as past.
        if (event == PX_PAIR_EVENT_COMPARE) *now += 120;
    };
    auto [i, r] = compare_with_controls(a, b, is, rs, ic, rc);
    ASSERT_FALSE(i);
    // A closed window shows as PermissionDenied, and the initiator's attempt has been cancelled.
    EXPECT_EQ(i.error().kind, px::ErrorKind::PermissionDenied);
    EXPECT_FALSE(r);
    EXPECT_TRUE(ic->attempt()->cancelled());
    EXPECT_TRUE(a.vault->peers()->empty());
    EXPECT_TRUE(b.vault->peers()->empty());
}

TEST(PairCompare, AFinishPastTheWindowSetsTheActivatedRecordBackToPending) {
    // The initiator's control reads 120 seconds once its vault holds the activated record, so its
    // finish after stage 12 fails; the responder has completed by then.
    Device a, b;
    const auto started = Clock::now();
    // The clock reads the start time until a's vault holds an active record, and 120 seconds later
    // after that, so only a's finish after activation sees a closed window.
    auto ic = pairing::PairControl::create([&a, started] {
        return a.records(identity::TrustState::Active).empty() ? started : started + 120s;
    });
    auto rc = pairing::PairControl::create();
    Script is, rs;
    auto [i, r] = compare_with_controls(a, b, is, rs, ic, rc);
    ASSERT_FALSE(i);
    EXPECT_EQ(i.error().kind, px::ErrorKind::PermissionDenied);
    ASSERT_TRUE(r) << r.error().text;
    // a holds no active record; the one record is pending with b's epoch, while b keeps its active
    // record.
    EXPECT_TRUE(a.records(identity::TrustState::Active).empty());
    auto pending = a.records(identity::TrustState::Pending);
    auto active = b.records(identity::TrustState::Active);
    ASSERT_EQ(pending.size(), 1u);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(pending[0].device_id, b.id);
    EXPECT_EQ(pending[0].epoch, active[0].epoch) << "set back, not removed";
    // begin_pairing succeeding shows that the failed run also released the vault's pairing window.
    EXPECT_TRUE(a.vault->begin_pairing(a.vault->current_time())) << "the window was closed";
}

TEST(PairCompare, AControlCarriesOneConnection) {
    Device a, b;
    ComparePair p{b, a};
    // Nothing listens on the port: the connection is refused, and the control stays usable.
    auto spare = network::bind_dual_stack(0);
    ASSERT_TRUE(spare);
    // The port is bound and then released, so nothing listens on it and a connect there is
    // refused.
    const auto port = network::port_of(*network::local_address(spare->get()));
    spare->reset();
    Script refused;
    EXPECT_EQ(
        compare(a, refused, p.ic.handle, "127.0.0.1:" + std::to_string(port), b.id, false).result,
        -1);

    // A run that made its connection and then failed spends the control.
    p.rs.accept_compare = false;
    p.run();
    EXPECT_EQ(p.i.result, -1);
    // Event 5 reaching the initiator shows that the earlier refused connect had left the control
    // usable.
    EXPECT_EQ(p.is.kinds(), (std::vector<std::uint32_t>{5})) << "the control was still usable";
    Script again;
    const auto started = Clock::now();
    // The spent control fails the call within a second and with no event, whatever the address.
    EXPECT_EQ(compare(a, again, p.ic.handle, "127.0.0.1:1", b.id, false).result, -1);
    EXPECT_LE(Clock::now() - started, 1s);
    EXPECT_TRUE(again.events().empty());
}

TEST(PairCompare, ThrottleAfterRepeatedAttempts) {
    Device a, b;
    auto spare = network::bind_dual_stack(0);
    ASSERT_TRUE(spare);
    const std::string refused =
        "127.0.0.1:" + std::to_string(network::port_of(*network::local_address(spare->get())));
    spare->reset();
    // Five refused connects, each with a fresh control, each count against a's throttle.
    for (int i = 0; i < 5; ++i) {
        Control c;
        Script s;
        EXPECT_EQ(compare(a, s, c.handle, refused, b.id, false).result, -1);
    }
    // The sixth attempt is refused by the vault; listening still binds and announces first.
    EXPECT_FALSE(a.vault->begin_pairing(a.vault->current_time()));
    Control c;
    Script s;
    EXPECT_EQ(compare(a, s, c.handle, "auto:0", "", true).result, -1);
    // The throttled listener still binds and announces event 4 before the vault refuses the run.
    EXPECT_EQ(s.kinds(), (std::vector<std::uint32_t>{4}));
    EXPECT_TRUE(a.vault->peers()->empty());
}

TEST(PairCompare, ASecondCallOnABusyVaultFailsAfterAnnouncingItsListener) {
    Device b;
    Control c1, c2;
    Script s1, s2;
    auto listening = s1.listening.get_future();
    Outcome first;
    std::thread t([&] { first = compare(b, s1, c1.handle, "auto:0", "", true); });
    ASSERT_EQ(listening.wait_for(10s), std::future_status::ready);
    // The first run announces its listener before it takes the vault's pairing window.
    const auto holding = [&] {
        auto loaded = b.vault->load_verified();
        return loaded && loaded->snapshot.busy_until > 0;
    };
    for (auto end = std::chrono::steady_clock::now() + 10s;
         !holding() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(holding());
    // The second listener announces event 4, then fails because the vault is already busy.
    EXPECT_EQ(compare(b, s2, c2.handle, "auto:0", "", true).result, -1);
    EXPECT_EQ(s2.kinds(), (std::vector<std::uint32_t>{4}));
    // Cancelling the first run lets its thread end so it can be joined.
    px_pair_control_cancel(c1.handle);
    t.join();
    EXPECT_EQ(first.result, -1);
}

TEST(PairCompare, ArgumentsAreCheckedBeforeAnythingHappens) {
    Device a;
    Control c;
    const std::string upper(64, 'A');
    struct Case {
        const char* why;
        std::string address;
        std::string peer;
        bool receiving;
        std::size_t capacity;
    };
    // Each case is malformed: an output capacity below 65; an auto: port that is missing,
    // negative, above 65535, non-numeric, overlong, preceded by a space, or a bare plus sign; or
    // an intended peer that is lower case or 63 characters long.
    const Case cases[] = {
        {"output capacity 64", "auto:0", "", true, 64},
        {"output capacity 0", "auto:0", "", true, 0},
        {"auto: without a port", "auto:", "", true, kOut},
        {"auto:-1", "auto:-1", "", true, kOut},
        {"auto:65536", "auto:65536", "", true, kOut},
        {"auto:12a", "auto:12a", "", true, kOut},
        {"auto:99999999999", "auto:99999999999", "", true, kOut},
        {"auto: 1", "auto: 1", "", true, kOut},
        {"auto:+", "auto:+", "", true, kOut},
        {"lower-case intended peer", "127.0.0.1:1", std::string(64, 'a'), false, kOut},
        {"intended peer of 63 characters", "127.0.0.1:1", std::string(63, 'A'), false, kOut},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.why);
        Script s;
        EXPECT_EQ(compare(a, s, c.handle, k.address, k.peer, k.receiving, k.capacity).result, -1);
        EXPECT_TRUE(s.events().empty());
    }
    // None of these began a pairing attempt, so the vault's throttle has not moved.
    EXPECT_EQ(a.vault->load_verified()->snapshot.failures, 0u);
    Script s;
    char out[kOut];
    // A null output buffer, a null handle, a null control, or a connecting call without an
    // intended peer each fail with no event.
    EXPECT_EQ(px_pair_compare(&a.handle, "auto:0", nullptr, 1, &s, pairing_fixture::callback,
                              nullptr, kOut, c.handle),
              -1);
    EXPECT_EQ(px_pair_compare(nullptr, "auto:0", nullptr, 1, &s, pairing_fixture::callback, out,
                              kOut, c.handle),
              -1);
    EXPECT_EQ(px_pair_compare(&a.handle, "auto:0", nullptr, 1, &s, pairing_fixture::callback, out,
                              kOut, nullptr),
              -1);
    EXPECT_EQ(px_pair_compare(&a.handle, "127.0.0.1:1", nullptr, 0, &s, pairing_fixture::callback,
                              out, kOut, c.handle),
              -1);
    EXPECT_TRUE(s.events().empty());
    // cancel on a null control answers false, and free is also called with null.
    EXPECT_FALSE(px_pair_control_cancel(nullptr));
    px_pair_control_free(nullptr);
}

TEST(PairCompare, AutoPortWithAPlusSignBinds) {
    Device b;
    Control c;
    Script s;
    s.accept_listening = false; // refusing closes the listener and ends the call
    EXPECT_EQ(compare(b, s, c.handle, "auto:+0", "", true).result, -1);
    ASSERT_EQ(s.kinds(), (std::vector<std::uint32_t>{4}));
    const std::string text = s.events()[0].text;
    EXPECT_TRUE(text.rfind("[::]:", 0) == 0 || text.rfind("0.0.0.0:", 0) == 0) << text;
    // A plus sign followed by digits is accepted, and port 0 binds a real port, so the announced
    // port is not 0.
    EXPECT_NE(text.substr(text.rfind(':') + 1), "0");
}

// ---- code entry ----

struct CodePair {
    Device& listener;
    Device& connector;
    Script ls, cs;
    Outcome l, c;
    PxPairControl* control = nullptr; // for the listening side, when given

    CodePair(Device& listening, Device& connecting) : listener(listening), connector(connecting) {}

    void run() {
        auto listening = ls.listening.get_future();
        std::thread t([&] {
            std::vector<char> out(kOut);
            // With a control the listener uses px_pair_controlled and announces its address text;
            // px_pair alone announces "<null>", which leaves no port to dial.
            l.result =
                control ? px_pair_controlled(&listener.handle, "auto:0", 1, &ls,
                                             pairing_fixture::callback, out.data(), kOut, control)
                        : px_pair(&listener.handle, "auto:0", 1, &ls, pairing_fixture::callback,
                                  out.data(), kOut);
            if (l.result == 64) l.out = out.data();
        });
        ASSERT_EQ(listening.wait_for(10s), std::future_status::ready);
        // The port comes from the text when there is one; px_pair announces NULL.
        const std::string text = listening.get();
        ASSERT_NE(text, "<null>") << "use a control to learn the port";
        std::vector<char> out(kOut);
        // The connector passes no intended peer; it shows a code, and the listener's user types
        // it.
        c.result = px_pair(&connector.handle, pairing_fixture::loopback(text).c_str(), 0, &cs,
                           pairing_fixture::callback, out.data(), kOut);
        if (c.result == 64) c.out = out.data();
        t.join();
    }
};

TEST(PairCode, TypedCodePairsBothSides) {
    Device a, b;
    Control lc;
    CodePair p{b, a};
    p.control = lc.handle;
    // The listening user types what the connecting side shows.
    p.ls.on_event = [&](std::uint32_t event) {
        if (event == PX_PAIR_EVENT_ENTER_CODE) {
            auto shown = p.cs.shown.get_future();
            // The reply is the six digits plus a NUL, seven bytes, which matches the reply
            // capacity checked below.
            p.ls.typed = shown.get() + std::string(1, '\0');
        }
    };
    p.run();
    EXPECT_EQ(p.c.result, 64);
    EXPECT_EQ(p.l.result, 64);
    EXPECT_EQ(p.c.out, b.id);
    EXPECT_EQ(p.l.out, a.id);
    EXPECT_EQ(p.cs.kinds(), (std::vector<std::uint32_t>{1, 2}));
    // The listener sees 4, then 3, the code entry with a 7-byte reply, then 2 carrying the peer's
    // id; the connector sees 1 and then 2.
    EXPECT_EQ(p.ls.kinds(), (std::vector<std::uint32_t>{4, 3, 2}));
    EXPECT_EQ(p.ls.events()[1].reply_capacity, 7u);
    EXPECT_EQ(p.ls.events()[2].text, a.id);
    EXPECT_EQ(p.cs.events()[1].text, b.id);
    ASSERT_TRUE(a.trusts(b) && b.trusts(a));
    EXPECT_EQ(a.records(identity::TrustState::Active)[0].epoch,
              b.records(identity::TrustState::Active)[0].epoch);
}

TEST(PairCode, BadRepliesAndWrongCodesFailBothRunsWithoutRecords) {
    struct Case {
        const char* why;
        std::function<std::string(const std::string&)> typed; // from the shown code
    };
    // Each reply either breaks the rule of exactly six digits followed by a NUL at index 6, or
    // types a wrong code.
    const Case cases[] = {
        {"three digits and NULs",
         [](const std::string& c) { return c.substr(0, 3) + std::string(4, '\0'); }},
        {"no NUL at index 6", [](const std::string& c) { return c + "7"; }},
        {"a wrong digit",
         [](const std::string& c) {
             std::string w = c;
             // Changes the last digit, wrapping 9 to 0, so the reply always differs from the shown
             // code.
             w[5] = w[5] == '9' ? '0' : static_cast<char>(w[5] + 1);
             return w + std::string(1, '\0');
         }},
        {"letters", [](const std::string&) { return std::string("12345a") + '\0'; }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.why);
        Device a, b;
        Control lc;
        CodePair p{b, a};
        p.control = lc.handle;
        p.ls.on_event = [&](std::uint32_t event) {
            if (event == PX_PAIR_EVENT_ENTER_CODE)
                p.ls.typed = k.typed(p.cs.shown.get_future().get());
        };
        p.run();
        EXPECT_EQ(p.c.result, -1);
        EXPECT_EQ(p.l.result, -1);
        EXPECT_TRUE(a.vault->peers()->empty());
        EXPECT_TRUE(b.vault->peers()->empty());
    }
}

TEST(PairCode, UncontrolledListenerAnnouncesWithoutText) {
    Device b;
    Script s;
    s.accept_listening = false;
    char out[kOut];
    EXPECT_EQ(px_pair(&b.handle, "auto:0", 1, &s, pairing_fixture::callback, out, kOut), -1);
    ASSERT_EQ(s.kinds(), (std::vector<std::uint32_t>{4}));
    // Without a control the listener announces "<null>" instead of its address.
    EXPECT_EQ(s.events()[0].text, "<null>");
    // px_pair_controlled with a null control fails.
    EXPECT_EQ(px_pair_controlled(&b.handle, "auto:0", 1, &s, pairing_fixture::callback, out, kOut,
                                 nullptr),
              -1);
}

// ---- two processes ----

TEST(PairCompare, TwoProcessesPair) {
    Device a;
    int ports[2];
    // The pipe carries the child's id and address to the parent.
    ASSERT_EQ(pipe(ports), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The responder: its own vault, its own process. Reports the port, exits 0 on success.
        close(ports[0]);
        Device b;
        Script s;
        Control c;
        auto listening = s.listening.get_future();
        // A thread in the child writes "id address" and a newline once event 4 arrives, while the
        // main thread of the child runs the comparison.
        std::thread t([&] {
            const std::string text = listening.get();
            const std::string message = b.id + " " + pairing_fixture::loopback(text) + "\n";
            (void)!write(ports[1], message.data(), message.size());
        });
        auto o = compare(b, s, c.handle, "auto:0", "", true);
        t.join();
        // _exit reports 0 only if the child got 64, saw a's id and now trusts a, which the parent
        // checks through the exit status.
        _exit(o.result == 64 && o.out == a.id && b.trusts(a) ? 0 : 1);
    }
    close(ports[1]);
    std::string line;
    char ch;
    // Reads one byte at a time up to the newline or end of file.
    while (read(ports[0], &ch, 1) == 1 && ch != '\n')
        line += ch;
    close(ports[0]);
    const auto space = line.find(' ');
    // No space means the child wrote no message, so there is no address to dial.
    ASSERT_NE(space, std::string::npos);
    const std::string peer = line.substr(0, space), address = line.substr(space + 1);
    Control c;
    Script s;
    auto o = compare(a, s, c.handle, address, peer, false);
    int status = 0;
    // Reaps the child, whose exit status carries the responder side's verdict.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(o.result, 64);
    EXPECT_EQ(o.out, peer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto records = a.records(identity::TrustState::Active);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].device_id, peer);
}

} // namespace
