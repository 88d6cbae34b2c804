// The layout editor's model as a recording stand-in: the preview session (this Mac's
// "MacBook Air" and the peer's "S24R35x"), every change published like the app model does (only
// on a real change), and the operations recorded instead of acting on a session. Outside preview
// mode the session is busy and a save waits for answerSave(), the session's result code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "App/LayoutEditorModel.hpp"
#include "App/MacAppModel.hpp"
#include "AppAPI/L10n.hpp"

class RecordingEditorModel final : public LayoutEditorModel {
public:
    struct SaveRequest {
        std::string document;
        std::uint64_t localGeneration = 0;
        std::uint64_t remoteGeneration = 0;
    };
    static inline const std::string kLocalID = std::string(64, 'A');
    static inline const std::string kPeerID = std::string(64, 'B');

    explicit RecordingEditorModel(bool preview = true)
        : preview_(preview), session_(MacAppModel::previewSession(kLocalID, kPeerID)),
          sessionBusy_(!preview) {
        settings_.selected_peer = kPeerID;
    }

    const SessionSnapshot& session() const override { return session_; }
    const NativeSettings& settings() const override { return settings_; }
    bool preview() const override { return preview_; }
    bool sessionBusy() const override { return sessionBusy_; }
    const std::string& message() const override { return message_; }
    std::string sessionStartBlocker() const override { return startBlocker_; }

    void setMessage(std::string message) override {
        publish(message_, std::move(message), AppProperty::message);
    }
    void startSession() override { ++startSessionCalls; }
    void pause(bool forLayoutEditing) override {
        pauses.push_back(forLayoutEditing);
        NativeSettings paused = settings_;
        paused.paused = true;
        setSettings(std::move(paused));
    }
    void layoutEditingEnded() override { ++editingEndedCalls; }
    void saveLayout(std::string document, std::uint64_t localGeneration,
                    std::uint64_t remoteGeneration, std::function<void(bool)> completion) override {
        if (!sessionBusy_) {
            setMessage(L10n::text("Połącz oba urządzenia, aby pobrać aktualne monitory."));
            completion(false);
            return;
        }
        saves_.push_back({std::move(document), localGeneration, remoteGeneration});
        completions_.push_back(std::move(completion));
    }
    AppObservers::Token observeAll(AppObservers::Callback callback) override {
        return observers_.observeAll(std::move(callback));
    }

    // Published state, written as the session and the other operations would.
    void setSession(SessionSnapshot session) {
        publish(session_, std::move(session), AppProperty::session);
    }
    void setSettings(NativeSettings settings) {
        publish(settings_, std::move(settings), AppProperty::settings);
    }
    void setSessionBusy(bool busy) { publish(sessionBusy_, busy, AppProperty::sessionBusy); }
    void setStartBlocker(std::string blocker) {
        publish(startBlocker_, std::move(blocker), AppProperty::ready); // what it stands for
    }

    // The session's answer to the oldest pending save: the model's message for the code, then the
    // completion (true only for 0, after the session ended).
    void answerSave(int code) {
        if (completions_.empty()) return;
        auto completion = std::move(completions_.front());
        completions_.erase(completions_.begin());
        setMessage(layoutSaveMessage(code));
        if (code == 0) setSessionBusy(false); // a stored layout ends the session
        completion(code == 0);
    }
    const std::vector<SaveRequest>& saves() const { return saves_; }
    std::size_t pendingSaves() const { return completions_.size(); }

    // What the editor asked for.
    std::vector<bool> pauses;  // the argument of each pause
    int editingEndedCalls = 0; // layoutEditingEnded
    int startSessionCalls = 0;

private:
    template <class T> void publish(T& member, T value, AppProperty property) {
        if (member == value) return;
        member = std::move(value);
        observers_.notify(property);
    }

    bool preview_;
    NativeSettings settings_;
    SessionSnapshot session_;
    bool sessionBusy_;
    std::string message_;
    std::string startBlocker_;
    std::vector<SaveRequest> saves_;
    std::vector<std::function<void(bool)>> completions_;
    AppObservers observers_;
};
