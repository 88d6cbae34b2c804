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
    virtual bool runningFromAppBundle() = 0;
    virtual ProcessId currentProcess() = 0;
    // This application is the active one.
    virtual bool isActive() = 0;
    virtual std::optional<ProcessId> frontmostApplication() = 0;
    virtual bool isTerminated(ProcessId pid) = 0;
    // Activates this application, or another one, ignoring other applications; answers whether
    // the request was taken (the activation itself may follow later or not at all).
    virtual bool activateSelf() = 0;
    virtual bool activateApplication(ProcessId pid) = 0;
    // Activation notices of any application, delivered on the main queue.
    using ObserverToken = std::uint64_t;
    virtual ObserverToken observeActivations(std::function<void()> handler) = 0;
    virtual void stopObserving(ObserverToken token) = 0;
    // A window of this application is visible and not on the active Space.
    virtual bool windowVisibleOnOtherSpace() = 0;
    // The focus panel: a one-point borderless panel that can become key and main.
    virtual void showFocusPanel(Point origin) = 0;
    virtual void removeFocusPanel() = 0;
    virtual Point mouseLocation() = 0;
};

// Starts with this process (pid 100) not active and another application (pid 200) in front.
class SimulatedWorkspace final : public Workspace {
public:
    enum class Activation { Immediate, Never, Refused };

    // Notices go to the given dispatcher (by default the process's main queue).
    explicit SimulatedWorkspace(Dispatcher* notices = nullptr);

    bool runningFromAppBundle() override { return appBundle.load(); }
    ProcessId currentProcess() override { return kSelf; }
    bool isActive() override;
    std::optional<ProcessId> frontmostApplication() override;
    bool isTerminated(ProcessId pid) override;
    bool activateSelf() override;
    bool activateApplication(ProcessId pid) override;
    ObserverToken observeActivations(std::function<void()> handler) override;
    void stopObserving(ObserverToken token) override;
    bool windowVisibleOnOtherSpace() override { return windowOnOtherSpace.load(); }
    void showFocusPanel(Point origin) override;
    void removeFocusPanel() override;
    Point mouseLocation() override;

    static constexpr ProcessId kSelf = 100;
    static constexpr ProcessId kOther = 200;

    // Scripting.
    std::atomic<bool> appBundle{false};
    std::atomic<bool> windowOnOtherSpace{false};
    std::atomic<Activation> activation{Activation::Immediate};
    // The user brings an application to the front (a notice follows).
    void userActivates(ProcessId pid);
    void terminate(ProcessId pid);
    ProcessId activeApplication() const;
    void setMouseLocation(Point p);
    bool panelVisible() const;
    Point panelOrigin() const;
    int panelsShown() const;
    int activationRequests() const;
    std::size_t observerCount() const;
    void reset();

private:
    void setActive(ProcessId pid);
    Dispatcher& notices();

    Dispatcher* notices_;
    mutable std::mutex mutex_;
    ProcessId active_ = kOther;
    std::map<ProcessId, bool> terminated_;
    std::map<ObserverToken, std::shared_ptr<std::function<void()>>> observers_;
    ObserverToken nextToken_ = 1;
    bool panel_ = false;
    Point panelOrigin_{};
    Point mouse_{};
    int panelsShown_ = 0;
    int activationRequests_ = 0;
};

Workspace& liveWorkspace();
SimulatedWorkspace& simulatedWorkspace();
void setLiveWorkspace(Workspace* backend);

} // namespace platform
