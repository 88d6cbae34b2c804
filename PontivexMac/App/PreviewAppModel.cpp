/*
 * Serves a fixed connected session between two made-up device ids and records what the editor asks
 * for instead of acting on it. Each setter publishes only on a real change. A save is refused at
 * once while no session is busy; otherwise it is queued until answerSave settles the oldest one.
 */
#include "App/PreviewAppModel.hpp"

#include <cstdlib>
#include <utility>

#include "AppAPI/L10n.hpp"

namespace {

// Both ids are 64 upper-case hexadecimal characters, the device id form PairComparison checks, and
// they differ so that the two displays stay apart.
const std::string kLocalID(64, 'A');
const std::string kPeerID(64, 'B');

} // namespace

PreviewAppModel::PreviewAppModel(bool preview) : preview_(preview) {
    if (preview) { // the preview's language: KORVAN_LANGUAGE, else Polish
        const char* language = std::getenv("KORVAN_LANGUAGE");
        L10n::set_language(language ? language : "pl");
    }
    settings_.selected_peer = kPeerID;
    session_ = previewSession(kLocalID, kPeerID);
    // Outside preview the session starts busy, so saves queue for answerSave. In preview no
    // session is busy, so every save is refused at once.
    sessionBusy_ = !preview;
}

SessionSnapshot PreviewAppModel::previewSession(const std::string& localID,
                                                const std::string& peerID) {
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

std::string PreviewAppModel::previewDeskJSON(const std::string& localID,
                                             const std::string& peerID) {
    // The peer's display is placed at x 1440, the first width given for the local display, so the
    // two sit edge to edge at y 0.
    return R"({"version":1,"placements":[{"display":{"device_id":")" + localID +
           R"(","display_id":"builtin"},"x":0,"y":0},{"display":{"device_id":")" + peerID +
           R"(","display_id":"external"},"x":1440,"y":0,"virtual_width":1600,)"
           R"("virtual_height":900}],"modifier_policy":"mac-shortcuts",)"
           R"("scroll_scale_permille":1000})";
}

void PreviewAppModel::setMessage(std::string message) {
    if (message == message_) return;
    message_ = std::move(message);
    observers_.notify(AppProperty::message);
}

void PreviewAppModel::startSession() {
    ++startSessionCalls;
}

void PreviewAppModel::pause(bool forLayoutEditing) {
    pauses.push_back(forLayoutEditing);
    // Every call is recorded, but settings are published only when paused actually changes from
    // false to true.
    if (!settings_.paused) {
        settings_.paused = true;
        observers_.notify(AppProperty::settings);
    }
}

void PreviewAppModel::layoutEditingEnded() {
    ++editingEndedCalls;
}

void PreviewAppModel::saveLayout(std::string document, std::uint64_t localGeneration,
                                 std::uint64_t remoteGeneration,
                                 std::function<void(bool)> completion) {
    // With no busy session the message is set before the completion runs with false, so the
    // completion already sees it.
    if (!sessionBusy_) {
        setMessage(L10n::text("Połącz oba urządzenia, aby pobrać aktualne monitory."));
        completion(false);
        return;
    }
    saves_.push_back({std::move(document), localGeneration, remoteGeneration});
    completions_.push_back(std::move(completion));
}

void PreviewAppModel::answerSave(int code) {
    if (completions_.empty()) return;
    // The oldest pending save is answered, and it is removed before any callback runs, so a save
    // made from inside those callbacks waits for a later answer.
    auto completion = std::move(completions_.front());
    completions_.erase(completions_.begin());
    setMessage(layoutSaveMessage(code));
    // Because a success ends the busy session, every save after it is refused until
    // setSessionBusy(true) is called.
    if (code == 0) setSessionBusy(false); // a stored layout ends the session
    completion(code == 0);
}

AppObservers::Token PreviewAppModel::observeAll(AppObservers::Callback callback) {
    return observers_.observeAll(std::move(callback));
}

void PreviewAppModel::setSession(SessionSnapshot session) {
    if (session == session_) return;
    session_ = std::move(session);
    observers_.notify(AppProperty::session);
}

void PreviewAppModel::setSettings(NativeSettings settings) {
    if (settings == settings_) return;
    settings_ = std::move(settings);
    observers_.notify(AppProperty::settings);
}

void PreviewAppModel::setSessionBusy(bool busy) {
    if (busy == sessionBusy_) return;
    sessionBusy_ = busy;
    observers_.notify(AppProperty::sessionBusy);
}

void PreviewAppModel::setStartBlocker(std::string blocker) {
    if (blocker == startBlocker_) return;
    startBlocker_ = std::move(blocker);
    observers_.notify(AppProperty::ready); // what the blocker stands for here
}

void PreviewAppModel::shutdown(const std::function<void()>& completion) {
    // Pending saves are dropped without their completions ever being called.
    completions_.clear();
    if (completion) completion();
}
