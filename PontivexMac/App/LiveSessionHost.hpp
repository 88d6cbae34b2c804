// The session host the application runs: MacSessionHost behind the model's host interface.
#pragma once

#include <memory>

#include "App/AppSessionHost.hpp"
#include "Session/MacSessionHost.hpp"

class LiveSessionHost final : public AppSessionHost {
public:
    // Makes hosts with the given seams (empty members: the live ones).
    static Factory factory(MacSessionHost::Seams seams = {});

    explicit LiveSessionHost(std::unique_ptr<MacSessionHost> host) : host_(std::move(host)) {}

    void stop(std::function<void()> completion) override;
    void layoutEditingStarted() override;
    void proposeDesk(std::vector<std::uint8_t> document, std::uint64_t localGeneration,
                     std::uint64_t remoteGeneration, std::function<void(int)> completion) override;
    void sendFile(std::string path, std::function<void(bool)> completion) override;
    void decideFile(std::string id, std::optional<std::string> destination,
                    std::function<void(bool)> completion) override;

private:
    std::unique_ptr<MacSessionHost> host_;
};
