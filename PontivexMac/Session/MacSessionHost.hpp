// Runs one control session with one trusted peer on a thread of its own: holds the "sender"
// instance lease for the whole session, makes the core endpoint (a listener or a client, by peer
// policy) and the discovery handle that fit, builds and starts one MacSessionController on the
// thread's run loop, and reports the end of the session, with an optional message, on the main
// queue. Every operation reaches the controller by a block posted to its run loop. A host is used
// once: a new session needs a new host.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AppAPI/AppRunGate.hpp"
#include "AppAPI/NativeSettings.hpp"
#include "AppAPI/SessionSnapshot.hpp"
#include "Session/MacSessionController.hpp"
#include "Session/MacVault.hpp"
#include "Session/MdnsDiscovery.hpp"
#include "Session/SessionServices.hpp"

// The parts of the world a session host reaches for, with live defaults (empty members).
struct MacSessionHostSeams {
    std::optional<std::filesystem::path> leaseDirectory; // none: the default runtime directory
    std::function<PxServer*(PxVault*, const std::string& peer)> makeListener;
    std::function<PxClient*(PxVault*, const std::string& peer)> makeClient;
    std::function<std::unique_ptr<MdnsDiscovery>(const std::string& deviceId, std::uint16_t port,
                                                 bool ipv6)>
        advertise;
    std::function<std::unique_ptr<MdnsDiscovery>()> browse;
    // The controller's services around the host thread's loop, built on that thread.
    std::function<SessionServices(std::shared_ptr<platform::RunLoop>)> services;
    platform::Clock* clock = nullptr;          // the host loop's clock
    platform::Dispatcher* mainQueue = nullptr; // where results are delivered
    bool logs = false;                         // status lines (off in the application)
};

class MacSessionHost {
public:
    static constexpr const char* kLeaseName = "sender";
    // The result of a layout proposal when there is nothing to apply it to.
    static constexpr int kNothingToApply = 3;

    using Seams = MacSessionHostSeams;

    using Completion = std::function<void()>;

    MacSessionHost(std::shared_ptr<MacVault> vault, std::string peer, NativeSettings settings,
                   std::string configPath, std::shared_ptr<AppRunGate> gate, std::uint64_t ticket,
                   std::function<void(const SessionSnapshot&)> onSnapshot,
                   std::function<void(std::optional<std::string>)> onFinished, Seams seams = {});
    // Stops the session if it still runs and waits for the host thread to end.
    ~MacSessionHost();
    MacSessionHost(const MacSessionHost&) = delete;
    MacSessionHost& operator=(const MacSessionHost&) = delete;

    // Every completion is called exactly once, on the main queue, after onFinished, in the order
    // the stops were asked for.
    void stop(Completion completion);
    // Runs body on the controller's loop; its answer reaches completion on the main queue. Without
    // a controller, or when the session ends before the block runs, the answer is false.
    void withController(std::function<bool(MacSessionController&)> body,
                        std::function<void(bool)> completion);
    void layoutEditingStarted();
    // Hands an edited layout to the controller; the result code reaches completion on the main
    // queue (3 when there is nothing to apply it to).
    void proposeDesk(std::vector<std::uint8_t> document, std::uint64_t localGeneration,
                     std::uint64_t remoteGeneration, std::function<void(int)> completion);

    bool isFinished() const;

private:
    struct State;
    static void runSession(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};
