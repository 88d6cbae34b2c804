// Test helper: vaults over in-memory storage and mutual trust recorded between two of them
// through the vaults' own pairing steps, as a completed pairing leaves it.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "identity.hpp"
#include "pairing_ffi.hpp"
#include "pontivex.h"

namespace vault_fixture {

// Host storage for px_vault_open: the document in memory (kept in a wiping buffer, as a host
// that keeps secrets would), with counters and knobs for tests. Pass the host as the context.
struct MemoryHost {
    std::optional<px::SecretBytes> doc;
    int loads = 0;
    int stores = 0;
    std::optional<std::int64_t> load_answer; // forced answer of the load callback
    bool refuse_stores = false;
    std::function<void(const std::uint8_t* buffer, std::uint64_t capacity)> on_load;
    std::function<void(const std::uint8_t* bytes, std::uint64_t length)> on_store;

    static std::int64_t load(void* context, std::uint8_t* buffer, std::uint64_t capacity) {
        auto* h = static_cast<MemoryHost*>(context);
        ++h->loads;
        if (h->on_load) h->on_load(buffer, capacity);
        if (h->load_answer) {
            std::memset(buffer, 'x', capacity);
            return *h->load_answer;
        }
        if (!h->doc) return -2;
        if (h->doc->size() > capacity) return -1;
        if (!h->doc->empty()) std::memcpy(buffer, h->doc->data(), h->doc->size());
        return static_cast<std::int64_t>(h->doc->size());
    }

    static bool store(void* context, const std::uint8_t* expected, const std::uint8_t* bytes,
                      std::uint64_t length) {
        auto* h = static_cast<MemoryHost*>(context);
        ++h->stores;
        if (h->on_store) h->on_store(bytes, length);
        if (h->refuse_stores) return false;
        if (expected) {
            identity::Digest want;
            std::memcpy(want.data(), expected, want.size());
            if (!h->doc || identity::hash(h->doc->span()) != want) return false;
        } else if (h->doc) {
            return false;
        }
        h->doc = px::SecretBytes(std::span<const std::uint8_t>(bytes, length));
        return true;
    }

    PxVault* open(const char* platform = "mac") {
        return px_vault_open(platform, this, &MemoryHost::load, &MemoryHost::store);
    }
};

inline std::shared_ptr<identity::Vault> open_vault(
    std::string_view role = identity::kRoleMac,
    std::shared_ptr<identity::VaultStorage> storage = std::make_shared<identity::MemoryStorage>(),
    identity::Vault::Clock clock = {}) {
    auto vault = identity::Vault::open(std::move(storage), role, std::move(clock));
    return vault ? *vault : nullptr;
}

// One side of a completed pairing: begin, prepare, activate, end (completed).
inline px::Status record_trust(identity::Vault& vault, std::string_view peer_id,
                               const identity::Epoch& epoch) {
    auto ticket = vault.begin_pairing(vault.current_time());
    if (!ticket) return px::unexpected(ticket.error());
    if (auto s = vault.prepare(peer_id, epoch, *ticket); !s) return s;
    if (auto s = vault.activate(peer_id, epoch, *ticket); !s) return s;
    return vault.end_pairing(*ticket, true);
}

// Makes a and b trust each other with one fresh shared epoch; answers that epoch.
inline px::Result<identity::Epoch> trust_each_other(identity::Vault& a, identity::Vault& b) {
    auto epoch = identity::random16();
    auto a_id = a.device_id();
    auto b_id = b.device_id();
    if (!epoch || !a_id || !b_id) return identity::denied();
    if (auto s = record_trust(a, *b_id, *epoch); !s) return px::unexpected(s.error());
    if (auto s = record_trust(b, *a_id, *epoch); !s) return px::unexpected(s.error());
    return *epoch;
}

// A Mac and a Windows vault handle that trust each other, as the stored endpoints take them.
struct TrustedHandles {
    PxVault mac, windows;
    std::string mac_id, windows_id;

    // Opens both vaults and records mutual trust; false when any step fails.
    bool open_trusted() {
        mac.vault = open_vault(identity::kRoleMac);
        windows.vault = open_vault(identity::kRoleWindows);
        if (!mac.vault || !windows.vault || !trust_each_other(*mac.vault, *windows.vault))
            return false;
        mac_id = *mac.vault->device_id();
        windows_id = *windows.vault->device_id();
        return true;
    }
};

} // namespace vault_fixture
