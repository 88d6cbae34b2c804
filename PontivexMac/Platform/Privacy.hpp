// Privacy permissions of this process: listening to input events (input monitoring) and
// controlling the computer (accessibility), each read without prompting or requested.
#pragma once

#include <atomic>

namespace platform {

class PrivacyService {
public:
    virtual ~PrivacyService() = default;
    virtual bool listenEventAccess() = 0;
    // Asks the user when not granted; answers the state afterwards.
    virtual bool requestListenEventAccess() = 0;
    virtual bool accessibilityTrusted() = 0;
    // With prompt true, asks the user when not trusted; answers the state afterwards.
    virtual bool accessibilityTrustedWithPrompt(bool prompt) = 0;
};

// Both permissions start granted. A prompt grants the permission only when the user is scripted
// to accept.
class SimulatedPrivacy final : public PrivacyService {
public:
    bool listenEventAccess() override { return inputMonitoring.load(); }
    bool requestListenEventAccess() override;
    bool accessibilityTrusted() override { return accessibility.load(); }
    bool accessibilityTrustedWithPrompt(bool prompt) override;
    void reset();

    std::atomic<bool> inputMonitoring{true};
    std::atomic<bool> accessibility{true};
    std::atomic<bool> userAcceptsPrompts{false};
    std::atomic<int> inputMonitoringPrompts{0};
    std::atomic<int> accessibilityPrompts{0};
};

PrivacyService& livePrivacy();
SimulatedPrivacy& simulatedPrivacy();
void setLivePrivacy(PrivacyService* backend);

} // namespace platform
