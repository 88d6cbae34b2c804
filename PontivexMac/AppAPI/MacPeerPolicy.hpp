// How a session with one peer is set up: whether the peer is a Mac, whether this Mac is the
// receiving side (it listens and the peer coordinates the desk arrangement), and which
// modifier-key policy applies.
#pragma once

#include <cstdint>
#include <string_view>

#include "AppAPI/NativeSettings.hpp"

struct MacPeerPolicy {
    static constexpr std::uint8_t kMacShortcuts = 0;
    static constexpr std::uint8_t kPhysical = 1;
    static constexpr std::uint8_t kPlatformMac = 1; // px_connection_peer_platform

    bool mac = false;
    bool receiving = false;
    std::uint8_t modifier = kMacShortcuts;

    MacPeerPolicy() = default;
    MacPeerPolicy(bool mac, bool receiving, std::uint8_t modifier)
        : mac(mac), receiving(receiving), modifier(modifier) {}
    // Exact text comparisons: a peer is a Mac when listed in mac_peers, receiving only when it is
    // a Mac and also listed in inbound_mac_peers; the modifier is physical only for "physical".
    MacPeerPolicy(std::string_view peer, const NativeSettings& settings);

    // Against a Mac the modifiers always go through physically; against any other platform the
    // user's preference applies.
    static std::uint8_t modifierPolicy(std::uint8_t peerPlatform, std::uint8_t preferred);

    bool operator==(const MacPeerPolicy&) const = default;
};
