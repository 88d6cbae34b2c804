// The app model's peers: the choice of the peer sessions use, which peers are Macs, pairing in
// either role through MacPairOperation, recording a paired peer, and revoking trust.
#include "App/MacAppModel.hpp"

#include <algorithm>

#include "AppAPI/L10n.hpp"

namespace {

// True only when the list exists and holds id, so an unset list behaves like an empty one.
bool listed(const std::optional<std::vector<std::string>>& list, const std::string& id) {
    return list && std::find(list->begin(), list->end(), id) != list->end();
}

// Drops every entry equal to id, duplicates included. An unset list yields an empty vector, so
// callers can always store the result back, even when the setting never existed.
std::vector<std::string> without(const std::optional<std::vector<std::string>>& list,
                                 const std::string& id) {
    std::vector<std::string> result;
    if (list)
        for (const auto& item : *list)
            if (item != id) result.push_back(item);
    return result;
}

} // namespace

// Any selected peer that selectedPeerIsMac does not report as a Mac is shown as Windows.
std::string MacAppModel::selectedPeerPlatform() const {
    return selectedPeerIsMac() ? "Mac" : "Windows";
}

// The platform is taken only from the stored mac_peers setting, so an id that is absent, or an
// unset list, reads as Windows.
std::string MacAppModel::peerPlatform(const std::string& id) const {
    return listed(settings_.mac_peers, id) ? "Mac" : "Windows";
}

// Pausing comes first so that no control stays running toward the old peer. The returned value is
// only the save result: the in-memory selection has changed either way.
bool MacAppModel::choosePeer(const std::string& id) {
    pause(false);
    selectPeer(id);
    return saveSettings();
}

// When the id really changes, the session snapshot, the setup checks and any setup progress past
// step 1 are dropped, because they described the previous peer. Selecting the same id again keeps
// all of them and only rewrites the field.
void MacAppModel::selectPeer(const std::string& id) {
    if (settings_.selected_peer != id) {
        assign(session_, SessionSnapshot(), AppProperty::session);
        clearSetupChecks();
        changeSettings([](NativeSettings& s) {
            if (s.setup_step > 1) s.setup_step = 1;
        });
    }
    changeSettings([&id](NativeSettings& s) { s.selected_peer = id; });
}

// Pairing needs a vault, an available gate, a ready model and no pairing already in flight. It is
// refused in preview and during shutdown.
bool MacAppModel::canPair() const {
    return !preview_ && ready_ && !pairingBusy_ && gate_->isAvailable() && !shuttingDown_ &&
           vault_ != nullptr;
}

void MacAppModel::pair(const NearbyDevice& device) {
    if (preview_ || !canPair() || !device.isPairable()) return;
    startPairing(device);
}

void MacAppModel::allowIncomingPairing() {
    if (preview_ || !canPair()) return;
    startPairing(std::nullopt);
}

// The busy flag, the view state and the attempt counter change at once, so the interface reacts
// immediately. The operation itself starts only after any session host has stopped.
void MacAppModel::startPairing(std::optional<NearbyDevice> device) {
    pause(false);
    pairCancelRequested_ = false;
    assign(pairingBusy_, true, AppProperty::pairingBusy);
    assign(pairing_, PairViewState{"starting", "", ""}, AppProperty::pairing);
    assign(message_, std::string(), AppProperty::message);
    // begin compares this number when it finally runs. For example, if it captured 3 but a cancel
    // and a new pairing raised pairAttempt_ to 4, the stale begin returns without starting
    // anything.
    const std::uint64_t attempt = ++pairAttempt_;

    auto begin = [weakSelf = weak(), attempt, device] {
        auto self = weakSelf.lock();
        if (!self || !self->pairingBusy_ || self->pairAttempt_ != attempt ||
            self->pairCancelRequested_)
            return; // cancelled or replaced while the host stopped
        // Both callbacks hold only weak references, so a running operation never keeps the model
        // alive.
        auto publish = [weakSelf](PairViewState state) {
            if (auto model = weakSelf.lock())
                model->assign(model->pairing_, std::move(state), AppProperty::pairing);
        };
        auto complete = [weakSelf, device](std::optional<std::string> peer) {
            if (auto model = weakSelf.lock()) model->pairingFinished(device, peer);
        };
        if (device) {
            // Outbound pairing tries the device's addresses and requires the peer reached to be
            // device_id.
            self->pairOperation_ =
                MacPairOperation::start(self->vault_, device->addresses, device->device_id, false,
                                        publish, complete, self->services_.pairing);
        } else {
            // Inbound pairing listens on the single receiving address and passes no intended peer.
            self->pairOperation_ =
                MacPairOperation::start(self->vault_, {MacPairOperation::kReceivingAddress}, "",
                                        true, publish, complete, self->services_.pairing);
        }
    };
    // With a host present, pairing waits for the host's stop so that a session and a pairing never
    // run together. Without a host it starts straight away.
    if (host_)
        host_->stop(begin);
    else
        begin();
}

