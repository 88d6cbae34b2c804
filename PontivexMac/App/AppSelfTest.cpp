/*
 * Runs a fixed sequence of checks over the app's parts, using simulated events, pasteboard and
 * system events, a manual queue and a temporary directory, and stops at the first that does not
 * pass. Later steps rest on earlier ones: scratch makes the directory the file checks use, and
 * trustDecision creates the model the checks after it share. The outcome gives the exit status and
 * decides whether the passed or failed line is written; a plain failure prints nothing.
 */
#include "App/AppSelfTest.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Adapters/EventTap.hpp"
#include "Adapters/MacClipboard.hpp"
#include "Adapters/MacInputInjector.hpp"
#include "Adapters/MacInstanceLease.hpp"
#include "Adapters/PhysicalKey.hpp"
#include "App/MacAppModel.hpp"
#include "App/MacPairOperation.hpp"
#include "App/PeerRow.hpp"
#include "AppAPI/AppRunGate.hpp"
#include "AppAPI/ConnectionPhase.hpp"
#include "AppAPI/DeskModel.hpp"
#include "AppAPI/NativeSettings.hpp"
#include "Platform/Pasteboard.hpp"
#include "Platform/Privacy.hpp"
#include "Platform/SimulatedEvents.hpp"
#include "Platform/TemporaryDirectory.hpp"
#include "files.hpp"
#include "json.hpp"

namespace {

// Also the error text given to the capped reader, so trustDecision can tell an oversized list from
// other read errors.
constexpr const char* kTooLarge = "trust list too large";
constexpr std::size_t kMaxPhaseJsonBytes = 64;
// Every suspension in these checks uses the reason of waiting for the user.
constexpr std::uint8_t kUserReason = AppRunGate::waitForUser;

// A check either holds, does not hold (status 1, nothing printed), or an operation on files or
// data failed (status 1 and the failure line).
enum class Outcome { pass, fail, error };

// Both macros return from the enclosing function, so they work only inside a step returning
// Outcome, and the first false condition ends that step.
#define PX_EXPECT(condition)                                                                       \
    do {                                                                                           \
        if (!(condition)) return Outcome::fail;                                                    \
    } while (0)
#define PX_REQUIRE(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) return Outcome::error;                                                   \
    } while (0)

class SelfCheck {
public:
    explicit SelfCheck(const AppSelfTestInput& input) : input_(input) {}

    Outcome run() {
        for (auto step : {&SelfCheck::pairingCodes,
                          &SelfCheck::phases,
                          &SelfCheck::scratch,
                          &SelfCheck::ownEvents,
                          &SelfCheck::keyTable,
                          &SelfCheck::cursorHiding,
                          &SelfCheck::pasteboard,
                          &SelfCheck::settingsFile,
                          &SelfCheck::gateTickets,
                          &SelfCheck::singleInstance,
                          &SelfCheck::persistedPause,
                          &SelfCheck::trustDecision,
                          &SelfCheck::otherTrustStates,
                          &SelfCheck::startBlockers,
                          &SelfCheck::rejectedLayoutSave,
                          &SelfCheck::deskDocument,
                          &SelfCheck::snapshotPublication,
                          &SelfCheck::emergencyReturn,
                          &SelfCheck::systemSuspension,
                          &SelfCheck::shutdown}) {
            // Steps run in the listed order; the first outcome other than pass is returned, and no
            // later step runs.
            if (auto outcome = (this->*step)(); outcome != Outcome::pass) return outcome;
        }
        return Outcome::pass;
    }

    // Models already shutting down are skipped, so none is shut down twice; draining the manual
    // queue afterwards runs whatever their shutdown posted.
    ~SelfCheck() {
        // Models may hold work for the main queue; it runs here, before they go.
        for (auto* model : {m1_.get(), m2_.get(), m3_.get()})
            if (model && !model->shuttingDown()) model->shutdown([] {});
        queue_->loop().runUntilIdle();
    }

private:
    const std::filesystem::path& dir() const { return scratch_->path(); }

    std::shared_ptr<MacAppModel> preview(MacAppModel::PersistForTest persist = {}) {
        MacAppModelServices services;
        services.mainQueue = queue_.get();
        // Background work runs inline, so it finishes before the call that started it returns.
        services.background = [](std::function<void()> work) { work(); };
        services.systemEvents = &systemEvents_;
        return MacAppModel::makePreview(std::move(persist), std::move(services));
    }

