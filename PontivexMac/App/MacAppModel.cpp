// The app model's state, construction in both modes, the one-second refresh, system events,
// permissions, the settings file and shutdown.
#include "App/MacAppModel.hpp"

#include <cstdlib>
#include <thread>

#include "App/LiveSessionHost.hpp"
#include "AppAPI/L10n.hpp"
#include "Adapters/MacIdentityStore.hpp"
#include "Platform/Files.hpp"
#include "Platform/HostName.hpp"
#include "Platform/Keychain.hpp"
#include "Platform/UserDirectories.hpp"

namespace {

// These are the gate's reason values narrowed to the byte that suspendForSystem and
// resumeAfterSystem take. Sleep and the user session each pass their own reason, and the later
// restore names the same one again.
constexpr std::uint8_t kSleepReason = AppRunGate::sleep;
constexpr std::uint8_t kSessionReason = AppRunGate::sessionInactive;
constexpr std::uint8_t kUserReason = AppRunGate::waitForUser;

// This is the default background runner. Each job gets a new detached thread that nothing joins,
// so a job's result comes back only through the main queue it captured.
void detached(std::function<void()> work) {
    std::thread(std::move(work)).detach();
}

// The store's failure, told apart by where the identity is kept: there is no keychain to unlock
// where the private file store holds it.
AppError storeFailure() {
    // This is used only after the store or the vault fails to open. identityFile makes
    // identityStarted show the file item's path; identity makes it ask for the Keychain to be
    // unlocked.
    return platform::liveKeychainUsesFiles(platform::defaultFileKeychainDirectory(),
                                           MacIdentityStore::itemQuery())
               ? AppError::identityFile
               : AppError::identity;
}

// This runs off the main thread, because constructLive hands it to the background runner. A store
// or vault failure is classified by storeFailure. A missing device ID or a failed browse is
// reported as plain identity. On success the vault becomes shared, so later peer reads on other
// threads can hold it.
px::Result<AppIdentity, AppError> openLiveIdentity() {
    auto store = MacIdentityStore::open();
    if (!store) return px::unexpected(storeFailure());
    auto vault = MacVault::open(std::move(*store));
    if (!vault) return px::unexpected(storeFailure());
    std::shared_ptr<MacVault> shared = std::move(*vault);
    auto id = shared->deviceID();
    if (!id) return px::unexpected(AppError::identity);
    auto browser = MdnsDiscovery::browse(*id);
    if (!browser) return px::unexpected(AppError::identity);
    return AppIdentity{std::move(shared), std::make_unique<MdnsBrowser>(std::move(browser)), *id};
}

// A failed acquire yields null, which constructLive treats as the lease being unavailable and
// stops the model.
std::unique_ptr<MacInstanceLease> takeLiveLease() {
    auto lease = MacInstanceLease::acquire(MacAppModel::kLeaseName);
    return lease ? std::move(*lease) : nullptr;
}

} // namespace

// ---- construction ----

