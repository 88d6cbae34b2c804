// The app model's session control: why a session cannot start, starting a session host for the
// selected peer, pausing, the emergency return, the host's snapshots and end, preferences,
// language, layout save and the file requests.
#include "App/MacAppModel.hpp"

#include "AppAPI/L10n.hpp"

// Returns an empty string only when a session can start. The checks run in a fixed order and the
// first failing one decides the text, so a missing Accessibility permission is reported before a
// busy pairing. The selected peer must match a row in peers_ that isActive.
std::string MacAppModel::sessionStartBlocker() const {
    auto text = [](std::string_view key) { return L10n::text(key); };
    if (!gate_->isAvailable())
        return text(L10n::key("Poczekaj na wybudzenie i aktywną sesję użytkownika."));
    if (shuttingDown_) return text(L10n::key("Aplikacja jest zamykana."));
    if (!ready_)
        return text(
            L10n::key("Trwa przygotowywanie tożsamości i sieci. Sprawdź komunikat aplikacji."));
    if (!accessibility_) return text(L10n::key("Otwórz Uruchamianie i kliknij Włącz Dostępność."));
    if (!inputMonitoring_)
        return text(L10n::key("Otwórz Uruchamianie i kliknij Włącz Monitorowanie wprowadzania."));
    if (pairingBusy_) return text(L10n::key("Zakończ parowanie na obu komputerach."));
    if (sessionBusy_ && settings_.paused)
        return text(L10n::key(
            "Zapisz układ lub zakończ edycję. Poczekaj na zakończenie poprzedniej sesji."));
    if (sessionBusy_) return text(L10n::key("Sesja jest już uruchomiona."));
    if (!settings_.selected_peer)
        return text(L10n::key("W zakładce Urządzenia wybierz sparowany komputer."));
    for (const auto& row : peers_)
        if (row.device_id == *settings_.selected_peer && row.isActive()) return {};
    return text(L10n::key("Wybrane urządzenie nie ma aktywnego zaufania. Sprawdź parowanie na obu "
                          "komputerach."));
}

void MacAppModel::startSession() {
    // Each guard returns silently. Callers that need a reason read sessionStartBlocker.
    if (preview_ || !sessionStartBlocker().empty() || host_ || !vault_ || !settings_.selected_peer)
        return;
    const std::string peer = *settings_.selected_peer;
    std::vector<char> path(kDeskPathBufferSize, 0);
    // A result below 1 counts as failure. The buffer is zero-filled, so the path read back through
    // data() ends at its first zero.
    if (px_app_desk_pair_path(directory_.c_str(), publicID_.c_str(), peer.c_str(), path.data(),
                              path.size()) < 1) {
        setMessageText(L10n::key("Nie można przygotować układu tej pary urządzeń."));
        return;
    }
    changeSettings([](NativeSettings& s) { s.paused = false; });
    if (!saveSettings()) {
        // Like every other change-then-save path: the interface never shows a session running
        // that is not.
        changeSettings([](NativeSettings& s) { s.paused = true; });
        return;
    }
    assign(message_, std::string(), AppProperty::message);
    // The gate's ticket travels with the request to the host.
    std::uint64_t ticket = gate_->action(AppRunGate::run);
    assign(sessionBusy_, true, AppProperty::sessionBusy);
    setStatus(L10n::key("Szukanie sparowanego komputera…"));
    // Every start raises hostGeneration_, and both callbacks drop reports from earlier hosts. For
    // example, a snapshot from generation 5 that arrives after generation 6 started is ignored.
    std::uint64_t generation = ++hostGeneration_;

    AppSessionHost::Request request;
    request.vault = vault_;
    request.peer = peer;
    request.settings = settings_;
    request.configPath = std::string(path.data());
    request.gate = gate_;
    request.ticket = ticket;
    request.onSnapshot = [weakSelf = weak(), generation, peer](const SessionSnapshot& snapshot) {
        auto self = weakSelf.lock();
        // Snapshots are also dropped once the selection has moved to another peer.
        if (!self || self->hostGeneration_ != generation || self->settings_.selected_peer != peer)
            return;
        self->applySessionSnapshot(snapshot);
    };
    request.onFinished = [weakSelf = weak(), generation](std::optional<std::string> message) {
        auto self = weakSelf.lock();
        if (!self || self->hostGeneration_ != generation) return;
        self->hostFinished(message);
    };
    host_ = services_.makeHost(std::move(request));
    // When no host is made, the normal finish path resets the busy state and still runs
    // autoResume.
    if (!host_) hostFinished(std::nullopt);
}