// Runs from the operation's completion on the main queue. peer holds a value only when the pairing
// succeeded.
void MacAppModel::pairingFinished(const std::optional<NearbyDevice>& device,
                                  const std::optional<std::string>& peer) {
    assign(pairingBusy_, false, AppProperty::pairingBusy);
    // The list the pairing changed, as the operation read it: what follows needs it now.
    if (const auto list = pairOperation_ ? pairOperation_->peersAfter() : std::nullopt) {
        ++peersGeneration_; // a read under way may bring older news
        applyPeers(*list);
    }
    // The operation is released only after its peer list has been read.
    pairOperation_.reset();
    refresh();
    if (peer) {
        // Inbound pairing always records the peer as a Mac. Outbound pairing counts as Mac only
        // when the device's platform is exactly "mac".
        const bool receiver = !device;
        pairingSucceeded(*peer, receiver || device->platform == "mac", receiver);
    } else {
        // Every ending without a peer id, whether cancelled, rejected, expired or failed, gets
        // this same message.
        setMessageText(
            L10n::key("Parowanie anulowane, odrzucone, wygasło lub nie powiodło się. Nie "
                      "nadano dostępu."));
    }
}

// For a Mac, the peer ends up once in the sorted mac_peers and appears in inbound_mac_peers only
// if this side received. Pairing a non-Mac peer removes it from both lists, so re-pairing a device
// as Windows clears its earlier Mac records.
void MacAppModel::pairingSucceeded(const std::string& peer, bool mac, bool inbound) {
    changeSettings([&](NativeSettings& s) {
        if (mac) {
            auto macPeers = without(s.mac_peers, peer);
            macPeers.push_back(peer);
            std::sort(macPeers.begin(), macPeers.end());
            s.mac_peers = std::move(macPeers);
            auto inboundPeers = without(s.inbound_mac_peers, peer);
            if (inbound) inboundPeers.push_back(peer);
            s.inbound_mac_peers = std::move(inboundPeers);
        } else {
            s.mac_peers = without(s.mac_peers, peer);
            s.inbound_mac_peers = without(s.inbound_mac_peers, peer);
        }
    });
    selectPeer(peer);
    // A cancel or a shutdown forces the paused state. Otherwise the session stays paused while the
    // setup wizard is visible, so the wizard decides when control begins.
    const bool paused = (pairCancelRequested_ || shuttingDown_) ? true : setupVisible_;
    changeSettings([paused](NativeSettings& s) { s.paused = paused; });
    // If the save fails, the model is forced back to paused and no session starts.
    if (!saveSettings()) {
        changeSettings([](NativeSettings& s) { s.paused = true; });
        return;
    }
    if (paused) {
        setMessageText(L10n::key("Urządzenia sparowane. Połączenie wstrzymane."));
    } else {
        setMessageText(
            L10n::key("Urządzenia sparowane. Nawiązywanie uwierzytelnionego połączenia…"));
        startSession();
    }
}

// Forwarded only while an operation exists, and the operation ignores it unless it is waiting for
// approval.
void MacAppModel::approvePairing(bool approved) {
    if (pairOperation_) pairOperation_->approve(approved);
}

void MacAppModel::cancelPairing() {
    // Set first, so that a begin still waiting on the host's stop gives up, and so that a success
    // arriving late stays paused.
    pairCancelRequested_ = true;
    if (pairOperation_) pairOperation_->cancel();
    assign(pairing_, PairViewState{}, AppProperty::pairing);
    // Without an operation, no completion will ever clear the busy flag, so it is cleared here.
    // With one, pairingFinished clears it.
    if (!pairOperation_) assign(pairingBusy_, false, AppProperty::pairingBusy);
}

// Control is paused before trust is revoked. If the revoke fails, the selection is left untouched
// and only the message changes. On success the selection is cleared only when it was the revoked
// peer, and refresh reloads the peer rows.
void MacAppModel::revokeTrust(const std::string& peer) {
    if (!vault_) return;
    pause(false);
    if (!px_vault_revoke(vault_->handle(), peer.c_str())) {
        setMessageText(L10n::key("Nie można odwołać zaufania. Sterowanie jest zatrzymane."));
        return;
    }
    if (settings_.selected_peer == peer) {
        changeSettings([](NativeSettings& s) { s.selected_peer.reset(); });
        saveSettings();
    }
    setMessageText(L10n::key("Zaufanie odwołane. Ponowny dostęp wymaga parowania."));
    refresh();
}
