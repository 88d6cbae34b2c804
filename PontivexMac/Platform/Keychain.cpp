#include "Platform/Keychain.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
// The item paths API reads an item in two calls, without an object (and its bus subscriptions)
// per item found; it is part of libsecret's unstable set.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "Platform/Files.hpp"
#include "crypto.hpp"
#include "files.hpp"
#include "text.hpp"

namespace platform {
namespace {

// ---- Secret Service -------------------------------------------------------------------------

constexpr const char* kContentType = "application/octet-stream";

const SecretSchema* itemSchema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.korvan.Tandemdesk.GenericPassword";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0].name = "service";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[1].name = "account";
        s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct HashUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ItemListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct StrvFree {
    void operator()(gchar** v) const { g_strfreev(v); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashUnref>;
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

std::int32_t statusOf(const GError* error) {
    if (!error) return errSecIO;
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
        return errSecInteractionNotAllowed;
    }
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) return errSecAuthFailed;
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) return errSecNotAvailable;
    return errSecIO;
}

// A connection of the worker's own, with an open session: not libsecret's shared instance, so one
// made after the service came back on the bus is really new.
ServicePtr connectService() {
    GError* raw = nullptr;
    ServicePtr service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    return service;
}

AttributesPtr attributesOf(const KeychainQuery& query) {
    return AttributesPtr(secret_attributes_build(itemSchema(), "service", query.service.c_str(),
                                                 "account", query.account.c_str(), nullptr));
}

// Finds the first matching item; status errSecItemNotFound when there is none.
ItemListPtr search(SecretService* service, const KeychainQuery& query, SecretSearchFlags flags,
                   std::int32_t& status) {
    GError* raw = nullptr;
    AttributesPtr attributes = attributesOf(query);
    ItemListPtr items(
        secret_service_search_sync(service, itemSchema(), attributes.get(), flags, nullptr, &raw));
    ErrorPtr error(raw);
    if (error) {
        status = statusOf(error.get());
        return nullptr;
    }
    status = items ? errSecSuccess : errSecItemNotFound;
    return items;
}

ValuePtr valueOf(std::span<const std::uint8_t> data) {
    return ValuePtr(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                     static_cast<gssize>(data.size()), kContentType));
}

KeychainRead serviceCopy(SecretService* service, const KeychainQuery& query,
                         bool allowInteraction) {
    if (!service) return {errSecNotAvailable, std::nullopt};
    GError* raw = nullptr;
    gchar** unlockedRaw = nullptr;
    gchar** lockedRaw = nullptr;
    AttributesPtr attributes = attributesOf(query);
    const bool searched = secret_service_search_for_dbus_paths_sync(
        service, itemSchema(), attributes.get(), nullptr, &unlockedRaw, &lockedRaw, &raw);
    StrvPtr unlocked(unlockedRaw), locked(lockedRaw);
    ErrorPtr error(raw);
    if (!searched) return {statusOf(error.get()), std::nullopt};
    const gchar* path = unlocked && unlocked.get()[0] ? unlocked.get()[0] : nullptr;
    if (!path) {
        if (!locked || !locked.get()[0]) return {errSecItemNotFound, std::nullopt};
        if (!allowInteraction) return {errSecInteractionNotAllowed, std::nullopt};
        // Unlocking may ask the user; one who declines leaves the item locked.
        const gchar* paths[] = {locked.get()[0], nullptr};
        const gint opened =
            secret_service_unlock_dbus_paths_sync(service, paths, nullptr, nullptr, &raw);
        error.reset(raw);
        if (opened < 1) return {error ? statusOf(error.get()) : errSecAuthFailed, std::nullopt};
        path = locked.get()[0];
    }
    raw = nullptr;
    ValuePtr value(secret_service_get_secret_for_dbus_path_sync(service, path, nullptr, &raw));
    error.reset(raw);
    if (error) return {statusOf(error.get()), std::nullopt};
    if (!value) return {errSecIO, std::nullopt};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return {errSecSuccess,
            px::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes), length))};
}

