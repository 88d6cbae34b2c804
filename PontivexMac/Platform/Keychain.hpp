// The keychain-like item store: generic items named by service and account, holding opaque bytes.
// Live on this machine it is the desktop's Secret Service; where none answers, one private file per
// item; tests use the in-memory store, which can also play a locked keychain.
#pragma once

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
// with a label.
struct Keychain {
    std::function<KeychainRead(const KeychainQuery&, bool allowInteraction)> copy;
    std::function<std::int32_t(const KeychainQuery&, std::span<const std::uint8_t>)> update;
    std::function<std::int32_t(const KeychainQuery&, std::string_view label,
                               std::span<const std::uint8_t>)>
        add;
};

// The Secret Service of the session bus, probed on first use; when it does not answer, the file
// store in fileDirectory.
Keychain liveKeychain(std::filesystem::path fileDirectory = {});
// The Secret Service alone (errSecNotAvailable when it does not answer).
Keychain secretServiceKeychain();
// One file per item, mode 0600, in a private (0700) directory, written atomically.
Keychain fileKeychain(std::filesystem::path directory);
// Whether a Secret Service answers on the session bus.
bool secretServiceAvailable();
// <data home>/Tandemdesk/keychain-v1: the file store's default directory.
std::filesystem::path defaultFileKeychainDirectory();

// An in-memory item store for tests and self-checks.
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

private:
    struct State {
        mutable std::mutex mutex;
        std::map<std::pair<std::string, std::string>, Item> items;
        bool locked = false;
        std::int32_t failure = errSecSuccess;
        int prompts = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace platform
