// The session host as the app model drives it: one session with one peer, stopped with a
// completion, asked to keep the session open for layout editing, handed an edited layout, and
// reached for the (unused) file requests. Everything it reports arrives on the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppAPI/AppRunGate.hpp"
#include "AppAPI/NativeSettings.hpp"
#include "AppAPI/SessionSnapshot.hpp"
#include "Session/MacVault.hpp"

class AppSessionHost {
public:
    // What a new host is made of.
    struct Request {
        std::shared_ptr<MacVault> vault;
        std::string peer;
        NativeSettings settings;
        std::string configPath; // the pair's desk file
        std::shared_ptr<AppRunGate> gate;
        std::uint64_t ticket = 0;
        std::function<void(const SessionSnapshot&)> onSnapshot;
        // The session ended; a message when it ended with a failure.
        std::function<void(std::optional<std::string>)> onFinished;
    };
    using Factory = std::function<std::unique_ptr<AppSessionHost>(Request)>;

    virtual ~AppSessionHost() = default;

    // Each completion runs once, after onFinished.
    virtual void stop(std::function<void()> completion) = 0;
    virtual void layoutEditingStarted() = 0;
    // The session's result code for the layout: 0 stored, 1 invalid, 2 does not resolve,
    // 3 topologies changed, 4 and above not written.
    virtual void proposeDesk(std::vector<std::uint8_t> document, std::uint64_t localGeneration,
                             std::uint64_t remoteGeneration,
                             std::function<void(int)> completion) = 0;
    virtual void sendFile(std::string path, std::function<void(bool)> completion) = 0;
    virtual void decideFile(std::string id, std::optional<std::string> destination,
                            std::function<void(bool)> completion) = 0;
};
