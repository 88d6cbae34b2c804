/*
 * Hides and shows the cursor for remote mode. MacCursorVisibility records whether it hid the
 * cursor and shows it again when destroyed. Outside an app bundle it calls the cursor service
 * directly; inside one it drives a MacCursorPresentation, which works asynchronously on the main
 * queue. Each hide or show request there bumps a generation, and queued steps, checks and failures
 * act only while their generation is current. To hide, the presentation may activate this
 * application through the anchor's focus panel, remember the previous frontmost application and
 * watch activations, then hide once it is in the foreground; a show or a failure undoes this in
 * cleanUp.
 */
#include "Adapters/MacCursorVisibility.hpp"

#include <utility>

namespace {

// How long an activation may take before hiding counts as failed.
constexpr std::uint64_t kActivationCheckDelayNs = platform::kNanosPerSecond;

} // namespace

MacCursorVisibility::MacCursorVisibility(std::function<bool()> hide, std::function<bool()> show,
                                         std::function<bool()> failed)
    : hide_(std::move(hide)), show_(std::move(show)), failed_(std::move(failed)) {}

MacCursorVisibility::~MacCursorVisibility() {
    if (hidden_) show_();
}

bool MacCursorVisibility::setRemote(bool want) {
    // A repeated wish does nothing; hidden_ changes only when the call succeeds, so after a failed
    // show a later call retries.
    if (want == hidden_) return true;
    if (!(want ? hide_() : show_())) return false;
    hidden_ = want;
    return true;
}

std::unique_ptr<MacCursorVisibility> MacCursorVisibility::live(std::function<void()> onFailure,
                                                               platform::Workspace& workspace,
                                                               platform::CursorService& cursor,
                                                               platform::Dispatcher& mainQueue) {
    if (!workspace.runningFromAppBundle()) {
        // Here nothing is asynchronous, so failure never reports true.
        return std::make_unique<MacCursorVisibility>([&cursor] { return cursor.hideCursor(); },
                                                     [&cursor] { return cursor.showCursor(); },
                                                     [] { return false; });
    }
    // The presentation is shared by the three closures and lives as long as the object that holds
    // them.
    auto presentation = MacCursorPresentation::create(
        MacCursorPresentation::liveCallbacks(std::move(onFailure), workspace, cursor, mainQueue));
    return std::make_unique<MacCursorVisibility>(
        [presentation] { return presentation->requestHide(); },
        [presentation] { return presentation->requestShow(); },
        [presentation] { return presentation->failure(); });
}

bool CursorActivationAnchor::activate() {
    {
        std::lock_guard guard(mutex_);
        // The panel goes to the mouse location on first use and stays there until released;
        // activation of this process follows outside the lock.
        if (!panel_) panel_ = workspace_.mouseLocation();
        workspace_.showFocusPanel(*panel_);
    }
    return workspace_.activateSelf();
}

void CursorActivationAnchor::releaseActivation() {
    // The closure holds a shared pointer, so a release queued on the main queue keeps the anchor
    // alive; on the main queue it runs inline.
    auto release = [self = shared_from_this()] {
        std::lock_guard guard(self->mutex_);
        // Without a panel there is nothing to remove, so a second release does nothing.
        if (!self->panel_) return;
        self->workspace_.removeFocusPanel();
        self->panel_.reset();
    };
    if (mainQueue_.isCurrent())
        release();
    else
        mainQueue_.async(release);
}

