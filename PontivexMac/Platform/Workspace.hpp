// The workspace: running applications and which one is active, activation notices, Spaces, this
// application's bundle, and the invisible focus panel this application can put under the mouse.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "Platform/Events.hpp"
#include "Platform/SerialQueue.hpp"

namespace platform {

using ProcessId = std::int32_t;

class Workspace {
public:
    virtual ~Workspace() = default;
    // The program runs from an application bundle (its bundle path ends in ".app").
    virtual bool running_from_app_bundle() = 0;
    virtual ProcessId current_process() = 0;
    // This application is the active one.
    virtual bool is_active() = 0;
    virtual std::optional<ProcessId> frontmost_application() = 0;
    virtual bool is_terminated(ProcessId pid) = 0;
    // Activates this application, or another one, ignoring other applications; answers whether
    // the request was taken (the activation itself may follow later or not at all).
    virtual bool activate_self() = 0;
    virtual bool activate_application(ProcessId pid) = 0;
    // Activation notices of any application, delivered on the main queue.
    using ObserverToken = std::uint64_t;
    virtual ObserverToken observe_activations(std::function<void()> handler) = 0;
    virtual void stop_observing(ObserverToken token) = 0;
    // A window of this application is visible and not on the active Space.
    virtual bool window_visible_on_other_space() = 0;
    // The focus panel: a one-point borderless panel that can become key and main.
    virtual void show_focus_panel(Point origin) = 0;
    virtual void remove_focus_panel() = 0;
    virtual Point mouse_location() = 0;
};

// Starts with this process (pid 100) not active and another application (pid 200) in front.
class SimulatedWorkspace final : public Workspace {
public:
    enum class Activation { Immediate, Never, Refused };

    // Notices go to the given dispatcher (by default the process's main queue).
    explicit SimulatedWorkspace(Dispatcher* notices = nullptr);

    bool running_from_app_bundle() override { return app_bundle.load(); }
    ProcessId current_process() override { return kSelf; }
    bool is_active() override;
    std::optional<ProcessId> frontmost_application() override;
    bool is_terminated(ProcessId pid) override;
    bool activate_self() override;
    bool activate_application(ProcessId pid) override;
    ObserverToken observe_activations(std::function<void()> handler) override;
    void stop_observing(ObserverToken token) override;
    bool window_visible_on_other_space() override { return window_on_other_space.load(); }
    void show_focus_panel(Point origin) override;
    void remove_focus_panel() override;
    Point mouse_location() override;

    static constexpr ProcessId kSelf = 100;
    static constexpr ProcessId kOther = 200;

    // Scripting.
    std::atomic<bool> app_bundle{false};
    std::atomic<bool> window_on_other_space{false};
    std::atomic<Activation> activation{Activation::Immediate};
    // The user brings an application to the front (a notice follows).
    void user_activates(ProcessId pid);
    void terminate(ProcessId pid);
    ProcessId active_application() const;
    void set_mouse_location(Point p);
    bool panel_visible() const;
    Point panel_origin() const;
    int panels_shown() const;
    int activation_requests() const;
    std::size_t observer_count() const;
    void reset();

private:
    void set_active(ProcessId pid);
    Dispatcher& notices();

    Dispatcher* notices_;
    mutable std::mutex mutex_;
    ProcessId active_ = kOther;
    std::map<ProcessId, bool> terminated_;
    std::map<ObserverToken, std::shared_ptr<std::function<void()>>> observers_;
    ObserverToken next_token_ = 1;
    bool panel_ = false;
    Point panel_origin_{};
    Point mouse_{};
    int panels_shown_ = 0;
    int activation_requests_ = 0;
};

Workspace& live_workspace();
SimulatedWorkspace& simulated_workspace();
void set_live_workspace(Workspace* backend);

} // namespace platform
