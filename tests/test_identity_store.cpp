/*
 * Exercises MacIdentityStore against an in-memory keychain fake and against a file-backed
 * keychain. It checks that saves are compare-and-swap on a SHA-256 digest of the stored bytes, and
 * that loads are kept until the keychain reports a change. It also checks that a lock file and a
 * private directory guard every access. StoreFixture gives each test a fresh temporary directory
 * and keychain. Its stored() reads the keychain directly, so assertions see what was actually
 * written. The FileKeychain tests check the file-backed keychain on its own: item status codes,
 * file modes and refusal of special files.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <thread>

#include "Adapters/MacIdentityStore.hpp"
#include "platform_fixtures.hpp"
#include "special_files.hpp"

namespace {

using StoreError = MacIdentityStore::StoreError;
using Bytes = std::vector<std::uint8_t>;

// Returns the 32-byte SHA-256 of data, the form a caller passes to save as the expected digest of
// what is currently stored.
Bytes digest_of(const Bytes& data) {
    Bytes out(32);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

// Copies the characters as bytes with no terminator, so text("b") is one byte and its digest
// matches what a store holding "b" compares against.
Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

struct StoreFixture : ::testing::Test {
    fixtures::TempDir dir;
    platform::MemoryKeychain keychain;
    // The service and account the store writes under; stored() and keychain.put address this same
    // item, which every assertion about the stored bytes relies on.
    platform::KeychainQuery item{"test.identity.v1", "mac-vault-v1"};

    // A failed open is recorded as a non-fatal failure and yields nullptr, because gtest's ASSERT
    // macros can only be used in functions returning void.
    std::unique_ptr<MacIdentityStore> open() {
        auto store =
            MacIdentityStore::open(item.service, dir.path() / "identity-v1", keychain.calls());
        EXPECT_TRUE(store);
        return store ? std::move(*store) : nullptr;
    }
    // An absent item reads as empty bytes, so an expectation of "nothing stored" compares equal to
    // an empty vector.
    Bytes stored() {
        auto found = keychain.item(item);
        if (!found) return {};
        return Bytes(found->data.span().begin(), found->data.span().end());
    }
};

// Adapts an owned optional digest to the optional span save takes; the span points into the
// caller's vector, which must outlive the save call.
std::optional<std::span<const std::uint8_t>> expect(const std::optional<Bytes>& digest) {
    if (!digest) return std::nullopt;
    return std::span<const std::uint8_t>(*digest);
}

TEST_F(StoreFixture, CompareAndSwap) {
    auto store = open();
    const Bytes v1 = text("{\"v\":1}"), v2 = text("{\"v\":2}"), v3 = text("{\"v\":3}");
    struct Case {
        const char* why;
        std::optional<Bytes> expected;
        Bytes data;
        std::optional<StoreError> error;
        Bytes after;
    };
    // The cases run in order on one store, each relying on the item the previous one left. After
    // case one v1 is stored, so only digest_of(v1) may replace it. After that swap the same digest
    // is stale, because the stored bytes are now v2. A 31-byte digest is stale, not an error of
    // its own. 262,144 bytes is the largest accepted document: one byte more is refused with
    // access even though the digest matches.
    const Case cases[] = {
        {"first save: no item, no digest adds it", std::nullopt, v1, std::nullopt, v1},
        {"no digest while an item exists is stale", std::nullopt, v2, StoreError::stale(), v1},
        {"digest of another document is stale", digest_of(v2), v2, StoreError::stale(), v1},
        {"a 31-byte digest is stale", Bytes(31, 0), v2, StoreError::stale(), v1},
        {"digest of the stored bytes replaces them", digest_of(v1), v2, std::nullopt, v2},
        {"the same digest again is stale", digest_of(v1), v3, StoreError::stale(), v2},
        {"262,145 bytes: access", digest_of(v2), Bytes(262145, 'x'), StoreError::access(), v2},
        {"262,144 bytes are accepted", digest_of(v2), Bytes(262144, 'x'), std::nullopt,
         Bytes(262144, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto saved = store->save(expect(c.expected), c.data);
        if (c.error) {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error(), *c.error);
        } else {
            EXPECT_TRUE(saved);
        }
        // Checked after every case, refused ones included, showing that a refused save leaves the
        // item exactly as it was.
        EXPECT_EQ(stored(), c.after);
    }
    // The store sets this label when it adds the item; one check after all cases covers it.
    EXPECT_EQ(keychain.item(item)->label, "Tandemdesk prototype identity and trust");
}

TEST_F(StoreFixture, MissingItemAndDisappearedItem) {
    auto store = open();
    // With no item, load succeeds with an empty optional: absence is not an error.
    auto loaded = store->load();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_value());
    // A save with a digest is stale when nothing is stored, mirroring the case where a save
    // without one is stale because something is.
    EXPECT_EQ(store->save(expect(digest_of(text("gone"))), text("new")).error(),
              StoreError::stale())
        << "a digest while no item exists";

    // An item written by another party, not through save, is loaded as-is; its label plays no part
    // in loading.
    keychain.put(item, "label", px::SecretBytes(std::string_view("abc")));
    loaded = store->load();
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ((*loaded)->view(), "abc");
}

TEST_F(StoreFixture, UnusableStoredValuesAndKeychainFailures) {
    auto store = open();
    keychain.put(item, "label", px::SecretBytes(Bytes(262145, 'x')));
    // A stored value over 262,144 bytes is refused as unavailable with status 0, which tells it
    // apart from a keychain status code.
    EXPECT_EQ(store->load().error(), StoreError::unavailable(0)) << "oversized stored value";
    // failWith makes later keychain calls return errSecIO, which load and save both pass through
    // inside unavailable.
    keychain.failWith(platform::errSecIO);
    EXPECT_EQ(store->load().error(), StoreError::unavailable(platform::errSecIO));
    EXPECT_EQ(store->save(std::nullopt, text("x")).error(),
              StoreError::unavailable(platform::errSecIO));
    // Even while the keychain fails, the oversized save reports access and not errSecIO, so the
    // size check comes before any keychain call.
    EXPECT_EQ(store->save(std::nullopt, Bytes(262145, 'x')).error(), StoreError::access())
        << "refused before anything is read";
}

TEST_F(StoreFixture, InteractionRule) {
    auto store = open();
    keychain.put(item, "label", px::SecretBytes(std::string_view("doc")));
    // A locked keychain needs a prompt to read. With interaction off, the store fails with
    // errSecInteractionNotAllowed and no prompt appears. With it on, the same load prompts once
    // and succeeds.
    keychain.setLocked(true);
    store->setAllowInteraction(false);
    EXPECT_EQ(store->load().error(),
              StoreError::unavailable(platform::errSecInteractionNotAllowed));
    EXPECT_EQ(keychain.prompts(), 0) << "no prompt while interaction is forbidden";
    store->setAllowInteraction(true);
    auto loaded = store->load();
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ(keychain.prompts(), 1);
}

// A keychain that tells when the item changes is read once per change; the comparison of a save
// still reads it, and one that cannot tell is read every time.
TEST_F(StoreFixture, LoadsKeepWhatWasReadUntilTheItemChanges) {
    auto store = open();
    auto load = [&] {
        auto loaded = store->load();
        return loaded && loaded->has_value() ? std::string((*loaded)->view()) : std::string("-");
    };
    keychain.put(item, "label", px::SecretBytes(std::string_view("a")));
    EXPECT_EQ(load(), "a");
    EXPECT_EQ(load(), "a");
    // Two loads of an unchanged item cost one keychain read; the second is answered from what the
    // store kept.
    EXPECT_EQ(keychain.reads(), 1);

    keychain.put(item, "label", px::SecretBytes(std::string_view("b"))); // another writer
    EXPECT_EQ(load(), "b");
    ASSERT_TRUE(store->save(expect(digest_of(text("b"))), text("c")));
    // Reads so far: one for "a", one for "b" after the other writer, and one by the save's
    // comparison even though "b" was just loaded, giving 3.
    EXPECT_EQ(keychain.reads(), 3) << "the save compared against a fresh read";
    EXPECT_EQ(load(), "c");
    EXPECT_EQ(load(), "c");
    // After the save, the first load of "c" reads once more, giving 4, and the second is served
    // from what was kept.
    EXPECT_EQ(keychain.reads(), 4);

    keychain.setLocked(true);
    store->setAllowInteraction(false);
    // Even with "c" kept and unchanged, a locked keychain without interaction makes load fail
    // rather than answer from the kept value.
    EXPECT_EQ(store->load().error(),
              StoreError::unavailable(platform::errSecInteractionNotAllowed));

    platform::Keychain unversioned = keychain.calls();
    // With version cleared, the keychain cannot report changes. The store reopened on it reads on
    // every load, as the before + 2 count shows.
    unversioned.version = nullptr;
    keychain.setLocked(false);
    store = std::move(*MacIdentityStore::open(item.service, dir.path() / "identity-v1",
                                              unversioned));
    const int before = keychain.reads();
    EXPECT_EQ(load(), "c");
    EXPECT_EQ(load(), "c");
    EXPECT_EQ(keychain.reads(), before + 2);
}

// A load that must not wait answers what is kept while the keychain says it is current, and
// otherwise refuses at once: without reading a keychain that may have to ask a service, and
// without waiting for a read another thread is in. A store that answers at once is still read.
TEST_F(StoreFixture, LoadsThatMustNotWaitNeverReachTheServiceOrWaitForAnotherThread) {
    keychain.put(item, "label", px::SecretBytes(std::string_view("a")));
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    platform::Keychain calls = keychain.calls();
    // Wraps copy so that the first call made while holding is set signals entered, then blocks
    // until release. This lets the test keep another thread inside a keychain read;
    // exchange(false) makes only that one call block.
    calls.copy = [&, copy = calls.copy](const platform::KeychainQuery& q, bool allow) {
        if (holding.exchange(false)) {
            entered.set_value();
            released.wait();
        }
        return copy(q, allow);
    };
    auto store = std::move(*MacIdentityStore::open(item.service, dir.path() / "identity-v1", calls));
    auto atOnce = [&] {
        // An AtOnce marks loads as must-not-wait only while it lives; this one is destroyed when
        // the lambda returns, as the active() check further down confirms.
        MacIdentityStore::AtOnce noWaiting;
        return store->load();
    };
    // With nothing kept, the must-not-wait load fails busy without touching the keychain.
    EXPECT_EQ(atOnce().error(), StoreError::busy()); // nothing kept yet
    EXPECT_EQ(keychain.reads(), 0);
    ASSERT_TRUE(store->load());
    auto kept = atOnce();
    ASSERT_TRUE(kept && kept->has_value());
    EXPECT_EQ((*kept)->view(), "a");

    keychain.put(item, "label", px::SecretBytes(std::string_view("b"))); // another writer
    // After the other writer, the kept "a" is no longer current, so the must-not-wait load refuses
    // with busy instead of reading; reads stays 1.
    EXPECT_EQ(atOnce().error(), StoreError::busy());
    EXPECT_EQ(keychain.reads(), 1);

    holding = true;
    std::thread reader([&] { EXPECT_TRUE(store->load()); });
    entered.get_future().wait(); // the reader holds the store, inside the keychain's read
    // While the reader thread is inside its read, the must-not-wait load fails busy instead of
    // waiting for that thread.
    EXPECT_EQ(atOnce().error(), StoreError::busy());
    release.set_value();
    reader.join();
    // The reader kept "b" once released, so must-not-wait now returns it without a read.
    EXPECT_EQ((*atOnce())->view(), "b");
    EXPECT_FALSE(MacIdentityStore::AtOnce::active()); // only while one lives

    auto files = std::move(*MacIdentityStore::open("svc.identity.v1", dir.path() / "files",
                                                   platform::fileKeychain(dir.path() / "kc")));
    ASSERT_TRUE(files->save(std::nullopt, text("f")));
    MacIdentityStore::AtOnce noWaiting;
    // fileKeychain is the kind that answers at once. With noWaiting alive and nothing loaded
    // before, this load still returns "f", where the fake keychain gave busy at the start of the
    // test.
    auto fromFiles = files->load();
    ASSERT_TRUE(fromFiles && fromFiles->has_value());
    EXPECT_EQ((*fromFiles)->view(), "f");
}

TEST_F(StoreFixture, LockHeldByAnotherProcess) {
    auto store = open();
    // Another process holds store.lock in the store directory. Load and save both fail with
    // access, and the save writes nothing to the keychain.
    fixtures::LockInOtherProcess holder(dir.path() / "identity-v1" / "store.lock");
    ASSERT_TRUE(holder.locked());
    EXPECT_EQ(store->load().error(), StoreError::access());
    EXPECT_EQ(store->save(std::nullopt, text("x")).error(), StoreError::access());
    EXPECT_FALSE(keychain.item(item)) << "nothing written without the lock";
    // After the holder process ends abnormally, load succeeds, so a lock left by a dead process
    // does not block the store.
    holder.crash();
    EXPECT_TRUE(store->load());
}

TEST_F(StoreFixture, LockFileMayNotBeALink) {
    auto store = open();
    // store.lock is a link to a path that does not exist. Load refuses with access, and the target
    // is not created, so opening the lock does not follow the link.
    std::filesystem::create_symlink(dir.path() / "target",
                                    dir.path() / "identity-v1" / "store.lock");
    EXPECT_EQ(store->load().error(), StoreError::access());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "target"));
}

TEST_F(StoreFixture, DirectoryChecks) {
    // Returns nullopt when open succeeds, the StoreError when it fails with one, and
    // unavailable(-1) as a marker for the other alternative of the error variant.
    auto error_of = [&](const std::filesystem::path& where) -> std::optional<StoreError> {
        auto store = MacIdentityStore::open(item.service, where, keychain.calls());
        if (store) return std::nullopt;
        if (auto* e = std::get_if<StoreError>(&store.error())) return *e;
        return StoreError::unavailable(-1); // a system error
    };
    auto fresh = dir.path() / "a" / "b" / "identity-v1";
    // Missing parents a and b are created along the way, and the new store directory gets mode
    // 0700.
    EXPECT_EQ(error_of(fresh), std::nullopt);
    struct stat st {};
    ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // An existing directory must be private: both 0755 and the group-writable 0720 are refused
    // with access.
    auto open_to_group = dir.path() / "group";
    std::filesystem::create_directory(open_to_group);
    ::chmod(open_to_group.c_str(), 0755);
    EXPECT_EQ(error_of(open_to_group), StoreError::access()) << "mode 0755";
    ::chmod(open_to_group.c_str(), 0720);
    EXPECT_EQ(error_of(open_to_group), StoreError::access()) << "group-writable";

    auto linked = dir.path() / "linked";
    std::filesystem::create_directory_symlink(fresh, linked);
    // The link is refused even though its target is the directory that passed the check above.
    EXPECT_EQ(error_of(linked), StoreError::access()) << "a symbolic link to a private directory";

    auto file = dir.path() / "file";
    { std::ofstream(file) << "x"; }
    EXPECT_EQ(error_of(file), StoreError::access()) << "not a directory";
}

TEST(IdentityStoreDefaults, DirectoryUnderDataHome) {
    fixtures::TempDir dir;
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    // defaultDirectory follows XDG_DATA_HOME; the variable is set only for this call and unset
    // after it.
    EXPECT_EQ(MacIdentityStore::defaultDirectory(), dir.path() / "Tandemdesk" / "identity-v1");
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_TRUE(MacIdentityStore::defaultNamespace.ends_with(".identity.v1"));
}

// The file store that stands in where no Secret Service answers.
TEST(FileKeychain, PrivateFilesWrittenWhole) {
    fixtures::TempDir dir;
    auto items = dir.path() / "keychain";
    platform::Keychain keychain = platform::fileKeychain(items);
    // The service contains "../", yet the check below finds exactly one file directly inside
    // items, so the query does not place the item outside that directory.
    platform::KeychainQuery q{"svc/../x", "acct"};
    const Bytes one = text("one"), two = text("two");
    // copy and update on a missing item give errSecItemNotFound, a second add gives
    // errSecDuplicateItem, and update replaces the data.
    EXPECT_EQ(keychain.copy(q, false).status, platform::errSecItemNotFound);
    EXPECT_EQ(keychain.update(q, one), platform::errSecItemNotFound);
    EXPECT_EQ(keychain.add(q, "label", one), platform::errSecSuccess);
    EXPECT_EQ(keychain.add(q, "label", two), platform::errSecDuplicateItem);
    EXPECT_EQ(keychain.update(q, two), platform::errSecSuccess);
    auto read = keychain.copy(q, false);
    ASSERT_EQ(read.status, platform::errSecSuccess);
    EXPECT_EQ(read.data->view(), "two");

    struct stat st {};
    ASSERT_EQ(::lstat(items.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    int files = 0;
    // Each item file is 0600 inside a 0700 directory. Finding one file after add and update shows
    // no temporary file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(items)) {
        ++files;
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(entry.path().extension(), ".item");
    }
    EXPECT_EQ(files, 1) << "no temporary file left behind";

    ::chmod(items.c_str(), 0755);
    // Once the directory is widened to 0755, copy fails rather than read from a directory that is
    // no longer private.
    EXPECT_NE(keychain.copy(q, false).status, platform::errSecSuccess) << "directory not private";
}

// An item path that holds no regular file is refused at once as a damaged item, never replaced.
TEST(FileKeychain, SpecialFileAtTheItemPath) {
    // For each special kind, the item file made by add is replaced by it. copy must return without
    // waiting and report errSecIO, and a new add must fail and leave the special file unchanged.
    for (const auto& special : special_files::kAll) {
        SCOPED_TRACE(special.why);
        fixtures::TempDir dir;
        auto items = dir.path() / "keychain";
        platform::Keychain keychain = platform::fileKeychain(items);
        platform::KeychainQuery q{"svc", "acct"};
        ASSERT_EQ(keychain.add(q, "label", text("one")), platform::errSecSuccess);
        // The directory holds only the one item, so the first entry is its path, whatever name the
        // keychain gave it.
        const auto item = std::filesystem::directory_iterator(items)->path();
        std::filesystem::remove(item);
        ASSERT_TRUE(special_files::place(special.kind, item));
        platform::KeychainRead read;
        EXPECT_TRUE(special_files::returnsWithoutWaiting([&] { read = keychain.copy(q, false); },
                                                         item));
        EXPECT_EQ(read.status, platform::errSecIO);
        EXPECT_NE(keychain.add(q, "label", text("two")), platform::errSecSuccess);
        EXPECT_TRUE(special_files::unchanged(special.kind, item));
    }
}

TEST(FileKeychain, BehindTheStore) {
    fixtures::TempDir dir;
    auto store = MacIdentityStore::open("svc.identity.v1", dir.path() / "identity",
                                        platform::fileKeychain(dir.path() / "keychain"));
    ASSERT_TRUE(store);
    auto& s = **store;
    const Bytes v1 = text("v1");
    ASSERT_TRUE(s.save(std::nullopt, v1));
    // The first save adds with no digest and the second replaces using v1's digest, so the file
    // keychain carries the store's full compare-and-swap path.
    ASSERT_TRUE(s.save(expect(digest_of(v1)), text("v2")));
    auto loaded = s.load();
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ((*loaded)->view(), "v2");
}

} // namespace