std::int32_t serviceUpdate(SecretService* service, const KeychainQuery& query,
                           std::span<const std::uint8_t> data) {
    if (!service) return errSecNotAvailable;
    std::int32_t status;
    ItemListPtr items = search(service, query, SECRET_SEARCH_NONE, status);
    if (!items) return status;
    GError* raw = nullptr;
    ValuePtr value = valueOf(data);
    auto* item = static_cast<SecretItem*>(items->data);
    bool stored = secret_item_set_secret_sync(item, value.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (!stored) return statusOf(error.get());
    // A new secret is not signalled by the service, a label set is (ItemChanged): setting the
    // label the item has tells every process that keeps what it read that the item changed.
    if (gchar* label = secret_item_get_label(item)) {
        secret_item_set_label_sync(item, label, nullptr, nullptr);
        g_free(label);
    }
    return errSecSuccess;
}

std::int32_t serviceAdd(SecretService* service, const KeychainQuery& query, std::string_view label,
                        std::span<const std::uint8_t> data) {
    if (!service) return errSecNotAvailable;
    std::int32_t status;
    if (search(service, query, SECRET_SEARCH_NONE, status)) return errSecDuplicateItem;
    if (status != errSecItemNotFound) return status;
    GError* raw = nullptr;
    AttributesPtr attributes = attributesOf(query);
    ValuePtr value = valueOf(data);
    std::string labelText(label);
    bool stored = secret_service_store_sync(service, itemSchema(), attributes.get(),
                                            SECRET_COLLECTION_DEFAULT, labelText.c_str(),
                                            value.get(), nullptr, &raw);
    ErrorPtr error(raw);
    return stored ? errSecSuccess : statusOf(error.get());
}

// What the worker's bus filter has seen, shared with the filter, which runs on the bus
// connection's own thread and may outlive the worker by one message.
struct SeenChanges {
    std::atomic<std::uint64_t> any{0};
    std::atomic<std::uint64_t> owners{0}; // the service's owner on the bus changed
};

constexpr const char* kServiceName = "org.freedesktop.secrets";

// Counts what may change an item: every signal of the service's own interfaces, property changes
// of its objects (a collection locked or unlocked), and the service leaving or joining the bus.
// Runs as each message arrives, so a change the service signalled before answering a call is
// counted before that answer is seen.
GDBusMessage* noteChanges(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                          gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL)
        return message;
    auto& seen = **static_cast<std::shared_ptr<SeenChanges>*>(data);
    const char* interface = g_dbus_message_get_interface(message);
    const char* path = g_dbus_message_get_path(message);
    const char* member = g_dbus_message_get_member(message);
    if (!interface || !path || !member) return message;
    if (g_str_has_prefix(interface, "org.freedesktop.Secret.") ||
        (std::strcmp(interface, "org.freedesktop.DBus.Properties") == 0 &&
         g_str_has_prefix(path, "/org/freedesktop/secrets"))) {
        seen.any.fetch_add(1);
    } else if (std::strcmp(interface, "org.freedesktop.DBus") == 0 &&
               std::strcmp(member, "NameOwnerChanged") == 0) {
        const char* name = g_dbus_message_get_arg0(message);
        if (name && std::strcmp(name, kServiceName) == 0) {
            seen.owners.fetch_add(1);
            seen.any.fetch_add(1);
        }
    }
    return message;
}

void ignoreSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                  GVariant*, gpointer) {}

} // namespace

