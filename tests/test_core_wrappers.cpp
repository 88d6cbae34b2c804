// The owned wrappers of the core's discovery, connect-attempt and vault handles. Each handle is
// freed exactly once (ASan and LSan see any slip), and the vault stores through the keychain
// identity store with a compare-and-swap.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "Session/ConnectionTicket.hpp"
#include "Session/MacVault.hpp"
#include "Session/MdnsDiscovery.hpp"
#include "crypto.hpp"
#include "platform_fixtures.hpp"
#include "polling.hpp"

namespace {

// A browsing handle on the isolated loopback discovery, on a port of this test's own.
std::unique_ptr<MdnsDiscovery> loopbackBrowser() {
    return MdnsDiscovery::adopt(px_discovery_isolated_new(nullptr, 0, 0, test_support::ownPort()));
}

// Opens a handle, checks the open behaviour, then closes it twice and checks that every later call
// gives the closed answer (no snapshot, no peer, not valid, epoch 0) without touching the freed
// handle.
TEST(MdnsDiscovery, CloseIsIdempotentAndLaterCallsAnswerAsForNoHandle) {
    // A null raw handle is never wrapped, so callers can test the result like a pointer before
    // use.
    EXPECT_EQ(MdnsDiscovery::adopt(nullptr), nullptr);
    auto discovery = loopbackBrowser();
    ASSERT_TRUE(discovery);
    EXPECT_FALSE(discovery->closed());
    // While open the epoch is at least 1, which leaves 0 free to be the answer after close.
    EXPECT_GE(discovery->epoch(), 1u);
    const std::uint64_t before = discovery->epoch();
    discovery->networkChanged();
    EXPECT_GT(discovery->epoch(), before);
    const auto snapshot = discovery->snapshot();
    ASSERT_TRUE(snapshot);
    // Only the first character is checked: the snapshot text must open as a JSON object, whatever
    // peers it lists.
    EXPECT_EQ(snapshot->front(), '{');
    // A 64-character id of the same length as a device ID that no peer announced, so there is
    // nothing to return for it.
    EXPECT_FALSE(discovery->next(std::string(64, 'A'))) << "nobody announced that peer";

    discovery->close();
    // The second close must be a no-op; a second free of the handle would be reported by ASan.
    discovery->close();
    EXPECT_TRUE(discovery->closed());
    EXPECT_EQ(discovery->epoch(), 0u);
    EXPECT_FALSE(discovery->snapshot());
    EXPECT_FALSE(discovery->next(std::string(64, 'A')));
    EXPECT_FALSE(discovery->isValid(std::string(64, 'A'), "127.0.0.1:1", 1));
    // After close this must return quietly rather than reach the released handle.
    discovery->networkChanged();
    discovery.reset(); // release after close frees nothing more
}

// Four even-numbered threads close while four odd-numbered ones read 50 times each, so closes race
// each other and race reads; the sanitizers fail the test on a double free or a read after free.
TEST(MdnsDiscovery, CloseFromManyThreadsWhileOthersReadFreesOnce) {
    auto discovery = loopbackBrowser();
    ASSERT_TRUE(discovery);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            // Every thread spins here until go is set, so the closes and reads start together
            // instead of one thread finishing before the next starts.
            while (!go)
                std::this_thread::yield();
            if (i % 2 == 0) {
                discovery->close();
            } else {
                for (int k = 0; k < 50; ++k) {
                    (void)discovery->epoch();
                    (void)discovery->snapshot();
                    (void)discovery->next(std::string(64, 'B'));
                }
            }
        });
    }
    go = true;
    for (auto& t : threads)
        t.join();
    // Whichever close ran first, the wrapper reports closed once all threads are joined.
    EXPECT_TRUE(discovery->closed());
}

TEST(MdnsDiscovery, ReleaseWithoutCloseFreesTheHandle) {
    auto discovery = loopbackBrowser();
    ASSERT_TRUE(discovery);
    // Destroying the wrapper without close must still free the handle.
    discovery.reset(); // LSan reports the handle and its threads otherwise
}

