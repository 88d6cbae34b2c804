// A synthetic app model for the layout self-check and the interface tests: the preview mode's
// peer, displays and desk document, every change published like the app model does (only on a
// real change), and the operations recorded instead of acting on a session. Outside preview mode
// a save waits for answerSave(), the session's result code. In preview mode it sets the interface
// language: KORVAN_LANGUAGE, else Polish.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "App/LayoutEditorModel.hpp"

class PreviewAppModel final : public LayoutEditorModel {
public:
    struct SaveRequest {
        std::string document;
        std::uint64_t localGeneration = 0;
        std::uint64_t remoteGeneration = 0;
    };

    explicit PreviewAppModel(bool preview = true);

    // The preview session: this Mac's "MacBook Air" and the peer's "S24R35x", placed side by side.
    static SessionSnapshot previewSession(const std::string& localID, const std::string& peerID);
    static std::string previewDeskJSON(const std::string& localID, const std::string& peerID);

    const SessionSnapshot& session() const override { return session_; }
    const NativeSettings& settings() const override { return settings_; }
    bool preview() const override { return preview_; }
    bool sessionBusy() const override { return sessionBusy_; }
    const std::string& message() const override { return message_; }
    std::string sessionStartBlocker() const override { return startBlocker_; }

    void setMessage(std::string message) override;
    void startSession() override;
    void pause(bool forLayoutEditing) override;
    void layoutEditingEnded() override;
    void saveLayout(std::string document, std::uint64_t localGeneration,
                    std::uint64_t remoteGeneration, std::function<void(bool)> completion) override;
    AppObservers::Token observeAll(AppObservers::Callback callback) override;

    // Published state, written as the session and the other operations would.
    void setSession(SessionSnapshot session);
    void setSettings(NativeSettings settings);
    void setSessionBusy(bool busy);
    void setStartBlocker(std::string blocker);

    // The session's answer to the oldest pending save: the model's message for the code, then the
    // completion (true only for 0, after the session ended).
    void answerSave(int code);
    const std::vector<SaveRequest>& saves() const { return saves_; }
    std::size_t pendingSaves() const { return completions_.size(); }

    // What the editor asked for.
    std::vector<bool> pauses;  // the argument of each pause
    int editingEndedCalls = 0; // layoutEditingEnded
    int startSessionCalls = 0;

    void shutdown(const std::function<void()>& completion);

private:
    bool preview_;
    NativeSettings settings_;
    SessionSnapshot session_;
    bool sessionBusy_ = false;
    std::string message_;
    std::string startBlocker_;
    std::vector<SaveRequest> saves_;
    std::vector<std::function<void(bool)>> completions_;
    AppObservers observers_;
};
