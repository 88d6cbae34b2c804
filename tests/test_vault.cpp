// The identity vault: storage contract, entry points, renewal, the pairing throttle and
// bookkeeping, revocation and session leases.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "identity.hpp"
#include "pairing_ffi.hpp"
#include "pontivex.h"
#include "vault_fixture.hpp"

namespace {

using identity::Epoch;
using identity::TrustState;
using identity::Vault;

constexpr std::uint64_t kStart = 1'700'000'000;

// Builds an epoch whose every byte is b. epoch_of(0) is the all-zero epoch that prepare refuses,
// and epoch_of(1), epoch_of(2) and so on are distinct epochs for matching and mismatching.
Epoch epoch_of(std::uint8_t b) {
    Epoch e{};
    e.fill(b);
    return e;
}

// Formats n as 64 zero-padded uppercase hex digits; for example, peer_id(1) is 63 zeros followed
// by "1". The 65-byte buffer holds the digits plus the terminator, and different n give different
// ids of device-id shape.
std::string peer_id(int n) {
    char id[65];
    std::snprintf(id, sizeof id, "%064X", n);
    return id;
}

// Memory storage that counts calls, can be made to fail and can run something just before a
// compare-and-swap (to let another writer in between a load and its store).
struct TestStorage : identity::VaultStorage {
    // The storage that actually holds the bytes. Tests also write to it directly to change the
    // document behind the vault's back without bumping the counters.
    identity::MemoryStorage inner;
    // Counts every load call, including ones made to fail. Tests reset it to zero and then assert
    // exactly how many reads an operation made.
    std::atomic<int> loads{0};
    std::atomic<int> stores{0};
    // While set, load returns the vault's denied error without touching inner, so the stored bytes
    // stay as they were.
    std::atomic<bool> fail_loads{false};
    // A one-shot hook run inside compare_exchange, after the caller's load and before its swap
    // reaches inner.
    std::function<void()> before_store;

    px::Result<std::optional<px::SecretBytes>> load() override {
        ++loads;
        if (fail_loads) return identity::denied();
        return inner.load();
    }
    px::Status compare_exchange(const std::optional<identity::Digest>& expected,
                                std::span<const std::uint8_t> bytes) override {
        ++stores;
        // std::exchange empties the hook before calling it, so it fires on one store only. A store
        // made from inside the hook, such as a second vault writing, runs without it instead of
        // recursing.
        if (auto hook = std::exchange(before_store, {})) hook();
        return inner.compare_exchange(expected, bytes);
    }
    // Reads inner directly, so it does not count as a load. It yields an empty string when there
    // is no document.
    std::string text() {
        auto doc = inner.load();
        return doc && *doc ? std::string((*doc)->view()) : std::string();
    }
    identity::Snapshot snapshot() {
        std::string t = text();
        // Dereferences the parse result unchecked, so it is only called while storage holds a
        // document that parses.
        return *identity::read_snapshot({reinterpret_cast<std::uint8_t*>(t.data()), t.size()});
    }
};

struct Clock {
    // Shared so that the closure handed to the vault and this object see the same counter. set()
    // then moves the vault's time after it was opened.
    std::shared_ptr<std::atomic<std::uint64_t>> t =
        std::make_shared<std::atomic<std::uint64_t>>(kStart);
    Vault::Clock fn() const {
        // Captures the shared_ptr by value, keeping the counter alive for as long as the vault
        // holds the closure.
        return [t = t] { return t->load(); };
    }
    void set(std::uint64_t v) { t->store(v); }
};

struct VaultTest : ::testing::Test {
    std::shared_ptr<TestStorage> storage = std::make_shared<TestStorage>();
    Clock clock;
    // Members initialize in declaration order, so storage and clock already exist when they are
    // passed here. Moving this above them would hand open_vault unconstructed members.
    std::shared_ptr<Vault> vault = vault_fixture::open_vault("mac", storage, clock.fn());

