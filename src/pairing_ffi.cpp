// C entry points of the identity vault (with its storage callbacks), discovery and pairing.
#include "pontivex.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>

#include "discovery_runtime.hpp"
#include "ffi_support.hpp"
#include "pairing_ffi.hpp"
#include "pairing_run.hpp"
#include "pairing_sas.hpp"

// ==== begin: identity vault ====

namespace pairing_ffi {

namespace {

// Wipes the whole buffer the host wrote into when the load ends, on every path.
struct WipeOnExit {
    // The secret the host's load callback writes into: the kept scratch buffer or a fresh one.
    px::SecretBytes& buffer;
    ~WipeOnExit() { px::wipe(buffer.data(), buffer.size()); }
};

} // namespace

px::Result<std::optional<px::SecretBytes>> CallbackStore::load() {
    // The vault loads on every call: a fresh quarter-megabyte buffer would be mapped, zero-filled
    // and unmapped each time, so one is kept and handed out zeroed. A load that finds it in use
    // (another thread, or a callback that reads the vault) takes a fresh one.
    std::unique_lock guard(scratch_lock_, std::try_to_lock);
    px::SecretBytes fresh;
    px::SecretBytes& buffer = guard.owns_lock() ? scratch_ : fresh;
    // The scratch buffer starts empty and is sized on first use; `fresh` is sized on every use.
    if (buffer.size() != identity::kMaxDocument) buffer = px::SecretBytes(identity::kMaxDocument);
    // Declared after guard and buffer, so it runs first: the scratch buffer is wiped while still
    // locked, and only after the return value has copied its bytes.
    const WipeOnExit wipe{buffer};
    // The callback answers the number of bytes it wrote, or kNoDocument.
    const std::int64_t length = load_(context_, buffer.data(), identity::kMaxDocument);
    // No stored document is a success with nothing in it, not an error.
    if (length == kNoDocument) return std::optional<px::SecretBytes>{};
    // A negative length other than kNoDocument becomes huge once cast, so -2 (2^64 - 2) is refused
    // together with lengths above the capacity.
    if (static_cast<std::uint64_t>(length) > identity::kMaxDocument) return identity::denied();
    return std::optional<px::SecretBytes>(
        px::SecretBytes(buffer.span().first(static_cast<std::size_t>(length))));
}

px::Status CallbackStore::compare_exchange(const std::optional<identity::Digest>& expected,
                                           std::span<const std::uint8_t> bytes) {
    // With no expected digest the callback gets a null pointer; a false from the host is reported
    // as the vault's denied error.
    if (!store_(context_, expected ? expected->data() : nullptr, bytes.data(), bytes.size()))
        return identity::denied();
    return {};
}

} // namespace pairing_ffi

extern "C" PxVault* px_vault_open(const char* platform, void* context, PxVaultLoadFn load,
                                  PxVaultStoreFn store) {
    // A null platform text, a missing load or store callback, or a vault that fails to open all
    // give null.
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
    // -1 for a null vault or when the vault has no device id; otherwise copy_text's answer.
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
        // The peer list goes to the host as the text write_peers makes.
        return peers ? ffi::copy_text(identity::write_peers(*peers), buffer, capacity) : -1;
    });
}

extern "C" bool px_vault_revoke(PxVault* vault, const char* peer_id) {
    return ffi::guard(false, [&] {
        const auto peer = ffi::text_arg(peer_id);
        // False for a null vault or peer id, and whenever revoke reports an error.
        return vault && peer && vault->vault->revoke(*peer).has_value();
    });
}

// ==== end: identity vault ====

// ==== begin: discovery ====

struct PxDiscovery {
    // Owns the discovery runtime; px_discovery_free deletes both.
    std::unique_ptr<discovery_runtime::Discovery> value;
};

