// The display topologies both sides exchange: this side's whenever it changes, the peer's
// checked against what this session knew and handed to the parts that depend on it.
#include "Session/MacSessionController.hpp"
#include "Session/StatusText.hpp"

// Sends only while connected and once a router exists. The topology is encoded into a frame
// stamped with the session stream and the link's next sequence. A missing topology, or an encoding
// that yields no bytes within `PX_FRAME_MAX_SIZE`, ends the session.
void MacSessionController::sendLocalTopology() {
    if (!link_.isConnected() || !handover_.hasRouter()) return;
    auto topology = layout_.localTopology();
    if (!topology) {
        disconnect("local topology invalid");
        return;
    }
    const auto sequence = link_.nextSequence();
    std::vector<std::uint8_t> frame(PX_FRAME_MAX_SIZE, 0);
    const auto n = px_topology_encode(topology.get(), link_.sessionStream(), sequence, frame.data(),
                                      frame.size());
    if (n <= 0) {
        disconnect("local topology too large");
        return;
    }
    // Trims the zero-filled buffer to the `n` bytes the encoder wrote.
    frame.resize(static_cast<std::size_t>(n));
    link_.sendTopology(std::move(frame));
}

// Returns early while stopping, or when `refreshLocalDisplays` reports nothing to act on. The home
// display is then reset to the main display's bounds. A change that arrives while the remote side
// is active, or while the duplex state is neither 0 nor local, ends the session instead of being
// re-announced mid-transfer. Otherwise the new topology is sent first and the desk is rebuilt
// after it.
void MacSessionController::checkLocalTopology() {
    if (stopping_) return;
    if (!layout_.refreshLocalDisplays()) return;
    handover_.setHomeDisplay(services_.displays->displayBounds(services_.displays->mainDisplay()));
    if (logs_) layout_.printLocalDisplays(services_.statusOutput);
    const auto duplex = handover_.duplexState();
    if ((tap_ && tap_->isRemoteActive()) || (duplex != 0 && duplex != PX_DUPLEX_LOCAL)) {
        disconnect("local display topology changed");
        return;
    }
    sendLocalTopology();
    layout_.applyDesk();
}

void MacSessionController::handlePeerTopology(const RemoteTopology& announced) {
    if (!link_.isConnected()) return;
    RemoteTopology t = announced;
    // Capabilities are masked first, so every later check sees only the bits this side allows for
    // the peer.
    t.capabilities &= peerCapabilityMask_;
    // A device other than the expected peer is refused outright; otherwise `admitPeerTopology`
    // returns a reason to refuse, or none.
    const auto refused = t.deviceId != link_.expectedPeerId()
                             ? "topology generation or device changed"
                             : layout_.admitPeerTopology(t);
    if (refused) {
        disconnect(*refused);
        return;
    }
    if (!(t.capabilities & PX_CAP_VIRTUAL_DESK)) {
        disconnect("receiver lacks VIRTUAL_DESK_V1; update both prototypes");
        return;
    }
    const auto duplex = handover_.duplexState();
    if ((tap_ && tap_->isRemoteActive()) || (duplex != 0 && duplex != PX_DUPLEX_LOCAL)) {
        disconnect("remote display topology changed");
        return;
    }
    {
        // Decoding happens only when a router exists; without one the null handle ends the
        // session. The handle is scoped to this block so it is released before the steps below.
        TopologyHandle decoded(
            handover_.hasRouter() ? px_topology_decode(t.frame.data(), t.frame.size()) : nullptr);
        if (!decoded) {
            disconnect("peer capabilities unavailable");
            return;
        }
        if (!handover_.acceptPeerTopology(decoded.get())) {
            disconnect("incompatible input capabilities");
            return;
        }
    }
    // The clipboard session learns the masked capabilities before the handover check, which may
    // still end the session.
    if (clipboardSession_) clipboardSession_->peer(t.capabilities);
    if (!handover_.acceptPeerCapabilities(t.capabilities)) {
        disconnect("reverse capabilities changed");
        return;
    }
    // The peer display is chosen and the topology stored before the desk is rebuilt from it.
    handover_.choosePeerDisplay(t);
    layout_.setPeerTopology(t);
    layout_.applyDesk();
    // Connection is checked again because the steps above can end the session before logging.
    if (link_.isConnected()) printPeerTopology(t);
}

// Logs only when `logs_` is set. Device, display ids and names pass through `statusText::escaped`.
// The route is 0 when no remote display is selected.
void MacSessionController::printPeerTopology(const RemoteTopology& t) const {
    if (!logs_) return;
    print("Device: " + statusText::escaped(t.deviceId) +
          " topology-generation=" + std::to_string(t.generation));
    for (const auto& d : t.displays) {
        const auto& i = d.info;
        print("Display: id=" + statusText::escaped(d.id) + " name=" + statusText::escaped(d.name) +
              " local=(" + std::to_string(i.x) + "," + std::to_string(i.y) + ") " +
              std::to_string(i.width) + "x" + std::to_string(i.height) +
              " logical=" + std::to_string(i.logicalWidth) + "x" + std::to_string(i.logicalHeight) +
              " native=" + std::to_string(i.nativeWidth) + "x" + std::to_string(i.nativeHeight) +
              " scale=" + MacDisplayTopology::formatScale(i.scaleMilli) + "% rotation=" +
              std::to_string(i.rotationDegrees) + " primary=" + (i.primary ? "true" : "false"));
    }
    const auto& selected = handover_.selectedRemote();
    print(std::string("status=") + (tap_ && tap_->isRemoteActive() ? "remote" : "local") +
          " selected-display=" +
          (selected ? statusText::escaped(selected->id) : std::string("none")) +
          " route=" + std::to_string(selected ? selected->info.routeId : 0));
}