// The paused state is saved before the host is touched, and the save result is ignored. For layout
// editing the host stays up and is only told that editing began. Otherwise it is stopped, and its
// end arrives later through onFinished.
void MacAppModel::pause(bool forLayoutEditing) {
    clearSetupChecks();
    gate_->action(AppRunGate::pause);
    changeSettings([](NativeSettings& s) { s.paused = true; });
    saveSettings();
    setStatus(L10n::key("Pauza — sterowanie lokalne"));
    if (!host_) return;
    if (forLayoutEditing)
        host_->layoutEditingStarted();
    else
        host_->stop([] {});
}

void MacAppModel::emergencyReturn() {
    // The gate records the emergency action first; the ordinary pause follows.
    gate_->action(AppRunGate::emergency);
    pause(false);
    setMessageText(
        L10n::key("Awaryjny powrót. Naciśnij Wznów, aby ponownie zezwolić na sterowanie."));
}

// A change in the connection, the desk document or either generation invalidates the wizard's
// manual checks. The status then follows a fixed priority: paused, then receiving, then remote,
// then disconnected, which uses the phase's own title, then the connected states.
void MacAppModel::applySessionSnapshot(const SessionSnapshot& next) {
    const SessionSnapshot& old = session_;
    if (old.connected != next.connected || old.deskJSON != next.deskJSON ||
        old.localGeneration != next.localGeneration ||
        old.remoteGeneration != next.remoteGeneration)
        clearSetupChecks();
    assign(session_, next, AppProperty::session);
    std::string_view key;
    if (settings_.paused)
        key = L10n::key("Pauza — sterowanie lokalne");
    else if (next.receiving)
        key = L10n::key("Sterowanie tym Makiem z drugiego komputera");
    else if (next.remote)
        key = L10n::key("Sterowanie drugim komputerem");
    else if (!next.connected)
        key = {}; // the phase's own title
    else if (next.deskReady)
        key = L10n::key("Połączono — sterowanie lokalne");
    else if (next.lastError == kLayoutReviewReason)
        key = L10n::key("Sprawdź układ w zakładce Ekrany");
    else
        key = L10n::key("Połączono — przygotowywanie ekranów…");
    if (key.empty())
        assign(status_, title(next.phase), AppProperty::status);
    else
        setStatus(key);
    // The !paused guard keeps a lastError that stays set across later snapshots from pausing again
    // and again.
    if (next.lastError == kEmergencyReturnReason && !settings_.paused) {
        changeSettings([](NativeSettings& s) { s.paused = true; });
        saveSettings();
        pause(false);
    }
}

// Moving host_ out empties the field at once, so the model sees no host. The queued empty block
// holds the last reference until the next main-queue turn.
void MacAppModel::retireHost() {
    // The host may be reporting from inside its own call; it ends after this turn.
    if (auto host = std::shared_ptr<AppSessionHost>(std::move(host_))) mainQueue_->async([host] {});
}

// A message means the session ended with an error: the message is shown, and the model is paused
// and saved. Without a message the session ends quietly. autoResume runs in both cases.
void MacAppModel::hostFinished(const std::optional<std::string>& message) {
    retireHost();
    assign(sessionBusy_, false, AppProperty::sessionBusy);
    // Only the connected and remote flags are cleared; the rest of the last snapshot is kept.
    if (session_.connected || session_.remote) {
        SessionSnapshot ended = session_;
        ended.connected = false;
        ended.remote = false;
        assign(session_, std::move(ended), AppProperty::session);
    }
    setStatus(L10n::key("Sterowanie lokalne"));
    if (message) {
        assign(message_, *message, AppProperty::message);
        changeSettings([](NativeSettings& s) { s.paused = true; });
        gate_->action(AppRunGate::pause);
        saveSettings();
    }
    autoResume();
}