namespace {

// Kinds go from 0 (no advertisement) to 5; mac modes go from 0 to 2.
constexpr std::uint32_t kHighestKind = 5;
constexpr std::uint8_t kHighestMacMode = 2;

std::optional<discovery::Advertisement> advertisement_of_kind(std::uint32_t kind, std::string id) {
    // Kinds 1 and 2 both make a local advertisement, differing only in its flag.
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
    // The kind is checked before the device id: kind 6 is a "kind" error, and kind 0 needs no id,
    // even a null one.
    if (kind > kHighestKind) return px::fail(px::ErrorKind::InvalidInput, "kind");
    if (kind == 0) return std::optional<discovery::Advertisement>();
    auto id = ffi::text_arg(device_id);
    auto ad = id ? advertisement_of_kind(kind, std::string(*id)) : std::nullopt;
    // A bad id text and an id the advertisement factory refuses are both reported as "device id".
    if (!ad) return px::fail(px::ErrorKind::InvalidInput, "device id");
    return std::optional<discovery::Advertisement>(std::move(ad));
}

PxDiscovery* wrap(px::Result<std::unique_ptr<discovery_runtime::Discovery>> d) {
    // A failed create gives null to the host.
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
        // Unlike the kind entry points there is no "no advertisement" mode; mode 3 or higher gives
        // null.
        if (!id || mode > kHighestMacMode) return nullptr;
        auto ad = mode == 0   ? discovery::Advertisement::local(std::string(*id), false)
                  : mode == 1 ? discovery::Advertisement::local(std::string(*id), true)
                              : discovery::Advertisement::comparison_pairing(std::string(*id));
        if (!ad) return nullptr;
        // The platform is set after creation, so it is "mac" whatever the mode.
        ad->platform = "mac";
        return wrap(discovery_runtime::Discovery::create(std::move(ad), port, ipv6));
    });
}

extern "C" PxDiscovery* px_discovery_isolated_new(const char* device_id, uint32_t kind,
                                                  uint16_t port, uint16_t mdns_port) {
    return ffi::guard<PxDiscovery*>(nullptr, [&]() -> PxDiscovery* {
        auto ad = kind_advertisement(device_id, kind);
        if (!ad) return nullptr;
        // Identical to px_discovery_new, but the runtime comes from Discovery::isolated with the
        // given mDNS port.
        return wrap(discovery_runtime::Discovery::isolated(std::move(*ad), port, mdns_port));
    });
}

extern "C" void px_discovery_free(PxDiscovery* discovery) {
    ffi::guard_void([&] { delete discovery; });
}

extern "C" void px_discovery_network_changed(PxDiscovery* discovery) {
    ffi::guard_void([&] {
        // A null handle is ignored.
        if (discovery) discovery->value->network_changed();
    });
}

extern "C" uint64_t px_discovery_epoch(PxDiscovery* discovery) {
    return ffi::guard<uint64_t>(
        0, [&]() -> uint64_t { return discovery ? discovery->value->epoch() : 0; });
}

extern "C" int64_t px_discovery_next(PxDiscovery* discovery, const char* peer_device_id, char* out,
                                     size_t capacity, uint64_t* epoch_out) {
    return ffi::guard<int64_t>(-1, [&]() -> int64_t {
        auto peer = ffi::text_arg(peer_device_id);
        if (!discovery || !peer || !epoch_out) return -1;
        // Nothing found for the peer gives -1.
        auto found = discovery->value->next(*peer);
        if (!found) return -1;
        *epoch_out = found->second;
        // The epoch is written before the text is copied, so it is set even when the copy fails.
        return ffi::copy_text(found->first.text(), out, capacity);
    });
}

extern "C" bool px_discovery_valid(PxDiscovery* discovery, const char* peer_device_id,
                                   const char* endpoint, uint64_t epoch) {
    return ffi::guard(false, [&]() -> bool {
        auto peer = ffi::text_arg(peer_device_id);
        auto text = ffi::text_arg(endpoint);
        if (!discovery || !peer || !text) return false;
        // Endpoint text that does not parse as an address is simply invalid.
        auto address = discovery::SocketAddress::parse(*text);
        return address && discovery->value->valid(*peer, *address, epoch);
    });
}

extern "C" int64_t px_discovery_snapshot(PxDiscovery* discovery, char* out, size_t capacity) {
    return ffi::guard<int64_t>(-1, [&]() -> int64_t {
        if (!discovery) return -1;
        // -1 for a null handle; otherwise copy_text's answer for the snapshot text.
        return ffi::copy_text(discovery->value->snapshot(), out, capacity);
    });
}

// ==== end: discovery ====

// ==== begin: pairing ====