    // A member initializer cannot assert, so a failed open is reported here before any test body
    // dereferences vault.
    void SetUp() override { ASSERT_TRUE(vault); }
    identity::Snapshot doc() { return storage->snapshot(); }
    identity::PairingTicket begin() {
        // Opens a window at the test clock's current time. On failure it records a failure and
        // returns a default ticket, which every later pairing call is expected to deny.
        auto t = vault->begin_pairing(clock.t->load());
        EXPECT_TRUE(t);
        return t ? *t : identity::PairingTicket{};
    }
};

::testing::AssertionResult denied_status(const px::Status& s) {
    // Passes only for a refusal: a success and an error other than the denied kind are both
    // failures, each with its own message.
    if (s) return ::testing::AssertionFailure() << "succeeded";
    if (!identity::is_denied(s.error()))
        return ::testing::AssertionFailure() << "another error: " << s.error().text;
    return ::testing::AssertionSuccess();
}
#define EXPECT_DENIED(status) EXPECT_TRUE(denied_status(status))

// ---- storage ----

TEST(MemoryStorage, CompareExchange) {
    identity::MemoryStorage m;
    const std::uint8_t a[] = {1, 2, 3}, b[] = {4, 5};
    // Loading empty storage succeeds but carries no document, so the inner optional is empty.
    EXPECT_FALSE(*m.load());
    // An absent expected digest means the swap only succeeds while storage is empty.
    ASSERT_TRUE(m.compare_exchange(std::nullopt, a));
    EXPECT_FALSE(m.compare_exchange(std::nullopt, b)) << "absent digest only on empty storage";
    EXPECT_FALSE(m.compare_exchange(identity::hash(b), b)) << "wrong digest";
    // The two failed swaps left the first bytes in place.
    EXPECT_EQ((*m.load())->view(), std::string_view("\1\2\3", 3));
    // The digest of the bytes currently stored is what lets a swap through.
    ASSERT_TRUE(m.compare_exchange(identity::hash(a), b));
    EXPECT_EQ((*m.load())->view(), std::string_view("\4\5", 2));
}

using Host = vault_fixture::MemoryHost;
// Member pointers to the fixture host's load and store, passed as the C callbacks with &host as
// their context.
constexpr auto host_load = &Host::load;
constexpr auto host_store = &Host::store;

TEST(CallbackStore, LoadAnswers) {
    struct Case {
        const char* why;
        std::int64_t answer;
        bool ok;
        std::optional<std::size_t> size;
    };
    // The host's answer is a length when non-negative. -2 means no document and 0 an empty one;
    // other negatives, and lengths above the 262144-byte capacity, are refused.
    const Case cases[] = {
        {"the whole capacity", 262144, true, 262144},
        {"one byte more than the capacity", 262145, false, {}},
        {"-1", -1, false, {}},
        {"-3", -3, false, {}},
        {"the most negative value", INT64_MIN, false, {}},
        {"-2 is no document", -2, true, std::nullopt},
        {"0 is an empty document", 0, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Host host;
        host.load_answer = c.answer;
        std::uint64_t capacity = 0;
        bool zero = true;
        // Records the capacity offered and whether every byte of the buffer was zero when the host
        // received it.
        host.on_load = [&](const std::uint8_t* buffer, std::uint64_t n) {
            capacity = n;
            for (std::uint64_t i = 0; i < n; ++i)
                zero &= buffer[i] == 0;
        };
        pairing_ffi::CallbackStore store(host_load, host_store, &host);
        auto loaded = store.load();
        // The capacity offered is the same whatever the host then answers.
        EXPECT_EQ(capacity, 262144u);
        EXPECT_TRUE(zero) << "the buffer handed to the host is zero-filled";
        ASSERT_EQ(loaded.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(identity::is_denied(loaded.error()));
            continue;
        }
        ASSERT_EQ(loaded->has_value(), c.size.has_value());
        if (c.size) {
            EXPECT_EQ((*loaded)->size(), *c.size);
        }
    }
}

// The buffer kept between loads comes back zeroed after a host filled all of it, and a load from
// inside a load callback gets a buffer of its own.
TEST(CallbackStore, KeptBufferIsZeroedAndNestedLoadsWork) {
    Host host;
    const std::string text = "document";
    host.doc = px::SecretBytes(std::string_view(text));
    pairing_ffi::CallbackStore store(host_load, host_store, &host);

    // After the failing load the kept buffer has been written end to end; the zero check below
    // proves it was cleared before being offered again.
    host.load_answer = -1; // the host scribbles over the whole capacity, then fails
    EXPECT_FALSE(store.load());
    host.load_answer.reset();

    bool zero = true;
    std::optional<std::string> nested;
    host.on_load = [&](const std::uint8_t* buffer, std::uint64_t n) {
        for (std::uint64_t i = 0; i < n; ++i)
            zero &= buffer[i] == 0;
        // The first callback sets nested to an empty string before loading again, so the inner
        // load's callback returns here instead of recursing without end.
        if (nested) return;
        nested = "";
        auto inner = store.load();
        if (inner && *inner) nested = std::string((*inner)->view());
    };
    auto loaded = store.load();
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->view(), text);
    EXPECT_EQ(nested, text);
    EXPECT_TRUE(zero);
    // The failing load, the outer load and the nested one each reached the host once.
    EXPECT_EQ(host.loads, 3);
}

// ---- entry points ----

std::string openssl_device_id(const std::vector<std::uint8_t>& der) {
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory. On failure the
    // empty result makes the id comparison fail.
    char dir_template[] = "/tmp/px-vault-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir) return "";
    const std::string path = std::string(dir) + "/cert.der";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    // Computes the expected device id independently: openssl extracts the certificate's public
    // key, re-encodes it as DER and hashes it with SHA-256. The -r output starts with the hex
    // digest followed by a space.
    const std::string command = "openssl x509 -inform DER -in " + path +
                                " -noout -pubkey | openssl pkey -pubin -outform DER |"
                                " openssl dgst -sha256 -r";
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, p))
            out += line;
        pclose(p);
    }
    std::filesystem::remove_all(dir);
    // Keeps only the digest, dropping everything from the first space on.
    out = out.substr(0, out.find(' '));
    // Uppercases the hex so it compares equal to the id the vault reports.
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

