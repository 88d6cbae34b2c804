// The live keychain on a session bus where the Secret Service is missing or does not answer: every
// call returns within the link's bound, the private file store takes over, and a service that did
// not answer is not asked again. The bound is the product's, on a fake clock that the stand-in
// service moves past it whenever it leaves a call unanswered, so no test waits for it. The whole
// program talks to one private bus of its own; libsecret keeps a service it once connected to for
// the process, so the tests run in the order written.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Keychain.hpp"
#include "private_bus.hpp"

namespace {

using platform::KeychainQuery;
using State = platform::SecretServiceLink::State;

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The session bus of this program, on which nothing is started on demand.
const fixtures::PrivateBus& sessionBus() {
    static const fixtures::PrivateBus bus(fixtures::PrivateBus::Kind::bare);
    static const bool installed =
        bus.ok() && ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1) == 0;
    (void)installed;
    return bus;
}

// A stand-in Secret Service on the session bus. silent: it holds the name and answers nothing.
// sessionsOnly: it opens sessions, so connecting succeeds, and leaves every other call unanswered,
// as a service waiting on a prompt nobody can see does. Each call left unanswered runs onIgnored.
class FakeSecretService {
public:
    enum class Mode { silent, sessionsOnly };

    FakeSecretService(Mode mode, std::function<void()> onIgnored)
        : onIgnored_(std::move(onIgnored)) {
        peer_.emplace(sessionBus().address());
        if (!peer_->connection()) return;
        if (mode == Mode::silent) {
            g_dbus_connection_add_filter(peer_->connection(), &dropCalls, this, nullptr);
        } else {
            peer_->onThread([this] { serve(); });
        }
        owned_ = peer_->ownName("org.freedesktop.secrets");
    }
    ~FakeSecretService() {
        peer_.reset(); // and with it the peer's thread
        for (GDBusMethodInvocation* call : pending_)
            g_object_unref(call);
        if (info_) g_dbus_node_info_unref(info_);
    }

    bool ok() const { return owned_; }
    // Calls that reached the service and were never answered.
    int unanswered() const { return unanswered_; }

private:
    static GDBusMessage* dropCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                   gpointer self) {
        if (!incoming ||
            g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
            return message;
        auto* fake = static_cast<FakeSecretService*>(self);
        ++fake->unanswered_;
        g_object_unref(message);
        fake->onIgnored_();
        return nullptr;
    }

    void serve() {
        static const char* xml =
            "<node><interface name='org.freedesktop.Secret.Service'>"
            "<method name='OpenSession'><arg type='s' direction='in'/>"
            "<arg type='v' direction='in'/><arg type='v' direction='out'/>"
            "<arg type='o' direction='out'/></method>"
            "<method name='SearchItems'><arg type='a{ss}' direction='in'/>"
            "<arg type='ao' direction='out'/><arg type='ao' direction='out'/></method>"
            "<property name='Collections' type='ao' access='read'/></interface></node>";
        info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable service = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                auto* fake = static_cast<FakeSecretService*>(self);
                if (g_str_equal(method, "OpenSession")) {
                    const gchar* algorithm = nullptr;
                    GVariant* input = nullptr;
                    g_variant_get(parameters, "(&sv)", &algorithm, &input);
                    bool plain = g_str_equal(algorithm, "plain");
                    g_variant_unref(input);
                    if (!plain) {
                        g_dbus_method_invocation_return_dbus_error(
                            invocation, "org.freedesktop.DBus.Error.NotSupported", "plain only");
                        return;
                    }
                    g_dbus_method_invocation_return_value(
                        invocation, g_variant_new("(vo)", g_variant_new_string(""),
                                                  "/org/freedesktop/secrets/session/s1"));
                    return;
                }
                ++fake->unanswered_;
                fake->pending_.push_back(invocation); // kept, never answered
                fake->onIgnored_();
            },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
               gpointer) -> GVariant* { return g_variant_new_objv(nullptr, 0); },
            nullptr,
            {}};
        g_dbus_connection_register_object(peer_->connection(), "/org/freedesktop/secrets",
                                          info_->interfaces[0], &service, this, nullptr, nullptr);
    }

    std::function<void()> onIgnored_;
    GDBusNodeInfo* info_ = nullptr;
    std::vector<GDBusMethodInvocation*> pending_; // touched only on the peer's thread
    std::atomic<int> unanswered_{0};
    bool owned_ = false;
    std::optional<fixtures::BusPeer> peer_;
};

// The live keychain on a link with the product's bound, measured on a fake clock.
struct Keychains {
    fixtures::TempDir dir;
    platform::FakeClock clock;
    std::shared_ptr<platform::SecretServiceLink> link =
        std::make_shared<platform::SecretServiceLink>(platform::kSecretServiceBound, clock);
    platform::Keychain live = platform::liveKeychain(dir.path() / "keychain", link);

