/*
 * Runs the file-transfer session end to end over loopback. Two FileSession objects, one per paired
 * vault, trade control frames by hand through pump, while the file itself moves over a TLS data
 * port. Tests read each session's progress from the "phase" field of its status JSON. The fixture
 * builds two vaults that trust each other and wraps each side's endpoint and lease into a session.
 * FakeSender drives the sender's side of the data link by hand to inject a bad digest or a stall.
 * Other tests call publish, DiskWriter, the offer queue under a controlled clock, the size limits
 * and the C entry points directly.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "crypto.hpp"
#include "desk_fixtures.hpp"
#include "ffi_handles.hpp"
#include "file_transfer.hpp"
#include "intruders.hpp"
#include "pontivex.h"
#include "text.hpp"
#include "vault_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using file_transfer::FileSession;
namespace ft = file_transfer;

constexpr auto kPrompt = 1s; // "within 100 ms", with room for a loaded machine

// Finds the value of the "phase" key by plain text search. The marker "phase":" is 9 characters
// long, so start lands on the value's first character, and the value runs to the next double
// quote. For example, {"phase":"done",...} gives "done".
std::string phase_of(const FileSession& s) {
    const std::string doc = s.status();
    const auto start = doc.find("\"phase\":\"") + 9;
    return doc.substr(start, doc.find('"', start) - start);
}

// Polls until the session leaves the running phases.
std::string wait_done(FileSession& s, std::chrono::milliseconds limit = 20s) {
    // The limit is a deadline, not a count of tries. Once it passes, the loop returns whatever
    // phase it last saw, so a stuck session returns "sending" and the caller's EXPECT fails
    // showing that phase.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // refresh runs before every read so the session can fold in its worker's progress or its
        // clock before the phase is checked.
        s.refresh();
        const auto p = phase_of(s);
        // Any phase other than the three running ones ends the wait: done, failed, cancelled,
        // expired and idle all return at once.
        if ((p != "sending" && p != "receiving" && p != "stopping") ||
            std::chrono::steady_clock::now() >= end)
            return p;
        std::this_thread::sleep_for(5ms);
    }
}

// Every queued control frame of from, handed to to.
void pump(FileSession& from, FileSession& to) {
    // Sequence numbers start at 1 and rise by one per frame. The loop ends on the first empty
    // result from next, so every frame queued at that moment is delivered in order.
    for (std::uint64_t seq = 1;; ++seq) {
        auto f = from.next(1, seq);
        if (!f) return;
        to.receive(*f);
    }
}

// The fixed seed 42 makes every call with the same n return the same bytes. Each char keeps only
// the low byte of a 32-bit draw, so any byte value, zero included, can appear.
std::string random_content(std::size_t n) {
    std::mt19937 gen(42);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

// rfind with position 0 is a starts-with test. The loop returns true as soon as any entry in dir
// begins with the ".korvan-" prefix that partial files carry in these tests.
bool has_partial(const std::filesystem::path& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind(".korvan-", 0) == 0) return true;
    return false;
}

// Every byte of the id is set to b. Tests use a different b for each offer so that a Cancel read
// back from the queue can be matched to its offer.
ft::TransferId id_of(std::uint8_t b) {
    ft::TransferId id{};
    id.fill(b);
    return id;
}

// A function that returns a value cannot use ASSERT, so a failed encode is flagged with EXPECT and
// the function returns an empty vector instead.
Bytes offer_frame(std::string name, std::uint64_t size, std::uint16_t port,
                  ft::TransferId id = id_of(7)) {
    auto f = ft::encode(ft::Offer{std::move(name), id, size, port}, 1, 1);
    EXPECT_TRUE(f);
    return f ? *f : Bytes{};
}

// Each test gets two fresh vaults in the mac and windows roles that trust each other, an endpoint
// on each side aimed at the other's device id, one loopback address and a temporary directory out.
class FileTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        mac = vault_fixture::open_vault(identity::kRoleMac);
        windows = vault_fixture::open_vault(identity::kRoleWindows);
        ASSERT_TRUE(mac && windows);
        ASSERT_TRUE(vault_fixture::trust_each_other(*mac, *windows));
        mac_id = *mac->device_id();
        windows_id = *windows->device_id();
        auto a = paired_transport::Endpoint::create(mac, windows_id);
        auto b = paired_transport::Endpoint::create(windows, mac_id);
        ASSERT_TRUE(a && b);
        mac_endpoint = std::make_shared<const paired_transport::Endpoint>(std::move(*a));
        windows_endpoint = std::make_shared<const paired_transport::Endpoint>(std::move(*b));
        loopback = (*network::resolve("127.0.0.1:1"))[0];
    }

    // This side's vault and endpoint are used, the lease names the other side's device id, and
    // each session gets its own ConnectAttempt. Tests that need to move time pass a lambda as
    // clock.
    std::unique_ptr<FileSession> session(bool on_mac, FileSession::Clock clock = {}) {
        auto vault = on_mac ? mac : windows;
        auto lease = identity::SessionLease::create(vault, on_mac ? windows_id : mac_id);
        EXPECT_TRUE(lease);
        return std::make_unique<FileSession>(
            on_mac ? mac_endpoint : windows_endpoint,
            std::shared_ptr<identity::SessionLease>(std::move(*lease)),
            std::make_shared<network::ConnectAttempt>(), loopback, std::move(clock));
    }

    // Source files go under out/outbox, apart from the inbox, so they never add to the inbox entry
    // counts the tests check.
    std::filesystem::path write_source(const std::string& name, const std::string& content) {
        const auto p = out.path() / "outbox" / name;
        desk_test::write_all(p, content);
        return p;
    }

    // One whole transfer from the mac session to the windows session into inbox.
    void transfer(FileSession& sender, FileSession& receiver, const std::filesystem::path& file) {
        // The order matters. send must leave the sender in "sending", and pumping must then
        // deliver the offer. The receiver must show "incoming" with the offer's lowercase hex id
        // in its status before accept is called with that same id.
        ASSERT_TRUE(sender.send(file));
        EXPECT_EQ(phase_of(sender), "sending");
        pump(sender, receiver);
        const auto* incoming = std::get_if<ft::Incoming>(&receiver.state());
        ASSERT_NE(incoming, nullptr);
        EXPECT_EQ(phase_of(receiver), "incoming");
        const std::string id = text::hex(incoming->offer.id, text::Case::Lower);
        EXPECT_NE(receiver.status().find("\"id\":\"" + id + "\""), std::string::npos);
        ASSERT_TRUE(receiver.accept(id, inbox()));
        // Both sides are polled until they leave the running phases, and both must finish "done".
        EXPECT_EQ(wait_done(receiver), "done");
        EXPECT_EQ(wait_done(sender), "done");
    }

    // The nested directory is not created by the fixture, so these tests only pass if accepting a
    // transfer creates it.
    std::filesystem::path inbox() const { return out.path() / "inbox" / "nested"; }

    std::shared_ptr<identity::Vault> mac, windows;
    std::string mac_id, windows_id;
    std::shared_ptr<const paired_transport::Endpoint> mac_endpoint, windows_endpoint;
    network::SocketAddress loopback;
    desk_test::TempDir out;
};

// Sending the same file three times stores it once under its own name, then as "1 - report.pdf"
// and "2 - report.pdf". The copies are mode 0600, and once finished the receiver's status shows
// done with name, counts and id cleared.
TEST_F(FileTransfer, FileCrossesAndNameCollisionsGetNumbers) {
    auto sender = session(true);
    auto receiver = session(false);
    const std::string content = random_content(300'000);
    const auto file = write_source("report.pdf", content);
    // The same two sessions are reused, so each transfer starts from the done phase the previous
    // one left.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        transfer(*sender, *receiver, file);
    }
    EXPECT_EQ(desk_test::read_all(inbox() / "report.pdf"), content);
    EXPECT_EQ(desk_test::read_all(inbox() / "1 - report.pdf"), content);
    EXPECT_EQ(desk_test::read_all(inbox() / "2 - report.pdf"), content);
    // Exactly three entries, so no partial file remains after a successful transfer.
    EXPECT_EQ(desk_test::entries_in(inbox()), 3u);
    struct stat st {};
    ASSERT_EQ(::stat((inbox() / "report.pdf").c_str(), &st), 0);
    // Masking with 0777 compares only the permission bits, not the file-type bits of st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(receiver->status(),
              "{\"phase\":\"done\",\"name\":\"\",\"total\":0,\"moved\":0,\"id\":\"\"}");
}

// A stand-in sender on the mac side that speaks the data link by hand.
class FakeSender {
public:
    // Binding port 0 lets the kernel choose a free port, which is read back with local_address.
    // The worker starts at once and blocks in accept. The test sets wrong_digest or stall_halfway
    // after construction, which is early enough because the worker reads them only after the
    // receiver has connected.
    FakeSender(std::shared_ptr<const paired_transport::Endpoint> endpoint, ft::TransferId id)
        : listener_(*network::listen_on("127.0.0.1:0")),
          port_(network::port_of(*network::local_address(listener_.get()))) {
        worker_ = std::async(std::launch::async, [this, endpoint, id] { run(*endpoint, id); });
    }
    // release_ is fulfilled before the join, so a worker parked in its stall can return. Without
    // it, a stall_halfway run would block get forever.
    ~FakeSender() {
        release_.set_value();
        worker_.get();
    }
    std::uint16_t port() const { return port_; }

    std::string content = random_content(200'000);
    bool wrong_digest = false;
    bool stall_halfway = false;
    // Set once half the content is flushed, so the test knows the receiver holds a partial file
    // before it cancels.
    std::promise<void> halfway;

private:
    void run(const paired_transport::Endpoint& endpoint, const ft::TransferId& id) {
        auto fd = network::accept(listener_.get());
        // An ASSERT failure here returns from run only and is reported on the test that owns this
        // object.
        ASSERT_TRUE(fd && *fd);
        auto attempt = std::make_shared<network::ConnectAttempt>();
        // The raw socket is wrapped by the file-data TLS accept using this side's endpoint. The
        // first thing read must be the transfer id the receiver asks for, which has to equal the
        // offered id.
        auto stream = paired_transport::file_accept(endpoint, std::move(**fd), attempt);
        ASSERT_TRUE(stream) << stream.error().text;
        ft::TransferId asked{};
        ASSERT_TRUE(stream->read_exact(asked));
        EXPECT_EQ(asked, id);
        std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()),
                                            content.size());
        // Stall path: write and flush exactly half of the content (100,000 of 200,000 bytes),
        // signal halfway, then hold the connection open with no digest until the destructor
        // releases it.
        if (stall_halfway) {
            (void)stream->write_all(bytes.first(bytes.size() / 2));
            (void)stream->flush();
            halfway.set_value();
            release_.get_future().wait();
            return;
        }
        // Normal path: the whole content, then its SHA-256 digest, then one byte read back before
        // the connection is dropped.
        ASSERT_TRUE(stream->write_all(bytes));
        auto digest = crypto::sha256({bytes});
        // Flipping the lowest bit of the first digest byte keeps the length the same but makes the
        // digest certain not to match.
        if (wrong_digest) digest[0] ^= 1;
        ASSERT_TRUE(stream->write_all(digest));
        ASSERT_TRUE(stream->flush());
        std::uint8_t ack = 0;
        (void)stream->read_exact(std::span(&ack, 1));
    }

    files::Fd listener_;
    std::uint16_t port_;
    std::promise<void> release_;
    std::future<void> worker_;
};

// The offer's port is the fake's listener, so accept connects to FakeSender. The receiver must end
// "failed" with nothing at all in the inbox.
TEST_F(FileTransfer, DigestMismatchLeavesNothingBehind) {
    auto receiver = session(false);
    const auto id = id_of(3);
    FakeSender fake(mac_endpoint, id);
    fake.wrong_digest = true;
    receiver->receive(offer_frame("report.pdf", fake.content.size(), fake.port(), id));
    ASSERT_TRUE(receiver->accept(text::hex(id, text::Case::Lower), inbox()));
    EXPECT_EQ(wait_done(*receiver), "failed");
    EXPECT_EQ(desk_test::entries_in(inbox()), 0u);
}

// The receiver is held mid-file. The partial file must exist at that point. A Cancel with sequence
// 2 must then move the receiver to "stopping" at once and to "cancelled" within kPrompt, with the
// inbox left empty.
TEST_F(FileTransfer, CancelStopsAReceiverPromptlyWithoutPartialFile) {
    auto receiver = session(false);
    const auto id = id_of(4);
    FakeSender fake(mac_endpoint, id);
    fake.stall_halfway = true;
    receiver->receive(offer_frame("report.pdf", fake.content.size(), fake.port(), id));
    ASSERT_TRUE(receiver->accept(text::hex(id, text::Case::Lower), inbox()));
    ASSERT_EQ(fake.halfway.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(has_partial(inbox()));
    const auto at = std::chrono::steady_clock::now();
    receiver->receive(*ft::encode(ft::Cancel{id}, 1, 2));
    EXPECT_EQ(phase_of(*receiver), "stopping");
    EXPECT_EQ(wait_done(*receiver), "cancelled");
    // The measured time starts before the Cancel is received, so it covers both the receive and
    // the wait for the final phase.
    EXPECT_LT(std::chrono::steady_clock::now() - at, kPrompt);
    EXPECT_EQ(desk_test::entries_in(inbox()), 0u);
}

// Strangers who reach the sender's data port first, a trusted-looking TLS client of another
// device among them, do not end the transfer: the receiver behind them still gets the file.
TEST_F(FileTransfer, StrangersAtTheDataPortDoNotEndTheTransfer) {
    auto sender = session(true);
    auto receiver = session(false);
    const std::string content = random_content(100'000);
    ASSERT_TRUE(sender->send(write_source("report.pdf", content)));
    pump(*sender, *receiver);
    const auto* incoming = std::get_if<ft::Incoming>(&receiver->state());
    ASSERT_NE(incoming, nullptr);
    const auto port = incoming->offer.port;
    // The Intruders object connects to the offered data port before the receiver arrives, and
    // all_connected checks that each connection got through.
    intruders::Intruders ahead(port);
    ASSERT_TRUE(ahead.all_connected());
    auto stranger = vault_fixture::open_vault(identity::kRoleWindows);
    auto impostor = std::async(std::launch::async, [&] {
        return paired_transport::connect_tls(stranger, std::nullopt,
                                             "127.0.0.1:" + std::to_string(port), nullptr,
                                             paired_transport::kFileAlpn);
    });
    // The impostor's handshake has run with the sender before the receiver comes (the sender
    // refuses its certificate only once the handshake is through).
    ASSERT_EQ(impostor.wait_for(5s), std::future_status::ready);
    (void)impostor.get();
    // The offer pointer still reads the receiver's Incoming state, which none of the steps since
    // the pump has changed.
    ASSERT_TRUE(receiver->accept(text::hex(incoming->offer.id, text::Case::Lower), inbox()));
    EXPECT_EQ(wait_done(*receiver), "done");
    EXPECT_EQ(wait_done(*sender), "done");
    EXPECT_EQ(desk_test::read_all(inbox() / "report.pdf"), content);
}

// Calling reject with the sender's own offer id withdraws the offer. The sender ends "cancelled"
// within 2 s, and its queue then holds exactly one frame, a Cancel, with nothing at sequence 2.
TEST_F(FileTransfer, SenderCancelsItsOwnOffer) {
    auto sender = session(true);
    const auto file = write_source("notes.txt", "hello");
    ASSERT_TRUE(sender->send(file));
    const auto id = text::hex(std::get<ft::Active>(sender->state()).offer.id, text::Case::Lower);
    sender->reject(id);
    EXPECT_EQ(wait_done(*sender, 2s), "cancelled");
    // The offer was withdrawn from the queue and a cancel put in its place.
    auto frame = sender->next(1, 1);
    ASSERT_TRUE(frame);
    auto m = ft::decode(*frame);
    ASSERT_TRUE(m);
    EXPECT_TRUE(std::holds_alternative<ft::Cancel>(*m));
    EXPECT_FALSE(sender->next(1, 2));
}

TEST_F(FileTransfer, PeerNamesThatCouldEscapeTheFolderAreRefused) {
    auto receiver = session(false);
    // Unsafe names never decode, so they never become an offer.
    auto offer_named = [](std::string_view n) {
        // The payload is built by hand so the name bytes go in without any check. Any refusal seen
        // below must therefore come from the receiver's decoding.
        Bytes payload = {1, 1};
        payload.reserve(ft::kMaxControlFrame);
        auto id = id_of(9);
        payload.insert(payload.end(), id.begin(), id.end());
        payload.insert(payload.end(), {0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 1});
        payload.insert(payload.end(), n.begin(), n.end());
        return protocol::build_frame(protocol::FrameType::FileControl, 1, 1, 0, payload);
    };
    for (const char* name :
         {"../up.txt", "/etc/passwd", "a\\b", "..", "con.txt", "a\x01z", "CONIN$", " lead"}) {
        SCOPED_TRACE(name);
        receiver->receive(offer_named(name));
        // An offer that fails to decode leaves the receiver idle. The list covers parent escapes,
        // absolute paths, backslashes, reserved device names, a control byte and a leading space.
        EXPECT_EQ(phase_of(*receiver), "idle");
    }
    // The same frame with a plain name does become an offer, which shows the refusals above were
    // caused by the names alone.
    receiver->receive(offer_named("fine.txt"));
    EXPECT_EQ(phase_of(*receiver), "incoming");
    // publish refuses them too, whoever calls it.
    desk_test::write_all(out / "p.part", "x");
    for (const char* name : {"../up.txt", "sub/x", ".."}) {
        // publish is called directly, bypassing the session. Each bad name must come back as a
        // denied error.
        auto r = ft::publish(out / "p.part", out.path(), name);
        ASSERT_FALSE(r);
        EXPECT_TRUE(identity::is_denied(r.error()));
    }
    // A send of a reserved name is refused before anything starts.
    auto sender = session(true);
    const auto reserved = write_source("LPT1.txt", "x");
    // LPT1 counts as reserved even with an extension, so send fails and the sender stays idle.
    EXPECT_FALSE(sender->send(reserved));
    EXPECT_EQ(phase_of(*sender), "idle");
}

// link is made to fail with EPERM. publish must then fall back to a rename that will not replace
// an existing file: it lands on "1 - report.pdf", keeps the old file and removes the .part file.
// The single link call shows that one EPERM moves publish to renaming for the candidates that
// follow.
TEST_F(FileTransfer, PublishFallsBackToExclusiveRenameWithoutHardLinks) {
    auto ops = ft::PublishOps::live();
    int links = 0;
    ops.link = [&](int, const char*, const char*) {
        ++links;
        return EPERM;
    };
    desk_test::write_all(out / "report.pdf", "old");
    desk_test::write_all(out / ".korvan-x.part", "new");
    auto r = ft::publish(out / ".korvan-x.part", out.path(), "report.pdf", ops);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, out / "1 - report.pdf");
    EXPECT_EQ(desk_test::read_all(out / "report.pdf"), "old");
    EXPECT_EQ(desk_test::read_all(out / "1 - report.pdf"), "new");
    EXPECT_FALSE(std::filesystem::exists(out / ".korvan-x.part"));
    EXPECT_EQ(links, 1);
}

// A received file is synced while it grows, and a failed write-back fails the transfer even when
// the kernel tells only an early sync about it and the final sync succeeds.
TEST(DiskWriter, EverySyncErrorReachesTheEnd) {
    enum class Fault { None, WaitedWriteBack, FlusherSync, NoRangedWriteBack };
    struct Case {
        const char* why;
        Fault fault;
        bool live; // the real calls on the real disk
        bool ok;
    };
    const Case cases[] = {
        {"the disk itself", Fault::None, true, true},
        {"a waited write-back hears of an error", Fault::WaitedWriteBack, false, false},
        {"the flusher's sync hears of an error, the final one not", Fault::FlusherSync, false,
         false},
        {"ranged write-back not supported here", Fault::NoRangedWriteBack, false, true},
    };
    // Three write-back windows plus one block, so several ranged write-backs and flusher syncs
    // fall inside the writes, before finish.
    constexpr std::size_t kBlocks = 3 * (ft::kWriteBackWindow / ft::kBlock) + 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        desk_test::TempDir dir;
        const auto path = dir / "file.part";
        // O_EXCL on a path in a fresh temporary directory guarantees the writer starts from an
        // empty file.
        files::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);

        std::atomic<int> syncs{0};
        std::promise<void> first_sync;
        auto ops = ft::SyncOps::live();
        if (!c.live) {
            // Fake ranged write-back: ENOSYS in the unsupported case, EIO only on calls that ask
            // to wait after writing in the WaitedWriteBack case, and success otherwise.
            ops.range = [&](int, std::uint64_t, std::uint64_t, unsigned flags) {
                if (c.fault == Fault::NoRangedWriteBack) return ENOSYS;
                return c.fault == Fault::WaitedWriteBack && (flags & SYNC_FILE_RANGE_WAIT_AFTER)
                           ? EIO
                           : 0;
            };
            // Fake data sync: the first call signals first_sync and fails only in the FlusherSync
            // case. Every later call, the final one included, succeeds, so that error reaches the
            // result only if DiskWriter keeps it until the end.
            ops.data = [&](int) {
                if (syncs++ > 0) return 0;
                first_sync.set_value();
                return c.fault == Fault::FlusherSync ? EIO : 0;
            };
        }
        std::string written;
        px::Status result;
        {
            // The writer lives in its own block so it is destroyed before the file is read back
            // and checked.
            ft::DiskWriter writer(fd.get(), ops);
            // The loop stops at the first failed write, so written holds at most one block past
            // the failure.
            for (std::size_t n = 0; n < kBlocks && result; ++n) {
                const std::string block(ft::kBlock, static_cast<char>('a' + n % 26));
                result = writer.write(
                    std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()));
                written += block;
                // The flusher has had its first sync before the file is complete.
                if (!c.live && n == 2 * ft::kWriteBackWindow / ft::kBlock) {
                    ASSERT_EQ(first_sync.get_future().wait_for(10s), std::future_status::ready);
                }
            }
            // finish runs only if every write succeeded. Its error, or the earlier one, is what
            // the case checks.
            if (result) result = writer.finish();
        }
        EXPECT_EQ(result.has_value(), c.ok) << (result ? "" : result.error().text);
        if (c.ok) {
            EXPECT_EQ(desk_test::read_all(path), written);
            if (!c.live) {
                EXPECT_GE(syncs.load(), 2); // the flusher's and the final one
            }
        }
    }
}

// With the base name and all kMaxAlternatives numbered names taken, publish gives up with
// AlreadyExists and leaves the existing a.txt untouched.
TEST_F(FileTransfer, AllAlternativesTaken) {
    desk_test::write_all(out / "a.txt", "0");
    for (int i = 1; i <= ft::kMaxAlternatives; ++i)
        desk_test::write_all(out / (std::to_string(i) + " - a.txt"), "0");
    desk_test::write_all(out / ".korvan-y.part", "new");
    auto r = ft::publish(out / ".korvan-y.part", out.path(), "a.txt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, px::ErrorKind::AlreadyExists);
    EXPECT_EQ(desk_test::read_all(out / "a.txt"), "0");
}

TEST_F(FileTransfer, OffersExpireAndABusySideAnswersWithCancels) {
    auto now = std::chrono::steady_clock::now();
    // The clock lambda captures now by reference, so adding to now moves the session's time with
    // no sleeping.
    auto receiver = session(false, [&] { return now; });
    receiver->receive(offer_frame("one.txt", 5, 1000, id_of(1)));
    receiver->receive(offer_frame("two.txt", 5, 1000, id_of(2)));
    ASSERT_EQ(receiver->queued(), 1u); // busy: a cancel for the second offer
    EXPECT_EQ(std::get<ft::Cancel>(*ft::decode(*receiver->next(1, 1))).id, id_of(2));
    // At 119 s the first offer is still incoming. One more second reaches 120 s, and refresh then
    // marks it expired and queues a Cancel for id 1.
    now += 119s;
    EXPECT_EQ(phase_of(*receiver), "incoming");
    // An id of 64 'f' digits matches no pending offer, so accept fails and the state does not
    // change.
    EXPECT_FALSE(receiver->accept(std::string(64, 'f'), inbox())); // another id
    now += 1s;
    receiver->refresh();
    EXPECT_EQ(phase_of(*receiver), "expired");
    auto cancel = receiver->next(1, 2);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(std::get<ft::Cancel>(*ft::decode(*cancel)).id, id_of(1));

    // With 8 messages queued, no further cancel; a send still goes to the front.
    receiver->receive(offer_frame("three.txt", 5, 1000, id_of(3)));
    for (std::uint8_t i = 10; i < 18; ++i)
        receiver->receive(offer_frame("x.txt", 5, 1000, id_of(i)));
    EXPECT_EQ(receiver->queued(), 8u);
    receiver->receive(offer_frame("y.txt", 5, 1000, id_of(30)));
    EXPECT_EQ(receiver->queued(), 8u);
    receiver->reject(
        text::hex(id_of(3), text::Case::Lower)); // the queue is full: no cancel this time
    EXPECT_EQ(receiver->queued(), 8u);
    EXPECT_EQ(phase_of(*receiver), "cancelled");
    const auto file = write_source("send.txt", "abc");
    // send is not limited by the full queue: its Offer makes the count 9 and is returned ahead of
    // the queued cancels.
    ASSERT_TRUE(receiver->send(file));
    EXPECT_EQ(receiver->queued(), 9u);
    EXPECT_TRUE(std::holds_alternative<ft::Offer>(*ft::decode(*receiver->next(1, 3))));
}

// The size limit is 2^31 bytes. 2^31 + 1 is refused, and exactly 2147483648 is accepted and shown
// as total. truncate grows the file without writing data.
TEST_F(FileTransfer, SizeLimitsOfSend) {
    auto sender = session(true);
    const auto big = write_source("big.bin", "");
    ASSERT_EQ(::truncate(big.c_str(), (1LL << 31) + 1), 0);
    EXPECT_FALSE(sender->send(big));
    ASSERT_EQ(::truncate(big.c_str(), 1LL << 31), 0);
    EXPECT_TRUE(sender->send(big));
    EXPECT_EQ(phase_of(*sender), "sending");
    EXPECT_NE(sender->status().find("\"total\":2147483648"), std::string::npos);
    EXPECT_FALSE(sender->send(big));            // one transfer at a time
    EXPECT_FALSE(sender->send(out / "outbox")); // not a regular file
}

TEST_F(FileTransfer, CEntryPoints) {
    // Every entry point accepts a null handle, returning 0 or null where it returns anything.
    EXPECT_EQ(px_files_new(nullptr), nullptr);
    Bytes buf(300);
    EXPECT_EQ(px_files_next(nullptr, 1, 1, buf.data(), buf.size()), 0u);
    EXPECT_EQ(px_files_send(nullptr, "/tmp/x"), 0);
    EXPECT_EQ(px_files_decide(nullptr, "00", nullptr), 0);
    EXPECT_EQ(px_files_status(nullptr, buf.data(), buf.size()), 0u);
    px_files_receive(nullptr, buf.data(), 10);
    px_files_free(nullptr);

    auto lease = identity::SessionLease::create(mac, windows_id);
    ASSERT_TRUE(lease);
    // The session here is built without a ConnectAttempt, by value inside the C handle, which
    // px_files_free releases.
    auto* files = new PxFiles{FileSession(mac_endpoint, std::move(*lease), nullptr, loopback)};
    const std::string idle =
        "{\"phase\":\"idle\",\"name\":\"\",\"total\":0,\"moved\":0,\"id\":\"\"}";
    Bytes doc(idle.size(), 0xEE);
    // A buffer one byte short of the document returns 0. The exact size is enough and returns the
    // length, with no terminating byte needed.
    EXPECT_EQ(px_files_status(files, doc.data(), doc.size() - 1), 0u);
    EXPECT_EQ(px_files_status(files, doc.data(), doc.size()), idle.size());
    EXPECT_EQ(std::string(doc.begin(), doc.end()), idle);
    EXPECT_EQ(px_files_decide(files, "abc", nullptr), 1); // matches nothing, changes nothing
    // With a folder, decide on an id that matches nothing returns 0.
    EXPECT_EQ(px_files_decide(files, "abc", "/tmp"), 0);
    const Bytes offer = offer_frame("in.txt", 5, 1000, id_of(0xAB));
    px_files_receive(files, offer.data(), offer.size());
    EXPECT_EQ(px_files_next(files, 1, 1, buf.data(), 277), 0u);
    const std::string upper(64, 'A');
    // An uppercase spelling of the offer's id does not match it, so decide returns 0.
    EXPECT_EQ(px_files_decide(files, upper.c_str(), inbox().c_str()), 0);
    // A null folder turns decide into a refusal of the matching lowercase id. It returns 1 and
    // queues a Cancel, which next then copies out, returning kCancelFrame.
    EXPECT_EQ(px_files_decide(files, text::hex(id_of(0xAB), text::Case::Lower).c_str(), nullptr),
              1);
    EXPECT_EQ(px_files_next(files, 1, 1, buf.data(), 278), ft::kCancelFrame);
    px_files_free(files);
}

} // namespace
