// The keychain store against a real Secret Service: a gnome-keyring daemon on a private session bus
// that this test starts (dbus-run-session) with its keyrings in a temporary home.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <thread>

#include "Adapters/MacIdentityStore.hpp"
#include "platform_fixtures.hpp"

// Used only by RealDaemon, which copies the parent's environment, minus the variables it overrides
// or drops, into the child's envp.
extern char** environ;

namespace {

// This variable both marks the inner run and carries the path of the marker file the inner test
// writes at its end. Every other test skips when it is set, so the child process runs only
// InsidePrivateSession.
constexpr const char* kInner = "KORVAN_KEYRING_INNER_DONE";

// Each save call passes the SHA-256 of the content it expects to replace, and the store answers
// stale when that no longer matches.
std::vector<std::uint8_t> digest_of(std::string_view data) {
    std::vector<std::uint8_t> out(32);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

// A view over the string's own bytes, so the string must outlive the span. Literals do.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Tries each ':'-separated PATH entry, using "/usr/bin:/bin" when PATH is unset. The `start <=
// size` bound lets the last entry be tried, and `end + 1` past the end stops the loop. For "/a:/b"
// it checks "/a/name" and then "/b/name".
bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        if (::access((dirs.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// Runs inside the private session: only when the outer test started this program for it.
TEST(SecretServiceKeychain, InsidePrivateSession) {
    const char* done = std::getenv(kInner);
    if (!done)
        GTEST_SKIP() << "runs only inside the session SecretServiceKeychain.RealDaemon starts";
    // The inner test runs in a child with fresh HOME and XDG directories, so the temporary keyring
    // starts with no item for this service.
    ASSERT_TRUE(platform::secretServiceAvailable());

    fixtures::TempDir dir;
    auto opened = MacIdentityStore::open("org.korvan.test.identity.v1", dir.path() / "identity",
                                         platform::secretServiceKeychain());
    ASSERT_TRUE(opened);
    auto& store = **opened;
    // A load with nothing stored succeeds but holds no value, which is distinct from an error.
    auto empty = store.load();
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_value());

    // A save with no expected digest only creates. Once "first" exists, the second such save is
    // stale. A save with d1 replaces "first", and reusing d1 after that is stale because the
    // content is now "second".
    ASSERT_TRUE(store.save(std::nullopt, bytes("first")));
    EXPECT_EQ(store.save(std::nullopt, bytes("again")).error(),
              MacIdentityStore::StoreError::stale());
    auto d1 = digest_of("first");
    ASSERT_TRUE(store.save(std::span<const std::uint8_t>(d1), bytes("second")));
    EXPECT_EQ(store.save(std::span<const std::uint8_t>(d1), bytes("third")).error(),
              MacIdentityStore::StoreError::stale());
    auto loaded = store.load();
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ((*loaded)->view(), "second");

    // A second store keeps what it read until the service signals a change: loads that find
    // nothing changed do not reach the service, and a document the first store replaces is seen.
    {
        int reads = 0;
        platform::Keychain counted = platform::secretServiceKeychain();
        // The original copy is captured by value, so the wrapper counts one call and forwards to
        // the real service rather than to itself.
        counted.copy = [&reads, copy = counted.copy](const platform::KeychainQuery& q, bool allow) {
            ++reads;
            return copy(q, allow);
        };
        auto watching = MacIdentityStore::open("org.korvan.test.identity.v1",
                                               dir.path() / "identity", counted);
        ASSERT_TRUE(watching);
        for (int i = 0; i < 5; ++i) {
            auto kept = (*watching)->load();
            ASSERT_TRUE(kept && kept->has_value());
            EXPECT_EQ((*kept)->view(), "second");
        }
        // Five loads but one service read: every load after the first was answered from what the
        // store kept.
        EXPECT_EQ(reads, 1);
        auto d2 = digest_of("second");
        ASSERT_TRUE(store.save(std::span<const std::uint8_t>(d2), bytes("third")));
        std::string seen;
        // The change reaches the watching store asynchronously, so this polls every 10 ms for up
        // to 10 s and stops as soon as "third" is seen.
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             seen != "third" && std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
            auto now = (*watching)->load();
            ASSERT_TRUE(now && now->has_value());
            seen = std::string((*now)->view());
        }
        EXPECT_EQ(seen, "third");
    }

    // The item is a generic item with service, account and label.
    GError* error = nullptr;
    // The checks below query the service directly through libsecret, bypassing the store.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_TRUE(service);
    // The table has no destroy functions and holds static strings, so unref frees nothing inside
    // it.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, (gpointer) "service", (gpointer) "org.korvan.test.identity.v1");
    g_hash_table_insert(attributes, (gpointer) "account", (gpointer) "mac-vault-v1");
    GList* items = secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL,
                                              nullptr, &error);
    // Exactly one item: the three successful saves replaced the item rather than adding items.
    ASSERT_EQ(g_list_length(items), 1u);
    gchar* label = secret_item_get_label(static_cast<SecretItem*>(items->data));
    EXPECT_STREQ(label, "Tandemdesk prototype identity and trust");
    g_free(label);
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attributes);

    // Locked, with interaction forbidden: the keychain status comes back instead of a prompt.
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_TRUE(collection);
    GList* to_lock = g_list_append(nullptr, collection);
    // Locking the default collection must lock at least one object, or the next check would not
    // exercise the locked path.
    ASSERT_GE(secret_service_lock_sync(service, to_lock, nullptr, nullptr, &error), 1);
    g_list_free(to_lock);
    g_object_unref(collection);
    store.setAllowInteraction(false);
    EXPECT_EQ(store.load().error(),
              MacIdentityStore::StoreError::unavailable(platform::errSecInteractionNotAllowed));
    g_object_unref(service);

    // Written only after every assertion passed, because a failing ASSERT returns early. The outer
    // test treats a missing file as an unfinished run.
    std::ofstream(done) << "ok";
}

TEST(SecretServiceKeychain, RealDaemon) {
    // Without this skip, the child would start yet another private session.
    if (std::getenv(kInner)) GTEST_SKIP() << "inner run";
    for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon"}) {
        if (!on_path(tool)) {
            GTEST_SKIP() << tool << " is not installed: no real Secret Service to test against";
        }
    }
    fixtures::TempDir home;
    // The runtime directory is owner-only. It becomes XDG_RUNTIME_DIR for the child's bus and
    // keyring daemon.
    auto runtime = home.path() / "run";
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    auto marker = home.path() / "inner-done";