MacCursorPresentation::Callbacks MacCursorPresentation::liveCallbacks(
    std::function<void()> onFailure, platform::Workspace& workspace,
    platform::CursorService& cursor, platform::Dispatcher& mainQueue) {
    auto anchor = std::make_shared<CursorActivationAnchor>(workspace, mainQueue);
    Callbacks c;
    c.enqueue = [&mainQueue](Work work) { mainQueue.async(std::move(work)); };
    c.afterActivation = [&mainQueue](Work work) {
        // The result of an activation is judged only after this delay.
        mainQueue.asyncAfter(kActivationCheckDelayNs, std::move(work));
    };
    c.foreground = [&workspace] { return workspace.isActive(); };
    c.activate = [anchor] { return anchor->activate(); };
    c.releaseActivation = [anchor] { anchor->releaseActivation(); };
    c.avoidActivation = [&workspace] { return workspace.windowVisibleOnOtherSpace(); };
    c.rememberFocus = [&workspace]() -> Restore {
        auto front = workspace.frontmostApplication();
        // No frontmost application, or this process in front: nothing to restore.
        if (!front || *front == workspace.currentProcess()) return {};
        platform::ProcessId pid = *front;
        return [&workspace, pid](bool force) {
            // The remembered process is reactivated only if it has not terminated, and only while
            // this application is active unless the restore is forced.
            if (!force && !workspace.isActive()) return;
            if (!workspace.isTerminated(pid)) workspace.activateApplication(pid);
        };
    };
    c.observe = [&workspace](Work handler) -> std::function<void()> {
        auto token = workspace.observeActivations(std::move(handler));
        // The returned function ends the observation started here.
        return [&workspace, token] { workspace.stopObserving(token); };
    };
    c.hide = [&cursor] { return cursor.hideCursor(); };
    c.show = [&cursor] { return cursor.showCursor(); };
    c.onFailure = std::move(onFailure);
    return c;
}

std::shared_ptr<MacCursorPresentation> MacCursorPresentation::create(Callbacks callbacks) {
    // Always created as a shared_ptr, since enqueueStep and the observer rely on weak_from_this.
    return std::shared_ptr<MacCursorPresentation>(new MacCursorPresentation(std::move(callbacks)));
}

bool MacCursorPresentation::requestHide() {
    std::uint64_t g;
    {
        std::lock_guard guard(lock_);
        // The new generation voids steps and checks queued for earlier ones; the hide itself
        // happens later in step, so this always returns true.
        g = ++generation_;
        requested_ = true;
        failure_ = false;
    }
    enqueueStep(g);
    return true;
}

bool MacCursorPresentation::requestShow() {
    std::uint64_t g;
    {
        std::lock_guard guard(lock_);
        g = ++generation_;
        requested_ = false;
        failure_ = false;
    }
    // cleanUp runs now and again from the queued step, which retries a show that failed the first
    // time and otherwise finds nothing left to undo.
    cleanUp(g);
    enqueueStep(g);
    return true;
}

bool MacCursorPresentation::failure() const {
    std::lock_guard guard(lock_);
    return failure_;
}

bool MacCursorPresentation::isHidden() const {
    std::lock_guard guard(lock_);
    return hidden_;
}

bool MacCursorPresentation::ownsFocus() const {
    std::lock_guard guard(lock_);
    return ownsFocus_;
}

std::uint64_t MacCursorPresentation::generation() const {
    std::lock_guard guard(lock_);
    return generation_;
}

void MacCursorPresentation::enqueueStep(std::uint64_t g) {
    std::weak_ptr<MacCursorPresentation> weak = weak_from_this();
    c_.enqueue([weak, g] {
        // A step that arrives after the presentation is gone does nothing.
        if (auto self = weak.lock()) self->step(g);
    });
}

