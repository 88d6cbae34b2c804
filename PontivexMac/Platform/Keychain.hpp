// The keychain-like item store: generic items named by service and account, holding opaque bytes.
// Live on this machine it is the desktop's Secret Service; where none answers, one private file per
// item; tests use the in-memory store, which can also play a locked keychain.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/Clock.hpp"
#include "secret.hpp"

namespace platform {

// Keychain result codes, as the keychain services report them.
inline constexpr std::int32_t errSecSuccess = 0;
inline constexpr std::int32_t errSecItemNotFound = -25300;
inline constexpr std::int32_t errSecDuplicateItem = -25299;
inline constexpr std::int32_t errSecInteractionNotAllowed = -25308;
inline constexpr std::int32_t errSecNotAvailable = -25291;
inline constexpr std::int32_t errSecAuthFailed = -25293;
inline constexpr std::int32_t errSecIO = -36;

struct KeychainQuery {
    std::string service;
    std::string account;
};

struct KeychainRead {
    std::int32_t status = errSecSuccess;
    std::optional<px::SecretBytes> data; // present only with errSecSuccess
};

// The item store's calls. copy reads one item; when interaction is not allowed a read that would
// need the user's approval (a locked keychain) fails with errSecInteractionNotAllowed instead of
// prompting. update replaces an existing item's bytes and keeps its label; add creates the item
// with a label. version, where the store has one, answers a number that moves whenever the item
// may have changed, so a caller can keep what it read until then; none (or no function) when the
// store cannot tell, and every read must go to the store. immediate, where the store can tell,
// answers whether a copy of the item comes at once from memory or a local file, without asking a
// service; none when any read may have to ask one.
struct Keychain {
    std::function<KeychainRead(const KeychainQuery&, bool allowInteraction)> copy;
    std::function<std::int32_t(const KeychainQuery&, std::span<const std::uint8_t>)> update;
    std::function<std::int32_t(const KeychainQuery&, std::string_view label,
                               std::span<const std::uint8_t>)>
        add;
    std::function<std::optional<std::uint64_t>(const KeychainQuery&)> version;
    std::function<bool(const KeychainQuery&)> immediate;
};

// How long one call into the Secret Service is waited for. A service that answers does so within
// milliseconds; one that does not (a bus started on demand whose service never replies, a prompt
// nobody can see) would otherwise block its caller for good.
inline constexpr std::chrono::milliseconds kSecretServiceBound{10000};

// What a process has learnt of the Secret Service on its session bus, and its one conversation
// with it: a worker thread of its own, started on first use, connects once and runs every call in
// turn; each call is waited for at most `bound`, measured on `clock`. A service that did not answer
// in time is treated as absent from then on, so nothing waits on it twice; the worker stuck in that
// call is left to finish (or stay blocked) on its own and is never joined. While the link is
// connected it watches the service's signals, so reads can be kept until the service says
// something changed.
class SecretServiceLink {
public:
    enum class State { unknown, answers, absent, silent };
    class Worker;

    // The clock must outlive the link.
    explicit SecretServiceLink(std::chrono::milliseconds bound = kSecretServiceBound,
                               Clock& clock = systemClock())
        : bound_(bound), clock_(clock) {}
    ~SecretServiceLink();
    SecretServiceLink(const SecretServiceLink&) = delete;
    SecretServiceLink& operator=(const SecretServiceLink&) = delete;
    // The link the application's stores share; it lives as long as the process.
    static const std::shared_ptr<SecretServiceLink>& process();

    std::chrono::milliseconds bound() const noexcept { return bound_; }
    Clock& clock() const noexcept { return clock_; }
    State state() const noexcept { return state_.load(); }
    // Settles an unknown state with one bounded connection attempt (concurrent callers wait for
    // it) and answers the state.
    State probe();
    // A call went unanswered within the bound.
    void markSilent() noexcept { state_ = State::silent; }
    // True for the first caller only: whoever falls back first says so.
    bool firstFallback() noexcept { return !announced_.exchange(true); }
    // Moves with every signal of the service (an item created, changed or deleted, a collection
    // locked or unlocked) and whenever the service's owner on the bus changes; none while the
    // service does not answer or its signals could not be watched.
    std::optional<std::uint64_t> changes() const;
    // The worker, once probe() started it (for the calls into the service).
    const std::shared_ptr<Worker>& worker() const noexcept { return worker_; }

private:
    std::chrono::milliseconds bound_;
    Clock& clock_;
    std::atomic<State> state_{State::unknown};
    std::mutex probing_;
    std::atomic<bool> announced_{false};
    std::shared_ptr<Worker> worker_; // set once, under probing_, before state_ leaves unknown
};

// The Secret Service of the session bus while it answers; otherwise, and for an item the file store
// already holds (kept there by an earlier start), the file store in fileDirectory. Falling back is
// said once on standard error.
Keychain liveKeychain(std::filesystem::path fileDirectory = {},
                      std::shared_ptr<SecretServiceLink> link = SecretServiceLink::process());
// The Secret Service alone (errSecNotAvailable when it is absent or does not answer in time).
Keychain
secretServiceKeychain(std::shared_ptr<SecretServiceLink> link = SecretServiceLink::process());
// One file per item, mode 0600, in a private (0700) directory, written atomically.
Keychain fileKeychain(std::filesystem::path directory);
// Whether a Secret Service answers on the session bus.
bool secretServiceAvailable(SecretServiceLink& link = *SecretServiceLink::process());
// <data home>/Tandemdesk/keychain-v1: the file store's default directory.
std::filesystem::path defaultFileKeychainDirectory();
// The file that holds the item in the file store at directory.
std::filesystem::path fileKeychainItem(const std::filesystem::path& directory,
                                       const KeychainQuery& query);
// Whether the live keychain keeps the item in its file store: the store already holds it, or the
// Secret Service is known not to answer.
bool liveKeychainUsesFiles(const std::filesystem::path& directory, const KeychainQuery& query,
                           SecretServiceLink& link = *SecretServiceLink::process());

// An in-memory item store for tests and self-checks. It stands in for a service: its calls never
// say they answer at once.
class MemoryKeychain {
public:
    struct Item {
        std::string label;
        px::SecretBytes data;
    };

    Keychain calls();

    // A locked keychain: reads without interaction fail, reads with it "prompt" and unlock it.
    void setLocked(bool locked);
    // Every later call answers this status (errSecSuccess to clear).
    void failWith(std::int32_t status);
    std::optional<Item> item(const KeychainQuery& query) const;
    void put(const KeychainQuery& query, std::string label, px::SecretBytes data);
    int prompts() const;
    // Reads that reached the store.
    int reads() const;

private:
    struct State {
        mutable std::mutex mutex;
        std::map<std::pair<std::string, std::string>, Item> items;
        bool locked = false;
        std::int32_t failure = errSecSuccess;
        int prompts = 0;
        int reads = 0;
        std::uint64_t version = 0; // moves with every change above
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace platform