    // The child re-executes this same test binary, found through Linux's /proc.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> env = {
        "HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
        "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
        "XDG_RUNTIME_DIR=" + runtime.string(), std::string(kInner) + "=" + marker.string()};
    // Copies the parent environment except for variables pointing at the user's real home, bus,
    // display or keyring, and any inherited kInner. The XDG_ prefix also drops the parent's
    // XDG_RUNTIME_DIR, so the values set above are not duplicated. The goto jumps past the append.
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        for (const char* drop : {"HOME=", "XDG_", "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY=",
                                 "WAYLAND_DISPLAY=", "GNOME_KEYRING", kInner}) {
            if (v.starts_with(drop)) goto skip;
        }
        env.emplace_back(v);
    skip:;
    }
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // Pipes a password on stdin to unlock a new login keyring with only the secrets component on
    // the private bus. Only if that succeeds does it exec this binary ($0 is `self`, the argument
    // after the script), filtered to the inner test.
    std::string script =
        "printf %s korvan-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null "
        "&& exec \"$0\" --gtest_filter=SecretServiceKeychain.InsidePrivateSession";
    std::vector<std::string> args = {"dbus-run-session", "--", "sh", "-c", script, self};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t child = -1;
    ASSERT_EQ(posix_spawnp(&child, "dbus-run-session", nullptr, nullptr, argv.data(), envp.data()),
              0);
    int status = 0;
    // Both checks are needed: a skipped inner test also exits 0, but it writes no marker.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "inner run failed: " << status;
    EXPECT_TRUE(std::filesystem::exists(marker)) << "the inner test did not run to its end";
}

// With no session bus answering, the live keychain falls back to private files.
TEST(LiveKeychain, FallsBackToFilesWithoutSecretService) {
    if (std::getenv(kInner)) GTEST_SKIP() << "inner run";
    fixtures::TempDir dir;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "no-bus").string()).c_str(),
             1);
    platform::Keychain keychain = platform::liveKeychain(dir.path() / "keychain");
    platform::KeychainQuery q{"svc", "acct"};
    EXPECT_EQ(keychain.add(q, "label", bytes("doc")), platform::errSecSuccess);
    EXPECT_EQ(keychain.copy(q, false).data->view(), "doc");
    // A non-empty keychain directory shows the document went to files.
    EXPECT_FALSE(std::filesystem::is_empty(dir.path() / "keychain"));
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// Without a session bus the file store serves at once and nothing is started: a dbus-launch on the
// PATH (which GIO would run to start a bus of its own) leaves a mark when it runs.
TEST(LiveKeychain, WithoutASessionBusStartsNothing) {
    if (std::getenv(kInner)) GTEST_SKIP() << "inner run";
    fixtures::TempDir dir;
    const auto bin = dir.path() / "bin";
    const auto mark = dir.path() / "launched";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "dbus-launch") << "#!/bin/sh\ntouch '" << mark.string() << "'\nexit 1\n";
    std::filesystem::permissions(bin / "dbus-launch", std::filesystem::perms::owner_all);
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    // Each variable is saved, with nullopt meaning unset, so the loop at the end can restore or
    // unset it exactly.
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "PATH", "DISPLAY"}) {
        const char* value = std::getenv(name);
        saved.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1); // no bus socket in it
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("DISPLAY", ":99", 1); // GIO starts a bus of its own only for an X11 session

    // A shared link lets the test read which backend the keychain chose after the add.
    auto link = std::make_shared<platform::SecretServiceLink>();
    platform::Keychain keychain = platform::liveKeychain(dir.path() / "keychain", link);
    platform::KeychainQuery q{"svc", "acct"};
    EXPECT_EQ(keychain.add(q, "label", bytes("doc")), platform::errSecSuccess);
    EXPECT_EQ(link->state(), platform::SecretServiceLink::State::absent);
    EXPECT_FALSE(std::filesystem::exists(mark)) << "a bus daemon was started";
    // Only the directory and link that actually fell back report file use. A fresh link for
    // another directory does not.
    EXPECT_TRUE(platform::liveKeychainUsesFiles(dir.path() / "keychain", q, *link));
    platform::SecretServiceLink unknown;
    EXPECT_FALSE(platform::liveKeychainUsesFiles(dir.path() / "elsewhere", q, unknown));
    EXPECT_FALSE(std::filesystem::is_empty(dir.path() / "keychain"));

    // Restores the process environment, since later tests in the same process read these
    // variables.
    for (const auto& s : saved) {
        if (s.value)
            ::setenv(s.name, s.value->c_str(), 1);
        else
            ::unsetenv(s.name);
    }
}

} // namespace
