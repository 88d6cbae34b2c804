// The pairing attempt (the vault's pairing window and the rollback of a prepared record) and
// sending and receiving pairing messages under the attempt's deadline over a real TLS stream.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "manual_time.hpp"
#include "paired_transport.hpp"
#include "pairing_run.hpp"
#include "pairing_sas.hpp"
#include "vault_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Certificates are checked against the real time, so the vault's clock starts there.
const std::uint64_t kStart = identity::now();

// A vault on a wall clock the test moves.
struct ClockedVault {
    // Shared so that the vault's time function and the test read the same counter; tests move the
    // vault's time by storing into it.
    std::shared_ptr<std::atomic<std::uint64_t>> now =
        std::make_shared<std::atomic<std::uint64_t>>(kStart);
    // The time function captures its own copy of the shared pointer, so the counter stays alive as
    // long as the vault keeps the function.
    std::shared_ptr<identity::Vault> vault =
        vault_fixture::open_vault(identity::kRoleMac, std::make_shared<identity::MemoryStorage>(),
                                  [n = now] { return n->load(); });
};

// A 64-character device id for records that no real vault stands behind.
const std::string kPeer(64, 'B');

// Builds an operation id with every byte set to b, so each case gets a distinct value.
pairing::Operation operation_of(std::uint8_t b) {
    pairing::Operation op{};
    op.fill(b);
    return op;
}

// Scans the vault's peer list for peer. A failed peers() read counts as an empty list, so the
// result is nullopt rather than an error.
std::optional<identity::TrustRecord> record(identity::Vault& vault, const std::string& peer) {
    for (const auto& r : vault.peers().value_or(std::vector<identity::TrustRecord>{}))
        if (r.device_id == peer) return r;
    return std::nullopt;
}

TEST(PairingAttempt, FailedRunAfterPrepareSetsTheRecordBackToPending) {
    ClockedVault v;
    ASSERT_TRUE(v.vault);
    // Runs twice on the same vault, first with prepare only and then with prepare plus activate,
    // each with its own operation id.
    for (bool activated : {false, true}) {
        SCOPED_TRACE(activated ? "activated" : "prepared");
        const auto op = operation_of(activated ? 2 : 1);
        {
            auto attempt = pairing::Attempt::begin(v.vault);
            ASSERT_TRUE(attempt);
            // The deadline is the vault time when the attempt began plus 120 seconds, here kStart
            // + 120.
            EXPECT_EQ((*attempt)->deadline(), kStart + 120);
            ASSERT_TRUE((*attempt)->prepare(kPeer, op));
            if (activated) {
                ASSERT_TRUE((*attempt)->activate(kPeer, op));
            }
        }
        auto r = record(*v.vault, kPeer);
        ASSERT_TRUE(r);
        // The attempt left scope without complete(), so the record is expected back in Pending,
        // carrying this run's operation id as its epoch.
        EXPECT_EQ(r->state, identity::TrustState::Pending);
        EXPECT_EQ(r->epoch, op);
        EXPECT_TRUE(v.vault->begin_pairing(kStart)) << "the window was closed";
        // The window just opened is closed again using the current snapshot's busy_until and
        // pairing_generation, so the next loop iteration can begin a new attempt.
        auto snapshot = v.vault->load_verified();
        ASSERT_TRUE(snapshot);
        ASSERT_TRUE(v.vault->end_pairing(
            {snapshot->snapshot.busy_until, snapshot->snapshot.pairing_generation}, false));
    }
}

