/*
 * Keeps a device pair's shared display arrangement and the desk router built from it. The
 * coordinator builds its router from its own pair file in applyDesk, and it answers each proposal
 * it can decode through sendDeskSnapshot. The other side adopts each snapshot in
 * handleLayoutProposal, stores it, and sends a staged edit as a proposal that the next snapshot
 * settles. Both topologies carry generations: the local one moves on with each display change, and
 * the peer's must rise within a connection, with connectionOpened resetting it. Broken agreements
 * end the session through the host.
 */
#include "Session/SharedLayout.hpp"

#include <filesystem>
#include <iostream>
#include <limits>
#include <string_view>
#include <system_error>

#include "AppAPI/MacPeerPolicy.hpp"
#include "Session/LayoutProposal.hpp"
#include "files.hpp"
#include "json.hpp"

std::int64_t SharedLayout::loadPairDesk(std::vector<char>& buffer) const {
    return px_app_desk_load(settings_.configPath.c_str(), buffer.data(), buffer.size());
}

// The shared copy and the router are dropped first, so every early return below leaves no router.
void SharedLayout::applyDesk() {
    sharedDeskJSON_.reset();
    desk_.reset();
    if (!remoteSnapshot_) return;
    auto local = localTopology();
    if (!local) return;
    // The other side's router comes only from the coordinator's snapshot.
    if (!settings_.coordinator) return;
    // A stored peer snapshot that no longer decodes cannot build a router, so the session ends.
    auto remote = peerTopologyHandle();
    if (!remote) {
        host_.disconnect("remote topology decode");
        return;
    }
    desk_.reset(px_desk_new(local.get(), remote.get(), settings_.configPath.c_str(),
                            modifierOverride_, settings_.scrollOverride));
    // The core refused this arrangement for these topologies. The failure stays shown until a
    // later build succeeds, and no snapshot is sent.
    if (!desk_) {
        host_.setLastFailure("layout needs review");
        host_.publishSnapshot();
        return;
    }
    // The scroll normaliser is replaced only when the core makes one for the desk's scale;
    // otherwise the old one stays.
    if (ScrollHandle scroll{px_scroll_new(px_desk_scroll_scale(desk_.get()))})
        scroll_ = std::move(scroll);
    modifierPolicy_ = px_desk_modifier(desk_.get()) == 1 ? 1 : 0;
    px_desk_reset(desk_.get());
    // Only the failure set above is cleared; any other failure text stays.
    if (host_.lastFailure() == "layout needs review") host_.setLastFailure("none");
    sendDeskSnapshot();
    host_.print("status=desk-ready config=" + settings_.configPath +
                "; move away from the configured edge to arm transfer");
}

void SharedLayout::sendDeskSnapshot() {
    // Nothing is sent unless this side coordinates, has a router, and the peer announced reverse
    // control.
    if (!settings_.coordinator || !desk_ || !(peerCapabilities() & PX_CAP_REVERSE_CONTROL)) return;
    // The sequence number is taken before building, so a frame that fails still uses one.
    const auto sequence = host_.nextSequence();
    std::vector<std::uint8_t> frame(PX_FRAME_MAX_SIZE, 0);
    const auto n =
        px_desk_snapshot(desk_.get(), localTopologyGeneration_, remoteTopologyGeneration_,
                         host_.sessionStream(), sequence, frame.data(), frame.size());
    if (n <= 0) {
        host_.disconnect("shared layout exceeds control limit");
        return;
    }
    frame.resize(static_cast<std::size_t>(n));
    host_.send(std::move(frame), 0);
}