MacAppModel::MacAppModel(Passkey, bool preview, PersistForTest persistForTest,
                         MacAppModelServices services)
    : services_(std::move(services)), preview_(preview) {
    // Each missing service is filled with its live default before anything uses it, so the rest of
    // the model calls them without checking (the permissions read function is the one member still
    // tested).
    if (!services_.mainQueue) services_.mainQueue = &platform::mainQueue();
    if (!services_.background) services_.background = detached;
    if (!services_.takeLease) services_.takeLease = takeLiveLease;
    if (!services_.openIdentity) services_.openIdentity = openLiveIdentity;
    if (!services_.makeHost) {
        MacSessionHost::Seams seams;
        seams.mainQueue = services_.mainQueue; // the host reports where the model lives
        services_.makeHost = LiveSessionHost::factory(std::move(seams));
    }
    if (!services_.permissions) services_.permissions = MacPermissionAccess::live();
    if (!services_.systemEvents) services_.systemEvents = &platform::liveSystemEvents();
    if (!services_.workspace) services_.workspace = &platform::liveWorkspace();
    if (!services_.downloads) services_.downloads = [] { return platform::downloadsDirectory(); };
    if (!services_.setLanguage)
        services_.setLanguage = [](std::string_view language) { L10n::set_language(language); };
    // Pairing reports back on the model's main queue unless the caller gave it a queue of its own.
    if (!services_.pairing.mainQueue) services_.pairing.mainQueue = services_.mainQueue;
    mainQueue_ = services_.mainQueue;

    // In the localisation's initial language: the settings' language is taken later.
    status_ = L10n::text("Przygotowywanie…");
    // The gate is made in both modes, so gate() and the gate calls below have an object in preview
    // too.
    gate_ = std::make_shared<AppRunGate>();
    if (preview_) {
        // The preview login item always reads as disabled and accepts any change with an empty
        // success status, touching nothing on the system.
        loginItem_ = std::make_unique<LoginItem>([] { return LoginItem::State::disabled; },
                                                 [](bool) { return px::Status{}; }, [] {});
        persistForTest_ = std::move(persistForTest);
    } else {
        // The live login item uses the injected read and change functions, else LoginItem's
        // defaults.
        loginItem_ = std::make_unique<LoginItem>(
            services_.loginRead ? services_.loginRead : LoginItem::Read(LoginItem::defaultRead),
            services_.loginChange ? services_.loginChange
                                  : LoginItem::Change(LoginItem::defaultChange));
    }
    // An injected directory replaces the data-home default, and settingsPath() is built from
    // whichever was chosen.
    directory_ = services_.directory ? *services_.directory : platform::dataHome() / kDirectory;
}

std::shared_ptr<MacAppModel> MacAppModel::makePreview(PersistForTest persistForTest,
                                                      MacAppModelServices services) {
    // Construction is finished after make_shared because constructLive needs weak_from_this, which
    // is empty inside the constructor. The Passkey keeps other code from calling the public
    // constructor directly.
    auto model = std::make_shared<MacAppModel>(Passkey{}, true, std::move(persistForTest),
                                               std::move(services));
    model->constructPreview();
    return model;
}

std::shared_ptr<MacAppModel> MacAppModel::makeLive(MacAppModelServices services) {
    // Live mode passes no persistForTest, since saveSettings uses it only in preview.
    auto model = std::make_shared<MacAppModel>(Passkey{}, false, nullptr, std::move(services));
    model->constructLive();
    return model;
}

void MacAppModel::constructPreview() {
    // The preview language comes from an environment variable and falls back to "pl" when it is
    // unset.
    const char* language = std::getenv("KORVAN_LANGUAGE");
    services_.setLanguage(language ? language : "pl");
    ready_ = accessibility_ = inputMonitoring_ = true;
    status_ = L10n::text("Podgląd interfejsu — sterowanie wyłączone");
    // Both IDs have the vault's ID length but repeat different letters, so this Mac and the peer
    // stay distinct and previewSession and previewDeskJSON can tie displays to them.
    publicID_ = std::string(MacVault::kDeviceIdLength, 'A');
    const std::string peer(MacVault::kDeviceIdLength, 'B');
    settings_.selected_peer = peer;
    peers_ = {{peer, "active"}};
    session_ = previewSession(publicID_, peer);
}

SessionSnapshot MacAppModel::previewSession(const std::string& localID, const std::string& peerID) {
    SessionSnapshot s;
    s.phase = ConnectionPhase::connected;
    s.connected = true;
    s.deskReady = true;
    s.rttMs = 1.2;
    s.sendDelayMs = 0.04;
    s.eventsPerSecond = 134;
    s.reconnectCount = 2;
    s.eventRates = EventCategoryRates(100, 3, 10, 21);
    s.localGeneration = 1;
    s.remoteGeneration = 1;
    s.displays = {
        {localID, "builtin", "MacBook Air", 1440, 900, 2880, 1800, 2000, true, true},
        {peerID, "external", "S24R35x", 1920, 1080, 1920, 1080, 1000, true, false},
    };
    s.deskJSON = previewDeskJSON(localID, peerID);
    return s;
}

