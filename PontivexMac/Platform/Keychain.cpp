#include "Platform/Keychain.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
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
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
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

ServicePtr connectService(std::int32_t& status) {
    GError* raw = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    status = service ? errSecSuccess : errSecNotAvailable;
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

KeychainRead serviceCopy(const KeychainQuery& query, bool allowInteraction) {
    std::int32_t status;
    ServicePtr service = connectService(status);
    if (!service) return {status, std::nullopt};
    int flags = SECRET_SEARCH_LOAD_SECRETS;
    if (allowInteraction) flags |= SECRET_SEARCH_UNLOCK;
    ItemListPtr items = search(service.get(), query, static_cast<SecretSearchFlags>(flags), status);
    if (!items) return {status, std::nullopt};
    auto* item = static_cast<SecretItem*>(items->data);
    if (secret_item_get_locked(item)) {
        // Unlocking would need the user; with interaction allowed the user declined.
        return {allowInteraction ? errSecAuthFailed : errSecInteractionNotAllowed, std::nullopt};
    }
    ValuePtr value(secret_item_get_secret(item));
    if (!value) return {errSecIO, std::nullopt};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return {errSecSuccess,
            px::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes), length))};
}

std::int32_t serviceUpdate(const KeychainQuery& query, std::span<const std::uint8_t> data) {
    std::int32_t status;
    ServicePtr service = connectService(status);
    if (!service) return status;
    ItemListPtr items = search(service.get(), query, SECRET_SEARCH_NONE, status);
    if (!items) return status;
    GError* raw = nullptr;
    ValuePtr value = valueOf(data);
    bool stored = secret_item_set_secret_sync(static_cast<SecretItem*>(items->data), value.get(),
                                              nullptr, &raw);
    ErrorPtr error(raw);
    return stored ? errSecSuccess : statusOf(error.get());
}

std::int32_t serviceAdd(const KeychainQuery& query, std::string_view label,
                        std::span<const std::uint8_t> data) {
    std::int32_t status;
    ServicePtr service = connectService(status);
    if (!service) return status;
    if (search(service.get(), query, SECRET_SEARCH_NONE, status)) return errSecDuplicateItem;
    if (status != errSecItemNotFound) return status;
    GError* raw = nullptr;
    AttributesPtr attributes = attributesOf(query);
    ValuePtr value = valueOf(data);
    std::string labelText(label);
    bool stored = secret_service_store_sync(service.get(), itemSchema(), attributes.get(),
                                            SECRET_COLLECTION_DEFAULT, labelText.c_str(),
                                            value.get(), nullptr, &raw);
    ErrorPtr error(raw);
    return stored ? errSecSuccess : statusOf(error.get());
}

// Runs work on a worker thread of its own and waits for it at most bound: nothing when it did not
// finish in time (or no thread could be started). The worker owns what it works on, so a call
// given up on finishes, or stays blocked, without touching its caller.
template <class T>
std::optional<T> withinBound(std::chrono::milliseconds bound, std::function<T()> work) {
    struct Slot {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<T> value;
    };
    auto slot = std::make_shared<Slot>();
    try {
        std::thread([slot, work = std::move(work)] {
            ::pthread_setname_np(::pthread_self(), "secret-service");
            T value = work();
            std::lock_guard lock(slot->mutex);
            slot->value.emplace(std::move(value));
            slot->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    std::unique_lock lock(slot->mutex);
    if (!slot->done.wait_for(lock, bound, [&] { return slot->value.has_value(); })) {
        return std::nullopt;
    }
    return std::move(slot->value);
}

// One call into the Secret Service, when it answers: nothing when it is absent, or when it did not
// answer this call in time (and is then not asked again).
template <class T> std::optional<T> askService(SecretServiceLink& link, std::function<T()> work) {
    if (link.probe() != SecretServiceLink::State::answers) return std::nullopt;
    std::optional<T> answer = withinBound(link.bound(), std::move(work));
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
    static const auto link = std::make_shared<SecretServiceLink>();
    return link;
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
    std::optional<bool> connected = withinBound<bool>(bound_, [] {
        std::int32_t status;
        return connectService(status) != nullptr;
    });
    State found = !connected ? State::silent : *connected ? State::answers : State::absent;
    // A call given up on meanwhile has the last word.
    State expected = State::unknown;
    state_.compare_exchange_strong(expected, found);
    return state();
}

bool secretServiceAvailable(SecretServiceLink& link) {
    return link.probe() == SecretServiceLink::State::answers;
}

Keychain secretServiceKeychain(std::shared_ptr<SecretServiceLink> link) {
    return {
        [link](const KeychainQuery& q, bool allow) {
            return askService<KeychainRead>(*link, [q, allow] { return serviceCopy(q, allow); })
                .value_or(KeychainRead{errSecNotAvailable, std::nullopt});
        },
        [link](const KeychainQuery& q, std::span<const std::uint8_t> data) {
            return askService<std::int32_t>(*link,
                                            [q, bytes = px::SecretBytes(data)] {
                                                return serviceUpdate(q, bytes.span());
                                            })
                .value_or(errSecNotAvailable);
        },
        [link](const KeychainQuery& q, std::string_view label, std::span<const std::uint8_t> data) {
            return askService<std::int32_t>(
                       *link,
                       [q, label = std::string(label), bytes = px::SecretBytes(data)] {
                           return serviceAdd(q, label, bytes.span());
                       })
                .value_or(errSecNotAvailable);
        },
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
    };
}

// ---- Memory ---------------------------------------------------------------------------------

Keychain MemoryKeychain::calls() {
    auto state = state_;
    return {
        [state](const KeychainQuery& q, bool allowInteraction) -> KeychainRead {
            std::lock_guard lock(state->mutex);
            if (state->failure != errSecSuccess) return {state->failure, std::nullopt};
            auto found = state->items.find({q.service, q.account});
            if (found == state->items.end()) return {errSecItemNotFound, std::nullopt};
            if (state->locked) {
                if (!allowInteraction) return {errSecInteractionNotAllowed, std::nullopt};
                ++state->prompts;
                state->locked = false;
            }
            return {errSecSuccess, found->second.data};
        },
        [state](const KeychainQuery& q, std::span<const std::uint8_t> data) -> std::int32_t {
            std::lock_guard lock(state->mutex);
            if (state->failure != errSecSuccess) return state->failure;
            auto found = state->items.find({q.service, q.account});
            if (found == state->items.end()) return errSecItemNotFound;
            found->second.data = px::SecretBytes(data);
            return errSecSuccess;
        },
        [state](const KeychainQuery& q, std::string_view label,
                std::span<const std::uint8_t> data) -> std::int32_t {
            std::lock_guard lock(state->mutex);
            if (state->failure != errSecSuccess) return state->failure;
            auto [at, added] = state->items.try_emplace({q.service, q.account});
            if (!added) return errSecDuplicateItem;
            at->second = Item{std::string(label), px::SecretBytes(data)};
            return errSecSuccess;
        },
    };
}

void MemoryKeychain::setLocked(bool locked) {
    std::lock_guard lock(state_->mutex);
    state_->locked = locked;
}

void MemoryKeychain::failWith(std::int32_t status) {
    std::lock_guard lock(state_->mutex);
    state_->failure = status;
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
}

int MemoryKeychain::prompts() const {
    std::lock_guard lock(state_->mutex);
    return state_->prompts;
}

} // namespace platform
