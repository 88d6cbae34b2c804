// Hiding the cursor while the peer is controlled. MacCursorVisibility is the switch the event tap
// uses. Run from an application bundle, hiding only takes effect while this application is the
// active one, so MacCursorPresentation activates it through an invisible panel under the mouse
// (CursorActivationAnchor), hides once it really is active and undoes everything on show.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Cursor.hpp"
#include "Platform/SerialQueue.hpp"
#include "Platform/Workspace.hpp"

class MacCursorVisibility {
public:
    MacCursorVisibility(std::function<bool()> hide, std::function<bool()> show,
                        std::function<bool()> failed);
    // The live switch: the presentation when running from an application bundle, else the cursor
    // hidden and shown directly (never failing, onFailure never called).
    static std::unique_ptr<MacCursorVisibility>
    live(std::function<void()> onFailure,
         platform::Workspace& workspace = platform::liveWorkspace(),
         platform::CursorService& cursor = platform::liveCursor(),
         platform::Dispatcher& mainQueue = platform::mainQueue());
    // Shows the cursor once if this switch hid it.
    ~MacCursorVisibility();
    MacCursorVisibility(const MacCursorVisibility&) = delete;
    MacCursorVisibility& operator=(const MacCursorVisibility&) = delete;

    // Hides (true) or shows (false); true when already so or when the change was accepted.
    bool setRemote(bool want);
    bool failed() const { return failed_(); }
    bool isHidden() const { return hidden_; }

private:
    std::function<bool()> hide_;
    std::function<bool()> show_;
    bool hidden_ = false;
    std::function<bool()> failed_;
};

// Owns the focus panel: a one-point borderless panel under the mouse, made once and reused where
// it is, that lets this application become active.
class CursorActivationAnchor : public std::enable_shared_from_this<CursorActivationAnchor> {
public:
    CursorActivationAnchor(platform::Workspace& workspace, platform::Dispatcher& mainQueue)
        : workspace_(workspace), mainQueue_(mainQueue) {}
    // Shows the panel in front and asks for this application to be activated.
    bool activate();
    // Orders the panel out and drops it, on the main queue (the anchor stays alive until then).
    void releaseActivation();

private:
    platform::Workspace& workspace_;
    platform::Dispatcher& mainQueue_;
    std::mutex mutex_;
    std::optional<platform::Point> panel_;
};

class MacCursorPresentation : public std::enable_shared_from_this<MacCursorPresentation> {
public:
    using Work = std::function<void()>;
    using Restore = std::function<void(bool force)>; // empty: nothing to restore
    struct Callbacks {
        std::function<void(Work)> enqueue;         // later, on the main queue
        std::function<void(Work)> afterActivation; // on the main queue, 1.0 s from now
        std::function<bool()> foreground;
        std::function<bool()> activate;
        std::function<void()> releaseActivation;
        std::function<bool()> avoidActivation;
        std::function<Restore()> rememberFocus;
        std::function<std::function<void()>(Work handler)> observe; // answers the stop callback
        std::function<bool()> hide;
        std::function<bool()> show;
        std::function<void()> onFailure;
    };

    static std::shared_ptr<MacCursorPresentation> create(Callbacks callbacks);
    // The live callbacks over the workspace, cursor and main queue.
    static Callbacks liveCallbacks(std::function<void()> onFailure, platform::Workspace& workspace,
                                   platform::CursorService& cursor,
                                   platform::Dispatcher& mainQueue);

    bool requestHide();
    bool requestShow();
    bool failure() const;

    // For tests: the state the lock guards.
    bool isHidden() const;
    bool ownsFocus() const;
    std::uint64_t generation() const;

private:
    explicit MacCursorPresentation(Callbacks callbacks) : c_(std::move(callbacks)) {}
    void enqueueStep(std::uint64_t g);
    void step(std::uint64_t g);
    void check(std::uint64_t g);
    void fail(std::uint64_t g);
    void cleanUp(std::uint64_t g);

    const Callbacks c_;
    mutable std::mutex lock_;
    std::uint64_t generation_ = 0;
    bool requested_ = false;
    bool failure_ = false;
    bool ownsFocus_ = false;
    bool activationPending_ = false;
    bool hidden_ = false;
    Restore restoreFocus_;
    std::function<void()> stopObserving_;
};
