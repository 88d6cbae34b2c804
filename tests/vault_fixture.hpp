// Test helper: vaults over in-memory storage and mutual trust recorded between two of them
// through the vaults' own pairing steps, as a completed pairing leaves it.
#pragma once

#include <memory>
#include <string_view>

#include "identity.hpp"

namespace vault_fixture {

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

} // namespace vault_fixture
