// The identity vault, owned: the core keeps the identity and trust document and stores it through
// two callbacks over the keychain identity store, which therefore lives as long as the vault.
// The callbacks run on whatever thread performs a vault operation; the store serialises them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Adapters/MacIdentityStore.hpp"
#include "pontivex.h"

class MacVault {
public:
    static constexpr std::size_t kDeviceIdLength = 64;
    static constexpr const char* kPlatform = "mac";
    static constexpr std::size_t kPeerListCapacity = 32768;

    // Opens the vault (loading, creating and storing the identity as needed). On success the
    // keychain may no longer ask the user anything; when the core gives no handle: access.
    static px::Result<std::unique_ptr<MacVault>, MacIdentityStore::StoreError>
    open(std::unique_ptr<MacIdentityStore> store);

    ~MacVault();
    MacVault(const MacVault&) = delete;
    MacVault& operator=(const MacVault&) = delete;

    // This device's 64-character id; none when the core answers anything else.
    std::optional<std::string> deviceID() const;
    // The trusted peers as px_vault_peers writes them; none when the core answers anything else
    // (a list longer than kPeerListCapacity included). atOnce: also none where answering would
    // wait on the keychain (what the store keeps is out of date, or another thread is using it).
    std::optional<std::string> peers(bool atOnce = false) const;

    PxVault* handle() const { return handle_; }
    MacIdentityStore& store() const { return *store_; }

    // The storage callbacks handed to the core (context: the MacIdentityStore).
    // Load: the document's length, -2 when none is stored, -1 on any failure (no context or
    // buffer, a failed read, a document longer than the capacity).
    static std::int64_t loadDocument(void* context, std::uint8_t* buffer, std::uint64_t capacity);
    // Store: a compare-and-swap against the expected digest (none: nothing may be stored yet);
    // false without context or bytes, for 0 or more than 262144 bytes, or when the store refuses.
    static bool storeDocument(void* context, const std::uint8_t* expectedDigest,
                              const std::uint8_t* bytes, std::uint64_t length);

private:
    MacVault(std::unique_ptr<MacIdentityStore> store, PxVault* handle)
        : store_(std::move(store)), handle_(handle) {}

    std::unique_ptr<MacIdentityStore> store_; // outlives handle_: members end in reverse order
    PxVault* const handle_;
};