std::string MacAppModel::previewDeskJSON(const std::string& localID, const std::string& peerID) {
    // The desk places the built-in display at the origin and the external one at x 1440, the
    // built-in's 1440-wide size in previewSession, so the two meet edge to edge. The external
    // placement also carries a virtual 1600 x 900 size.
    return R"({"version":1,"placements":[{"display":{"device_id":")" + localID +
           R"(","display_id":"builtin"},"x":0,"y":0},{"display":{"device_id":")" + peerID +
           R"(","display_id":"external"},"x":1440,"y":0,"virtual_width":1600,)"
           R"("virtual_height":900}],"modifier_policy":"mac-shortcuts",)"
           R"("scroll_scale_permille":1000})";
}

void MacAppModel::constructLive() {
    // Every callback registered from here captures only a weak pointer, so an event or answer that
    // arrives after the model is destroyed is dropped.
    std::weak_ptr<MacAppModel> weakSelf = weak();
    systemObserver_ =
        services_.systemEvents->observe(*mainQueue_, [weakSelf](platform::SystemEvent event) {
            if (auto self = weakSelf.lock()) self->onSystemEvent(event);
        });

    // Settings are read only while this instance holds the lease. Without the lease or a loaded
    // file the model stops here: ready stays false, no timer runs and no identity start happens.
    appLease_ = services_.takeLease();
    std::optional<NativeSettings::Loaded> loaded;
    if (appLease_) {
        auto result = NativeSettings::load(settingsPath());
        if (result) loaded = std::move(*result);
    }
    if (!appLease_ || !loaded) {
        setStatus(L10n::key("Aplikacja zatrzymana"));
        setMessageText(
            L10n::key("Inna instancja działa lub ustawienia są niedostępne. Oryginalne pliki "
                      "zachowano."));
        return;
    }
    // The loader's created flag decides whether the setup wizard shows. The language is applied
    // only now, which is why the constructor's status used the initial language.
    assign(settings_, std::move(loaded->settings), AppProperty::settings);
    assign(setupVisible_, loaded->created, AppProperty::setupVisible);
    services_.setLanguage(settings_.language);
    applyPermissions(readPermissions());

    activationObserver_ = services_.workspace->observeActivations([weakSelf] {
        if (auto self = weakSelf.lock()) self->refreshPermissions();
    });
    // timerRunning_ is set before the first tick is scheduled, because each tick checks it before
    // doing anything.
    timerRunning_ = true;
    scheduleRefresh();

    // The start is marked pending before it leaves the main thread, so a shutdown that comes in
    // between waits for its answer through afterBackground_.
    initializationPending_ = true;
    services_.background([weakSelf, open = services_.openIdentity, queue = mainQueue_] {
        // The result travels in a shared_ptr because the queued closure must be copyable, while
        // the Result holds a unique_ptr browser.
        auto result = std::make_shared<px::Result<AppIdentity, AppError>>(open());
        queue->async([weakSelf, result] {
            if (auto self = weakSelf.lock()) self->identityStarted(std::move(*result));
        });
    });
}

// Only the two observer tokens and any pairing operation are ended here; stopping the host and
// closing discovery belong to shutdown.
MacAppModel::~MacAppModel() {
    if (systemObserver_) services_.systemEvents->stopObserving(*systemObserver_);
    if (activationObserver_) services_.workspace->stopObserving(*activationObserver_);
    if (pairOperation_) pairOperation_->cancel();
}

// This runs on the main queue with the background start's answer. Outside shutdown, success adopts
// the vault and browser, publishes the ID, marks ready and refreshes at once. Auto-connect then
// starts a session only when setup is hidden and settings are not paused. Both failure branches
// leave ready false. In every case the pending flag clears, and shutdown steps that were waiting
// may run.
void MacAppModel::identityStarted(px::Result<AppIdentity, AppError> result) {
    if (!shuttingDown_) {
        if (result) {
            vault_ = std::move(result->vault);
            browser_ = std::move(result->browser);
            assign(publicID_, std::move(result->deviceID), AppProperty::publicID);
            assign(ready_, true, AppProperty::ready);
            setStatus(L10n::key("Sterowanie lokalne"));
            refresh();
            if (!setupVisible_ && settings_.auto_connect && !settings_.paused) startSession();
        } else if (result.error() == AppError::identityFile) {
            setStatus(L10n::key("Magazyn tożsamości niedostępny"));
            const auto item = platform::fileKeychainItem(platform::defaultFileKeychainDirectory(),
                                                         MacIdentityStore::itemQuery());
            assign(message_,
                   L10n::format(L10n::key("Plik tożsamości {0} jest uszkodzony lub niedostępny. "
                                          "Tożsamość nie została zresetowana ani nadpisana."),
                                {item.string()}),
                   AppProperty::message);
        } else {
            setStatus(L10n::key("Magazyn tożsamości niedostępny"));
            setMessageText(L10n::key("Odblokuj Keychain i uruchom ponownie. Tożsamość nie została "
                                     "zresetowana."));
        }
    } else if (result && result->browser) {
        // Shutting down: the new handles are dropped; discovery closes off the main thread.
        auto browser = std::shared_ptr<AppBrowser>(std::move(result->browser));
        services_.background([browser] { browser->close(); });
    }
    initializationPending_ = false;
    backgroundSettled();
}