void SharedLayout::handlePeerProposal(const std::vector<std::uint8_t>& frame) {
    // A peer without the heartbeat capability may not propose layouts at all.
    if (!(peerCapabilities() & PX_CAP_HEARTBEAT)) {
        host_.disconnect("unnegotiated layout edit");
        return;
    }
    const auto proposal = layout_proposal::PeerProposal::decode(frame);
    if (!proposal) {
        host_.disconnect("unnegotiated layout edit");
        return;
    }
    // Busy, or a proposal that cannot be checked: the unchanged arrangement is the answer.
    if (!host_.idle() || !proposal->source_generation || !proposal->target_generation ||
        !proposal->config || !remoteSnapshot_) {
        sendDeskSnapshot();
        return;
    }
    auto local = localTopology();
    auto remote = peerTopologyHandle();
    if (!local || !remote) {
        sendDeskSnapshot();
        return;
    }
    const std::string& configText = *proposal->config;
    const auto result = px_app_desk_save(
        settings_.configPath.c_str(), reinterpret_cast<const std::uint8_t*>(configText.data()),
        configText.size(), local.get(), remote.get(), *proposal->source_generation,
        *proposal->target_generation);
    // On success applyDesk rebuilds the router and sends the new snapshot. Any other result sends
    // the unchanged arrangement back as the refusal.
    if (result == PX_DESK_SAVED) {
        applyDesk(); // the new snapshot is the confirmation
        host_.publishSnapshot();
    } else {
        sendDeskSnapshot();
    }
}

void SharedLayout::handleLayoutProposal(const std::vector<std::uint8_t>& frame) {
    // What the local keyboard and buttons hold does not matter here: it only holds a hand-over
    // back (the crossing and display requests check it). Refusing the snapshot for it would end
    // every session for as long as a key stays down, a stuck one for good.
    const bool idle = host_.mayRoute() && host_.atHome() && remoteSnapshot_;
    // When the session is not idle the handle stays empty, so one check covers both a busy session
    // and a topology the core refuses.
    auto local = idle ? localTopology() : TopologyHandle();
    if (!local) {
        host_.disconnect("shared layout outside idle session");
        return;
    }
    auto remote = peerTopologyHandle();
    if (!remote) {
        host_.disconnect("invalid coordinator topology");
        return;
    }
    // The configuration is written in canonical form, so the pair file and sharedDeskJSON_ hold
    // the same text.
    const auto config = layout_proposal::snapshotConfig(frame);
    if (!config) {
        host_.disconnect("invalid coordinator layout");
        return;
    }
    const std::string configText = layout_proposal::canonical(*config);
    // The new router lives in a local handle, and desk_ keeps the old one until the save succeeds.
    // The save uses this side's current generations.
    DeskHandle desk(px_desk_from_snapshot(frame.data(), frame.size(), local.get(), remote.get()));
    if (!desk) {
        host_.disconnect("invalid coordinator layout");
        return;
    }
    if (px_app_desk_save(settings_.configPath.c_str(),
                         reinterpret_cast<const std::uint8_t*>(configText.data()),
                         configText.size(), local.get(), remote.get(), localTopologyGeneration_,
                         remoteTopologyGeneration_) != PX_DESK_SAVED) {
        host_.disconnect("local layout cache unavailable");
        return;
    }
    desk_ = std::move(desk);
    px_desk_reset(desk_.get());
    // The local preference for physical modifiers wins over the shared arrangement.
    modifierPolicy_ = modifierOverride_ == 1 ? 1 : (px_desk_modifier(desk_.get()) == 1 ? 1 : 0);
    sharedDeskJSON_ = configText;

    // A proposal already sent is settled by this snapshot. A proposal staged but not yet sent (a
    // new connection clears the sent flag) goes out now.
    if (stagedDesk_ && stagedDeskSent_) {
        answerStagedProposal(*config);
    } else if (stagedDesk_) {
        sendStagedProposal();
    }
    host_.publishSnapshot();
}

void SharedLayout::answerStagedProposal(const json::Value& adopted) {
    // The staged proposal and its file are dropped either way, so a rejected edit is not sent
    // again.
    if (!layout_proposal::adopted(*stagedDesk_, adopted))
        host_.setLastFailure("layout proposal rejected");
    dropStagedProposal();
}

