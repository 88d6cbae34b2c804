/*
 * Derives a peer's session policy from the settings' peer lists and modifier word, and picks the
 * modifier policy by the peer's platform.
 */
#include "AppAPI/MacPeerPolicy.hpp"

#include <algorithm>

namespace {

bool listed(const std::optional<std::vector<std::string>>& list, std::string_view peer) {
    return list && std::find(list->begin(), list->end(), peer) != list->end();
}

} // namespace

// receiving reads mac, which is declared before it and so is initialised first.
MacPeerPolicy::MacPeerPolicy(std::string_view peer, const NativeSettings& settings)
    : mac(listed(settings.mac_peers, peer)),
      receiving(mac && listed(settings.inbound_mac_peers, peer)),
      modifier(settings.modifier_policy == "physical" ? kPhysical : kMacShortcuts) {}

std::uint8_t MacPeerPolicy::modifierPolicy(std::uint8_t peerPlatform, std::uint8_t preferred) {
    return peerPlatform == kPlatformMac ? kPhysical : preferred;
}
