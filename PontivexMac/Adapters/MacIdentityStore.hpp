// The keychain store of the identity document: one generic item that is read whole and replaced
// only when it still holds what the caller last read (compare-and-swap on its SHA-256 digest). A
// lock file in a private directory keeps processes of this user from interleaving, a mutex the
// threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "Platform/Keychain.hpp"
#include "result.hpp"
#include "secret.hpp"

class MacIdentityStore {
public:
    struct StoreError {
        // busy: a load that must not wait would have had to (see AtOnce).
        enum class Kind : std::uint8_t { unavailable, access, stale, busy };
        Kind kind = Kind::unavailable;
        std::int32_t status = 0; // the keychain status of `unavailable`

        static StoreError unavailable(std::int32_t status) { return {Kind::unavailable, status}; }
        static StoreError access() { return {Kind::access, 0}; }
        static StoreError stale() { return {Kind::stale, 0}; }
        static StoreError busy() { return {Kind::busy, 0}; }
        bool operator==(const StoreError&) const = default;
    };
    // Creating or inspecting the directory fails with the system's error; a directory that is not
    // private fails with StoreError access.
    using InitError = std::variant<std::error_code, StoreError>;

    // Must never change: it names the one keychain item that holds the identity.
    static constexpr std::string_view defaultNamespace = "org.korvan.tandemdesk.identity.v1";
    static constexpr std::string_view kAccount = "mac-vault-v1";
    static constexpr std::string_view kLabel = "Tandemdesk prototype identity and trust";
    static constexpr std::string_view kLockFile = "store.lock";
    static constexpr std::size_t kMaxDocument = 262144;
    static constexpr std::size_t kDigestSize = 32;

    // directory: none for <data home>/Tandemdesk/identity-v1; keychain: none for the live keychain.
    static px::Result<std::unique_ptr<MacIdentityStore>, InitError>
    open(std::string nameSpace = std::string(defaultNamespace),
         std::optional<std::filesystem::path> directory = std::nullopt,
         std::optional<platform::Keychain> keychain = std::nullopt);
    static std::filesystem::path defaultDirectory();
    // The keychain item that holds the identity of this namespace.
    static platform::KeychainQuery itemQuery(std::string_view nameSpace = defaultNamespace);

    MacIdentityStore(const MacIdentityStore&) = delete;
    MacIdentityStore& operator=(const MacIdentityStore&) = delete;

    // While true the keychain may ask the user (for example to unlock); the owner clears it once
    // the vault has been opened, so later reads never prompt.
    bool allowInteraction() const noexcept { return allowInteraction_; }
    void setAllowInteraction(bool allow) noexcept { allowInteraction_ = allow; }

    // While one lives on a thread, the loads of that thread never wait on the keychain: they answer
    // what is kept while the keychain says it is current, read a keychain that answers at once,
    // and otherwise fail with busy, as they do while a load or save of another thread holds the
    // store.
    class AtOnce {
    public:
        AtOnce() noexcept : outer_(std::exchange(active_, true)) {}
        ~AtOnce() { active_ = outer_; }
        AtOnce(const AtOnce&) = delete;
        AtOnce& operator=(const AtOnce&) = delete;
        static bool active() noexcept { return active_; }

    private:
        bool outer_;
        static inline thread_local bool active_ = false;
    };

    // The stored document, or none when no item exists. Where the keychain tells when the item
    // changes, what was read is kept and handed out again until it does.
    px::Result<std::optional<px::SecretBytes>, StoreError> load();
    // Replaces the document when the stored one has the digest `expected` (none: no item may
    // exist). The comparison always reads the keychain itself.
    px::Result<void, StoreError> save(std::optional<std::span<const std::uint8_t>> expected,
                                      std::span<const std::uint8_t> data);

    const std::string& nameSpace() const noexcept { return nameSpace_; }
    const std::filesystem::path& directory() const noexcept { return directory_; }

private:
    MacIdentityStore(std::string nameSpace, platform::Keychain keychain,
                     std::filesystem::path directory)
        : nameSpace_(std::move(nameSpace)), keychain_(std::move(keychain)),
          directory_(std::move(directory)) {}

    // What load() read last, kept while the keychain's version of the item stays the same.
    struct Kept {
        std::uint64_t version = 0;
        std::optional<px::SecretBytes> document;
    };

    template <class Body> auto fileLocked(Body&& body) -> decltype(body());
    px::Result<std::optional<px::SecretBytes>, StoreError> read();
    platform::KeychainQuery query() const;
    std::optional<std::uint64_t> version() const;

    std::string nameSpace_;
    platform::Keychain keychain_;
    std::filesystem::path directory_;
    std::mutex mutex_; // held for every load and save, and guards kept_
    std::optional<Kept> kept_;
    std::atomic<bool> allowInteraction_{true};
};
