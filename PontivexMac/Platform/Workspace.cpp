#include "Platform/Workspace.hpp"

#include "Platform/Live.hpp"

namespace platform {

SimulatedWorkspace::SimulatedWorkspace(Dispatcher* notices) : notices_(notices) {}

Dispatcher& SimulatedWorkspace::notices() {
    return notices_ ? *notices_ : main_queue();
}

bool SimulatedWorkspace::is_active() {
    std::lock_guard lock(mutex_);
    return active_ == kSelf;
}

std::optional<ProcessId> SimulatedWorkspace::frontmost_application() {
    std::lock_guard lock(mutex_);
    if (active_ == 0) return std::nullopt;
    return active_;
}

bool SimulatedWorkspace::is_terminated(ProcessId pid) {
    std::lock_guard lock(mutex_);
    auto it = terminated_.find(pid);
    return it != terminated_.end() && it->second;
}

bool SimulatedWorkspace::activate_self() {
    {
        std::lock_guard lock(mutex_);
        ++activation_requests_;
    }
    switch (activation.load()) {
    case Activation::Refused:
        return false;
    case Activation::Never:
        return true;
    case Activation::Immediate:
        break;
    }
    set_active(kSelf);
    return true;
}

bool SimulatedWorkspace::activate_application(ProcessId pid) {
    if (is_terminated(pid)) return false;
    set_active(pid);
    return true;
}

void SimulatedWorkspace::user_activates(ProcessId pid) {
    set_active(pid);
}

void SimulatedWorkspace::set_active(ProcessId pid) {
    std::vector<ObserverToken> tokens;
    {
        std::lock_guard lock(mutex_);
        if (active_ == pid) return;
        active_ = pid;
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
                handler = it->second;
            }
            (*handler)();
        });
}

Workspace::ObserverToken SimulatedWorkspace::observe_activations(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    ObserverToken token = next_token_++;
    observers_.emplace(token, std::make_shared<std::function<void()>>(std::move(handler)));
    return token;
}

void SimulatedWorkspace::stop_observing(ObserverToken token) {
    std::lock_guard lock(mutex_);
    observers_.erase(token);
}

void SimulatedWorkspace::show_focus_panel(Point origin) {
    std::lock_guard lock(mutex_);
    panel_ = true;
    panel_origin_ = origin;
    ++panels_shown_;
}

void SimulatedWorkspace::remove_focus_panel() {
    std::lock_guard lock(mutex_);
    panel_ = false;
}

Point SimulatedWorkspace::mouse_location() {
    std::lock_guard lock(mutex_);
    return mouse_;
}

void SimulatedWorkspace::set_mouse_location(Point p) {
    std::lock_guard lock(mutex_);
    mouse_ = p;
}

Point SimulatedWorkspace::panel_origin() const {
    std::lock_guard lock(mutex_);
    return panel_origin_;
}

void SimulatedWorkspace::terminate(ProcessId pid) {
    std::lock_guard lock(mutex_);
    terminated_[pid] = true;
}

ProcessId SimulatedWorkspace::active_application() const {
    std::lock_guard lock(mutex_);
    return active_;
}

bool SimulatedWorkspace::panel_visible() const {
    std::lock_guard lock(mutex_);
    return panel_;
}

int SimulatedWorkspace::panels_shown() const {
    std::lock_guard lock(mutex_);
    return panels_shown_;
}

int SimulatedWorkspace::activation_requests() const {
    std::lock_guard lock(mutex_);
    return activation_requests_;
}

std::size_t SimulatedWorkspace::observer_count() const {
    std::lock_guard lock(mutex_);
    return observers_.size();
}

void SimulatedWorkspace::reset() {
    std::lock_guard lock(mutex_);
    active_ = kOther;
    terminated_.clear();
    observers_.clear();
    panel_ = false;
    panel_origin_ = mouse_ = Point{};
    panels_shown_ = activation_requests_ = 0;
    app_bundle = false;
    window_on_other_space = false;
    activation = Activation::Immediate;
}

using LiveWorkspace = Live<Workspace, SimulatedWorkspace>;

SimulatedWorkspace& simulated_workspace() {
    return LiveWorkspace::simulated();
}

Workspace& live_workspace() {
    return LiveWorkspace::get();
}

void set_live_workspace(Workspace* backend) {
    LiveWorkspace::install(backend);
}

} // namespace platform