TEST(ConnectionTicket, RecordsItsAttemptAndCancelsHarmlesslyTwice) {
    // The fake clock counts nanoseconds: 5,250,000,000 ns / 1,000,000 = 5250 ms, the start time
    // read back below.
    platform::FakeClock clock(5'250'000'000);
    auto ticket = ConnectionTicket::create("127.0.0.1:9", 3, clock);
    ASSERT_TRUE(ticket);
    EXPECT_EQ(ticket->address(), "127.0.0.1:9");
    EXPECT_EQ(ticket->networkEpoch(), 3u);
    EXPECT_EQ(ticket->startedMs(), 5250u);
    EXPECT_FALSE(ticket->cancelled());
    // A fresh attempt handle reports phase 0.
    EXPECT_EQ(px_connect_attempt_phase(ticket->handle()), 0);

    ticket->cancel();
    // Cancelling again must leave the ticket cancelled and free nothing twice.
    ticket->cancel();
    EXPECT_TRUE(ticket->cancelled());
    // kListener makes a ticket whose address reads as "listener".
    auto listener = ConnectionTicket::create(ConnectionTicket::kListener, 0, clock);
    ASSERT_TRUE(listener);
    EXPECT_EQ(listener->address(), "listener");
}

using Bytes = std::vector<std::uint8_t>;

// One in-memory keychain item shared by every store the fixture opens, with a separate temporary
// lock directory for each store.
struct VaultFixture : ::testing::Test {
    fixtures::TempDir dir;
    platform::MemoryKeychain keychain;
    platform::KeychainQuery item{"test.identity.v1", std::string(MacIdentityStore::kAccount)};
    int stores = 0;

    // Directories are numbered 0, 1, 2 by the stores counter. EXPECT rather than ASSERT because
    // this function returns a value; on failure it gives nullptr, which MacVault::open refuses.
    std::unique_ptr<MacIdentityStore> store() {
        // Each store its own lock directory: only the shared item store stands between them.
        auto s = MacIdentityStore::open(item.service, dir.path() / std::to_string(stores++),
                                        keychain.calls());
        EXPECT_TRUE(s);
        return s ? std::move(*s) : nullptr;
    }
    // A copy of the item's bytes, empty when no item exists, so an empty result means nothing was
    // stored.
    Bytes stored() const {
        auto found = keychain.item(item);
        return found ? Bytes(found->data.span().begin(), found->data.span().end()) : Bytes{};
    }
};

TEST_F(VaultFixture, OpensAndReopensWithTheSameDeviceId) {
    auto first = store();
    // The raw pointer is kept so the store can still be inspected after the vault takes ownership;
    // it is valid only while the vault lives.
    MacIdentityStore* raw = first.get();
    auto vault = MacVault::open(std::move(first));
    ASSERT_TRUE(vault);
    EXPECT_FALSE(raw->allowInteraction()) << "no keychain prompt once the vault is open";
    const auto id = (*vault)->deviceID();
    ASSERT_TRUE(id);
    // The device ID is 64 uppercase hexadecimal digits.
    EXPECT_EQ(id->size(), 64u);
    EXPECT_EQ(id->find_first_not_of("0123456789ABCDEF"), std::string::npos);
    const Bytes document = stored();
    EXPECT_FALSE(document.empty());
    // Destroys the vault and its store before reopening, so the second open reads the identity
    // from the keychain item alone.
    vault->reset();

    auto again = MacVault::open(store());
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->deviceID(), id);
    // Byte-equal to the first document, so reopening read the identity without writing it again.
    EXPECT_EQ(stored(), document) << "reopening stores nothing new";
}

TEST_F(VaultFixture, AnUnreadableKeychainRefusesToOpen) {
    // Every keychain call now fails with an I/O status, so open reports an access error rather
    // than creating a new identity.
    keychain.failWith(platform::errSecIO);
    auto vault = MacVault::open(store());
    ASSERT_FALSE(vault);
    EXPECT_EQ(vault.error(), MacIdentityStore::StoreError::access());
    EXPECT_FALSE(MacVault::open(nullptr));
}