    Outcome pairingCodes() {
        const std::string a(64, 'A');
        // These cases expect a valid comparison to need a 64-character identifier and a six-digit
        // code: five digits, letters or a short identifier each fail.
        PX_EXPECT((PairComparison{a, "123456"}.isValid()));
        PX_EXPECT(!(PairComparison{a, "12345"}.isValid()));
        PX_EXPECT(!(PairComparison{a, "ABCDEF"}.isValid()));
        PX_EXPECT(!(PairComparison{"hostname", "123456"}.isValid()));
        return Outcome::pass;
    }

    Outcome phases() {
        using P = ConnectionPhase;
        // Each phase is written as a JSON string and parsed back, and its raw value must survive
        // the round trip unchanged.
        for (P phase :
             {P::discovering, P::pairing, P::connecting, P::authenticating, P::connected,
              P::reconnecting, P::offline, P::authenticationFailed, P::incompatibleVersion}) {
            const auto text =
                json::write(json::Value::string(rawValue(phase)), json::Form::Compact);
            auto decoded = json::parse(text, kMaxPhaseJsonBytes);
            PX_EXPECT(decoded && decoded->string());
            auto back = connectionPhaseFromRawValue(*decoded->string());
            PX_EXPECT(back && rawValue(*back) == rawValue(phase));
        }
        return Outcome::pass;
    }

    Outcome scratch() {
        auto made =
            platform::TemporaryDirectory::create("tandemdesk-app-test-", input_.temporaryParent);
        PX_REQUIRE(made);
        // Kept as a member so the directory lasts until the check ends; dir() needs it set, so
        // every step that uses files comes after this one.
        scratch_.emplace(std::move(*made));
        return Outcome::pass;
    }

    Outcome ownEvents() {
        platform::SimulatedEventSystem events;
        auto event = events.createKeyboardEvent(nullptr, 0, false);
        PX_EXPECT(event);
        // A fresh event carries no tag and must not count as this program's own; writing the
        // injector's tag into its source user-data field must make it one.
        PX_EXPECT(!EventTap::isOwnInjection(*event));
        event->setInteger(platform::EventField::SourceUserData, MacInputInjector::eventTag);
        PX_EXPECT(EventTap::isOwnInjection(*event));
        return Outcome::pass;
    }

    Outcome keyTable() {
        // Every code from 0 to 127 that has a usage must map back to itself, so no two of these
        // codes share one usage.
        for (std::int64_t code = 0; code < 128; ++code)
            if (auto usage = PhysicalKey::usage(code))
                PX_EXPECT(PhysicalKey::macKeyCode(*usage) == code);
        return Outcome::pass;
    }

    Outcome cursorHiding() {
        platform::SimulatedEventSystem events;
        platform::SimulatedPrivacy privacy;
        platform::FakeClock clock;
        const EventTap::System system{&events, &privacy, &clock};
        int hides = 0;
        int shows = 0;
        // Builds a tap whose cursor hides through the given call and counts each show in shows.
        const auto tap = [&](std::function<bool()> hide) {
            auto cursor = std::make_unique<MacCursorVisibility>(
                std::move(hide), [&shows] { return ++shows, true; }, [] { return false; });
            EventTap::Callbacks callbacks;
            callbacks.handler = [](const CapturedInput&) {};
            callbacks.onDisabled = [] {};
            callbacks.onEmergency = [] {};
            callbacks.canRoute = [] { return true; };
            callbacks.onCapture = [](std::uint64_t) {};
            callbacks.forwardMotion = [] { return false; };
            return std::make_unique<EventTap>(std::move(callbacks), std::move(cursor), system);
        };
        {
            auto first = tap([&hides] { return ++hides, true; });
            // Twenty activations must hide the cursor only once, and two stops must show it only
            // once.
            for (int i = 0; i < 20; ++i)
                PX_EXPECT(first->setRemoteActive(true));
            PX_EXPECT(hides == 1 && shows == 0);
            first->stop();
            first->stop();
            PX_EXPECT(shows == 1 && !first->isRemoteActive());
            PX_EXPECT(first->setRemoteActive(true));
        }
        // The tap activated again is destroyed at the end of the block, which must show the cursor
        // a second time.
        PX_EXPECT(hides == 2 && shows == 2);
        auto refusing = tap([] { return false; });
        // When hiding is refused, activation fails, the tap stays inactive, and stopping it shows
        // nothing.
        PX_EXPECT(!refusing->setRemoteActive(true));
        PX_EXPECT(!refusing->isRemoteActive());
        refusing->stop();
        PX_EXPECT(shows == 2);
        return Outcome::pass;
    }