void SharedLayout::sendStagedProposal() {
    // A document that is no JSON object stays staged and is not sent.
    if (!layout_proposal::isDocument(*stagedDesk_)) return;
    // The sequence is peeked as sequence()+1 and taken only after the frame exists, so a document
    // too large for one frame uses no number. The remote generation goes first and the local one
    // second.
    auto frame =
        layout_proposal::frameOf(*stagedDesk_, remoteTopologyGeneration_, localTopologyGeneration_,
                                 host_.sessionStream(), host_.sequence() + 1);
    if (!frame) {
        // It would never fit one frame: sending it again after every snapshot cannot help.
        host_.setLastFailure("layout proposal rejected");
        dropStagedProposal();
        return;
    }
    host_.nextSequence();
    stagedDeskSent_ = true;
    // The send time in milliseconds starts the limit that proposalExpired checks.
    stagedDeskStartedMs_ = clock_.nowNs() / platform::kNanosPerMilli;
    host_.send(std::move(*frame), 0);
}

void SharedLayout::dropStagedProposal() {
    stagedDesk_.reset();
    stagedDeskSent_ = false;
    std::error_code ignored;
    // Errors, such as no proposal file existing, go into ignored and are not reported.
    std::filesystem::remove(settings_.configPath + kProposalSuffix, ignored);
}

// ---- Construction and topologies --------------------------------------------------------------

SharedLayout::SharedLayout(Host& host, Settings settings, ScrollHandle scroll,
                           platform::DisplayService& displays, const platform::Clock& clock)
    : host_(host), settings_(std::move(settings)), displays_(displays), clock_(clock),
      scroll_(std::move(scroll)), modifierOverride_(settings_.modifierOverride),
      preferredModifierOverride_(settings_.modifierOverride),
      modifierPolicy_(settings_.preferredModifier) {
    // Only the non-coordinating side restores a proposal staged before a restart, reading at most
    // kProposalLimit bytes.
    if (!settings_.coordinator) {
        if (auto text = files::read_file_capped(settings_.configPath + kProposalSuffix,
                                                kProposalLimit, "proposal too large"))
            stagedDesk_ = std::vector<std::uint8_t>(text->begin(), text->end());
    }
    localDisplays_ = MacDisplayTopology::current(displays_);
}

bool SharedLayout::refreshLocalDisplays() {
    auto displays = MacDisplayTopology::current(displays_);
    // An unchanged display list keeps its generation. For example, generation 1 stays 1 until a
    // display is added, then it becomes 2.
    if (displays == localDisplays_) return false;
    localDisplays_ = std::move(displays);
    ++localTopologyGeneration_;
    return true;
}

void SharedLayout::printLocalDisplays(std::ostream* out) const {
    if (out)
        MacDisplayTopology::printDisplays(localDisplays_, localTopologyGeneration_, *out);
    else
        MacDisplayTopology::printDisplays(localDisplays_, localTopologyGeneration_);
}

TopologyHandle SharedLayout::localTopology() const {
    return topologyOf(settings_.deviceId, localTopologyGeneration_, localDisplays_);
}

TopologyHandle SharedLayout::topologyOf(const std::string& deviceId, std::uint64_t generation,
                                        const std::vector<MacDisplayInfo>& displays) {
    TopologyHandle topology(px_topology_new(deviceId.c_str(), generation));
    if (!topology) return topology;
    for (const auto& d : displays) {
        PxDisplayInfo info{};
        info.routeId = d.routeId;
        info.x = d.x;
        info.y = d.y;
        info.width = d.width;
        info.height = d.height;
        info.logicalWidth = d.logicalWidth;
        info.logicalHeight = d.logicalHeight;
        info.nativeWidth = d.nativeWidth;
        info.nativeHeight = d.nativeHeight;
        info.scaleMilli = d.scaleMilli;
        info.rotationDegrees = d.rotationDegrees;
        info.primary = d.primary ? 1 : 0;
        if (!px_topology_add_display(topology.get(), d.id.c_str(), d.name.c_str(), &info))
            return TopologyHandle();
    }
    return topology;
}

