// Shared pieces of the identity-vault, discovery and pairing entry points.
#pragma once

#include <memory>
#include <mutex>

#include "identity.hpp"
#include "network.hpp"
#include "paired_transport.hpp"
#include "pairing.hpp"
#include "pontivex.h"

// ==== begin: identity vault ====

// The C handle of a vault: one shared reference. Other entry points that take a PxVault* keep
// their own copy of `vault`. The TLS configurations of its pairing connections are built once per
// identity generation and kept with the handle.
struct PxVault {
    std::shared_ptr<identity::Vault> vault;
    std::shared_ptr<paired_transport::ConfigCache> pairing_configs =
        std::make_shared<paired_transport::ConfigCache>();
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
    // The buffer the host loads into, kept between loads and wiped whole after each one.
    std::mutex scratch_lock_;
    px::SecretBytes scratch_;
};

} // namespace pairing_ffi

// ==== end: identity vault ====

// ==== begin: pairing ====

// The C handle of a pairing control: one shared reference.
struct PxPairControl {
    std::shared_ptr<pairing::PairControl> control;
};

namespace pairing_ffi {

// The listener of a listening address: "auto:" and a port (optionally with a plus sign) binds
// the dual-stack listener, anything else is resolved as host and port.
px::Result<files::Fd> bind_listener(std::string_view address);
// "[v6]:port" or "v4:port" of a bound listener.
px::Result<std::string> address_text(int listener);

// One numeric-comparison pairing as px_pair_compare runs it; the peer's device id. With a cache
// the TLS configuration of the connection is taken from it.
px::Result<std::string> compare(const std::shared_ptr<identity::Vault>& vault,
                                std::string_view address, std::optional<std::string_view> peer_id,
                                bool receiving, const pairing::Callback& callback,
                                const std::shared_ptr<pairing::PairControl>& control,
                                paired_transport::ConfigCache* configs = nullptr);
// One code-entry pairing as px_pair and px_pair_controlled run it (control may be null).
px::Result<std::string> run(const std::shared_ptr<identity::Vault>& vault, std::string_view address,
                            bool listening, const pairing::Callback& callback,
                            const std::shared_ptr<pairing::PairControl>& control,
                            paired_transport::ConfigCache* configs = nullptr);

} // namespace pairing_ffi

// ==== end: pairing ====