// This runs the deferred continuations only once neither background job is outstanding. The list
// is moved out before running, so a continuation that defers again adds to a fresh list instead of
// the one being iterated.
void MacAppModel::backgroundSettled() {
    if (initializationPending_ || peersReading_) return;
    auto waiting = std::move(afterBackground_);
    afterBackground_.clear();
    for (auto& continuation : waiting)
        continuation();
}

// Each tick remembers the generation it was scheduled under. Shutdown bumps timerGeneration_ and
// clears timerRunning_, so a tick already queued does nothing and the chain ends. Rescheduling
// after refresh checks both again in case refresh changed them.
void MacAppModel::scheduleRefresh() {
    std::uint64_t generation = timerGeneration_;
    mainQueue_->asyncAfter(kRefreshIntervalNs, [weakSelf = weak(), generation] {
        auto self = weakSelf.lock();
        if (!self || !self->timerRunning_ || self->timerGeneration_ != generation) return;
        self->refresh();
        if (self->timerRunning_ && self->timerGeneration_ == generation) self->scheduleRefresh();
    });
}

// ---- published setters ----

void MacAppModel::setSettings(NativeSettings settings) {
    // Every setter goes through assign, so observers hear only of a real change. None of them
    // writes the settings file; saveSettings does that.
    assign(settings_, std::move(settings), AppProperty::settings);
}
void MacAppModel::setMessage(std::string message) {
    assign(message_, std::move(message), AppProperty::message);
}
void MacAppModel::setSetupPointerChecked(bool value) {
    assign(setupPointerChecked_, value, AppProperty::setupPointerChecked);
}
void MacAppModel::setSetupKeyboardChecked(bool value) {
    assign(setupKeyboardChecked_, value, AppProperty::setupKeyboardChecked);
}
void MacAppModel::setSetupClipboardChecked(bool value) {
    assign(setupClipboardChecked_, value, AppProperty::setupClipboardChecked);
}
void MacAppModel::setSetupLayoutEditing(bool value) {
    assign(setupLayoutEditing_, value, AppProperty::setupLayoutEditing);
}
void MacAppModel::setSession(SessionSnapshot session) {
    assign(session_, std::move(session), AppProperty::session);
}
void MacAppModel::setPeers(std::vector<PeerRow> peers) {
    assign(peers_, std::move(peers), AppProperty::peers);
}
void MacAppModel::setNearby(std::vector<NearbyDevice> nearby) {
    assign(nearby_, std::move(nearby), AppProperty::nearby);
}
void MacAppModel::setAccessibility(bool granted) {
    assign(accessibility_, granted, AppProperty::accessibility);
}
void MacAppModel::setInputMonitoring(bool granted) {
    assign(inputMonitoring_, granted, AppProperty::inputMonitoring);
}
void MacAppModel::setPairing(PairViewState pairing) {
    assign(pairing_, std::move(pairing), AppProperty::pairing);
}
void MacAppModel::setPairingBusy(bool busy) {
    assign(pairingBusy_, busy, AppProperty::pairingBusy);
}
void MacAppModel::setSessionBusy(bool busy) {
    assign(sessionBusy_, busy, AppProperty::sessionBusy);
}
void MacAppModel::setSetupVisible(bool visible) {
    assign(setupVisible_, visible, AppProperty::setupVisible);
}