// Decoded anew from the stored frame on each call, so each caller owns its handle.
TopologyHandle SharedLayout::peerTopologyHandle() const {
    if (!remoteSnapshot_) return TopologyHandle();
    return TopologyHandle(
        px_topology_decode(remoteSnapshot_->frame.data(), remoteSnapshot_->frame.size()));
}

std::optional<const char*> SharedLayout::admitPeerTopology(const RemoteTopology& t) {
    // Generations must strictly rise, and the device id may not change once known. With 3 known, 3
    // is refused and 4 is taken. connectionOpened resets both, so a connection's first
    // input-compatible announcement above 0 passes.
    if (remoteTopologyGeneration_ >= t.generation ||
        (remoteDeviceId_ && *remoteDeviceId_ != t.deviceId))
        return "topology generation or device changed";
    if (!t.inputCompatible) return "incompatible input capabilities";
    remoteDeviceId_ = t.deviceId;
    remoteTopologyGeneration_ = t.generation;
    return std::nullopt;
}

void SharedLayout::connectionOpened(std::uint8_t peerPlatform) {
    modifierPolicy_ = MacPeerPolicy::modifierPolicy(peerPlatform, settings_.preferredModifier);
    // A peer of platform 1 forces override 1; any other peer restores the configured override.
    modifierOverride_ = peerPlatform == 1 ? 1 : preferredModifierOverride_;
    remoteDeviceId_.reset();
    remoteTopologyGeneration_ = 0;
    remoteSnapshot_.reset();
    sharedDeskJSON_.reset();
    // The staged proposal survives the reconnect, and clearing the flag lets the next snapshot
    // send it again.
    stagedDeskSent_ = false;
    desk_.reset();
}

void SharedLayout::resetDesk() const {
    if (desk_) px_desk_reset(desk_.get());
}

std::optional<std::string> SharedLayout::deskJSON() const {
    // The non-coordinating side shows its copy of the last adopted snapshot, or none before one
    // arrives. The coordinator reads the pair file on each call, and a length of 0 or less gives
    // none.
    if (!settings_.coordinator) return sharedDeskJSON_;
    std::vector<char> desk(kDeskBuffer, 0);
    const auto n = loadPairDesk(desk);
    if (n <= 0) return std::nullopt;
    return std::string(desk.data(), static_cast<std::size_t>(n));
}

// ---- A layout edited in the interface ---------------------------------------------------------

std::pair<int, bool> SharedLayout::saveEditedLayout(const std::vector<std::uint8_t>& document,
                                                    std::uint64_t localGeneration,
                                                    std::uint64_t remoteGeneration,
                                                    const PxTopology* local,
                                                    const PxTopology* remote) {
    // A proposal has to travel in one frame; check it with the widest generations it may carry.
    constexpr auto kWidest = std::numeric_limits<std::uint64_t>::max();
    // An oversize document is refused before the pair file is touched, and a snapshot is still
    // requested.
    if (!settings_.coordinator && !layout_proposal::frameOf(document, kWidest, kWidest, 1, 1))
        return {PX_DESK_INVALID_INPUT, true};
    const auto& path = settings_.configPath;
    const auto result = px_app_desk_save(path.c_str(), document.data(), document.size(), local,
                                         remote, localGeneration, remoteGeneration);
    // On the non-coordinating side a saved edit is also written beside the desk file and staged,
    // so it outlasts a restart until a snapshot settles it.
    if (result == PX_DESK_SAVED && !settings_.coordinator) {
        const std::string_view text(reinterpret_cast<const char*>(document.data()),
                                    document.size());
        // If that write fails, nothing is staged and no snapshot is requested.
        if (!files::write_file_atomically(path + kProposalSuffix, text))
            return {PX_DESK_NOT_WRITTEN, false};
        stagedDesk_ = document;
    }
    return {result, true};
}
