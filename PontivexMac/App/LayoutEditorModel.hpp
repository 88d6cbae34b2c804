// What the layout editor reads of the app model and the operations it calls, named as the model
// names them. The app model implements it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "App/AppObservers.hpp"
#include "AppAPI/NativeSettings.hpp"
#include "AppAPI/SessionSnapshot.hpp"

class LayoutEditorModel {
public:
    virtual ~LayoutEditorModel() = default;

    virtual const SessionSnapshot& session() const = 0;
    virtual const NativeSettings& settings() const = 0;
    virtual bool preview() const = 0;
    virtual bool sessionBusy() const = 0;
    virtual const std::string& message() const = 0;
    // The localised reason a session cannot start now; empty when it can.
    virtual std::string sessionStartBlocker() const = 0;
    bool canStartSession() const { return sessionStartBlocker().empty(); }
    // The selected peer is listed among the Mac peers.
    bool selectedPeerIsMac() const;

    virtual void setMessage(std::string message) = 0;
    virtual void startSession() = 0;
    // True when the editor starts an edit: control pauses, the session stays open for the editor.
    virtual void pause(bool forLayoutEditing) = 0;
    // The editor left editing without a pending save.
    virtual void layoutEditingEnded() = 0;
    // Hands the encoded document to the running session; the completion runs later on the main
    // thread with true when the layout was stored. The outcome is shown through message().
    virtual void saveLayout(std::string document, std::uint64_t localGeneration,
                            std::uint64_t remoteGeneration,
                            std::function<void(bool)> completion) = 0;

    // Notifications fire on the main thread and only on a real change.
    [[nodiscard]] virtual AppObservers::Token observeAll(AppObservers::Callback callback) = 0;
};

// The message for the session's answer to a layout save (0 stored, 1 invalid, 2 overlapping or
// wrong sizes, 3 topology changed, anything higher not written).
std::string layoutSaveMessage(int code);