TEST(PairingAttempt, CompletedRunKeepsTheActiveRecordAndAFailureBeforePrepareChangesNothing) {
    ClockedVault v;
    {
        // An attempt that ends before prepare leaves no peer record at all.
        auto attempt = pairing::Attempt::begin(v.vault);
        ASSERT_TRUE(attempt);
    }
    EXPECT_TRUE(v.vault->peers()->empty());
    {
        auto attempt = pairing::Attempt::begin(v.vault);
        ASSERT_TRUE(attempt);
        ASSERT_TRUE((*attempt)->prepare(kPeer, operation_of(3)));
        ASSERT_TRUE((*attempt)->activate(kPeer, operation_of(3)));
        (*attempt)->complete();
    }
    auto r = record(*v.vault, kPeer);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, identity::TrustState::Active);
    EXPECT_EQ(v.vault->load_verified()->snapshot.failures, 0u) << "completion clears the throttle";
}

// Two ends of one pairing TLS connection over loopback.
struct StreamPair {
    // The server side uses a default vault, while the client side uses a clocked Mac vault so
    // tests can move the connecting side's time.
    std::shared_ptr<identity::Vault> server_vault = vault_fixture::open_vault();
    ClockedVault client;
    std::optional<transport::SecureStream> server, connected;

    StreamPair() {
        // If the listener cannot bind, both streams stay empty, and each test's ASSERT on them
        // reports the failure.
        auto listener = network::bind_dual_stack(0);
        if (!listener) return;
        const auto port = network::port_of(*network::local_address(listener->get()));
        // The accept runs on a thread because connect_tls on this thread needs the server
        // handshake running at the same time. Joining before connected is set means both members
        // are settled when the constructor returns.
        std::thread t([&] {
            auto s = network::accept(listener->get());
            if (!s || !*s) return;
            // Neither side names an expected peer, so these two untrusted vaults can still connect
            // with kSasAlpn.
            auto stream = paired_transport::accept_tls(server_vault, std::nullopt, std::move(**s),
                                                       nullptr, paired_transport::kSasAlpn);
            if (stream) server.emplace(std::move(*stream));
        });
        auto stream = paired_transport::connect_tls(client.vault, std::nullopt,
                                                    "127.0.0.1:" + std::to_string(port), nullptr,
                                                    paired_transport::kSasAlpn);
        t.join();
        if (stream) connected.emplace(std::move(*stream));
    }
};

TEST(PairingMessages, NothingIsSentOrReadOnceTheDeadlineIsReached) {
    StreamPair p;
    ASSERT_TRUE(p.server && p.connected);
    auto attempt = pairing::Attempt::begin(p.client.vault);
    ASSERT_TRUE(attempt);
    const auto op = operation_of(9);
    const std::vector<std::uint8_t> data(32, 1);
    // The stage-1 frame is sent while time remains on the attempt.
    ASSERT_TRUE(pairing::send_version(*p.connected, **attempt, 2, op, 1, data));

    *p.client.now = (*attempt)->deadline();
    // With the vault clock set exactly to the deadline, both send and receive fail, so the
    // deadline itself counts as reached.
    EXPECT_FALSE(pairing::send_version(*p.connected, **attempt, 2, op, 2, data));
    EXPECT_FALSE(pairing::receive_version(*p.connected, **attempt, 2, &op, 2));

    // Only the first frame reached the peer.
    auto reader = pairing::Attempt::begin(p.server_vault);
    ASSERT_TRUE(reader);
    auto first = pairing::receive_version(*p.server, **reader, 2, nullptr, 1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->operation, op);
    // A short timeout bounds the check that no second frame ever arrived.
    ASSERT_TRUE(p.server->set_timeout(300ms));
    std::vector<std::uint8_t> more(1);
    EXPECT_FALSE(p.server->read_exact(more));
}

