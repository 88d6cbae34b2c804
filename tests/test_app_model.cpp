// The app model in live mode against stand-ins: start-up, the one-second refresh, system events,
// session control with stand-in hosts, the setup wizard's state, peers and trust, and shutdown.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "AppAPI/L10n.hpp"
#include "Adapters/MacIdentityStore.hpp"
#include "Platform/Keychain.hpp"
#include "app_model_fixture.hpp"

using namespace app_fixture;

namespace {

// Every expected message below is in the language set once for the whole suite, so the test
// strings are the translated texts.
class AppModelTest : public ::testing::Test {
protected:
    // Selecting the language in SetUpTestSuite applies it before any model of any test is built.
    static void SetUpTestSuite() { L10n::set_language("pl"); }
};

} // namespace

// A preview model answers with fixed synthetic data: both permissions granted, one active peer, a
// connected session with two displays and a desk document, while every action it is asked for
// leaves the harness untouched.
TEST_F(AppModelTest, PreviewModeShowsSyntheticStateAndTouchesNothing) {
    std::vector<NativeSettings> persisted;
    Harness h;
    auto model = MacAppModel::makePreview(
        [&](const NativeSettings& s) {
            persisted.push_back(s);
            return false;
        },
        h.services());
    EXPECT_TRUE(model->ready());
    EXPECT_TRUE(model->accessibility() && model->inputMonitoring());
    EXPECT_EQ(model->status(), "Podgląd interfejsu — sterowanie wyłączone");
    EXPECT_EQ(model->publicID(), std::string(64, 'A'));
    EXPECT_EQ(model->settings().selected_peer, std::string(64, 'B'));
    ASSERT_EQ(model->peers().size(), 1u);
    EXPECT_TRUE(model->peers()[0].isActive());
    EXPECT_TRUE(model->session().connected && model->session().deskReady);
    ASSERT_EQ(model->session().displays.size(), 2u);
    EXPECT_EQ(model->session().displays[1].name, "S24R35x");
    EXPECT_NE(model->session().deskJSON->find("\"virtual_width\":1600"), std::string::npos);

    EXPECT_FALSE(model->saveSettings()); // the preview's own answer
    EXPECT_EQ(persisted.size(), 1u);
    // Start, refresh and pairing requests, followed by three simulated seconds, must create no
    // host, open no identity, leave pairing idle and write no settings file.
    model->startSession();
    model->refresh();
    model->allowIncomingPairing();
    h.advanceSeconds(3);
    EXPECT_TRUE(h.hosts.empty());
    EXPECT_EQ(h.identityOpens, 0);
    EXPECT_FALSE(model->pairingBusy());
    EXPECT_FALSE(std::filesystem::exists(h.settingsPath()));
}

// With no settings file the model writes defaults, shows the wizard and becomes ready, and no path
// into a session may start one while the wizard is shown.
TEST_F(AppModelTest, FirstStartShowsTheWizardAndStartsNoSession) {
    Harness h;
    auto model = h.start();
    EXPECT_TRUE(model->setupVisible());
    EXPECT_TRUE(std::filesystem::exists(h.settingsPath())); // the defaults were written
    EXPECT_TRUE(model->ready());
    EXPECT_EQ(model->status(), "Sterowanie lokalne");
    EXPECT_EQ(model->publicID(), h.vault->deviceID());
    NativeSettings s = model->settings();
    // Clearing the pause and then passing through a sleep suspend and resume would start a session
    // once setup is settled; two seconds later no host may exist.
    s.paused = false; // even a start that would run automatically stays put behind the wizard
    model->setSettings(s);
    model->gate().suspend(AppRunGate::sleep, true);
    model->resumeAfterSystem(AppRunGate::sleep);
    h.advanceSeconds(2);
    EXPECT_TRUE(h.hosts.empty());
}

