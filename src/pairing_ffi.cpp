// C entry points of the identity vault (with its storage callbacks), discovery and pairing.
#include "pontivex.h"

#include "discovery_runtime.hpp"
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

struct PxDiscovery {
    std::unique_ptr<discovery_runtime::Discovery> value;
};

namespace {

constexpr std::uint32_t kHighestKind = 5;
constexpr std::uint8_t kHighestMacMode = 2;

std::optional<discovery::Advertisement> advertisement_of_kind(std::uint32_t kind,
                                                              std::string id) {
    switch (kind) {
    case 1:
        return discovery::Advertisement::local(std::move(id), false);
    case 2:
        return discovery::Advertisement::local(std::move(id), true);
    case 3:
        return discovery::Advertisement::pairing_advertisement(std::move(id));
    case 4:
        return discovery::Advertisement::comparison_pairing(std::move(id));
    case 5:
        return discovery::Advertisement::receiver_presence(std::move(id));
    default:
        return std::nullopt;
    }
}

// The advertisement a kind asks for: none for kind 0, an error for a bad kind or device id.
px::Result<std::optional<discovery::Advertisement>> kind_advertisement(const char* device_id,
                                                                       std::uint32_t kind) {
    if (kind > kHighestKind) return px::fail(px::ErrorKind::InvalidInput, "kind");
    if (kind == 0) return std::optional<discovery::Advertisement>();
    auto id = ffi::text_arg(device_id);
    auto ad = id ? advertisement_of_kind(kind, std::string(*id)) : std::nullopt;
    if (!ad) return px::fail(px::ErrorKind::InvalidInput, "device id");
    return std::optional<discovery::Advertisement>(std::move(ad));
}

PxDiscovery* wrap(px::Result<std::unique_ptr<discovery_runtime::Discovery>> d) {
    return d ? new PxDiscovery{std::move(*d)} : nullptr;
}

} // namespace

extern "C" PxDiscovery* px_discovery_new(const char* device_id, uint32_t kind, uint16_t port,
                                         bool ipv6) {
    return ffi::guard<PxDiscovery*>(nullptr, [&]() -> PxDiscovery* {
        auto ad = kind_advertisement(device_id, kind);
        if (!ad) return nullptr;
        return wrap(discovery_runtime::Discovery::create(std::move(*ad), port, ipv6));
    });
}

extern "C" PxDiscovery* px_discovery_mac_new(const char* device_id, uint8_t mode, uint16_t port,
                                             bool ipv6) {
    return ffi::guard<PxDiscovery*>(nullptr, [&]() -> PxDiscovery* {
        auto id = ffi::text_arg(device_id);
        if (!id || mode > kHighestMacMode) return nullptr;
        auto ad = mode == 0   ? discovery::Advertisement::local(std::string(*id), false)
                  : mode == 1 ? discovery::Advertisement::local(std::string(*id), true)
                              : discovery::Advertisement::comparison_pairing(std::string(*id));
        if (!ad) return nullptr;
        ad->platform = "mac";
        return wrap(discovery_runtime::Discovery::create(std::move(ad), port, ipv6));
    });
}

extern "C" PxDiscovery* px_discovery_isolated_new(const char* device_id, uint32_t kind,
                                                  uint16_t port, uint16_t mdns_port) {
    return ffi::guard<PxDiscovery*>(nullptr, [&]() -> PxDiscovery* {
        auto ad = kind_advertisement(device_id, kind);
        if (!ad) return nullptr;
        return wrap(discovery_runtime::Discovery::isolated(std::move(*ad), port, mdns_port));
    });
}

extern "C" void px_discovery_free(PxDiscovery* discovery) {
    ffi::guard_void([&] { delete discovery; });
}

extern "C" void px_discovery_network_changed(PxDiscovery* discovery) {
    ffi::guard_void([&] {
        if (discovery) discovery->value->network_changed();
    });
}

extern "C" uint64_t px_discovery_epoch(PxDiscovery* discovery) {
    return ffi::guard<uint64_t>(0, [&]() -> uint64_t {
        return discovery ? discovery->value->epoch() : 0;
    });
}

extern "C" int64_t px_discovery_next(PxDiscovery* discovery, const char* peer_device_id,
                                     char* out, size_t capacity, uint64_t* epoch_out) {
    return ffi::guard<int64_t>(-1, [&]() -> int64_t {
        auto peer = ffi::text_arg(peer_device_id);
        if (!discovery || !peer || !epoch_out) return -1;
        auto found = discovery->value->next(*peer);
        if (!found) return -1;
        *epoch_out = found->second;
        return ffi::copy_text(found->first.text(), out, capacity);
    });
}

extern "C" bool px_discovery_valid(PxDiscovery* discovery, const char* peer_device_id,
                                   const char* endpoint, uint64_t epoch) {
    return ffi::guard(false, [&]() -> bool {
        auto peer = ffi::text_arg(peer_device_id);
        auto text = ffi::text_arg(endpoint);
        if (!discovery || !peer || !text) return false;
        auto address = discovery::SocketAddress::parse(*text);
        return address && discovery->value->valid(*peer, *address, epoch);
    });
}

extern "C" int64_t px_discovery_snapshot(PxDiscovery* discovery, char* out, size_t capacity) {
    return ffi::guard<int64_t>(-1, [&]() -> int64_t {
        if (!discovery) return -1;
        return ffi::copy_text(discovery->value->snapshot(), out, capacity);
    });
}

// ==== end: discovery ====

// ==== begin: pairing ====

// ==== end: pairing ====