void MacAppModel::applyPreferences() {
    const bool wasRunning = host_ && !settings_.paused;
    gate_->action(AppRunGate::pause);
    changeSettings([](NativeSettings& s) { s.paused = true; });
    const bool saved = saveSettings();
    // The host stops also when the save failed: a host left idling paused would keep the
    // resume command disabled for ever.
    if (host_) {
        // The session restarts only if it was running unpaused and the save worked, so the new
        // settings take effect in a fresh session.
        host_->stop([weakSelf = weak(), restart = wasRunning && saved] {
            auto self = weakSelf.lock();
            if (self && restart) self->startSession();
        });
    }
    if (!saved) return;
    setMessageText(L10n::key("Ustawienia zapisane. Zmiany obowiązują w nowej sesji."));
}

// pause ignores the result of its own save, so a second save decides whether the message appears.
void MacAppModel::applyLanguage() {
    pause(false);
    if (saveSettings())
        setMessageText(
            L10n::key("Zmiana języka zostanie zastosowana po ponownym uruchomieniu aplikacji."));
}

void MacAppModel::saveLayout(std::string document, std::uint64_t localGeneration,
                             std::uint64_t remoteGeneration, std::function<void(bool)> completion) {
    if (!host_) {
        setMessageText(L10n::key("Połącz oba urządzenia, aby pobrać aktualne monitory."));
        completion(false);
        return;
    }
    // The host pointer and the generation let the reply check that the same host is still current.
    // A code of 0 is the only success.
    AppSessionHost* asked = host_.get();
    std::uint64_t generation = hostGeneration_;
    host_->proposeDesk(std::vector<std::uint8_t>(document.begin(), document.end()), localGeneration,
                       remoteGeneration,
                       [weakSelf = weak(), completion, asked, generation](int code) {
                           auto self = weakSelf.lock();
                           if (!self) return;
                           self->setMessage(layoutSaveMessage(code));
                           if (code != 0) {
                               completion(false);
                               return;
                           }
                           // Stored: the session ends and the arrangement applies from the next
                           // one.
                           if (self->host_.get() == asked && self->hostGeneration_ == generation)
                               asked->stop([completion] { completion(true); });
                           else
                               completion(true);
                       });
}

void MacAppModel::layoutEditingEnded() {
    if (settings_.paused && host_) host_->stop([] {});
}

// The one failure text shared by sending files and deciding on offers.
static constexpr std::string_view kTransferFailed =
    L10n::key("Nie można rozpocząć transferu. Sprawdź połączenie i wybierz plik do 2 GiB.");

void MacAppModel::sendFile(const std::string& fileURL, const std::optional<std::string>& peer) {
    static constexpr std::string_view kFileScheme = "file://";
    if (preview_ || !fileURL.starts_with(kFileScheme) || peer != settings_.selected_peer || !host_)
        return;
    host_->sendFile(fileURL.substr(kFileScheme.size()), [weakSelf = weak()](bool ok) {
        auto self = weakSelf.lock();
        if (self && !ok) self->setMessageText(kTransferFailed);
    });
}

// Declining passes no destination. Accepting needs a downloads directory, and without one the
// offer is left undecided and the failure message is shown.
void MacAppModel::decideFileOffer(const std::string& id, bool accept) {
    if (preview_ || !host_) return;
    std::optional<std::string> destination;
    if (accept) {
        auto downloads = services_.downloads();
        if (!downloads) {
            setMessageText(kTransferFailed);
            return;
        }
        destination = (*downloads / "Korvan").string();
    }
    host_->decideFile(id, destination, [weakSelf = weak()](bool ok) {
        auto self = weakSelf.lock();
        if (self && !ok) self->setMessageText(kTransferFailed);
    });
}

// In preview the snapshot's phase is shown unchanged. Pairing outranks a session. With neither,
// the phase is discovering only when the model is ready and has no peer rows; every other case is
// offline.
ConnectionPhase MacAppModel::connectionPhase() const {
    if (preview_) return session_.phase;
    if (pairingBusy_) return ConnectionPhase::pairing;
    if (sessionBusy_) return session_.phase;
    if (!ready_) return ConnectionPhase::offline;
    if (peers_.empty()) return ConnectionPhase::discovering;
    return ConnectionPhase::offline;
}