// One thread with a main loop of its own: it holds the connection to the service and runs the
// calls one after another; between calls it sleeps in the loop and costs nothing.
class SecretServiceLink::Worker : public std::enable_shared_from_this<Worker> {
public:
    // A worker whose thread runs; none when no thread could be started.
    static std::shared_ptr<Worker> start() {
        auto worker = std::shared_ptr<Worker>(new Worker());
        try {
            worker->thread_ = std::thread([worker] { worker->run(); });
        } catch (const std::system_error&) {
            return nullptr;
        }
        return worker;
    }
    ~Worker() {
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    // Runs work on the worker with the current connection (none when the service could not be
    // reached) and waits for it at most bound on clock: nothing when it did not finish in time.
    // The work owns what it works on, so a call given up on finishes, or stays blocked, on its own.
    template <class T>
    std::optional<T> call(Clock& clock, std::chrono::milliseconds bound,
                          std::function<T(SecretService*)> work) {
        struct Slot {
            std::mutex mutex;
            std::condition_variable done;
            std::optional<T> value;
            std::uint64_t moves = 0; // times a clock moved by hand said so
        };
        auto slot = std::make_shared<Slot>();
        const std::uint64_t deadline =
            clock.nowNs() +
            static_cast<std::uint64_t>(std::chrono::nanoseconds(bound).count());
        // The clock is never read under the slot's lock: a clock moved by hand tells its watchers
        // under a lock of its own.
        const Clock::Token watching = clock.watch([slot] {
            std::lock_guard lock(slot->mutex);
            ++slot->moves;
            slot->done.notify_all();
        });
        post([self = shared_from_this(), slot, work = std::move(work)] {
            T value = work(self->service());
            std::lock_guard lock(slot->mutex);
            slot->value.emplace(std::move(value));
            slot->done.notify_all();
        });
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(slot->mutex);
            seen = slot->moves;
        }
        std::optional<T> answer;
        for (;;) {
            const std::uint64_t now = clock.nowNs();
            std::unique_lock lock(slot->mutex);
            if (slot->value || now >= deadline) {
                answer = std::move(slot->value);
                break;
            }
            slot->done.wait_for(lock, std::chrono::nanoseconds(deadline - now),
                                [&] { return slot->value.has_value() || slot->moves != seen; });
            seen = slot->moves;
        }
        clock.unwatch(watching);
        return answer;
    }

    // Whether the bus filter and subscriptions are in place (set on the worker by connecting).
    bool watching() const noexcept { return watching_.load(); }
    std::uint64_t changes() const noexcept { return seen_->any.load(); }

    // Ends the loop once the calls before it have run; join waits for that, otherwise the thread
    // is left to end on its own (it may be stuck in a call that never returns).
    void stop(bool join) {
        post([self = shared_from_this()] {
            self->unwatch();
            self->service_.reset();
            g_main_loop_quit(self->loop_);
        });
        if (join && thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
            thread_.join();
        } else if (thread_.joinable()) {
            thread_.detach();
        }
    }

private:
    Worker() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

    void run() {
        ::pthread_setname_np(::pthread_self(), "secret-service");
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        // What dropping the connection left to run here (its subscriptions' clean-up).
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
    }