    Outcome pasteboard() {
        // An in-memory board of this check alone: the user's clipboard is never read or written.
        platform::SimulatedPasteboard board;
        board.userCopies("old");
        MacClipboard clipboard(board);
        // The text present when the clipboard object is made counts as seen; only later copies are
        // reported as changed.
        PX_EXPECT(!clipboard.read().changed);
        const std::string polish = "Zażółć 🦀\nsecond line";
        board.userCopies(polish);
        PX_EXPECT((clipboard.read() == MacClipboard::ReadResult{true, polish}));
        // The program's own write must not come back as a change.
        PX_EXPECT(clipboard.write("remote", [] { return true; }));
        PX_EXPECT(!clipboard.read().changed);
        board.userCopies("new local");
        // The user copied after the last read, so this write is refused and the user's text is
        // then read as changed.
        PX_EXPECT(!clipboard.write("stale remote", [] { return true; }));
        PX_EXPECT((clipboard.read() == MacClipboard::ReadResult{true, "new local"}));
        board.userCopies("concealed", {platform::kPasteboardTypeConcealed});
        // Concealed content reports a change but no text.
        PX_EXPECT((clipboard.read() == MacClipboard::ReadResult{true, std::nullopt}));
        clipboard.markCurrentSeen();
        PX_EXPECT(!clipboard.read().changed);
        return Outcome::pass;
    }

    Outcome settingsFile() {
        const auto path = dir() / "settings.json";
        auto loaded = NativeSettings::load(path);
        PX_REQUIRE(loaded);
        // Loading from the fresh directory must succeed; the saved peer and clipboard flag must
        // then read back from the file.
        NativeSettings settings = loaded->settings;
        settings.selected_peer = std::string(64, 'A');
        settings.paused = false;
        settings.clipboard_enabled = false;
        PX_REQUIRE(settings.save(path));
        auto again = NativeSettings::read(path);
        PX_REQUIRE(again);
        PX_EXPECT(again->selected_peer == settings.selected_peer);
        auto once_more = NativeSettings::read(path);
        PX_REQUIRE(once_more);
        PX_EXPECT(!once_more->clipboard_enabled);
        return Outcome::pass;
    }

    Outcome gateTickets() {
        AppRunGate gate;
        const auto first = gate.action(AppRunGate::run);
        // Each run action issues a ticket, and any later action (pause, run again, emergency) must
        // invalidate the earlier ones.
        PX_EXPECT(gate.isValid(first));
        gate.action(AppRunGate::pause);
        PX_EXPECT(!gate.isValid(first));
        const auto second = gate.action(AppRunGate::run);
        PX_EXPECT(gate.isValid(second) && !gate.isValid(first));
        gate.action(AppRunGate::emergency);
        PX_EXPECT(!gate.isValid(second));
        return Outcome::pass;
    }

    Outcome singleInstance() {
        auto held = MacInstanceLease::acquire(MacAppModel::kLeaseName, dir());
        PX_REQUIRE(held);
        // held still owns the first lease, so a second acquire of the same name in the same
        // directory must fail.
        PX_EXPECT(!MacInstanceLease::acquire(MacAppModel::kLeaseName, dir()));
        return Outcome::pass;
    }

