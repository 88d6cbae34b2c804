// Two ends of one pinned connection between two mutually trusted vaults, made through the C entry
// points as a session makes them.
#pragma once

#include <future>
#include <string>

#include "../tests/vault_fixture.hpp"
#include "connection.hpp"
#include "pairing_ffi.hpp"
#include "pontivex.h"

namespace pinned_pair {

// Two mutually trusted vaults with a stored listener on a loopback port and a stored client that
// dials it; connecting is left to the caller.
struct TrustedEndpoints {
    PxVault mac, windows;
    PxServer* server = nullptr;
    PxClient* client = nullptr;
    std::string address;

    TrustedEndpoints() {
        mac.vault = vault_fixture::open_vault(identity::kRoleMac);
        windows.vault = vault_fixture::open_vault(identity::kRoleWindows);
        (void)vault_fixture::trust_each_other(*mac.vault, *windows.vault);
        const auto mac_id = *mac.vault->device_id();
        const auto windows_id = *windows.vault->device_id();
        server = px_stored_server_auto_new(&windows, 0, mac_id.c_str());
        client = px_stored_client_new(&mac, windows_id.c_str());
        address = "127.0.0.1:" + std::to_string(px_server_local_port(server));
    }
    ~TrustedEndpoints() {
        px_client_free(client);
        px_server_free(server);
    }
    TrustedEndpoints(const TrustedEndpoints&) = delete;
    TrustedEndpoints& operator=(const TrustedEndpoints&) = delete;
};

struct PinnedPair : TrustedEndpoints {
    PxConnection* sender = nullptr;
    PxConnection* receiver = nullptr;

    PinnedPair() {
        auto connecting = std::async(std::launch::async, [&] {
            return px_client_connect(client, address.c_str(), nullptr);
        });
        while (!receiver)
            receiver = px_server_accept(server);
        sender = connecting.get();
    }
    ~PinnedPair() {
        px_connection_free(sender);
        px_connection_free(receiver);
    }
    bool ok() const { return sender && receiver; }
};

} // namespace pinned_pair