void MacAppModel::setStatus(std::string_view key) {
    // The localised text is stored, not the key, so a status set before a language change keeps
    // its old wording until it is set again.
    assign(status_, L10n::text(key), AppProperty::status);
}
void MacAppModel::setMessageText(std::string_view key) {
    assign(message_, L10n::text(key), AppProperty::message);
}

std::string MacAppModel::hostName() const {
    return preview_ ? "MacBook Pro" : platform::hostDisplayName();
}

std::string MacAppModel::systemName() const {
    return platform::systemName();
}

void MacAppModel::changed(AppProperty property) {
    observers_.notify(property);
}

AppObservers::Token MacAppModel::observe(AppProperty property, std::function<void()> callback) {
    return observers_.observe(property, std::move(callback));
}
AppObservers::Token MacAppModel::observeAll(AppObservers::Callback callback) {
    return observers_.observeAll(std::move(callback));
}

// ---- refresh ----

void MacAppModel::refresh() {
    // Permissions are read first, so a lost permission pauses a running host before peers are
    // looked at. autoResume runs last, so it acts on this tick's permissions, peers and nearby
    // devices.
    if (preview_ || shuttingDown_) return;
    applyPermissions(readPermissions());
    loginItem_->refresh();
    refreshPeers();
    refreshNearby();
    autoResume();
}

// The main thread never waits on the keychain: the peers are read here only when the identity
// store can answer at once (what it keeps is current); otherwise off the main thread, one read at
// a time, and its answer is taken in when it comes. Answers are taken in the order they were read.
void MacAppModel::refreshPeers() {
    // A refresh is skipped while a background read is outstanding, so at most one such read runs
    // at a time.
    if (!vault_ || peersReading_) return;
    // An immediate answer is applied directly and nothing is deferred. An empty one falls through
    // to the blocking read.
    if (auto list = vault_->peers(true)) return applyPeers(*list);
    peersReading_ = true;
    // The vault is captured by shared_ptr so the read can finish even if the model goes away
    // meanwhile. The generation captured here is compared when the answer lands.
    services_.background([weakSelf = weak(), vault = vault_, generation = peersGeneration_,
                          queue = mainQueue_] {
        auto list = std::make_shared<std::optional<std::string>>(vault->peers());
        queue->async([weakSelf, generation, list] {
            if (auto self = weakSelf.lock()) self->peersRead(generation, std::move(*list));
        });
    });
}

// The flag clears even when the answer is dropped. A list is dropped if the read failed, if
// peersGeneration_ moved since it began, or during shutdown. backgroundSettled then lets a waiting
// shutdown continue.
void MacAppModel::peersRead(std::uint64_t generation, std::optional<std::string> list) {
    peersReading_ = false;
    if (list && generation == peersGeneration_ && !shuttingDown_) applyPeers(*list);
    backgroundSettled();
}

// A list that fails to decode publishes an empty peer list. If a host runs and the selected peer
// is not an active row, whether revoked or absent, the session pauses (not for layout editing)
// with the trust-revoked message.
void MacAppModel::applyPeers(std::string_view list) {
    auto decoded = PeerRow::decodeList(list);
    assign(peers_, decoded ? std::move(*decoded) : std::vector<PeerRow>{}, AppProperty::peers);
    if (!settings_.selected_peer || !host_) return;
    for (const auto& row : peers_)
        if (row.device_id == *settings_.selected_peer && row.isActive()) return;
    pause(false);
    setMessageText(L10n::key("Zaufanie odwołane. Sterowanie zatrzymano."));
}

// Only devices whose role is exactly "receiver" are published. A failed snapshot or decode leaves
// the nearby list as it was and skips the epoch check and the error message.
void MacAppModel::refreshNearby() {
    if (!browser_) return;
    auto text = browser_->snapshot();
    if (!text) return;
    auto snapshot = BrowserSnapshot::decode(*text);
    if (!snapshot) return;
    std::vector<NearbyDevice> receivers;
    for (auto& device : snapshot->devices)
        if (device.role == "receiver") receivers.push_back(std::move(device));
    assign(nearby_, std::move(receivers), AppProperty::nearby);
    std::uint64_t epoch = browser_->epoch();
    // previousEpoch_ starts at 0, which counts as no earlier epoch, so the first refresh only
    // records one. After that a change cancels pairing: 5 then 5 does nothing, 5 then 6 cancels.
    if (previousEpoch_ != 0 && previousEpoch_ != epoch) cancelPairing();
    previousEpoch_ = epoch;
    // Set on every refresh while the error lasts, so a later notice cannot hide an ongoing failure.
    if (snapshot->last_error)
        setMessageText(L10n::key(
            "Wykrywanie sieci jest niedostępne. Sprawdź dostęp do sieci lokalnej i zaporę."));
}