TEST(PairingMessages, ReadWaitsNoLongerThanTheTimeLeft) {
    StreamPair p;
    ASSERT_TRUE(p.server && p.connected);
    auto attempt = pairing::Attempt::begin(p.client.vault);
    ASSERT_TRUE(attempt);
    *p.client.now = (*attempt)->deadline() - 1;
    const auto op = operation_of(9);
    // One second is left: the read gives up once the stream's time has moved on by it.
    manual_time::ManualTime time;
    // The stream's reads now follow manual time, so only advance() can use up the one second left.
    p.connected->set_clock(time.now());
    auto receiving = std::async(std::launch::async, [&] {
        return pairing::receive_version(*p.connected, **attempt, 2, &op, 2);
    });
    // Waits until the receive has started a read before moving time, so no advance happens too
    // early.
    ASSERT_TRUE(time.awaitReads(1));
    time.advance(1s - 1ms);
    // One millisecond short of the remaining second, the receive must still be pending after two
    // network slices.
    EXPECT_EQ(receiving.wait_for(2 * network::kSlice), std::future_status::timeout);
    time.advance(1ms);
    ASSERT_EQ(receiving.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(receiving.get());
}

TEST(PairingMessages, ReceiverChecksVersionStageOperationAndTheAnnouncedLength) {
    StreamPair p;
    ASSERT_TRUE(p.server && p.connected);
    auto sender = pairing::Attempt::begin(p.client.vault);
    auto receiver = pairing::Attempt::begin(p.server_vault);
    ASSERT_TRUE(sender && receiver);
    const auto op = operation_of(9), other = operation_of(8);
    const std::vector<std::uint8_t> data(32, 1);

    struct Case {
        const char* why;
        std::uint16_t version;
        std::uint8_t stage;
        const pairing::Operation* expected;
        bool ok;
    };
    // Every case sends a fresh stage-3 frame carrying op and reads it with different expectations.
    // Any mismatch gives the same rejection text.
    const Case cases[] = {
        {"as expected", 2, 3, &op, true},
        {"other version", 1, 3, &op, false},
        {"other stage", 2, 4, &op, false},
        {"other operation id", 2, 3, &other, false},
        {"no expected operation id", 2, 3, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(pairing::send_version(*p.connected, **sender, 2, op, 3, data));
        auto m = pairing::receive_version(*p.server, **receiver, c.version, c.expected, c.stage);
        EXPECT_EQ(m.has_value(), c.ok);
        if (!m) {
            EXPECT_EQ(m.error().text, "identity or trust operation rejected");
        }
    }

    // A header announcing 2015 body bytes is refused at once, without waiting for the body.
    std::vector<std::uint8_t> header = {'P', 'T', 'V', 'X', 0, 1, 0, 12, 9,    9,   9, 9,
                                        9,   9,   9,   9,   0, 0, 0, 0,  0,    0,   0, 3,
                                        0,   0,   0,   0,   0, 0, 0, 0,  0x07, 0xDF};
    // No body bytes follow the header, so only a refusal based on the header itself can answer
    // within the one-second bound.
    ASSERT_TRUE(p.connected->write_all(header));
    ASSERT_TRUE(p.connected->flush());
    const auto started = Clock::now();
    auto m = pairing::receive_version(*p.server, **receiver, 2, &op, 3);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, px::ErrorKind::PermissionDenied);
    EXPECT_LE(Clock::now() - started, 1s);
}

// A listener on a fresh port and the loopback address that reaches it.
std::pair<files::Fd, std::string> listen() {
    // On a bind failure this returns an empty fd and address, which callers catch with
    // ASSERT_TRUE(listener).
    auto listener = network::bind_dual_stack(0);
    if (!listener) return {};
    const auto port = network::port_of(*network::local_address(listener->get()));
    return {std::move(*listener), "127.0.0.1:" + std::to_string(port)};
}

// Approves every event, so no run in these tests ends at the callback.
const pairing::Callback kAccept = [](pairing::Event, const char*, std::span<std::uint8_t>) {
    return true;
};

TEST(PairingRuns, ListenerWithoutControlEndsAtTheAttemptDeadline) {
    ClockedVault v;
    auto [listener, address] = listen();
    ASSERT_TRUE(listener);
    px::Result<std::string> r = pairing::rejected();
    std::atomic<bool> done{false};
    std::thread t([&] {
        // No control is passed, so only the attempt's deadline on the vault clock can end the
        // wait.
        r = pairing::responder(v.vault, std::move(listener), kAccept, nullptr);
        done = true;
    });
    // 150 ms of real time does not move the vault clock, so the responder must still be waiting.
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(done);
    *v.now += 120;
    const auto moved = Clock::now();
    t.join();
    EXPECT_LE(Clock::now() - moved, 1s);
    EXPECT_FALSE(r);
    EXPECT_TRUE(v.vault->begin_pairing(v.now->load())) << "the window was closed";
}

TEST(PairingRuns, CancelWakesTheResponderWaitingForItsConnection) {
    // Both clocks stand still, so neither the attempt's deadline nor the control's window can end
    // the wait: only the cancel does, and the run answers the cancelled result.
    ClockedVault v;
    auto [listener, address] = listen();
    ASSERT_TRUE(listener);
    const auto frozen = Clock::now();
    // The control's clock is fixed at frozen, so its window never elapses.
    auto control = pairing::PairControl::create([frozen] { return frozen; });
    // The promise carries the result out so that get() below blocks until the responder returns.
    std::promise<px::Result<std::string>> result;
    std::thread t([&] {
        result.set_value(pairing::responder(v.vault, std::move(listener), kAccept, control));
    });
    std::this_thread::sleep_for(100ms); // most likely waiting in poll by now
    EXPECT_TRUE(control->cancel());
    auto r = result.get_future().get();
    t.join();
    ASSERT_FALSE(r);
    // A cancelled run reports the same kind and text as any other rejection.
    EXPECT_EQ(r.error().kind, px::ErrorKind::PermissionDenied);
    EXPECT_EQ(r.error().text, pairing::kRejectedText);
    EXPECT_TRUE(v.vault->begin_pairing(v.now->load())) << "the window was closed";
}

TEST(PairingRuns, ResponderRevealsNothingForAValueThatMissesItsCommitment) {
    // A scripted initiator that commits to one value and reveals another.
    auto responder_vault = vault_fixture::open_vault();
    ClockedVault initiator;
    auto [listener, address] = listen();
    ASSERT_TRUE(listener);
    px::Result<std::string> r = pairing::rejected();
    // The listener is moved into the thread's lambda, which is why the lambda is mutable.
    std::thread t([&, l = std::move(listener)]() mutable {
        r = pairing_sas::responder(responder_vault, std::move(l), kAccept,
                                   pairing::PairControl::create());
    });
    auto stream = paired_transport::connect_tls(initiator.vault, std::nullopt, address, nullptr,
                                                pairing_sas::kAlpn);
    ASSERT_TRUE(stream);
    auto attempt = pairing::Attempt::begin(initiator.vault);
    ASSERT_TRUE(attempt);
    // The initiator derives the exporter under the SAS label on its side of the same connection,
    // so the commitment below is tied to this stream.
    auto exporter = pairing::export_key(*stream, pairing_sas::kExporterLabel);
    ASSERT_TRUE(exporter);
    // The context joins both device ids, operation 5 and the exporter. The commitment is computed
    // over the initiator role and the all-ones value.
    const pairing_sas::Context context{*initiator.vault->device_id(), *responder_vault->device_id(),
                                       operation_of(5), *exporter};
    pairing_sas::Value committed{}, revealed{};
    committed.fill(1);
    revealed.fill(2);
    const pairing::Channel channel{*stream, **attempt, 2, context.operation};
    // Stage 1 commits to all ones, stage 2 is the responder's reply, and stage 3 reveals all twos
    // instead of the committed value.
    ASSERT_TRUE(channel.send(1, context.commitment(pairing_sas::kInitiatorRole, committed)));
    ASSERT_TRUE(channel.receive(2));
    ASSERT_TRUE(channel.send(3, revealed));
    // A revealed value that misses its commitment must stop the responder before it sends stage 4.
    EXPECT_FALSE(channel.receive(4)) << "the responder must not reveal its value";
    t.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "identity or trust operation rejected");
}

} // namespace
