/*
 * Wraps the core vault handle around a keychain identity store. Open hands the store to the core
 * as the context of the two static callbacks, then keeps both, so the store outlives the handle.
 * The queries fill fixed buffers and turn any unexpected core answer into none.
 */
#include "Session/MacVault.hpp"

#include <cstring>
#include <vector>

px::Result<std::unique_ptr<MacVault>, MacIdentityStore::StoreError>
MacVault::open(std::unique_ptr<MacIdentityStore> store) {
    if (!store) return px::unexpected(MacIdentityStore::StoreError::access());
    // store.get() stays valid after the unique_ptr is moved into the vault, since moving it keeps
    // the same object.
    PxVault* handle = px_vault_open(kPlatform, store.get(), &loadDocument, &storeDocument);
    if (!handle) return px::unexpected(MacIdentityStore::StoreError::access());
    // Interaction is switched off only once the core has opened, so the loads and stores made
    // while opening run under the store's earlier setting.
    store->setAllowInteraction(false);
    return std::unique_ptr<MacVault>(new MacVault(std::move(store), handle));
}

MacVault::~MacVault() {
    px_vault_free(handle_);
}

std::optional<std::string> MacVault::deviceID() const {
    // The core must answer exactly 64; a shorter id or an error code gives none.
    char buffer[kDeviceIdLength + 1] = {};
    if (px_vault_device_id(handle_, buffer, sizeof buffer) != std::int64_t{kDeviceIdLength})
        return std::nullopt;
    return std::string(buffer, kDeviceIdLength);
}

std::optional<std::string> MacVault::peers(bool atOnce) const {
    std::optional<MacIdentityStore::AtOnce> withoutWaiting;
    if (atOnce) withoutWaiting.emplace();
    std::vector<char> buffer(kPeerListCapacity, 0);
    if (px_vault_peers(handle_, buffer.data(), buffer.size()) < 0) return std::nullopt;
    // strnlen stops at the buffer's end, so text without a terminator still yields at most
    // kPeerListCapacity characters.
    return std::string(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
}

std::int64_t MacVault::loadDocument(void* context, std::uint8_t* buffer, std::uint64_t capacity) {
    constexpr std::int64_t kFailed = -1;
    constexpr std::int64_t kNothingStored = -2;
    if (!context || !buffer) return kFailed;
    // The copy is a SecretBytes: it is wiped on every way out of this function.
    auto loaded = static_cast<MacIdentityStore*>(context)->load();
    if (!loaded) return kFailed;
    if (!*loaded) return kNothingStored;
    const px::SecretBytes& document = **loaded;
    // Checked before the copy, so nothing is written past capacity.
    if (document.size() > capacity) return kFailed;
    if (!document.empty()) std::memcpy(buffer, document.data(), document.size());
    return static_cast<std::int64_t>(document.size());
}

bool MacVault::storeDocument(void* context, const std::uint8_t* expectedDigest,
                             const std::uint8_t* bytes, std::uint64_t length) {
    if (!context || !bytes || length == 0 || length > MacIdentityStore::kMaxDocument) return false;
    // The store reads the core's buffer in place: no copy of the document is made here.
    std::optional<std::span<const std::uint8_t>> expected;
    if (expectedDigest) expected.emplace(expectedDigest, MacIdentityStore::kDigestSize);
    return static_cast<bool>(static_cast<MacIdentityStore*>(context)->save(
        expected, std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(length))));
}