void MacAppModel::autoResume() {
    if (preview_) return;
    // A session restarts only when every condition holds: live mode, setup hidden, a resume
    // pending in the gate, auto-connect on, no start blocker and no host yet.
    if (setupVisible_ || !gate_->resumePending() || !settings_.auto_connect) return;
    if (!sessionStartBlocker().empty() || host_) return;
    startSession();
}

// ---- system events ----

void MacAppModel::onSystemEvent(platform::SystemEvent event) {
    // Each event maps to one suspend or resume, and each pair shares one reason so the wake or
    // reactivation restores exactly what its counterpart suspended.
    switch (event) {
    case platform::SystemEvent::willSleep:
        return suspendForSystem(kSleepReason);
    case platform::SystemEvent::didWake:
        return resumeAfterSystem(kSleepReason);
    case platform::SystemEvent::sessionResigned:
        return suspendForSystem(kSessionReason);
    case platform::SystemEvent::sessionActive:
        return resumeAfterSystem(kSessionReason);
    }
}

void MacAppModel::suspendForSystem(std::uint8_t reason) {
    clearSetupChecks();
    // The gate records whether to come back from the settings as they were before this call.
    // changeSettings sets paused only after that, so the order matters. The host is stopped with
    // an empty completion, so this does not wait for it.
    gate_->suspend(reason, settings_.auto_connect && !settings_.paused);
    changeSettings([](NativeSettings& s) { s.paused = true; });
    setStatus(L10n::key("Pauza — sterowanie lokalne"));
    if (host_) host_->stop([] {});
    cancelPairing();
    // Only the user reason gets the resume-the-session message; sleep and session changes get the
    // system-session message.
    if (reason == kUserReason)
        setMessageText(L10n::key("Sterowanie wstrzymane. Sprawdź aplikację i wznów sesję."));
    else
        setMessageText(
            L10n::key("Sesja systemowa nieaktywna. Wspólna przestrzeń wróci po wybudzeniu i "
                      "powrocie użytkownika."));
}

void MacAppModel::resumeAfterSystem(std::uint8_t reason) {
    // restore names the same reason suspendForSystem gave. The refresh that follows brings
    // permissions and peers up to date before autoResume decides whether to restart.
    gate_->restore(reason);
    refresh();
    autoResume();
}

// ---- permissions ----

MacPermissionStatus MacAppModel::readPermissions() const {
    if (preview_) return {true, true};
    // Preview grants both permissions. A missing read function yields a default-constructed
    // status.
    return services_.permissions->read ? services_.permissions->read() : MacPermissionStatus{};
}

void MacAppModel::applyPermissions(MacPermissionStatus status) {
    assign(accessibility_, status.accessibility, AppProperty::accessibility);
    assign(inputMonitoring_, status.inputMonitoring, AppProperty::inputMonitoring);
    // When either flag is missing and a host runs, the session pauses and the permissions-lost
    // message is set. Without a host, only the flags change.
    if (accessibility_ && inputMonitoring_) return;
    if (host_) {
        pause(false);
        setMessageText(L10n::key("Uprawnienia utracone. Sterowanie wróciło na Maca."));
    }
}

void MacAppModel::refreshPermissions() {
    if (shuttingDown_) return;
    applyPermissions(readPermissions());
}

// This is the help text shown when a request or a settings link could not open System Settings.
static constexpr std::string_view kOpenSettingsHelp =
    L10n::key("Otwórz Ustawienia systemowe → Prywatność i ochrona, a następnie Dostępność lub "
              "Monitorowanie wprowadzania. Włącz Korvan.");