    std::filesystem::path files() const { return dir.path() / "keychain"; }
    // Moves the clock past the bound, for a service that has just left a call unanswered.
    std::function<void()> boundPasses() {
        return [this] { clock.advanceMs(platform::kSecretServiceBound.count() + 1); };
    }
};

constexpr const char* kSilentNotice = "did not answer within 10000 ms";

const KeychainQuery kItem{"org.korvan.test", "vault"};
const KeychainQuery kOther{"org.korvan.test", "other"};

// Stores, reads back and replaces kItem, then looks for kOther, all through the live keychain.
void useItems(platform::Keychain& keychain) {
    EXPECT_EQ(keychain.add(kItem, "label", bytes("first")), platform::errSecSuccess);
    EXPECT_EQ(keychain.add(kItem, "label", bytes("again")), platform::errSecDuplicateItem);
    EXPECT_EQ(keychain.update(kItem, bytes("second")), platform::errSecSuccess);
    auto read = keychain.copy(kItem, false);
    ASSERT_EQ(read.status, platform::errSecSuccess);
    EXPECT_EQ(read.data->view(), "second");
    EXPECT_EQ(keychain.copy(kOther, false).status, platform::errSecItemNotFound);
    EXPECT_EQ(keychain.update(kOther, bytes("x")), platform::errSecItemNotFound);
}

} // namespace

TEST(BoundedKeychain, WithoutSecretServiceTheFilesServeAndSaySoOnce) {
    ASSERT_TRUE(sessionBus().ok());
    Keychains k; // an absent service answers at once: no bound is hit
    testing::internal::CaptureStderr();
    useItems(k.live);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(k.link->state(), State::absent);
    EXPECT_FALSE(std::filesystem::is_empty(k.files()));
    EXPECT_EQ(said, "korvan: no Secret Service answers on the session bus; secrets are kept in "
                    "private files in " +
                        k.files().string() + "\n");
    EXPECT_EQ(platform::secretServiceKeychain(k.link).copy(kItem, false).status,
              platform::errSecNotAvailable);
}

TEST(BoundedKeychain, SilentServiceIsGivenUpOnceAndNotAskedAgain) {
    Keychains k;
    FakeSecretService service(FakeSecretService::Mode::silent, k.boundPasses());
    ASSERT_TRUE(service.ok());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(platform::secretServiceAvailable(*k.link));
    EXPECT_EQ(k.link->state(), State::silent);
    int asked = service.unanswered();
    EXPECT_GT(asked, 0);
    useItems(k.live);
    EXPECT_EQ(platform::secretServiceKeychain(k.link).add(kOther, "label", bytes("x")),
              platform::errSecNotAvailable);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(service.unanswered(), asked);
    EXPECT_EQ(said, "korvan: the Secret Service did not answer within 10000 ms; secrets are kept "
                    "in private files in " +
                        k.files().string() + "\n");
}

// The first start that hangs for good without the bound: the service opens a session, then never
// answers the store (its prompt has nowhere to appear).
TEST(BoundedKeychain, ServiceThatConnectsButNeverStoresFallsBackToFiles) {
    Keychains k;
    FakeSecretService service(FakeSecretService::Mode::sessionsOnly, k.boundPasses());
    ASSERT_TRUE(service.ok());
    ASSERT_TRUE(platform::secretServiceAvailable(*k.link));
    // While it answers, what was read counts as changed at least once a minute.
    platform::Keychain keychain = platform::secretServiceKeychain(k.link);
    k.clock.setNs(0);
    const auto first = keychain.version(kItem);
    ASSERT_TRUE(first.has_value());
    k.clock.advanceMs(59'999);
    EXPECT_EQ(keychain.version(kItem), first);
    k.clock.advanceMs(1);
    EXPECT_NE(keychain.version(kItem), first);
    testing::internal::CaptureStderr();
    useItems(k.live);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(k.link->state(), State::silent);
    EXPECT_EQ(service.unanswered(), 1); // the first store's search; nothing after it
    EXPECT_NE(said.find(kSilentNotice), std::string::npos) << said;
}

// The next start: the item a start before kept in files is found there, and the service, which
// has no copy of it, is not asked at all.
TEST(BoundedKeychain, AnItemKeptInFilesStaysThere) {
    Keychains k;
    FakeSecretService service(FakeSecretService::Mode::sessionsOnly, k.boundPasses());
    ASSERT_TRUE(service.ok());
    ASSERT_EQ(platform::fileKeychain(k.files()).add(kItem, "label", bytes("kept")),
              platform::errSecSuccess);
    EXPECT_EQ(k.live.copy(kItem, false).data->view(), "kept");
    EXPECT_EQ(k.live.add(kItem, "label", bytes("again")), platform::errSecDuplicateItem);
    EXPECT_EQ(k.live.update(kItem, bytes("newer")), platform::errSecSuccess);
    EXPECT_EQ(platform::fileKeychain(k.files()).copy(kItem, false).data->view(), "newer");
    EXPECT_EQ(service.unanswered(), 0);
    EXPECT_EQ(k.link->state(), State::unknown);
}