namespace pairing_ffi {
namespace {

constexpr std::string_view kAutoPrefix = "auto:";
// Output buffers hold up to 64 characters and a NUL.
constexpr std::size_t kIdCapacity = 65; // 64 characters and a NUL

// "auto:" and a decimal port 0 to 65535, optionally with a plus sign; none for other text.
std::optional<std::optional<std::uint16_t>> auto_port(std::string_view address) {
    // The outer none means "not an auto address", so the caller uses the text as it is; the inner
    // none means "auto:" with a bad port.
    if (address.substr(0, kAutoPrefix.size()) != kAutoPrefix) return std::nullopt;
    std::string_view digits = address.substr(kAutoPrefix.size());
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // "auto:" and "auto:+" have no digits and give the inner none.
    if (digits.empty()) return std::optional<std::uint16_t>{};
    std::uint32_t port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::optional<std::uint16_t>{};
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // The loop stops as soon as the value passes 65535, so "auto:70000" is refused at its
        // fifth digit and the sum never overflows.
        if (port > 0xFFFF) return std::optional<std::uint16_t>{};
    }
    // "auto:8080" gives 8080 and "auto:+0" gives 0.
    return std::optional<std::uint16_t>{static_cast<std::uint16_t>(port)};
}

pairing::Callback wrap(PairingCallback callback, void* context) {
    return [callback, context](pairing::Event event, const char* text,
                               std::span<std::uint8_t> reply) -> bool {
        // An empty reply span reaches the host as a null pointer with size 0.
        return callback(context, static_cast<std::uint32_t>(event), text,
                        reply.empty() ? nullptr : reinterpret_cast<char*>(reply.data()),
                        reply.size());
    };
}

} // namespace

px::Result<files::Fd> bind_listener(std::string_view address) {
    if (auto port = auto_port(address)) {
        // An "auto:" address with a bad port fails here instead of being handed to listen_on.
        if (!*port) return px::fail(px::ErrorKind::InvalidInput, "invalid listening port");
        return network::bind_dual_stack(**port);
    }
    return network::listen_on(address);
}

px::Result<std::string> address_text(int listener) {
    auto local = network::local_address(listener);
    if (!local) return px::unexpected(local.error());
    char host[INET6_ADDRSTRLEN] = {};
    const auto* sa = local->get();
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        return std::string("[") + host + "]:" + std::to_string(network::port_of(*local));
    }
    if (sa->sa_family == AF_INET) {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(network::port_of(*local));
    }
    return px::fail(px::ErrorKind::Other, "listener has no IP address");
}

// Binds, raises event 4 (with the address text, or NULL when with_text is false) and answers the
// listener; a refusal closes it.
px::Result<files::Fd> listen_and_announce(std::string_view address,
                                          const pairing::Callback& callback, bool with_text) {
    auto listener = bind_listener(address);
    if (!listener) return listener;
    auto text = address_text(listener->get());
    if (!text) return px::unexpected(text.error());
    if (!callback(pairing::Event::Listening, with_text ? text->c_str() : nullptr, {}))
        return pairing::rejected();
    return listener;
}

px::Result<std::string> compare(const std::shared_ptr<identity::Vault>& vault,
                                std::string_view address, std::optional<std::string_view> peer_id,
                                bool receiving, const pairing::Callback& callback,
                                const std::shared_ptr<pairing::PairControl>& control,
                                paired_transport::ConfigCache* configs) {
    // The control is checked before anything is bound or dialled.
    PX_TRY(control->check());
    if (receiving) {
        auto listener = listen_and_announce(address, callback, true);
        if (!listener) return px::unexpected(listener.error());
        return pairing_sas::responder(vault, std::move(*listener), callback, control, configs);
    }
    // The connecting side needs the peer's device id; without it the run is rejected.
    if (!peer_id) return pairing::rejected();
    return pairing_sas::initiator(vault, address, *peer_id, callback, control, configs);
}

px::Result<std::string> run(const std::shared_ptr<identity::Vault>& vault, std::string_view address,
                            bool listening, const pairing::Callback& callback,
                            const std::shared_ptr<pairing::PairControl>& control,
                            paired_transport::ConfigCache* configs) {
    if (listening) {
        // A run without a control skips the check, and its Listening event carries NULL instead of
        // the address.
        if (control) PX_TRY(control->check());
        auto listener = listen_and_announce(address, callback, control != nullptr);
        if (!listener) return px::unexpected(listener.error());
        return pairing::responder(vault, std::move(*listener), callback, control, configs);
    }
    auto code = pairing::new_code();
    if (!code) return px::unexpected(code.error());
    // The buffer has one byte more than the code, and that byte is the NUL terminator.
    px::SecretBytes text(code->size() + 1); // NUL-terminated for the callback, wiped on return
    std::copy(code->span().begin(), code->span().end(), text.data());
    // Refusing to show the code ends the run before any connection is made.
    if (!callback(pairing::Event::ShowCode, reinterpret_cast<const char*>(text.data()), {}))
        return pairing::rejected();
    return pairing::initiator(vault, address, code->view(), callback, control, configs);
}

