// Shared pieces of the identity-vault, discovery and pairing entry points.
#pragma once

#include <memory>

#include "identity.hpp"
#include "pontivex.h"

// ==== begin: identity vault ====

// The C handle of a vault: one shared reference. Other entry points that take a PxVault* keep
// their own copy of `vault`.
struct PxVault {
    std::shared_ptr<identity::Vault> vault;
};

namespace pairing_ffi {

// Vault storage served by the host's two callbacks. The buffers passed to them are ours; the host
// copies what it keeps.
inline constexpr std::int64_t kNoDocument = -2; // the load callback's "nothing stored"

class CallbackStore final : public identity::VaultStorage {
public:
    CallbackStore(PxVaultLoadFn load, PxVaultStoreFn store, void* context)
        : load_(load), store_(store), context_(context) {}

    px::Result<std::optional<px::SecretBytes>> load() override;
    px::Status compare_exchange(const std::optional<identity::Digest>& expected,
                                std::span<const std::uint8_t> bytes) override;

private:
    PxVaultLoadFn load_;
    PxVaultStoreFn store_;
    void* context_;
};

} // namespace pairing_ffi

// ==== end: identity vault ====
