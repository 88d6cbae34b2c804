// C entry points of the identity vault (with its storage callbacks), discovery and pairing.
#include "pontivex.h"

#include "ffi_support.hpp"
#include "pairing_ffi.hpp"

// ==== begin: identity vault ====

namespace pairing_ffi {

px::Result<std::optional<px::SecretBytes>> CallbackStore::load() {
    px::SecretBytes buffer(identity::kMaxDocument); // zero-filled; wiped on every path
    const std::int64_t length = load_(context_, buffer.data(), identity::kMaxDocument);
    if (length == kNoDocument) return std::optional<px::SecretBytes>{};
    if (static_cast<std::uint64_t>(length) > identity::kMaxDocument) return identity::denied();
    buffer.resize(static_cast<std::size_t>(length));
    return std::optional<px::SecretBytes>(std::move(buffer));
}

px::Status CallbackStore::compare_exchange(const std::optional<identity::Digest>& expected,
                                           std::span<const std::uint8_t> bytes) {
    if (!store_(context_, expected ? expected->data() : nullptr, bytes.data(), bytes.size()))
        return identity::denied();
    return {};
}

} // namespace pairing_ffi

extern "C" PxVault* px_vault_open(const char* platform, void* context, PxVaultLoadFn load,
                                  PxVaultStoreFn store) {
    return ffi::guard<PxVault*>(nullptr, [&]() -> PxVault* {
        const auto role = ffi::text_arg(platform);
        if (!role || !load || !store) return nullptr;
        auto vault = identity::Vault::open(
            std::make_shared<pairing_ffi::CallbackStore>(load, store, context), *role);
        if (!vault) return nullptr;
        return new PxVault{std::move(*vault)};
    });
}

extern "C" void px_vault_free(PxVault* vault) {
    ffi::guard_void([&] { delete vault; });
}

extern "C" int64_t px_vault_device_id(const PxVault* vault, char* buffer, uint64_t capacity) {
    return ffi::guard<int64_t>(-1, [&]() -> int64_t {
        if (!vault) return -1;
        auto id = vault->vault->device_id();
        return id ? ffi::copy_text(*id, buffer, capacity) : -1;
    });
}

extern "C" int64_t px_vault_peers(const PxVault* vault, char* buffer, uint64_t capacity) {
    return ffi::guard<int64_t>(-1, [&]() -> int64_t {
        if (!vault) return -1;
        auto peers = vault->vault->peers();
        return peers ? ffi::copy_text(identity::write_peers(*peers), buffer, capacity) : -1;
    });
}

extern "C" bool px_vault_revoke(PxVault* vault, const char* peer_id) {
    return ffi::guard(false, [&] {
        const auto peer = ffi::text_arg(peer_id);
        return vault && peer && vault->vault->revoke(*peer).has_value();
    });
}

// ==== end: identity vault ====

// ==== begin: discovery ====

// ==== end: discovery ====

// ==== begin: pairing ====

// ==== end: pairing ====