    Outcome persistedPause() {
        const auto intent = dir() / "intent.json";
        // Persists to a separate intent file, so the check can see what the model persists apart
        // from its settings in memory.
        auto persist = [intent](const NativeSettings& settings) {
            return settings.save(intent).has_value();
        };
        const auto intentPaused = [&]() -> std::optional<bool> {
            auto stored = NativeSettings::read(intent);
            if (!stored) return std::nullopt;
            return stored->paused;
        };

        m1_ = preview(persist);
        NativeSettings running = m1_->settings();
        running.paused = false;
        m1_->setSettings(running);
        PX_REQUIRE(m1_->settings().save(intent));
        const auto ticket = m1_->gate().action(AppRunGate::run);
        // A system suspension pauses the model and invalidates the run ticket, yet the stored
        // intent must stay unpaused, also after shutdown; only the user's pause in the second
        // model stores paused.
        m1_->suspendForSystem(kUserReason);
        PX_EXPECT(m1_->settings().paused && !m1_->gate().isValid(ticket));
        auto stored = intentPaused();
        PX_REQUIRE(stored);
        PX_EXPECT(!*stored);
        m1_->shutdown([] {});
        stored = intentPaused();
        PX_REQUIRE(stored);
        PX_EXPECT(!*stored);

        m2_ = preview(persist);
        m2_->pause(false);
        stored = intentPaused();
        PX_REQUIRE(stored);
        PX_EXPECT(*stored);
        m2_->shutdown([] {});
        return Outcome::pass;
    }

    Outcome trustDecision() {
        m3_ = preview();
        // Without a trust list from the environment, the plain preview model must allow a start,
        // and later checks expect that.
        if (!input_.trustList) {
            PX_EXPECT(m3_->canStartSession());
            expectStart_ = true;
            return Outcome::pass;
        }
        auto text = files::read_file_capped(*input_.trustList, kMaxTrustListBytes, kTooLarge);
        // An oversized list is a failed check; any other read failure is an error.
        if (!text) return text.error().text == kTooLarge ? Outcome::fail : Outcome::error;
        auto rows = PeerRow::decodeList(*text);
        PX_REQUIRE(rows);
        PX_EXPECT(rows->size() == 1);
        const std::string id = rows->front().device_id;
        m3_->setPeers(std::move(*rows));
        NativeSettings settings = m3_->settings();
        settings.selected_peer = id;
        m3_->setSettings(std::move(settings));
        // Only the exact text "1" expects the selected peer to allow a start.
        expectStart_ = input_.expectActive == "1";
        PX_EXPECT(m3_->canStartSession() == expectStart_);
        return Outcome::pass;
    }

