// Other computers as the app model knows them: the trusted peers the vault lists, and the devices
// discovery finds on the local network.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

// One trusted peer of the vault's list (px_vault_peers); other keys of a record are ignored.
struct PeerRow {
    std::string device_id;
    std::string state; // "active" is the only usable one

    const std::string& id() const { return device_id; }
    bool isActive() const { return state == "active"; }

    // A JSON array of records, each with string members device_id and state.
    static px::Result<std::vector<PeerRow>> decodeList(std::string_view text);

    bool operator==(const PeerRow&) const = default;
};

// One device of the discovery snapshot.
struct NearbyDevice {
    std::string device_id;
    std::string role;    // "receiver" or "controller"
    std::string purpose; // "pairing" while its pairing window is open
    std::optional<std::string> platform;
    std::vector<std::string> addresses; // "host:port"
    bool input_compatible = false;
    std::optional<bool> pairing_compatible;
    std::optional<bool> comparison_compatible;

    // One device advertising two purposes has two identities.
    std::string id() const { return device_id + purpose; }
    bool isPairable() const;
    // "Mac" for a Mac platform or a controller, else "Windows".
    std::string platformLabel() const;

    bool operator==(const NearbyDevice&) const = default;
};

// The members of the discovery snapshot the model reads; a document that does not decode is
// ignored as a whole.
struct BrowserSnapshot {
    std::vector<NearbyDevice> devices;
    std::optional<std::string> last_error;

    static px::Result<BrowserSnapshot> decode(std::string_view text);
};