    void post(std::function<void()> job) {
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(job)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    // The connection, made again when the service changed owners since it was made (a service
    // that restarted knows nothing of the old session). Worker thread only.
    SecretService* service() {
        const std::uint64_t owners = seen_->owners.load();
        if (!service_ || owners != ownersAtConnect_) {
            ownersAtConnect_ = owners;
            service_ = connectService();
            if (service_ && !watching_) watch();
        }
        return service_.get();
    }

    void watch() {
        bus_ = g_dbus_proxy_get_connection(G_DBUS_PROXY(service_.get()));
        if (!bus_) return;
        g_object_ref(bus_);
        filter_ = g_dbus_connection_add_filter(
            bus_, &noteChanges, new std::shared_ptr<SeenChanges>(seen_),
            [](gpointer data) { delete static_cast<std::shared_ptr<SeenChanges>*>(data); });
        // The subscriptions have the bus route these signals here; the filter counts them.
        subscriptions_[0] = g_dbus_connection_signal_subscribe(
            bus_, kServiceName, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            &ignoreSignal, nullptr, nullptr);
        subscriptions_[1] = g_dbus_connection_signal_subscribe(
            bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            "/org/freedesktop/DBus", kServiceName, G_DBUS_SIGNAL_FLAGS_NONE, &ignoreSignal,
            nullptr, nullptr);
        watching_ = true;
    }

    void unwatch() {
        if (!bus_) return;
        watching_ = false;
        for (guint& id : subscriptions_)
            if (id) g_dbus_connection_signal_unsubscribe(bus_, std::exchange(id, 0));
        g_dbus_connection_remove_filter(bus_, filter_);
        g_object_unref(std::exchange(bus_, nullptr));
    }

    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
    std::shared_ptr<SeenChanges> seen_ = std::make_shared<SeenChanges>();
    std::atomic<bool> watching_{false};
    // Worker thread only:
    ServicePtr service_;
    std::uint64_t ownersAtConnect_ = 0;
    GDBusConnection* bus_ = nullptr;
    guint filter_ = 0;
    guint subscriptions_[2] = {0, 0};
};

namespace {

// One call into the Secret Service, when it answers: nothing when it is absent, or when it did not
// answer this call in time (and is then not asked again).
template <class T>
std::optional<T> askService(SecretServiceLink& link, std::function<T(SecretService*)> work) {
    if (link.probe() != SecretServiceLink::State::answers) return std::nullopt;
    std::optional<T> answer =
        link.worker()->call(link.clock(), link.bound(), std::move(work));
    if (!answer) link.markSilent();
    return answer;
}

// ---- Files ----------------------------------------------------------------------------------

// Items larger than this are not read into memory at all.
constexpr std::size_t kMaxFileItem = 4 * 1024 * 1024;

// The item's file: a digest of service and account, so neither can name a path.
std::filesystem::path itemFile(const std::filesystem::path& directory, const KeychainQuery& query) {
    std::string key = query.service + '\0' + query.account;
    return directory / (text::hex(crypto::sha256({crypto::bytes(key)})) + ".item");
}

bool usableDirectory(const std::filesystem::path& directory) {
    if (createPrivateDirectory(directory)) return false;
    auto status = directoryStatus(directory);
    return status && isPrivate(*status);
}

KeychainRead fileCopy(const std::filesystem::path& directory, const KeychainQuery& query) {
    if (!usableDirectory(directory)) return {errSecIO, std::nullopt};
    bool missing = false;
    auto opened = files::open_regular(itemFile(directory, query), O_NOFOLLOW, &missing);
    if (!opened) return {missing ? errSecItemNotFound : errSecIO, std::nullopt};
    const files::Fd file = std::move(*opened);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 ||
        static_cast<std::uint64_t>(st.st_size) > kMaxFileItem) {
        return {errSecIO, std::nullopt};
    }
    px::SecretBytes data(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::read(file.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {errSecIO, std::nullopt};
        done += static_cast<std::size_t>(n);
    }
    return {errSecSuccess, std::move(data)};
}

std::int32_t fileWrite(const std::filesystem::path& directory, const KeychainQuery& query,
                       std::span<const std::uint8_t> data, bool mustExist) {
    if (!usableDirectory(directory)) return errSecIO;
    std::filesystem::path file = itemFile(directory, query);
    struct stat st {};
    bool exists = ::lstat(file.c_str(), &st) == 0;
    if (mustExist && !exists) return errSecItemNotFound;
    if (!mustExist && exists) return errSecDuplicateItem;
    std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    return files::write_file_atomically(file, bytes) ? errSecSuccess : errSecIO;
}

// Whether this session has a bus at all: its address in the environment, or the user bus socket
// in the runtime directory, where GIO looks next. Without one nothing is asked: GIO would start a
// bus daemon of its own, and the keyring daemon with it, both outliving the program.
bool sessionBusExists() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') return false;
    struct stat st {};
    const std::string socket = std::string(runtime) + "/bus";
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

} // namespace

const std::shared_ptr<SecretServiceLink>& SecretServiceLink::process() {
    // Never destroyed: its worker may be talking to the bus while the process exits.
    static const auto* link = new std::shared_ptr<SecretServiceLink>(
        std::make_shared<SecretServiceLink>());
    return *link;
}

SecretServiceLink::~SecretServiceLink() {
    // A worker stuck in a call that was given up on cannot be waited for.
    if (worker_) worker_->stop(state() != State::silent);
}

SecretServiceLink::State SecretServiceLink::probe() {
    if (state() != State::unknown) return state();
    std::lock_guard lock(probing_);
    if (state() != State::unknown) return state();
    if (!sessionBusExists()) {
        State expected = State::unknown;
        state_.compare_exchange_strong(expected, State::absent);
        return state();
    }
    if (!worker_) worker_ = Worker::start();
    std::optional<bool> connected;
    if (worker_)
        connected =
            worker_->call<bool>(clock_, bound_, [](SecretService* service) { return service; });
    State found = !connected ? State::silent : *connected ? State::answers : State::absent;
    // A call given up on meanwhile has the last word.
    State expected = State::unknown;
    state_.compare_exchange_strong(expected, found);
    return state();
}

std::optional<std::uint64_t> SecretServiceLink::changes() const {
    if (state() != State::answers || !worker_->watching()) return std::nullopt;
    return worker_->changes();
}

bool secretServiceAvailable(SecretServiceLink& link) {
    return link.probe() == SecretServiceLink::State::answers;
}

Keychain secretServiceKeychain(std::shared_ptr<SecretServiceLink> link) {
    return {
        [link](const KeychainQuery& q, bool allow) {
            return askService<KeychainRead>(*link,
                                            [q, allow](SecretService* service) {
                                                return serviceCopy(service, q, allow);
                                            })
                .value_or(KeychainRead{errSecNotAvailable, std::nullopt});
        },
        [link](const KeychainQuery& q, std::span<const std::uint8_t> data) {
            return askService<std::int32_t>(*link,
                                            [q, bytes = px::SecretBytes(data)](
                                                SecretService* service) {
                                                return serviceUpdate(service, q, bytes.span());
                                            })
                .value_or(errSecNotAvailable);
        },
        [link](const KeychainQuery& q, std::string_view label, std::span<const std::uint8_t> data) {
            return askService<std::int32_t>(
                       *link,
                       [q, label = std::string(label),
                        bytes = px::SecretBytes(data)](SecretService* service) {
                           return serviceAdd(service, q, label, bytes.span());
                       })
                .value_or(errSecNotAvailable);
        },
        [link](const KeychainQuery&) -> std::optional<std::uint64_t> {
            auto changes = link->changes();
            if (!changes) return std::nullopt;
            // Also moves once a minute, so a service that fails to signal a change is read
            // again within that time.
            const std::uint64_t minutes = link->clock().nowNs() / (60 * kNanosPerSecond);
            return (*changes << 32) ^ minutes;
        },
        {}, // every read asks the service
    };
}

std::filesystem::path defaultFileKeychainDirectory() {
    return dataHome() / "Tandemdesk" / "keychain-v1";
}

std::filesystem::path fileKeychainItem(const std::filesystem::path& directory,
                                       const KeychainQuery& query) {
    return itemFile(directory, query);
}

bool liveKeychainUsesFiles(const std::filesystem::path& directory, const KeychainQuery& query,
                           SecretServiceLink& link) {
    struct stat st {};
    return ::lstat(itemFile(directory, query).c_str(), &st) == 0 ||
           (link.state() != SecretServiceLink::State::unknown &&
            link.state() != SecretServiceLink::State::answers);
}

Keychain fileKeychain(std::filesystem::path directory) {
    auto dir = std::make_shared<const std::filesystem::path>(std::move(directory));
    return {
        [dir](const KeychainQuery& q, bool) { return fileCopy(*dir, q); },
        [dir](const KeychainQuery& q, std::span<const std::uint8_t> data) {
            return fileWrite(*dir, q, data, true);
        },
        [dir](const KeychainQuery& q, std::string_view, std::span<const std::uint8_t> data) {
            return fileWrite(*dir, q, data, false);
        },
        {}, // no version: files are read every time
        [](const KeychainQuery&) { return true; },
    };
}

Keychain liveKeychain(std::filesystem::path fileDirectory,
                      std::shared_ptr<SecretServiceLink> link) {
    if (fileDirectory.empty()) fileDirectory = defaultFileKeychainDirectory();
    struct Live {
        std::shared_ptr<SecretServiceLink> link;
        std::filesystem::path directory;
        Keychain service;
        Keychain files;

        // An item the file store holds stays there: an earlier start kept it in files because the
        // service did not answer then, and the service has no copy of it to find.
        bool inFiles(const KeychainQuery& query) const {
            struct stat st {};
            return ::lstat(itemFile(directory, query).c_str(), &st) == 0;
        }
        // Whether the service serves this call; when it does not, the file store does.
        bool serves(std::int32_t status) const {
            if (status != errSecNotAvailable) return true;
            using State = SecretServiceLink::State;
            State state = link->state();
            if (state == State::answers) return true;
            if (link->firstFallback()) {
                std::cerr << "korvan: "
                          << (state == State::silent
                                  ? "the Secret Service did not answer within " +
                                        std::to_string(link->bound().count()) + " ms"
                                  : std::string("no Secret Service answers on the session bus"))
                          << "; secrets are kept in private files in " << directory.string()
                          << "\n";
            }
            return false;
        }
    };
    auto live = std::make_shared<const Live>(
        Live{link, fileDirectory, secretServiceKeychain(link), fileKeychain(fileDirectory)});
    return {
        [live](const KeychainQuery& q, bool allow) {
            if (!live->inFiles(q)) {
                KeychainRead read = live->service.copy(q, allow);
                if (live->serves(read.status)) return read;
            }
            return live->files.copy(q, allow);
        },
        [live](const KeychainQuery& q, std::span<const std::uint8_t> data) {
            if (!live->inFiles(q)) {
                std::int32_t status = live->service.update(q, data);
                if (live->serves(status)) return status;
            }
            return live->files.update(q, data);
        },
        [live](const KeychainQuery& q, std::string_view label, std::span<const std::uint8_t> d) {
            if (!live->inFiles(q)) {
                std::int32_t status = live->service.add(q, label, d);
                if (live->serves(status)) return status;
            }
            return live->files.add(q, label, d);
        },
        // Only the service can tell; the file store is read every time.
        [live](const KeychainQuery& q) -> std::optional<std::uint64_t> {
            if (live->link->state() != SecretServiceLink::State::answers || live->inFiles(q))
                return std::nullopt;
            return live->service.version(q);
        },
        [live](const KeychainQuery& q) {
            return liveKeychainUsesFiles(live->directory, q, *live->link);
        },
    };
}

// ---- Memory ---------------------------------------------------------------------------------

Keychain MemoryKeychain::calls() {
    auto state = state_;
    return {
        [state](const KeychainQuery& q, bool allowInteraction) -> KeychainRead {
            std::lock_guard lock(state->mutex);
            ++state->reads;
            if (state->failure != errSecSuccess) return {state->failure, std::nullopt};
            auto found = state->items.find({q.service, q.account});
            if (found == state->items.end()) return {errSecItemNotFound, std::nullopt};
            if (state->locked) {
                if (!allowInteraction) return {errSecInteractionNotAllowed, std::nullopt};
                ++state->prompts;
                state->locked = false;
                ++state->version;
            }
            return {errSecSuccess, found->second.data};
        },
        [state](const KeychainQuery& q, std::span<const std::uint8_t> data) -> std::int32_t {
            std::lock_guard lock(state->mutex);
            if (state->failure != errSecSuccess) return state->failure;
            auto found = state->items.find({q.service, q.account});
            if (found == state->items.end()) return errSecItemNotFound;
            found->second.data = px::SecretBytes(data);
            ++state->version;
            return errSecSuccess;
        },
        [state](const KeychainQuery& q, std::string_view label,
                std::span<const std::uint8_t> data) -> std::int32_t {
            std::lock_guard lock(state->mutex);
            if (state->failure != errSecSuccess) return state->failure;
            auto [at, added] = state->items.try_emplace({q.service, q.account});
            if (!added) return errSecDuplicateItem;
            at->second = Item{std::string(label), px::SecretBytes(data)};
            ++state->version;
            return errSecSuccess;
        },
        [state](const KeychainQuery&) -> std::optional<std::uint64_t> {
            std::lock_guard lock(state->mutex);
            return state->version;
        },
        {}, // a stand-in for a service
    };
}

void MemoryKeychain::setLocked(bool locked) {
    std::lock_guard lock(state_->mutex);
    state_->locked = locked;
    ++state_->version;
}

void MemoryKeychain::failWith(std::int32_t status) {
    std::lock_guard lock(state_->mutex);
    state_->failure = status;
    ++state_->version;
}

std::optional<MemoryKeychain::Item> MemoryKeychain::item(const KeychainQuery& query) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->items.find({query.service, query.account});
    if (found == state_->items.end()) return std::nullopt;
    return found->second;
}

void MemoryKeychain::put(const KeychainQuery& query, std::string label, px::SecretBytes data) {
    std::lock_guard lock(state_->mutex);
    state_->items[{query.service, query.account}] = Item{std::move(label), std::move(data)};
    ++state_->version;
}

int MemoryKeychain::prompts() const {
    std::lock_guard lock(state_->mutex);
    return state_->prompts;
}

int MemoryKeychain::reads() const {
    std::lock_guard lock(state_->mutex);
    return state_->reads;
}

} // namespace platform