    Outcome otherTrustStates() {
        // Each state here, a capitalized "Active" included, must decode despite the unknown member
        // and still give an inactive row.
        for (const char* state : {"pending", "revoked", "unknown", "Active"}) {
            auto rows = PeerRow::decodeList(R"([{"device_id":")" + std::string(64, 'A') +
                                            R"(","state":")" + state + R"(","future":true}])");
            PX_REQUIRE(rows);
            PX_EXPECT(!rows->empty() && !rows->front().isActive());
        }
        return Outcome::pass;
    }

    Outcome startBlockers() {
        MacAppModel& m = *m3_;
        // Each blocker is set alone and cleared before the next, so each result shows that
        // condition by itself stops a start.
        m.setAccessibility(false);
        const bool withoutAccessibility = m.canStartSession();
        m.setAccessibility(true);
        m.setInputMonitoring(false);
        const bool withoutInputMonitoring = m.canStartSession();
        m.setInputMonitoring(true);
        m.setPairingBusy(true);
        const bool whilePairing = m.canStartSession();
        m.setPairingBusy(false);
        m.setSessionBusy(true);
        const bool whileRunning = m.canStartSession();
        m.setSessionBusy(false);
        PX_EXPECT(!withoutAccessibility && !withoutInputMonitoring && !whilePairing &&
                  !whileRunning);
        return Outcome::pass;
    }

    Outcome rejectedLayoutSave() {
        std::optional<bool> rejected;
        // An empty layout must be refused through the callback, and the refusal must leave the
        // start decision as it was.
        m3_->saveLayout({}, 1, 1, [&rejected](bool saved) { rejected = !saved; });
        PX_EXPECT(rejected == true);
        PX_EXPECT(m3_->canStartSession() == expectStart_);
        return Outcome::pass;
    }

    Outcome deskDocument() {
        const auto& desk = m3_->session().deskJSON;
        PX_EXPECT(desk.has_value());
        auto decoded = DeskModel::decode(*desk);
        PX_EXPECT(decoded && decoded->placements.size() == 2);
        return Outcome::pass;
    }

    Outcome snapshotPublication() {
        MacAppModel& m = *m3_;
        const SessionSnapshot current = m.session();
        // Applying the current snapshot once first settles the model, so the thousand repeats
        // after it must notify no observer; only flipping remote must.
        m.applySessionSnapshot(current);
        int changes = 0;
        {
            auto token = m.observeAll([&changes](AppProperty) { ++changes; });
            for (int i = 0; i < 1000; ++i)
                m.applySessionSnapshot(current);
            PX_EXPECT(changes == 0);
            // Kept for the emergency return check, which builds on it.
            inverted_ = current;
            inverted_.remote = !current.remote;
            m.applySessionSnapshot(inverted_);
            PX_EXPECT(changes >= 1 && m.session().remote == inverted_.remote);
        }
        return Outcome::pass;
    }

    Outcome emergencyReturn() {
        MacAppModel& m = *m3_;
        const auto ticket = m.gate().action(AppRunGate::run);
        NativeSettings settings = m.settings();
        settings.paused = false;
        m.setSettings(std::move(settings));
        SessionSnapshot returned = inverted_;
        // A snapshot reporting the emergency return reason must pause the model and invalidate the
        // run ticket.
        returned.lastError = MacAppModel::kEmergencyReturnReason;
        m.applySessionSnapshot(returned);
        PX_EXPECT(m.settings().paused && !m.gate().isValid(ticket));
        return Outcome::pass;
    }

    Outcome systemSuspension() {
        MacAppModel& m = *m3_;
        const auto ticket = m.gate().action(AppRunGate::run);
        NativeSettings settings = m.settings();
        settings.paused = false;
        m.setSettings(std::move(settings));
        m.suspendForSystem(kUserReason);
        PX_EXPECT(m.settings().paused && !m.gate().isValid(ticket));
        return Outcome::pass;
    }

    Outcome shutdown() {
        // Shut down here, so the destructor skips this model.
        m3_->shutdown([] {});
        PX_EXPECT(!m3_->canStartSession() && !m3_->ready());
        return Outcome::pass;
    }

    const AppSelfTestInput& input_;
    // Work the models post to their main queue stays on this thread.
    std::unique_ptr<platform::SerialQueue> queue_ = platform::SerialQueue::manual();
    platform::SimulatedSystemEvents systemEvents_;
    std::optional<platform::TemporaryDirectory> scratch_;
    std::shared_ptr<MacAppModel> m1_, m2_, m3_;
    // Starts true for the case without a trust list; trustDecision sets it, and rejectedLayoutSave
    // compares against it.
    bool expectStart_ = true;
    SessionSnapshot inverted_;
};

#undef PX_EXPECT
#undef PX_REQUIRE

} // namespace

AppSelfTestInput AppSelfTestInput::fromEnvironment() {
    AppSelfTestInput input;
    // Each variable is taken only when set; unset ones leave the input's defaults.
    if (const char* list = std::getenv("TANDEMDESK_APP_TRUST_TEST_JSON")) input.trustList = list;
    if (const char* expect = std::getenv("TANDEMDESK_APP_TRUST_EXPECT_ACTIVE"))
        input.expectActive = expect;
    return input;
}

int runAppSelfTest(const AppSelfTestInput& input, std::string& out, std::string& err) {
    Outcome outcome;
    {
        SelfCheck check(input);
        outcome = check.run();
    }
    switch (outcome) {
    case Outcome::pass:
        out += kAppSelfTestPassed;
        return 0;
    case Outcome::error:
        err += kAppSelfTestFailed;
        return 1;
    // A failed check adds no text; the status alone reports it.
    case Outcome::fail:
        return 1;
    }
    // Reached only for a value outside the enum.
    return 1;
}

int runAppSelfTest() {
    std::string out;
    std::string err;
    const int status = runAppSelfTest(AppSelfTestInput::fromEnvironment(), out, err);
    // The texts are printed only after the whole run, and stdout is flushed so the passed line is
    // out before the status returns.
    std::fputs(out.c_str(), stdout);
    std::fputs(err.c_str(), stderr);
    std::fflush(stdout);
    return status;
}