TEST_F(VaultFixture, LoadCallback) {
    auto s = store();
    Bytes buffer(MacIdentityStore::kMaxDocument);
    // loadDocument returns -1 for a null store or buffer, a document larger than the capacity, or
    // a keychain failure; it returns -2 when nothing is stored, and otherwise the byte count.
    EXPECT_EQ(MacVault::loadDocument(nullptr, buffer.data(), buffer.size()), -1);
    EXPECT_EQ(MacVault::loadDocument(s.get(), nullptr, buffer.size()), -1);
    EXPECT_EQ(MacVault::loadDocument(s.get(), buffer.data(), buffer.size()), -2)
        << "nothing stored yet";

    Bytes largest(MacIdentityStore::kMaxDocument, 'x');
    keychain.put(item, "label", px::SecretBytes(std::span<const std::uint8_t>(largest)));
    EXPECT_EQ(MacVault::loadDocument(s.get(), buffer.data(), buffer.size()),
              std::int64_t(largest.size()));
    EXPECT_EQ(buffer, largest);
    // One byte short of the document size gives -1, so a document is never cut short.
    EXPECT_EQ(MacVault::loadDocument(s.get(), buffer.data(), buffer.size() - 1), -1)
        << "longer than the capacity";

    keychain.failWith(platform::errSecIO);
    EXPECT_EQ(MacVault::loadDocument(s.get(), buffer.data(), buffer.size()), -1);
}

// The second argument is the expected SHA-256 of what is stored now: null means nothing is stored
// yet. A null store, null data, zero size or a document over kMaxDocument is refused with nothing
// written.
TEST_F(VaultFixture, StoreCallbackIsACompareAndSwap) {
    auto s = store();
    const Bytes doc{'{', '}'};
    EXPECT_FALSE(MacVault::storeDocument(nullptr, nullptr, doc.data(), doc.size()));
    EXPECT_FALSE(MacVault::storeDocument(s.get(), nullptr, nullptr, doc.size()));
    EXPECT_FALSE(MacVault::storeDocument(s.get(), nullptr, doc.data(), 0));
    const Bytes tooLarge(MacIdentityStore::kMaxDocument + 1, 'x');
    EXPECT_FALSE(MacVault::storeDocument(s.get(), nullptr, tooLarge.data(), tooLarge.size()));
    EXPECT_TRUE(stored().empty());

    const Bytes largest(MacIdentityStore::kMaxDocument, 'y');
    ASSERT_TRUE(MacVault::storeDocument(s.get(), nullptr, largest.data(), largest.size()));
    EXPECT_EQ(stored(), largest);

    // A second writer that still believes nothing is stored, or holds a stale digest, loses.
    const crypto::Digest wrong = crypto::sha256({crypto::bytes("something else")});
    // Something is stored, so the "nothing stored yet" expectation fails.
    EXPECT_FALSE(MacVault::storeDocument(s.get(), nullptr, doc.data(), doc.size()));
    EXPECT_FALSE(MacVault::storeDocument(s.get(), wrong.data(), doc.data(), doc.size()));
    EXPECT_EQ(stored(), largest);

    // The digest of the bytes actually stored matches, so the swap replaces them.
    const crypto::Digest current = crypto::sha256({largest});
    EXPECT_TRUE(MacVault::storeDocument(s.get(), current.data(), doc.data(), doc.size()));
    EXPECT_EQ(stored(), doc);
}

TEST_F(VaultFixture, ConcurrentFirstOpensLeaveOneIdentity) {
    // Two stores over one item store race to create the identity: one compare-and-swap wins; the
    // other loses without overwriting, and every vault that opened names the stored identity.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // A fresh keychain each round, so both stores race to create the first identity.
        keychain = platform::MemoryKeychain();
        // Both stores are opened before the threads start, so each thread only moves out its own
        // element.
        std::vector<std::unique_ptr<MacIdentityStore>> racing;
        racing.push_back(store());
        racing.push_back(store());
        std::atomic<bool> go{false};
        std::vector<std::optional<std::string>> ids(2);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&, i] {
                while (!go)
                    std::this_thread::yield();
                auto vault = MacVault::open(std::move(racing[i]));
                // An id stays empty when that open failed, for example when it lost the race.
                if (vault) ids[i] = (*vault)->deviceID();
            });
        }
        go = true;
        for (auto& t : threads)
            t.join();

        // A third store reads whatever identity won, as the reference for both racers.
        auto reopened = MacVault::open(store());
        ASSERT_TRUE(reopened);
        const auto stored_id = (*reopened)->deviceID();
        ASSERT_TRUE(stored_id);
        int winners = 0;
        for (const auto& id : ids) {
            if (!id) continue;
            ++winners;
            EXPECT_EQ(id, stored_id);
        }
        // At least one open must succeed, and each one that succeeded must name the stored
        // identity.
        EXPECT_GE(winners, 1);
    }
}

} // namespace