void MacAppModel::requestAccessibility() {
    if (preview_ || shuttingDown_) return;
    // The status returned by the request is applied at once. An unopened prompt adds the help
    // text.
    auto result = services_.permissions->request(MacPermissionAccess::Kind::accessibility);
    applyPermissions(result.status);
    if (!result.opened) setMessageText(kOpenSettingsHelp);
}

void MacAppModel::requestInputMonitoring() {
    if (preview_ || shuttingDown_) return;
    auto result = services_.permissions->request(MacPermissionAccess::Kind::inputMonitoring);
    applyPermissions(result.status);
    if (!result.opened) setMessageText(kOpenSettingsHelp);
}

void MacAppModel::openPrivacySettings(std::string_view anchor) {
    if (preview_ || shuttingDown_) return;
    if (!services_.permissions->openSettings(anchor)) setMessageText(kOpenSettingsHelp);
}

void MacAppModel::revealApplication() {
    if (preview_ || shuttingDown_) return;
    services_.permissions->revealApplication();
}

// ---- settings ----

bool MacAppModel::saveSettings() {
    // Preview saves through persistForTest, and a missing one counts as success. A failed live
    // write sets the message and pauses through the gate.
    if (preview_) return persistForTest_ ? persistForTest_(settings_) : true;
    if (settings_.save(settingsPath())) return true;
    setMessageText(L10n::key("Nie można zapisać ustawień. Sterowanie zatrzymano."));
    gate_->action(AppRunGate::pause);
    return false;
}

// ---- shutdown ----

void MacAppModel::shutdown(std::function<void()> completion) {
    // The completion is shared by every round of the retry below and runs once.
    auto once = std::make_shared<std::function<void()>>(std::move(completion));
    // finish moves the callback out before calling it, so a later call does nothing. That later
    // call may come from a retry round or from a host that answers after the model is gone.
    auto finish = [once] {
        if (!*once) return;
        auto call = std::move(*once);
        *once = nullptr;
        call();
    };
    // Activation notices stop first, so refreshPermissions no longer runs from them. shuttingDown_
    // then makes refresh, peer answers and identity answers drop their results.
    if (activationObserver_) {
        services_.workspace->stopObserving(*activationObserver_);
        activationObserver_.reset();
    }
    shuttingDown_ = true;
    assign(ready_, false, AppProperty::ready);
    gate_->action(AppRunGate::shutdown);
    timerRunning_ = false;
    // Bumping the generation voids any refresh tick already queued.
    ++timerGeneration_;
    cancelPairing();
    // With a host, the remaining steps wait for its stop. A model gone by then calls finish
    // directly.
    if (host_) {
        host_->stop([weakSelf = weak(), finish] {
            if (auto self = weakSelf.lock())
                self->finishShutdown(finish);
            else
                finish();
        });
    } else {
        finishShutdown(finish);
    }
}

void MacAppModel::finishShutdown(std::function<void()> completion) {
    // Each round waits kShutdownRetryNs (100 ms), then repeats shutdown from the top with the same
    // shared completion, which still runs only once at the end.
    if (pairingBusy_) {
        // The pairing operation has not reported back yet: the whole sequence runs again.
        mainQueue_->asyncAfter(kShutdownRetryNs, [weakSelf = weak(), completion] {
            if (auto self = weakSelf.lock())
                self->shutdown(completion);
            else
                completion();
        });
        return;
    }
    // close runs now, or it is queued in afterBackground_ for backgroundSettled to run when the
    // last background job answers.
    auto close = [weakSelf = weak(), completion] {
        if (auto self = weakSelf.lock())
            self->closeDiscovery(completion);
        else
            completion();
    };
    // Nothing started off the main thread is left running: its answer is waited for (each read
    // of the keychain is bounded).
    if (initializationPending_ || peersReading_)
        afterBackground_.push_back(close);
    else
        close();
}

void MacAppModel::closeDiscovery(std::function<void()> completion) {
    // The browser is moved out of the member, so later code sees none. It closes on a background
    // thread, and the completion then returns through the main queue, even when there was no
    // browser.
    std::shared_ptr<AppBrowser> browser = std::move(browser_);
    browser_.reset();
    services_.background([browser, completion, queue = mainQueue_] {
        if (browser) browser->close();
        queue->async(completion);
    });
}