// Each cause must leave the model stopped with the same message, without opening the identity
// store and without allowing a session start.
TEST_F(AppModelTest, StoppedWhenTheLeaseIsHeldOrTheSettingsAreUnreadable) {
    struct Case {
        const char* why;
        bool holdLease;
        bool corruptSettings;
    };
    const Case cases[] = {
        {"another copy holds the app lease", true, false},
        {"the settings file does not parse", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Harness h;
        std::unique_ptr<MacInstanceLease> held;
        // Taking the "app" lease in the harness runtime directory before start means the model
        // finds it held; `held` keeps it for the rest of the case.
        if (c.holdLease)
            held = std::move(*MacInstanceLease::acquire("app", h.dir.path / "runtime"));
        if (c.corruptSettings) {
            std::filesystem::create_directories(h.settingsPath().parent_path());
            // Writes text that does not parse as JSON; the check at the end of the case requires
            // the file to stay byte for byte as written.
            std::ofstream(h.settingsPath()) << "{not json";
        }
        auto model = h.start();
        h.advanceSeconds(3);
        EXPECT_EQ(model->status(), "Aplikacja zatrzymana");
        EXPECT_EQ(model->message(), "Inna instancja działa lub ustawienia są niedostępne. "
                                    "Oryginalne pliki zachowano.");
        EXPECT_EQ(h.identityOpens, 0);
        EXPECT_FALSE(model->ready());
        EXPECT_FALSE(model->canStartSession());
        if (c.corruptSettings) {
            std::ifstream in(h.settingsPath());
            std::string text((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(text, "{not json"); // kept as it was
        }
    }
}

// When the identity store fails to open, the model is not ready and its message asks for the
// keychain to be unlocked without resetting the identity.
TEST_F(AppModelTest, IdentityStartFailureLeavesTheModelNotReady) {
    Harness h;
    h.identityFails = true;
    auto model = h.start();
    EXPECT_FALSE(model->ready());
    EXPECT_EQ(model->status(), "Magazyn tożsamości niedostępny");
    EXPECT_EQ(model->message(),
              "Odblokuj Keychain i uruchom ponownie. Tożsamość nie została zresetowana.");
}

// Where the private file store keeps the identity there is no keychain to unlock: the message
// names the item's file instead.
TEST_F(AppModelTest, IdentityFileStoreFailureNamesTheItemsFile) {
    // With the failure kind set to the file store, the message must carry the path computed the
    // same way as below: the file item for the default file-keychain directory and the identity
    // store's item query.
    Harness h;
    h.identityFails = true;
    h.identityFailure = AppError::identityFile;
    auto model = h.start();
    EXPECT_FALSE(model->ready());
    EXPECT_EQ(model->status(), "Magazyn tożsamości niedostępny");
    const auto item = platform::fileKeychainItem(platform::defaultFileKeychainDirectory(),
                                                 MacIdentityStore::itemQuery());
    EXPECT_EQ(model->message(), "Plik tożsamości " + item.string() +
                                    " jest uszkodzony lub niedostępny. Tożsamość nie została "
                                    "zresetowana ani nadpisana.");
}

// Each simulated second runs one refresh, and the observer counts notifications per property so
// that only real changes are counted.
TEST_F(AppModelTest, RefreshFollowsPermissionsPeersAndNearbyDevicesAndNotifiesOnlyChanges) {
    Harness h;
    h.writeSettings(settledSettings());
    auto model = h.start();
    std::map<AppProperty, int> changes;
    auto token = model->observeAll([&](AppProperty p) { ++changes[p]; });

    // The pair sets accessibility first and input monitoring second: only input monitoring turns
    // false, and only its property is announced once.
    h.permissions = {true, false};
    h.advanceSeconds(1);
    EXPECT_FALSE(model->inputMonitoring());
    EXPECT_EQ(changes[AppProperty::inputMonitoring], 1);
    EXPECT_EQ(changes[AppProperty::accessibility], 0);

    // Of the two devices, only the receiver advertised for pairing with an address is listed as
    // nearby; the controller with presence purpose and no address is left out.
    h.browser->snapshot =
        R"({"version":1,"devices":[)"
        R"({"device_id":"R","role":"receiver","purpose":"pairing","platform":"mac",)"
        R"("addresses":["127.0.0.1:9"],"input_compatible":true,"comparison_compatible":true},)"
        R"({"device_id":"C","role":"controller","purpose":"presence","addresses":[],)"
        R"("input_compatible":true}]})";
    h.advanceSeconds(1);
    ASSERT_EQ(model->nearby().size(), 1u);
    EXPECT_EQ(model->nearby()[0].device_id, "R");
    EXPECT_TRUE(model->nearby()[0].isPairable());

    changes.clear();
    h.advanceSeconds(5); // nothing moved: nothing announced
    EXPECT_TRUE(changes.empty());

    // An undecodable snapshot keeps the previous nearby list rather than emptying it.
    h.browser->snapshot = "{broken"; // an undecodable snapshot is skipped as a whole
    h.advanceSeconds(1);
    EXPECT_EQ(model->nearby().size(), 1u);
}

// While the browser reports a last error, each refresh puts the discovery message back over any
// later message; once the error is gone the later message stays.
TEST_F(AppModelTest, DiscoveryErrorIsShownEverySecondWhileItLasts) {
    Harness h;
    h.writeSettings(settledSettings());
    auto model = h.start();
    const std::string discoveryMessage =
        "Wykrywanie sieci jest niedostępne. Sprawdź dostęp do sieci lokalnej i zaporę.";
    h.browser->snapshot = R"({"devices":[],"last_error":"socket refused"})";
    h.advanceSeconds(1);
    EXPECT_EQ(model->message(), discoveryMessage);
    model->setMessage("a later notice");
    h.advanceSeconds(1);
    EXPECT_EQ(model->message(), discoveryMessage); // the failure still lasts: shown again
    h.browser->snapshot = R"({"devices":[]})";
    model->setMessage("a later notice");
    h.advanceSeconds(3);
    EXPECT_EQ(model->message(), "a later notice"); // once it ended, nothing covers later notices
}

// A ready model has an empty blocker; each case then prepares a fresh model, so no case inherits
// another's state, and the expected text shows which blocker wins when several apply.
TEST_F(AppModelTest, StartBlockerTable) {
    ReadyModel r;
    auto& m = *r.model;
    EXPECT_EQ(m.sessionStartBlocker(), "");
    EXPECT_TRUE(m.canStartSession());

    struct Case {
        const char* why;
        std::function<void(MacAppModel&, Harness&)> arrange;
        const char* blocker;
    };
    // Order matters in the arranged states: with both permissions missing the accessibility
    // blocker is reported, and a sleep suspension outranks both.
    const Case cases[] = {
        {"no peer selected",
         [](MacAppModel& m, Harness&) {
             NativeSettings s = m.settings();
             s.selected_peer.reset();
             m.setSettings(s);
         },
         "W zakładce Urządzenia wybierz sparowany komputer."},
        {"selected peer not trusted",
         [](MacAppModel& m, Harness&) {
             NativeSettings s = m.settings();
             s.selected_peer = std::string(64, 'C');
             m.setSettings(s);
         },
         "Wybrane urządzenie nie ma aktywnego zaufania. Sprawdź parowanie na obu komputerach."},
        {"input monitoring missing",
         [](MacAppModel& m, Harness& h) {
             h.permissions = {true, false};
             m.refreshPermissions();
         },
         "Otwórz Uruchamianie i kliknij Włącz Monitorowanie wprowadzania."},
        {"accessibility missing before input monitoring",
         [](MacAppModel& m, Harness& h) {
             h.permissions = {false, false};
             m.refreshPermissions();
         },
         "Otwórz Uruchamianie i kliknij Włącz Dostępność."},
        {"system asleep outranks everything",
         [](MacAppModel& m, Harness& h) {
             h.permissions = {false, false};
             m.refreshPermissions();
             m.suspendForSystem(AppRunGate::sleep);
         },
         "Poczekaj na wybudzenie i aktywną sesję użytkownika."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ReadyModel fresh;
        c.arrange(*fresh.model, fresh.h);
        EXPECT_EQ(fresh.model->sessionStartBlocker(), c.blocker);
    }

    // With a session running the blocker reports it; after pause(true) the host stays open for the
    // layout editor, so a start is refused and no second host appears.
    m.startSession();
    EXPECT_EQ(m.sessionStartBlocker(), "Sesja jest już uruchomiona.");
    m.pause(true); // the layout editor keeps the paused host open
    EXPECT_EQ(m.sessionStartBlocker(),
              "Zapisz układ lub zakończ edycję. Poczekaj na zakończenie poprzedniej sesji.");
    m.startSession();
    EXPECT_EQ(r.h.hosts.size(), 1u);
    // During shutdown the blocker names the closing; finishing the host and draining lets the
    // shutdown end within this test.
    m.shutdown([] {});
    EXPECT_EQ(m.sessionStartBlocker(), "Aplikacja jest zamykana.");
    r.h.lastHost()->finish();
    r.h.drain();
}

// A started session creates one host whose request carries a ticket valid in the gate, the
// selected peer and a configuration path in the desk-pairs-v1 store, and the unpaused setting is
// already on disk.
TEST_F(AppModelTest, StartPauseEmergencyReturnAndResume) {
    ReadyModel r;
    auto& m = *r.model;
    m.startSession();
    auto host = r.h.lastHost();
    ASSERT_TRUE(host);
    EXPECT_TRUE(m.sessionBusy());
    EXPECT_FALSE(m.settings().paused);
    EXPECT_EQ(m.status(), "Szukanie sparowanego komputera…");
    EXPECT_TRUE(m.gate().isValid(host->request.ticket));
    EXPECT_EQ(host->request.peer, r.peer);
    EXPECT_NE(host->request.configPath.find("desk-pairs-v1"), std::string::npos);
    EXPECT_TRUE(NativeSettings::read(r.h.settingsPath())->paused == false);
    m.startSession(); // a second start while a host exists does nothing
    EXPECT_EQ(r.h.hosts.size(), 1u);

    // Emergency return invalidates the host's ticket, pauses, stops the host once and leaves a
    // message telling the user to resume.
    m.emergencyReturn();
    EXPECT_FALSE(m.gate().isValid(host->request.ticket));
    EXPECT_TRUE(m.settings().paused);
    EXPECT_EQ(host->stops, 1);
    EXPECT_EQ(m.message(), "Awaryjny powrót. Naciśnij Wznów, aby ponownie zezwolić na sterowanie.");
    host->finish();
    r.h.drain();
    EXPECT_FALSE(m.sessionBusy());
    EXPECT_FALSE(m.hasHost());
    EXPECT_EQ(m.status(), "Sterowanie lokalne");
    r.h.advanceSeconds(2);
    EXPECT_EQ(r.h.hosts.size(), 1u); // a user pause is not resumed by itself

    m.startSession();
    ASSERT_EQ(r.h.hosts.size(), 2u);
    // A host finishing with an error text shows that text and stores the pause, so a restart after
    // a failure needs the user.
    r.h.lastHost()->finish("heartbeat timeout"); // a session ending with a failure pauses
    EXPECT_EQ(m.message(), "heartbeat timeout");
    EXPECT_TRUE(m.settings().paused);
    EXPECT_TRUE(NativeSettings::read(r.h.settingsPath())->paused);
}

// Replacing the settings file with a directory makes the save at start fail, so no host is made
// and the pause is restored with a save-failure message.
TEST_F(AppModelTest, FailedSaveWhenStartingRestoresThePause) {
    ReadyModel r;
    auto& m = *r.model;
    // The file cannot be replaced: a directory stands in its place.
    std::filesystem::remove(r.h.settingsPath());
    std::filesystem::create_directory(r.h.settingsPath());
    m.startSession();
    EXPECT_TRUE(r.h.hosts.empty());
    EXPECT_TRUE(m.settings().paused);
    EXPECT_FALSE(m.sessionBusy());
    EXPECT_EQ(m.message(), "Nie można zapisać ustawień. Sterowanie zatrzymano.");
}

// The first host is paused and finished, then a second one started; only the current host's
// snapshots for the currently selected peer reach the model.
TEST_F(AppModelTest, SnapshotsFromReplacedHostsOrOtherPeersAreDroppedAndEqualOnesAreSilent) {
    ReadyModel r;
    auto& m = *r.model;
    m.startSession();
    auto first = r.h.lastHost();
    m.pause(false);
    first->finish();
    m.startSession();
    auto second = r.h.lastHost();

    SessionSnapshot connected;
    connected.phase = ConnectionPhase::connected;
    connected.connected = true;
    first->snapshot(connected); // an older host
    EXPECT_FALSE(m.session().connected);

    int sessionChanges = 0, statusChanges = 0;
    auto t1 = m.observe(AppProperty::session, [&] { ++sessionChanges; });
    auto t2 = m.observe(AppProperty::status, [&] { ++statusChanges; });
    // A thousand identical snapshots change the session and the status once each: equal snapshots
    // raise no further notifications.
    for (int i = 0; i < 1000; ++i)
        second->snapshot(connected);
    EXPECT_EQ(sessionChanges, 1);
    EXPECT_EQ(statusChanges, 1);
    EXPECT_EQ(m.status(), "Połączono — przygotowywanie ekranów…");

    NativeSettings other = m.settings();
    // Selecting another peer while the second host runs makes its later snapshots stale, so the
    // remote flag is not taken in.
    other.selected_peer = std::string(64, 'D'); // the user chose another peer meanwhile
    m.setSettings(other);
    SessionSnapshot remote = connected;
    remote.remote = true;
    second->snapshot(remote);
    EXPECT_FALSE(m.session().remote);
    second->finish();
}

// The steps change one shared snapshot in turn, so each step's snapshot carries every earlier
// change; before each step both setup checks are set, and the expected flag says whether that
// change clears them.
TEST_F(AppModelTest, SnapshotStatusesSetupChecksAndEmergencyReturn) {
    ReadyModel r;
    auto& m = *r.model;
    m.startSession();
    auto host = r.h.lastHost();
    SessionSnapshot s;
    s.phase = ConnectionPhase::reconnecting;
    host->snapshot(s);
    EXPECT_EQ(m.status(), title(ConnectionPhase::reconnecting));

    struct Step {
        const char* why;
        std::function<void(SessionSnapshot&)> change;
        const char* status;
        bool clearsChecks;
    };
    // Only connecting, a new desk document and a new peer generation clear the checks; the layout
    // review error shows its own status until desk readiness replaces it.
    const Step steps[] = {
        {"connected", [](SessionSnapshot& s) { s.connected = true; },
         "Połączono — przygotowywanie ekranów…", true},
        {"layout review", [](SessionSnapshot& s) { s.lastError = "layout needs review"; },
         "Sprawdź układ w zakładce Ekrany", false},
        {"desk ready", [](SessionSnapshot& s) { s.deskReady = true; },
         "Połączono — sterowanie lokalne", false},
        {"desk document", [](SessionSnapshot& s) { s.deskJSON = "{}"; },
         "Połączono — sterowanie lokalne", true},
        {"remote", [](SessionSnapshot& s) { s.remote = true; }, "Sterowanie drugim komputerem",
         false},
        {"receiving", [](SessionSnapshot& s) { s.receiving = true; },
         "Sterowanie tym Makiem z drugiego komputera", false},
        {"peer generation", [](SessionSnapshot& s) { s.remoteGeneration = 7; },
         "Sterowanie tym Makiem z drugiego komputera", true},
        {"statistics only", [](SessionSnapshot& s) { s.rttMs = 3.5; },
         "Sterowanie tym Makiem z drugiego komputera", false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.why);
        m.setSetupPointerChecked(true);
        m.setSetupKeyboardChecked(true);
        step.change(s);
        host->snapshot(s);
        EXPECT_EQ(m.status(), step.status);
        EXPECT_EQ(!m.setupPointerChecked() && !m.setupKeyboardChecked(), step.clearsChecks);
    }

    // A snapshot carrying the emergency-return error pauses and stops the host once; the same
    // snapshot again finds the model paused and stops nothing more.
    s.lastError = "emergency return";
    host->snapshot(s);
    EXPECT_TRUE(m.settings().paused);
    EXPECT_EQ(host->stops, 1);
    host->snapshot(s); // already paused: only the pause status stays
    EXPECT_EQ(host->stops, 1);
    EXPECT_EQ(m.status(), "Pauza — sterowanie lokalne");
    host->finish();
}

// Without a connected session, saving a layout fails at once through the completion with a message
// asking to connect both devices.
TEST_F(AppModelTest, SaveLayoutMessagesAndCompletion) {
    {
        ReadyModel r;
        std::optional<bool> done;
        r.model->saveLayout("{}", 1, 1, [&](bool ok) { done = ok; });
        EXPECT_EQ(done, false);
        EXPECT_EQ(r.model->message(), "Połącz oba urządzenia, aby pobrać aktualne monitory.");
    }
    struct Case {
        int code;
        const char* message;
    };
    // Each proposal result code maps to one message; code 7 falls under the same generic failure
    // message as code 4.
    const Case cases[] = {
        {0, "Układ zapisany. Wznów sterowanie, aby użyć go w nowej sesji."},
        {1, "Nieprawidłowe ustawienia układu."},
        {2, "Monitory nakładają się lub mają nieprawidłowe rozmiary."},
        {3, "Topologia zmieniła się. Połącz ponownie i odśwież edytor."},
        {4, "Nie można zapisać układu."},
        {7, "Nie można zapisać układu."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        ReadyModel r;
        auto& m = *r.model;
        m.startSession();
        m.pause(true);
        auto host = r.h.lastHost();
        // Pausing for editing tells the host once that the layout is being edited, and the save is
        // then forwarded to the host as one proposal.
        EXPECT_EQ(host->layoutEditing, 1);
        std::optional<bool> done;
        m.saveLayout("{}", 1, 2, [&](bool ok) { done = ok; });
        ASSERT_EQ(host->proposals.size(), 1u);
        host->proposals[0](c.code);
        EXPECT_EQ(m.message(), c.message);
        // A successful proposal defers the completion until the host finishes, while a rejected
        // one completes with false at once and keeps the host open.
        if (c.code == 0) {
            EXPECT_FALSE(done.has_value()); // true only once the session has ended
            host->finish();
            EXPECT_EQ(done, true);
        } else {
            EXPECT_EQ(done, false);
            EXPECT_EQ(host->stops, 0); // the session stays open for more editing
            host->finish();
        }
        r.h.drain();
    }
}

// Applying preferences during a session announces that they take effect in a new session; once the
// old host finishes and the queue drains, a second host starts.
TEST_F(AppModelTest, ApplyingPreferencesRestartsARunningSessionAndStopsItEvenWhenSavingFails) {
    {
        ReadyModel r;
        auto& m = *r.model;
        m.startSession();
        m.applyPreferences();
        EXPECT_EQ(m.message(), "Ustawienia zapisane. Zmiany obowiązują w nowej sesji.");
        r.h.lastHost()->finish();
        r.h.drain();
        EXPECT_EQ(r.h.hosts.size(), 2u); // a new session with the new settings
        r.h.lastHost()->finish();
    }
    {
        // When the save fails, the host is stopped, no new host follows, and the blocker no longer
        // waits on the previous session.
        ReadyModel r;
        auto& m = *r.model;
        m.startSession();
        std::filesystem::remove(r.h.settingsPath());
        std::filesystem::create_directory(r.h.settingsPath());
        m.applyPreferences();
        auto host = r.h.lastHost();
        EXPECT_EQ(host->stops, 1);
        EXPECT_EQ(m.message(), "Nie można zapisać ustawień. Sterowanie zatrzymano.");
        host->finish();
        r.h.drain();
        EXPECT_EQ(r.h.hosts.size(), 1u);
        EXPECT_FALSE(m.sessionBusy());
        EXPECT_NE(m.sessionStartBlocker(),
                  "Zapisz układ lub zakończ edycję. Poczekaj na zakończenie poprzedniej sesji.");
    }
}

// Each case changes something behind a running session; the next refresh, one simulated second
// later, must stop the host once, pause and show the case's message.
TEST_F(AppModelTest, RevokedTrustOrLostPermissionPausesARunningSessionWithinOneRefresh) {
    struct Case {
        const char* why;
        std::function<void(ReadyModel&)> act;
        const char* message;
    };
    const Case cases[] = {
        {"trust revoked in the vault",
         [](ReadyModel& r) { px_vault_revoke(r.h.vault->handle(), r.peer.c_str()); },
         "Zaufanie odwołane. Sterowanie zatrzymano."},
        {"accessibility lost",
         [](ReadyModel& r) {
             r.h.permissions = {false, true};
         },
         "Uprawnienia utracone. Sterowanie wróciło na Maca."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ReadyModel r;
        r.model->startSession();
        auto host = r.h.lastHost();
        c.act(r);
        r.h.advanceSeconds(1);
        EXPECT_EQ(host->stops, 1);
        EXPECT_TRUE(r.model->settings().paused);
        EXPECT_EQ(r.model->message(), c.message);
        host->finish();
    }
}

// The main thread never waits on the keychain: while nothing changed the kept list serves at once;
// once the identity changed, the refresh reads the peers in the background, one read at a time,
// and takes the answer in when it comes, where a revoked selected peer still pauses the session.
TEST_F(AppModelTest, ChangedPeersAreReadInTheBackgroundAndARevocationStillPauses) {
    // While nothing changes, two seconds of refreshes leave the keychain read count where it was.
    ReadyModel r;
    auto& m = *r.model;
    m.startSession();
    auto host = r.h.lastHost();
    const int reads = r.h.keychain.reads();
    r.h.advanceSeconds(2);
    EXPECT_EQ(r.h.keychain.reads(), reads);

    // Holding background jobs makes the refresh's peers read wait in the queue; the main thread
    // reads nothing, the peer still looks active and the host keeps running.
    r.h.deferBackground = true;
    ASSERT_TRUE(px_vault_revoke(r.h.vault->handle(), r.peer.c_str())); // changed elsewhere
    const int revoked = r.h.keychain.reads();
    r.h.advanceSeconds(2);
    EXPECT_EQ(r.h.keychain.reads(), revoked) << "the main thread read the keychain";
    EXPECT_EQ(r.h.backgroundJobs.size(), 1u);
    EXPECT_TRUE(m.peers().at(0).isActive());
    EXPECT_EQ(host->stops, 0);

    // Running the job reads the keychain, finds the selected peer revoked, and pauses the session.
    r.h.runBackground();
    EXPECT_GT(r.h.keychain.reads(), revoked);
    EXPECT_EQ(m.peers().at(0).state, "revoked");
    EXPECT_EQ(host->stops, 1);
    EXPECT_EQ(m.message(), "Zaufanie odwołane. Sterowanie zatrzymano.");
    host->finish();
    r.h.advanceSeconds(1);
    EXPECT_TRUE(r.h.backgroundJobs.empty()); // what that read kept serves again
}

// A shutdown waits for a read under way (each keychain read is bounded) and drops its answer.
TEST_F(AppModelTest, ShutdownWaitsForAPeersReadAndDropsItsAnswer) {
    // A revocation makes the next refresh queue a peers read, held back by the deferred
    // background.
    ReadyModel r;
    auto& m = *r.model;
    r.h.deferBackground = true;
    ASSERT_TRUE(px_vault_revoke(r.h.vault->handle(), r.peer.c_str()));
    r.h.advanceSeconds(1);
    ASSERT_EQ(r.h.backgroundJobs.size(), 1u);
    int done = 0;
    // Shutdown must wait for two background jobs, the pending read and the discovery close, before
    // completing once, and the read's answer is dropped so the peer still shows active.
    m.shutdown([&] { ++done; });
    r.h.advanceSeconds(1);
    EXPECT_EQ(done, 0);
    r.h.runBackground(); // the read answers
    r.h.runBackground(); // discovery closes
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(m.peers().at(0).isActive());
}

// Sleep stops the running host and pauses with a message about the inactive system session.
TEST_F(AppModelTest, SleepWakeAndUserSwitchSequences) {
    NativeSettings running = settledSettings();
    ReadyModel r(running);
    auto& m = *r.model;
    m.startSession();
    auto host = r.h.lastHost();

    r.h.system.raise(platform::SystemEvent::willSleep);
    r.h.drain();
    EXPECT_EQ(host->stops, 1);
    EXPECT_EQ(m.status(), "Pauza — sterowanie lokalne");
    EXPECT_EQ(m.message(), "Sesja systemowa nieaktywna. Wspólna przestrzeń wróci po "
                           "wybudzeniu i powrocie użytkownika.");
    host->finish();
    // Wake alone starts nothing while the user session is resigned; only the active session
    // restarts control by itself.
    r.h.system.raise(platform::SystemEvent::sessionResigned);
    r.h.system.raise(platform::SystemEvent::didWake);
    r.h.drain();
    EXPECT_EQ(r.h.hosts.size(), 1u); // the user session is still inactive
    r.h.system.raise(platform::SystemEvent::sessionActive);
    r.h.drain();
    ASSERT_EQ(r.h.hosts.size(), 2u); // resumed by itself
    EXPECT_FALSE(m.settings().paused);

    // After a user pause and the host's end, sleep and wake start no new host.
    m.pause(false); // sleep while paused restarts nothing
    r.h.lastHost()->finish();
    r.h.system.raise(platform::SystemEvent::willSleep);
    r.h.system.raise(platform::SystemEvent::didWake);
    r.h.advanceSeconds(2);
    EXPECT_EQ(r.h.hosts.size(), 2u);
}

TEST_F(AppModelTest, SetupStepsFollowTheFactsAndRollBackFailedSaves) {
    // A saved step 3 without a connection is shown as step 2; the connected snapshot with a ready
    // desk brings it to 3, and a busy embedded editor blocks advancing.
    NativeSettings s = settledSettings();
    s.setup_completed = false;
    s.setup_step = 3;
    ReadyModel r(s);
    auto& m = *r.model;
    EXPECT_EQ(m.setupFacts(), 1 | 2);
    EXPECT_EQ(m.setupStep(), 2); // not connected: back to the connection step
    m.startSession();
    auto host = r.h.lastHost();
    SessionSnapshot connected;
    connected.connected = true;
    connected.deskReady = true;
    host->snapshot(connected);
    EXPECT_EQ(m.setupStep(), 3);
    EXPECT_TRUE(m.canAdvanceSetup());
    m.setSetupLayoutEditing(true); // the embedded editor is busy
    EXPECT_FALSE(m.canAdvanceSetup());
    m.setSetupLayoutEditing(false);

    m.nextSetupStep();
    EXPECT_EQ(m.settings().setup_step, 4);
    m.setSetupPointerChecked(true);
    m.setSetupKeyboardChecked(true);
    // At step 4 the pointer and keyboard checks alone are not enough while the clipboard is
    // enabled.
    EXPECT_FALSE(m.canAdvanceSetup()); // the clipboard is on: its check is needed too
    m.setSetupClipboardChecked(true);
    EXPECT_TRUE(m.canAdvanceSetup());

    // A directory in place of the settings file makes the finishing save fail: setup stays
    // unfinished and the pointer check is cleared.
    std::filesystem::remove(r.h.settingsPath());
    std::filesystem::create_directory(r.h.settingsPath());
    m.nextSetupStep(); // finishing cannot be saved
    EXPECT_FALSE(m.settings().setup_completed);
    EXPECT_FALSE(m.setupPointerChecked());
    // The directory still stands, so this step back cannot be saved either, and the step stays at
    // 4.
    m.previousSetupStep();
    EXPECT_EQ(m.settings().setup_step, 4); // the failed save rolled the step back
    // With the directory removed the save works and the step goes back to 3.
    std::filesystem::remove(r.h.settingsPath());
    m.previousSetupStep();
    EXPECT_EQ(m.settings().setup_step, 3);
    host->finish();
}

TEST_F(AppModelTest, ChoosingAndRevokingPeers) {
    NativeSettings s = settledSettings();
    s.setup_step = 3;
    ReadyModel r(s);
    auto& m = *r.model;
    SessionSnapshot old;
    old.rttMs = 9;
    m.startSession();
    r.h.lastHost()->snapshot(old);
    r.h.lastHost()->finish();
    EXPECT_TRUE(m.choosePeer(r.peer)); // the same peer keeps the step and the snapshot
    EXPECT_EQ(m.settings().setup_step, 3);
    EXPECT_EQ(m.session().rttMs, 9);
    // Choosing a different peer restarts setup at step 1 and clears the kept session snapshot.
    EXPECT_TRUE(m.choosePeer(std::string(64, 'E')));
    EXPECT_EQ(m.settings().setup_step, 1);
    EXPECT_EQ(m.session(), SessionSnapshot());

    // Revoking a peer that is not selected keeps the selection; the revoked state appears once the
    // drained queue has read the changed list.
    m.revokeTrust(r.peer); // not the selected one: the selection stays
    EXPECT_EQ(m.settings().selected_peer, std::string(64, 'E'));
    EXPECT_EQ(m.message(), "Zaufanie odwołane. Ponowny dostęp wymaga parowania.");
    r.h.drain(); // the changed list is read off the main queue
    ASSERT_EQ(m.peers().size(), 1u);
    EXPECT_EQ(m.peers()[0].state, "revoked");
    EXPECT_TRUE(m.choosePeer(r.peer));
    // Revoking the selected peer clears the selection both in memory and in the stored settings.
    m.revokeTrust(r.peer);
    EXPECT_FALSE(m.settings().selected_peer.has_value());
    EXPECT_FALSE(NativeSettings::read(r.h.settingsPath())->selected_peer.has_value());
}

TEST_F(AppModelTest, PairingSucceededRecordsMacListsAndSelectsThePeer) {
    // q sorts before p because '1' precedes 'A', so lists that hold both read {q, p}.
    const std::string p(64, 'A'), q(64, '1');
    struct Case {
        const char* why;
        std::vector<std::string> mac, inbound;
        bool mac_, inbound_;
        std::vector<std::string> wantMac, wantInbound;
    };
    // The flags say whether the peer is a Mac and whether it paired inbound: a Mac peer is added
    // to the Mac list, added to or removed from the inbound list according to the second flag, and
    // a non-Mac peer is removed from both; every case selects the peer.
    const Case cases[] = {
        {"receiver after a Windows record", {}, {}, true, true, {p}, {p}},
        {"initiator with a Mac that was inbound", {q, p}, {p, q}, true, false, {q, p}, {q}},
        {"paired twice keeps one sorted entry", {q, p}, {}, true, false, {q, p}, {}},
        {"a peer that is no Mac leaves both lists", {p}, {p}, false, false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ReadyModel r;
        NativeSettings s = r.model->settings();
        s.mac_peers = c.mac;
        s.inbound_mac_peers = c.inbound;
        r.model->setSettings(s);
        r.model->pairingSucceeded(p, c.mac_, c.inbound_);
        EXPECT_EQ(r.model->settings().mac_peers.value_or(std::vector<std::string>{}), c.wantMac);
        EXPECT_EQ(r.model->settings().inbound_mac_peers.value_or(std::vector<std::string>{}),
                  c.wantInbound);
        EXPECT_EQ(r.model->settings().selected_peer, p);
        if (r.h.lastHost()) r.h.lastHost()->finish();
    }
    // On a first start with the wizard showing, a successful pairing keeps control paused and says
    // so.
    Harness h; // a first start: the wizard is showing, control stays paused
    auto model = h.start();
    model->pairingSucceeded(p, true, false);
    EXPECT_TRUE(model->settings().paused);
    EXPECT_EQ(model->message(), "Urządzenia sparowane. Połączenie wstrzymane.");
}

TEST_F(AppModelTest, ShutdownWaitsForPairingAndIdentityAndCompletesOnce) {
    Harness h;
    h.writeSettings(settledSettings());
    // The held identity start leaves shutdown waiting: the first job reports the identity and its
    // vault and browser are dropped, the second closes discovery, and only then does the
    // completion run once.
    h.deferBackground = true; // the identity start is still running
    auto model = h.start();
    int completions = 0;
    model->shutdown([&] { ++completions; });
    h.advanceSeconds(1);
    EXPECT_EQ(completions, 0);
    h.runBackground(); // identity reports back: its vault and browser are dropped
    h.runBackground(); // discovery closes
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(model->ready());
    EXPECT_EQ(h.browser->closes, 1);

    ReadyModel r;
    auto& m = *r.model;
    m.startSession();
    auto host = r.h.lastHost();
    // Incoming pairing waits for the running host to stop; shutdown cancels it before it begins,
    // and the host finishing then completes the shutdown with no threads left.
    m.allowIncomingPairing(); // waits for the host to stop first
    EXPECT_TRUE(m.pairingBusy());
    int done = 0;
    m.shutdown([&] { ++done; });
    // Shutdown cancelled the pairing before it started: no operation, not busy.
    EXPECT_FALSE(m.pairingBusy());
    host->finish();
    r.h.advanceSeconds(1);
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(r.h.threads.empty());
}

// Only a file URL for the selected peer during a session reaches the host, as its path; an
// accepted offer carries the downloads folder after `>`, a declined one nothing, and the refused
// requests leave the transfer-failure message.
TEST_F(AppModelTest, FileRequestsGoToTheSessionAndAcceptedFilesToDownloads) {
    ReadyModel r;
    auto& m = *r.model;
    m.sendFile("file:///tmp/a.txt", r.peer); // without a session: nothing
    m.startSession();
    auto host = r.h.lastHost();
    m.sendFile("https://example.invalid/a.txt", r.peer);   // not a file URL
    m.sendFile("file:///tmp/a.txt", std::string(64, 'F')); // another peer
    m.sendFile("file:///tmp/a.txt", r.peer);
    m.decideFileOffer("t1", true);
    m.decideFileOffer("t2", false);
    EXPECT_EQ(host->files,
              (std::vector<std::string>{
                  "/tmp/a.txt", "t1>" + (r.h.dir.path / "Downloads/Korvan").string(), "t2>"}));
    EXPECT_EQ(m.message(),
              "Nie można rozpocząć transferu. Sprawdź połączenie i wybierz plik do 2 GiB.");
    host->finish();
}

// Through the editor interface, a start and an edit pause notify session-busy, settings and status
// changes; setting an unchanged message notifies nothing, and ending editing stops the host once.
TEST_F(AppModelTest, TheLayoutEditorSeesTheModelThroughItsInterface) {
    ReadyModel r;
    LayoutEditorModel& editor = *r.model;
    std::vector<AppProperty> heard;
    auto token = editor.observeAll([&](AppProperty p) { heard.push_back(p); });
    EXPECT_TRUE(editor.canStartSession());
    editor.startSession();
    editor.pause(true);
    EXPECT_EQ(r.h.lastHost()->layoutEditing, 1);
    EXPECT_NE(std::find(heard.begin(), heard.end(), AppProperty::sessionBusy), heard.end());
    EXPECT_NE(std::find(heard.begin(), heard.end(), AppProperty::settings), heard.end());
    EXPECT_NE(std::find(heard.begin(), heard.end(), AppProperty::status), heard.end());
    heard.clear();
    editor.setMessage(editor.message()); // no change, no notice
    EXPECT_TRUE(heard.empty());
    editor.layoutEditingEnded();
    EXPECT_EQ(r.h.lastHost()->stops, 1);
    r.h.lastHost()->finish();
}