TEST(VaultEntryPoints, OpenCreatesStoresAndReopens) {
    Host host;
    PxVault* v = px_vault_open("mac", &host, host_load, host_store);
    ASSERT_TRUE(v);
    // Creating a new identity reads the host three times and writes once.
    EXPECT_EQ(host.loads, 3);
    EXPECT_EQ(host.stores, 1);
    ASSERT_TRUE(host.doc);
    std::string text(host.doc->view());
    EXPECT_EQ(
        text.rfind(R"({"version":1,"revision":1,"identity":{"role":"mac","certificate":[)", 0), 0u);
    auto snapshot =
        identity::read_snapshot({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(identity::validate_snapshot(*snapshot, "mac"));

    char id[65];
    ASSERT_EQ(px_vault_device_id(v, id, sizeof id), 64);
    EXPECT_EQ(std::string(id), openssl_device_id(snapshot->identity.certificate));
    char peers[8];
    // A size of 3 fits "[]" plus its terminator. The return value is the text length without the
    // terminator.
    EXPECT_EQ(px_vault_peers(v, peers, 3), 2);
    EXPECT_STREQ(peers, "[]");
    px_vault_free(v);

    // A copy of the stored bytes, used to prove that reopening and a refused open leave them
    // untouched.
    const auto stored = *host.doc;
    host.loads = host.stores = 0;
    PxVault* again = px_vault_open("mac", &host, host_load, host_store);
    ASSERT_TRUE(again);
    EXPECT_EQ(host.loads, 3);
    // Reopening a valid document reads it but writes nothing, and the id is unchanged.
    EXPECT_EQ(host.stores, 0);
    EXPECT_EQ(*host.doc, stored);
    char id2[65];
    ASSERT_EQ(px_vault_device_id(again, id2, sizeof id2), 64);
    EXPECT_STREQ(id, id2);
    px_vault_free(again);

    // The stored document belongs to "mac", so opening it as "windows" is refused and nothing is
    // rewritten.
    EXPECT_FALSE(px_vault_open("windows", &host, host_load, host_store))
        << "a document of the other role";
    EXPECT_EQ(*host.doc, stored);
}

TEST(VaultEntryPoints, RefusesBadArgumentsWithoutCallingBack) {
    Host host;
    for (const char* platform :
         {"Mac", "", "linux", "mac ", "\xff", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(platform ? platform : "NULL");
        EXPECT_FALSE(px_vault_open(platform, &host, host_load, host_store));
    }
    EXPECT_FALSE(px_vault_open("mac", &host, nullptr, host_store));
    EXPECT_FALSE(px_vault_open("mac", &host, host_load, nullptr));
    // None of the refusals reached the host.
    EXPECT_EQ(host.loads + host.stores, 0);
    px_vault_free(nullptr);

    char buffer[128];
    EXPECT_EQ(px_vault_device_id(nullptr, buffer, sizeof buffer), -1);
    EXPECT_EQ(px_vault_peers(nullptr, buffer, sizeof buffer), -1);
    EXPECT_FALSE(px_vault_revoke(nullptr, peer_id(1).c_str()));

    PxVault* v = px_vault_open("windows", &host, host_load, host_store);
    ASSERT_TRUE(v);
    std::memset(buffer, '#', sizeof buffer);
    // 64 bytes cannot hold 64 digits plus the terminator. The call fails without writing any byte,
    // as the sentinel '#' shows.
    EXPECT_EQ(px_vault_device_id(v, buffer, 64), -1);
    EXPECT_EQ(buffer[0], '#') << "nothing written";
    EXPECT_EQ(px_vault_device_id(v, nullptr, 65), -1);
    EXPECT_EQ(px_vault_device_id(v, buffer, 65), 64);
    EXPECT_EQ(buffer[64], '\0');
    EXPECT_TRUE(identity::valid_id(std::string_view(buffer, 64)));
    // A size of 2 cannot hold even "[]" with its terminator.
    EXPECT_EQ(px_vault_peers(v, buffer, 2), -1);
    EXPECT_FALSE(px_vault_revoke(v, nullptr));
    EXPECT_FALSE(px_vault_revoke(v, "\xff"));
    EXPECT_FALSE(px_vault_revoke(v, peer_id(1).c_str())) << "unknown peer";
    px_vault_free(v);
}

TEST(VaultEntryPoints, FirstStoreRefusedThenRetried) {
    Host host;
    host.refuse_stores = true;
    EXPECT_FALSE(px_vault_open("mac", &host, host_load, host_store));
    // A refused first store leaves no document, so the retry creates the identity from scratch.
    EXPECT_FALSE(host.doc);
    host.refuse_stores = false;
    PxVault* v = px_vault_open("mac", &host, host_load, host_store);
    ASSERT_TRUE(v);
    px_vault_free(v);

    Host empty;
    // 0 is an empty document, not an absent one: open refuses it rather than creating a new
    // identity over it.
    empty.load_answer = 0;
    EXPECT_FALSE(px_vault_open("mac", &empty, host_load, host_store)) << "an empty document";
    EXPECT_EQ(empty.stores, 0);
}

TEST(VaultEntryPoints, PeersAndRevoke) {
    auto storage = std::make_shared<identity::MemoryStorage>();
    auto mac = vault_fixture::open_vault("mac", storage);
    auto windows = vault_fixture::open_vault("windows");
    ASSERT_TRUE(mac && windows);
    auto epoch = vault_fixture::trust_each_other(*mac, *windows);
    ASSERT_TRUE(epoch);
    const std::string windows_id = *windows->device_id();

    // Wraps an already open vault in a C handle so the entry points can be driven against it.
    PxVault handle{mac};
    std::string expected = R"([{"device_id":")" + windows_id + R"(","epoch":[)";
    for (std::size_t i = 0; i < epoch->size(); ++i)
        expected += (i ? "," : "") + std::to_string((*epoch)[i]);
    expected += R"(],"state":"active"}])";
    std::vector<char> buffer(expected.size() + 1);
    // A size equal to the text length leaves no room for the terminator, so the call fails.
    EXPECT_EQ(px_vault_peers(&handle, buffer.data(), expected.size()), -1);
    ASSERT_EQ(px_vault_peers(&handle, buffer.data(), buffer.size()),
              static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(std::string(buffer.data()), expected);

    EXPECT_TRUE(px_vault_revoke(&handle, windows_id.c_str()));
    auto peers = *mac->peers();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].state, TrustState::Revoked);
    // Revoking replaces the epoch, so a record held before no longer matches.
    EXPECT_NE(peers[0].epoch, *epoch);
    EXPECT_TRUE(px_vault_revoke(&handle, windows_id.c_str())) << "revoking again succeeds";
    // Each revoke draws a new epoch, even when the peer is already revoked.
    EXPECT_NE((*mac->peers())[0].epoch, peers[0].epoch) << "with yet another epoch";
}

// ---- open, storage failures, compare-and-swap ----

TEST_F(VaultTest, OpenWithBadRoleOrFailingStorage) {
    EXPECT_FALSE(Vault::open(storage, "Mac"));
    EXPECT_FALSE(Vault::open(nullptr, "mac"));
    // A freshly opened vault starts at generation 0, and the new document at revision 1.
    EXPECT_EQ(vault->generation(), 0u);
    EXPECT_EQ(doc().revision, 1u);
    storage->fail_loads = true;
    // A storage that cannot be read cannot be opened.
    EXPECT_FALSE(Vault::open(storage, "mac"));
}

TEST(VaultStorageFailures, RejectAndChangeNothing) {
    struct Case {
        const char* why;
        std::int64_t answer;
    };
    const Case cases[] = {
        {"load fails", -1}, {"load oversized", 262145}, {"load empty", 0}, {"no document", -2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Host host;
        PxVault* v = px_vault_open("mac", &host, host_load, host_store);
        ASSERT_TRUE(v);
        const auto stored = *host.doc;
        host.stores = 0;
        host.load_answer = c.answer;
        auto vault = v->vault;
        // Each read or write path must refuse under every fault: the id lookup, revoke,
        // begin_pairing and renew, with renew given the largest time.
        for (auto result :
             {px::Status(vault->device_id() ? px::Status{} : identity::denied()),
              vault->revoke(peer_id(1)),
              px::Status(vault->begin_pairing(kStart) ? px::Status{} : identity::denied()),
              vault->renew(UINT64_MAX)})
            EXPECT_DENIED(result);
        char buffer[128];
        EXPECT_EQ(px_vault_device_id(v, buffer, sizeof buffer), -1);
        EXPECT_EQ(px_vault_peers(v, buffer, sizeof buffer), -1);
        EXPECT_EQ(host.stores, 0);
        EXPECT_EQ(*host.doc, stored);
        // No write happened, so the generation stays at 0.
        EXPECT_EQ(vault->generation(), 0u);
        px_vault_free(v);
    }
}

TEST_F(VaultTest, SecondWriterLosesTheCompareAndSwap) {
    auto other = vault_fixture::open_vault("mac", storage, clock.fn());
    ASSERT_TRUE(other);
    std::string winner;
    // `vault` loads, then `other` writes before `vault` stores.
    storage->before_store = [&] {
        ASSERT_TRUE(other->begin_pairing(kStart));
        winner = storage->text();
    };
    auto lost = vault->begin_pairing(kStart + 1);
    ASSERT_FALSE(lost);
    EXPECT_TRUE(identity::is_denied(lost.error()));
    EXPECT_EQ(storage->text(), winner) << "nothing of the losing write is stored";
    // Revision 2 and a window ending at kStart + 120 are other's write at kStart; vault's write at
    // kStart + 1 would have ended the window at kStart + 121.
    EXPECT_EQ(doc().revision, 2u);
    EXPECT_EQ(doc().busy_until, kStart + 120);
    // Only the vault whose write landed advances its generation.
    EXPECT_EQ(vault->generation(), 0u);
    EXPECT_EQ(other->generation(), 1u);
}

// ---- renewal ----

TEST_F(VaultTest, RenewsAtSevenDaysBeforeExpiryAndKeepsTheId) {
    const std::string id = *vault->device_id();
    const auto first = doc().identity.certificate;
    const std::uint64_t not_after = *identity::certificate_not_after(first);
    // The certificate starts 300 s before kStart and lasts 2592000 s (30 days).
    EXPECT_EQ(not_after, kStart - 300 + 2592000);

    // 604801 s before expiry is one second outside the seven-day (604800 s) threshold, so nothing
    // is written and revision stays 1.
    ASSERT_TRUE(vault->renew(not_after - 604801));
    EXPECT_EQ(doc().revision, 1u);
    EXPECT_EQ(doc().identity.certificate, first);

    // Exactly 604800 s before expiry renewal happens. The new certificate starts 300 s before that
    // time and lasts another 2592000 s.
    ASSERT_TRUE(vault->renew(not_after - 604800));
    EXPECT_EQ(doc().revision, 2u);
    EXPECT_NE(doc().identity.certificate, first);
    EXPECT_EQ(*identity::certificate_not_after(doc().identity.certificate),
              not_after - 604800 - 300 + 2592000);
    // The id follows the key, which renewal keeps.
    EXPECT_EQ(*vault->device_id(), id);
    EXPECT_EQ(vault->generation(), 1u);

    // Open and tls_identity renew with the vault's clock.
    clock.set(*identity::certificate_not_after(doc().identity.certificate) + 1); // expired
    storage->loads = 0;
    auto reopened = vault_fixture::open_vault("mac", storage, clock.fn());
    ASSERT_TRUE(reopened);
    // Opening an expired identity takes one more read than a plain open (three) and writes the
    // renewal as revision 3.
    EXPECT_EQ(storage->loads, 4);
    EXPECT_EQ(doc().revision, 3u);
    EXPECT_EQ(*reopened->device_id(), id);
    // One day before expiry is inside the seven days, so tls_identity renews before answering,
    // writing revision 4.
    clock.set(*identity::certificate_not_after(doc().identity.certificate) - 86400);
    auto tls = vault->tls_identity();
    ASSERT_TRUE(tls);
    EXPECT_EQ(doc().revision, 4u);
    EXPECT_EQ(tls->certificate, doc().identity.certificate);
    EXPECT_EQ(tls->private_key, doc().identity.private_key);
}

// Storage is read on every call; only unchanged bytes skip parsing and verifying, and the identity
// generation moves only with the own certificate or key.
TEST_F(VaultTest, VerifiedDocumentFollowsTheStoredBytes) {
    auto first = vault->verified();
    storage->loads = 0;
    auto again = vault->verified();
    ASSERT_TRUE(first && again);
    // Storage is read even when the answer is cached.
    EXPECT_EQ(storage->loads, 1);
    // Identical bytes return the very same verified object.
    EXPECT_EQ(first->get(), again->get()) << "unchanged bytes are not verified again";

    ASSERT_TRUE(vault->end_pairing(begin(), false));
    auto written = vault->verified();
    ASSERT_TRUE(written);
    EXPECT_NE(written->get(), first->get());
    EXPECT_EQ((*written)->snapshot.revision, doc().revision);
    // A write that keeps the certificate and key keeps the identity generation.
    EXPECT_EQ((*written)->identity_generation, (*first)->identity_generation);

    // not_after is past the seven-day threshold, so renew replaces the certificate.
    ASSERT_TRUE(vault->renew((*written)->not_after));
    auto renewed = vault->verified();
    ASSERT_TRUE(renewed);
    EXPECT_EQ((*renewed)->snapshot.identity.certificate, doc().identity.certificate);
    EXPECT_GT((*renewed)->identity_generation, (*written)->identity_generation);

    // Bytes that no longer verify are refused at once, whatever was verified before.
    const std::string garbage = "{}";
    auto stored = storage->inner.load();
    // The swap bypasses the vault and the counters, replacing the last verified bytes with a
    // document that does not verify.
    ASSERT_TRUE(storage->inner.compare_exchange(
        identity::hash((**stored).span()),
        {reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size()}));
    EXPECT_FALSE(vault->verified());
    EXPECT_FALSE(vault->device_id());
    EXPECT_FALSE(vault->tls_identity());
}

// A verified vault skips only the identity checks, and only for the very same credentials: a
// document changed behind it is checked in full.
TEST_F(VaultTest, ChangedDocumentIsCheckedAgainAfterAVerifiedOne) {
    auto other = vault_fixture::open_vault("mac");
    ASSERT_TRUE(other);
    const identity::Snapshot theirs = (*other->verified())->snapshot;
    const std::string own_id = *vault->device_id();
    struct Case {
        const char* why;
        std::function<void(identity::Snapshot&)> change;
        bool accepted;
    };
    const Case cases[] = {
        {"another identity's certificate with the own key",
         [&](identity::Snapshot& s) { s.identity.certificate = theirs.identity.certificate; },
         false},
        {"another identity's key with the own certificate",
         [&](identity::Snapshot& s) { s.identity.private_key = theirs.identity.private_key; },
         false},
        {"the own id as a peer record",
         [&](identity::Snapshot& s) {
             // A record carrying the vault's own id is refused even though the credentials are
             // unchanged.
             s.peers.push_back({own_id, epoch_of(1), TrustState::Active});
         },
         false},
        {"another whole identity", [&](identity::Snapshot& s) { s.identity = theirs.identity; },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto before = vault->verified();
        ASSERT_TRUE(before);
        identity::Snapshot changed = (*before)->snapshot;
        c.change(changed);
        auto text = identity::write_snapshot(changed);
        auto stored = storage->inner.load();
        ASSERT_TRUE(text && stored && *stored);
        // The swap expects the hash of the bytes currently stored, so it replaces exactly the
        // vault's last document.
        ASSERT_TRUE(
            storage->inner.compare_exchange(identity::hash((**stored).span()), text->span()));
        auto after = vault->verified();
        ASSERT_EQ(after.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ((*after)->device_id, *other->device_id());
            EXPECT_GT((*after)->identity_generation, (*before)->identity_generation);
        } else {
            // A write path loads the same changed bytes and refuses them as well.
            EXPECT_FALSE(vault->begin_pairing(kStart)) << "nor does a write take it";
        }
        // Back to the vault's own document for the next case.
        auto back = identity::write_snapshot((*before)->snapshot);
        ASSERT_TRUE(back);
        // Restores the original by swapping from the hash of the changed text, which is what
        // storage now holds.
        ASSERT_TRUE(storage->inner.compare_exchange(identity::hash(text->span()), back->span()));
    }
}

// ---- pairing throttle ----

TEST_F(VaultTest, ThrottleAndCooldown) {
    std::uint64_t t = kStart;
    // Five failed attempts, 10 s apart. begin_pairing counts the failure when it opens the window
    // and end_pairing(false) keeps the count. The fifth begin, at kStart + 40, sets the cooldown
    // to kStart + 340.
    for (std::uint32_t attempt = 1; attempt <= 5; ++attempt) {
        SCOPED_TRACE(attempt);
        auto ticket = vault->begin_pairing(t);
        ASSERT_TRUE(ticket);
        EXPECT_EQ(ticket->busy_until, t + 120);
        EXPECT_EQ(ticket->generation, doc().revision);
        EXPECT_EQ(doc().pairing_generation, doc().revision);
        EXPECT_EQ(doc().failures, attempt);
        EXPECT_EQ(doc().cooldown_until, attempt == 5 ? t + 300 : 0);
        ASSERT_TRUE(vault->end_pairing(*ticket, false));
        EXPECT_EQ(doc().busy_until, 0u);
        EXPECT_EQ(doc().pairing_generation, 0u);
        // t stays at the fifth attempt's time, so cooldown below equals cooldown_until.
        if (attempt < 5) t += 10;
    }
    const std::uint64_t cooldown = t + 300;
    EXPECT_FALSE(vault->begin_pairing(cooldown - 1)) << "a sixth attempt within the cooldown";
    auto after = vault->begin_pairing(cooldown);
    ASSERT_TRUE(after) << "at cooldown_until";
    // An attempt at cooldown_until starts a fresh count with itself as the single failure and
    // clears the cooldown.
    EXPECT_EQ(doc().failures, 1u);
    EXPECT_EQ(doc().cooldown_until, 0u);

    // The window opened at cooldown ends at cooldown + 120; one second earlier it still blocks.
    EXPECT_FALSE(vault->begin_pairing(cooldown + 119)) << "the window is still open";
    auto replaced = vault->begin_pairing(cooldown + 120);
    ASSERT_TRUE(replaced) << "a lapsed window no longer blocks";
    // The lapsed window's ticket no longer matches once another window replaced it.
    EXPECT_DENIED(vault->end_pairing(*after, false));
    ASSERT_TRUE(vault->end_pairing(*replaced, true));
    // A successful end resets the failure count.
    EXPECT_EQ(doc().failures, 0u);
    EXPECT_DENIED(vault->end_pairing(*replaced, true)) << "the ticket was cleared";
    EXPECT_DENIED(vault->end_pairing({}, true));
    // A closed window blocks nothing, so a new one opens at once.
    ASSERT_TRUE(vault->begin_pairing(cooldown + 121)) << "right after end_pairing";
}

TEST_F(VaultTest, CompletedAttemptClearsCooldown) {
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(vault->end_pairing(begin(), false));
    auto fifth = begin();
    // The fifth failure in a row starts a cooldown of 300 s from the attempt's time.
    EXPECT_EQ(doc().cooldown_until, kStart + 300);
    ASSERT_TRUE(vault->end_pairing(fifth, true));
    EXPECT_EQ(doc().failures, 0u);
    EXPECT_EQ(doc().cooldown_until, 0u);
    // Success cleared the cooldown, so a new attempt is allowed at kStart itself.
    EXPECT_TRUE(vault->begin_pairing(kStart));
}

// ---- pairing bookkeeping ----

TEST_F(VaultTest, PrepareActivateRollback) {
    const std::string own = *vault->device_id();
    const std::string peer = peer_id(1);
    auto ticket = begin();
    // The own id, an id of 64 'a' characters, an all-zero epoch, a wrong generation and generation
    // 0 are each refused.
    EXPECT_DENIED(vault->prepare(own, epoch_of(1), ticket));
    EXPECT_DENIED(vault->prepare(std::string(64, 'a'), epoch_of(1), ticket));
    EXPECT_DENIED(vault->prepare(peer, epoch_of(0), ticket)) << "all-zero epoch";
    EXPECT_DENIED(vault->prepare(peer, epoch_of(1), {ticket.busy_until, ticket.generation + 1}));
    EXPECT_DENIED(vault->prepare(peer, epoch_of(1), {ticket.busy_until, 0}));
    // Refusals stored nothing, so this revision is the baseline for the first successful prepare.
    const auto revision = doc().revision;

    ASSERT_TRUE(vault->prepare(peer, epoch_of(1), ticket));
    EXPECT_EQ(doc().peers,
              (std::vector<identity::TrustRecord>{{peer, epoch_of(1), TrustState::Pending}}));
    EXPECT_EQ(doc().revision, revision + 1);
    // Only an active record yields an epoch.
    EXPECT_FALSE(vault->active_epoch(peer)) << "pending is not usable";
    // activate needs the epoch that was prepared.
    EXPECT_DENIED(vault->activate(peer, epoch_of(2), ticket));
    ASSERT_TRUE(vault->activate(peer, epoch_of(1), ticket));
    EXPECT_EQ(*vault->active_epoch(peer), epoch_of(1));
    EXPECT_DENIED(vault->activate(peer, epoch_of(1), ticket)) << "no longer pending";

    // Rolling back an activation returns the record to pending.
    ASSERT_TRUE(vault->rollback_pairing(peer, epoch_of(1), ticket));
    EXPECT_EQ(doc().peers[0].state, TrustState::Pending);
    const auto before = doc().revision;
    // A rollback matching no record still succeeds and writes, bumping the revision by one without
    // adding a record.
    ASSERT_TRUE(vault->rollback_pairing(peer_id(2), epoch_of(1), ticket)) << "matches nothing";
    EXPECT_EQ(doc().revision, before + 1);
    EXPECT_EQ(doc().peers.size(), 1u);

    // An active peer paired again is pending with the new epoch, in its place.
    ASSERT_TRUE(vault->prepare(peer_id(2), epoch_of(5), ticket));
    ASSERT_TRUE(vault->activate(peer, epoch_of(1), ticket));
    ASSERT_TRUE(vault->prepare(peer, epoch_of(3), ticket));
    // Re-preparing an active peer turns it pending with the new epoch at its old index 0, ahead of
    // peer_id(2).
    EXPECT_EQ(doc().peers[0], (identity::TrustRecord{peer, epoch_of(3), TrustState::Pending}));
    EXPECT_EQ(doc().peers[1].device_id, peer_id(2));

    // At the end of the window prepare and activate fail; rollback and end still work.
    clock.set(ticket.busy_until);
    EXPECT_DENIED(vault->prepare(peer_id(3), epoch_of(1), ticket));
    EXPECT_DENIED(vault->activate(peer, epoch_of(3), ticket));
    ASSERT_TRUE(vault->rollback_pairing(peer, epoch_of(3), ticket));
    ASSERT_TRUE(vault->end_pairing(ticket, false));
}

TEST_F(VaultTest, SixtyFifthPeerIsRefused) {
    auto ticket = begin();
    for (int i = 1; i <= 64; ++i)
        ASSERT_TRUE(vault->prepare(peer_id(i), epoch_of(1), ticket)) << i;
    const std::string before = storage->text();
    EXPECT_DENIED(vault->prepare(peer_id(65), epoch_of(1), ticket));
    // The refused 65th peer leaves the stored bytes exactly as they were.
    EXPECT_EQ(storage->text(), before);
    // Preparing an already listed peer replaces its record, so the count does not grow.
    ASSERT_TRUE(vault->prepare(peer_id(64), epoch_of(2), ticket)) << "replacing stays at 64";
}

TEST_F(VaultTest, RevokeEndsTheRunningAttempt) {
    const std::string peer = peer_id(1);
    EXPECT_DENIED(vault->revoke(peer)) << "unknown peer";
    auto ticket = begin();
    ASSERT_TRUE(vault->prepare(peer, epoch_of(1), ticket));
    // Revoking the pending peer also closes the running window.
    ASSERT_TRUE(vault->revoke(peer));
    const auto d = doc();
    EXPECT_EQ(d.peers[0].state, TrustState::Revoked);
    EXPECT_NE(d.peers[0].epoch, epoch_of(1));
    EXPECT_EQ(d.busy_until, 0u);
    EXPECT_EQ(d.pairing_generation, 0u);
    // The failure counted by begin_pairing stays; revoke does not record a success.
    EXPECT_EQ(d.failures, 1u);
    // With the window closed, every call holding the old ticket is refused.
    EXPECT_DENIED(vault->prepare(peer_id(2), epoch_of(1), ticket));
    EXPECT_DENIED(vault->activate(peer, epoch_of(1), ticket));
    EXPECT_DENIED(vault->rollback_pairing(peer, d.peers[0].epoch, ticket));
    EXPECT_DENIED(vault->end_pairing(ticket, true));
    EXPECT_EQ(storage->text().size() > 0, true);
    EXPECT_EQ(doc().revision, d.revision) << "failed writes store nothing";
}

// ---- session leases ----

TEST(SessionLease, RevokedPeerFailsForGood) {
    auto mac = vault_fixture::open_vault("mac");
    auto windows = vault_fixture::open_vault("windows");
    ASSERT_TRUE(mac && windows);
    const std::string windows_id = *windows->device_id();
    // A lease needs an active record for the peer.
    EXPECT_FALSE(identity::SessionLease::create(mac, windows_id)) << "not yet trusted";
    auto epoch = vault_fixture::trust_each_other(*mac, *windows);
    ASSERT_TRUE(epoch);

    auto lease = identity::SessionLease::create(mac, windows_id);
    ASSERT_TRUE(lease);
    EXPECT_EQ((*lease)->epoch(), *epoch);
    EXPECT_EQ((*lease)->own_id(), *mac->device_id());
    ASSERT_TRUE((*lease)->check());
    // Repeated checks pass while the record is unchanged.
    ASSERT_TRUE((*lease)->check());

    ASSERT_TRUE(mac->revoke(windows_id));
    EXPECT_DENIED((*lease)->check());
    ASSERT_TRUE(vault_fixture::trust_each_other(*mac, *windows));
    // Trusting the peer again does not revive a lease that has failed.
    EXPECT_DENIED((*lease)->check()) << "a failed lease stays failed";
    // A new lease picks up the new epoch.
    auto fresh = identity::SessionLease::create(mac, windows_id);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE((*fresh)->check());
}

TEST(SessionLease, CachesForAQuarterSecondUnlessThisVaultWrote) {
    auto storage = std::make_shared<TestStorage>();
    auto mac = vault_fixture::open_vault("mac", storage);
    auto windows = vault_fixture::open_vault("windows");
    ASSERT_TRUE(mac && windows);
    ASSERT_TRUE(vault_fixture::trust_each_other(*mac, *windows));
    const std::string windows_id = *windows->device_id();
    auto at = std::chrono::steady_clock::now();
    // Injected time source, so the cache age is controlled exactly.
    auto lease = *identity::SessionLease::create(mac, windows_id, [&] { return at; });
    ASSERT_TRUE(lease->check()); // full check: the first one always is

    storage->loads = 0;
    // One millisecond short of kLeaseCacheTime after the full check, the answer comes from the
    // cache without reading storage.
    at += identity::kLeaseCacheTime - std::chrono::milliseconds(1);
    ASSERT_TRUE(lease->check());
    EXPECT_EQ(storage->loads, 0) << "answered from the cache";

    // A write through another vault object is seen once the cache time has passed.
    auto other = vault_fixture::open_vault("mac", storage);
    ASSERT_TRUE(other && other->revoke(windows_id));
    EXPECT_TRUE(lease->check()) << "the cache still answers";
    // Exactly kLeaseCacheTime after the full check the lease reads storage again and sees the
    // revocation.
    at += std::chrono::milliseconds(1);
    EXPECT_DENIED(lease->check());

    // A write through the same vault object is seen at once, and so is a storage failure.
    ASSERT_TRUE(vault_fixture::trust_each_other(*mac, *windows));
    auto second = *identity::SessionLease::create(mac, windows_id);
    ASSERT_TRUE(second->check());
    // A write through mac itself makes the next check read storage at once, ignoring the cache
    // time, so the failing load is seen immediately.
    ASSERT_TRUE(mac->begin_pairing(identity::now()));
    storage->fail_loads = true;
    EXPECT_DENIED(second->check());
    storage->fail_loads = false;
    // Once failed, the lease stays failed even after storage recovers.
    EXPECT_DENIED(second->check());
}

TEST(SessionLease, ChecksFromManyThreadsDuringWrites) {
    auto mac = vault_fixture::open_vault("mac");
    auto windows = vault_fixture::open_vault("windows");
    ASSERT_TRUE(mac && windows);
    ASSERT_TRUE(vault_fixture::trust_each_other(*mac, *windows));
    auto lease = *identity::SessionLease::create(mac, *windows->device_id());
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    // Four threads times twenty checks gives 80 checks in total.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int n = 0; n < 20; ++n)
                passed += lease->check().has_value();
        });
    for (int n = 0; n < 5; ++n) {
        auto ticket = mac->begin_pairing(identity::now());
        // Successful pairings keep the record active and its epoch unchanged. A begin that is
        // refused is skipped.
        if (ticket) (void)mac->end_pairing(*ticket, true);
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(passed.load(), 80) << "writes that keep the record leave the lease valid";
}

} // namespace
