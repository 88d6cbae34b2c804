/*
 * Provides a scripted workspace for tests. One mutex guards the active pid, the terminated set,
 * the observers, the panel and mouse state and the counters, while the scripting flags are atomics
 * read without that lock. Every activation change goes through setActive: on a real change it
 * copies the observer tokens and queues one notice per observer on the notices dispatcher, and
 * each notice looks its handler up again when it runs. reset restores the starting state, and the
 * free functions expose it through Live.
 */
#include "Platform/Workspace.hpp"

#include "Platform/Live.hpp"

namespace platform {

SimulatedWorkspace::SimulatedWorkspace(Dispatcher* notices) : notices_(notices) {}

Dispatcher& SimulatedWorkspace::notices() {
    // Without a dispatcher given at construction, mainQueue() is used on every call.
    return notices_ ? *notices_ : mainQueue();
}

bool SimulatedWorkspace::isActive() {
    std::lock_guard lock(mutex_);
    return active_ == kSelf;
}

std::optional<ProcessId> SimulatedWorkspace::frontmostApplication() {
    std::lock_guard lock(mutex_);
    // Pid 0 stands for no application in front. It can only arise through userActivates(0) or
    // activateApplication(0).
    if (active_ == 0) return std::nullopt;
    return active_;
}

bool SimulatedWorkspace::isTerminated(ProcessId pid) {
    std::lock_guard lock(mutex_);
    auto it = terminated_.find(pid);
    // find avoids inserting an entry for a pid that was never terminated.
    return it != terminated_.end() && it->second;
}

bool SimulatedWorkspace::activateSelf() {
    {
        std::lock_guard lock(mutex_);
        // The request is counted before the script is read, so refused requests count too.
        ++activationRequests_;
    }
    switch (activation.load()) {
    case Activation::Refused:
        return false;
    case Activation::Never:
        // Never accepts the request but leaves active_ unchanged and sends no notice.
        return true;
    case Activation::Immediate:
        break;
    }
    setActive(kSelf);
    return true;
}

bool SimulatedWorkspace::activateApplication(ProcessId pid) {
    // Only pids marked terminated are refused; an unknown pid becomes active.
    if (isTerminated(pid)) return false;
    setActive(pid);
    return true;
}

void SimulatedWorkspace::userActivates(ProcessId pid) {
    setActive(pid);
}

void SimulatedWorkspace::setActive(ProcessId pid) {
    std::vector<ObserverToken> tokens;
    {
        std::lock_guard lock(mutex_);
        // Activating the pid that is already active sends no notice, so calling activateSelf twice
        // notifies observers once.
        if (active_ == pid) return;
        active_ = pid;
        // Only the tokens are copied so that dispatch happens after the lock is released; each
        // notice takes the lock again itself.
        for (auto& [token, handler] : observers_)
            tokens.push_back(token);
    }
    // An observer removed before its notice runs does not hear it.
    for (auto token : tokens)
        notices().async([this, token] {
            std::shared_ptr<std::function<void()>> handler;
            {
                std::lock_guard lock(mutex_);
                auto it = observers_.find(token);
                if (it == observers_.end()) return;
                // Copying the shared_ptr keeps the handler alive if stopObserving erases it. The
                // handler runs outside the lock, so it may call back into the workspace.
                handler = it->second;
            }
            (*handler)();
        });
}

Workspace::ObserverToken SimulatedWorkspace::observeActivations(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    // Tokens start at 1 and are never reused, not even after reset.
    ObserverToken token = nextToken_++;
    observers_.emplace(token, std::make_shared<std::function<void()>>(std::move(handler)));
    return token;
}

void SimulatedWorkspace::stopObserving(ObserverToken token) {
    std::lock_guard lock(mutex_);
    // Erasing an unknown token does nothing.
    observers_.erase(token);
}

void SimulatedWorkspace::showFocusPanel(Point origin) {
    std::lock_guard lock(mutex_);
    panel_ = true;
    panelOrigin_ = origin;
    // Every call is counted, including one made while the panel is already visible.
    ++panelsShown_;
}

void SimulatedWorkspace::removeFocusPanel() {
    std::lock_guard lock(mutex_);
    // panelOrigin_ keeps the last origin after the panel is removed.
    panel_ = false;
}

Point SimulatedWorkspace::mouseLocation() {
    std::lock_guard lock(mutex_);
    return mouse_;
}

void SimulatedWorkspace::setMouseLocation(Point p) {
    std::lock_guard lock(mutex_);
    mouse_ = p;
}

Point SimulatedWorkspace::panelOrigin() const {
    std::lock_guard lock(mutex_);
    return panelOrigin_;
}

void SimulatedWorkspace::terminate(ProcessId pid) {
    std::lock_guard lock(mutex_);
    terminated_[pid] = true;
}

ProcessId SimulatedWorkspace::activeApplication() const {
    std::lock_guard lock(mutex_);
    return active_;
}

bool SimulatedWorkspace::panelVisible() const {
    std::lock_guard lock(mutex_);
    return panel_;
}

int SimulatedWorkspace::panelsShown() const {
    std::lock_guard lock(mutex_);
    return panelsShown_;
}

int SimulatedWorkspace::activationRequests() const {
    std::lock_guard lock(mutex_);
    return activationRequests_;
}

std::size_t SimulatedWorkspace::observerCount() const {
    std::lock_guard lock(mutex_);
    return observers_.size();
}

void SimulatedWorkspace::reset() {
    std::lock_guard lock(mutex_);
    active_ = kOther;
    terminated_.clear();
    // Notices still queued then find no handler and do nothing.
    observers_.clear();
    panel_ = false;
    panelOrigin_ = mouse_ = Point{};
    panelsShown_ = activationRequests_ = 0;
    appBundle = false;
    windowOnOtherSpace = false;
    activation = Activation::Immediate;
}

using LiveWorkspace = Live<Workspace, SimulatedWorkspace>;

SimulatedWorkspace& simulatedWorkspace() {
    return LiveWorkspace::simulated();
}

Workspace& liveWorkspace() {
    return LiveWorkspace::get();
}

void setLiveWorkspace(Workspace* backend) {
    LiveWorkspace::install(backend);
}

} // namespace platform