void MacCursorPresentation::step(std::uint64_t g) {
    bool requested;
    bool owns;
    {
        std::lock_guard guard(lock_);
        // Stale generations stop here.
        if (g != generation_) return;
        requested = requested_;
        owns = ownsFocus_;
    }
    // A show was requested: undo rather than hide.
    if (!requested) {
        cleanUp(g);
        return;
    }

    if (!owns) {
        if (c_.avoidActivation()) {
            // Another Space shows a window of ours: hide without activating.
            std::lock_guard guard(lock_);
            if (g == generation_ && requested_ && !hidden_) hidden_ = c_.hide();
            return;
        }
        // Focus is remembered and activations observed before ownership is taken; each activation
        // change queues a step at the generation current then.
        Restore restore = c_.rememberFocus();
        std::weak_ptr<MacCursorPresentation> weak = weak_from_this();
        std::function<void()> stop = c_.observe([weak] {
            auto self = weak.lock();
            if (!self) return;
            std::uint64_t current;
            {
                std::lock_guard guard(self->lock_);
                current = self->generation_;
            }
            self->enqueueStep(current);
        });
        Restore oldRestore;
        std::function<void()> oldStop;
        {
            std::unique_lock guard(lock_);
            // The request changed meanwhile: the new observer is stopped again and ownership is
            // not taken.
            if (g != generation_ || !requested_) {
                guard.unlock();
                if (stop) stop();
                return;
            }
            ownsFocus_ = true;
            oldRestore = std::exchange(restoreFocus_, std::move(restore));
            oldStop = std::exchange(stopObserving_, std::move(stop));
        }
        // Earlier callbacks are released here, outside the lock.
    }

    // Foreground is read outside the lock; once in the foreground the cursor is hidden at most
    // once, and a failed hide fails the generation.
    const bool fg = c_.foreground();
    std::unique_lock guard(lock_);
    if (fg) {
        if (g != generation_ || !requested_) return;
        activationPending_ = false;
        if (hidden_) return;
        if (c_.hide()) {
            hidden_ = true;
            return;
        }
        guard.unlock();
        fail(g);
        return;
    }
    // activationPending_ allows one activation until the foreground step or cleanUp clears it;
    // c_.activate() runs unlocked.
    if (g != generation_ || !requested_ || activationPending_) return;
    activationPending_ = true;
    Restore restoreCopy = restoreFocus_;
    guard.unlock();
    const bool ok = c_.activate();
    guard.lock();
    if (g == generation_ && requested_) {
        guard.unlock();
        // Still wanted: after a successful activation check() looks again once the delay has
        // passed.
        if (ok) {
            std::weak_ptr<MacCursorPresentation> weak = weak_from_this();
            c_.afterActivation([weak, g] {
                if (auto self = weak.lock()) self->check(g);
            });
        } else {
            fail(g);
        }
        return;
    }
    // A show came while activating: give the focus back, forced, as the clean-up could not.
    const bool stillRequested = requested_;
    guard.unlock();
    if (!stillRequested && restoreCopy) restoreCopy(true);
}

void MacCursorPresentation::check(std::uint64_t g) {
    {
        std::lock_guard guard(lock_);
        if (g != generation_ || !requested_) return;
    }
    // In the foreground step() now hides; otherwise the activation counts as failed.
    if (c_.foreground())
        step(g);
    else
        fail(g);
}

void MacCursorPresentation::fail(std::uint64_t g) {
    {
        std::lock_guard guard(lock_);
        // Only the current hide request can fail.
        if (g != generation_ || !requested_) return;
        // Example: failing at 4 sets the generation to 5, which voids work queued at 4 and lets
        // cleanUp(5) run; failure() already reads true when onFailure is called.
        generation_ = g + 1;
        requested_ = false;
        failure_ = true;
    }
    cleanUp(g + 1);
    if (c_.onFailure) c_.onFailure();
}

void MacCursorPresentation::cleanUp(std::uint64_t g) {
    std::function<void()> stop;
    Restore restore;
    bool pending;
    {
        std::lock_guard guard(lock_);
        // Runs only at the current generation with no hide requested.
        if (g != generation_ || requested_) return;
        // A failed show keeps hidden_ set, so a later cleanUp tries again.
        if (hidden_ && c_.show()) hidden_ = false;
        stop = std::exchange(stopObserving_, nullptr);
        restore = std::exchange(restoreFocus_, nullptr);
        pending = activationPending_;
        ownsFocus_ = false;
        activationPending_ = false;
    }
    if (stop) stop();
    // The restore is forced when an activation was still pending; otherwise it acts only if this
    // application is active.
    if (restore) restore(pending);
    // stop is set only while focus was owned, so the anchor is released only then.
    if (stop) c_.releaseActivation();
}