namespace {

// The output buffer is checked first: a run that completes writes trust records, so it must
// never start when its result cannot be reported.
bool output_ok(const char* out, std::size_t capacity) {
    return out && capacity >= kIdCapacity;
}

std::int64_t answer(const px::Result<std::string>& peer, char* out, std::size_t capacity) {
    if (!peer) return -1;
    // The answer is the peer id's length, not copy_text's value; any failure gives -1.
    return ffi::copy_text(*peer, out, capacity) < 0 ? -1 : static_cast<std::int64_t>(peer->size());
}

std::int64_t run_entry(PxVault* vault, const char* address, std::uint8_t role, void* context,
                       PairingCallback callback, char* out, std::size_t capacity,
                       const std::shared_ptr<pairing::PairControl>& control) {
    // The output buffer is checked before vault and callback, so a run that would succeed but
    // could not report never starts.
    if (!output_ok(out, capacity) || !vault || !callback) return -1;
    auto addr = ffi::text_arg(address);
    if (!addr) return -1;
    // Any nonzero role selects the listening side.
    return answer(run(vault->vault, *addr, role != 0, wrap(callback, context), control,
                      vault->pairing_configs.get()),
                  out, capacity);
}

} // namespace
} // namespace pairing_ffi

extern "C" PX_API int64_t px_pair_compare(PxVault* vault, const char* address, const char* peer_id,
                                          uint8_t receiving, void* context,
                                          PairingCallback callback, char* out, size_t capacity,
                                          PxPairControl* control) {
    return ffi::guard<int64_t>(-1, [&]() -> int64_t {
        // Unlike px_pair, a control is required here.
        if (!pairing_ffi::output_ok(out, capacity) || !vault || !control || !callback) return -1;
        auto addr = ffi::text_arg(address);
        if (!addr) return -1;
        std::optional<std::string_view> peer;
        // The peer id is read only on the connecting side; a receiving call may pass null.
        if (!receiving) {
            peer = ffi::text_arg(peer_id);
            if (!peer) return -1;
        }
        return pairing_ffi::answer(pairing_ffi::compare(vault->vault, *addr, peer, receiving != 0,
                                                        pairing_ffi::wrap(callback, context),
                                                        control->control,
                                                        vault->pairing_configs.get()),
                                   out, capacity);
    });
}

extern "C" PX_API int64_t px_pair(PxVault* vault, const char* address, uint8_t role, void* context,
                                  PairingCallback callback, char* out, size_t capacity) {
    return ffi::guard<int64_t>(-1, [&] {
        // Runs with no control at all.
        return pairing_ffi::run_entry(vault, address, role, context, callback, out, capacity,
                                      nullptr);
    });
}

extern "C" PX_API int64_t px_pair_controlled(PxVault* vault, const char* address, uint8_t role,
                                             void* context, PairingCallback callback, char* out,
                                             size_t capacity, PxPairControl* control) {
    return ffi::guard<int64_t>(-1, [&]() -> int64_t {
        // A null control gives -1 before anything else is checked.
        if (!control) return -1;
        return pairing_ffi::run_entry(vault, address, role, context, callback, out, capacity,
                                      control->control);
    });
}

extern "C" PX_API PxPairControl* px_pair_control_new(void) {
    // The interface promises a handle: running out of memory ends the process.
    try {
        return new PxPairControl{pairing::PairControl::create()};
    } catch (...) {
        std::abort();
    }
}

extern "C" PX_API bool px_pair_control_cancel(PxPairControl* control) {
    // False for a null handle or a run that already finished.
    return ffi::guard(false, [&] { return control && control->control->cancel(); });
}

extern "C" PX_API void px_pair_control_free(PxPairControl* control) {
    // Deleting the handle releases its shared reference to the control.
    ffi::guard_void([&] { delete control; });
}

// ==== end: pairing ====
