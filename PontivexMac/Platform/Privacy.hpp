// Privacy permissions of this process: listening to input events (input monitoring) and
// controlling the computer (accessibility), each read without prompting or requested.
#pragma once

#include <atomic>

namespace platform {

class PrivacyService {
public:
    virtual ~PrivacyService() = default;
    virtual bool listen_event_access() = 0;
    // Asks the user when not granted; answers the state afterwards.
    virtual bool request_listen_event_access() = 0;
    virtual bool accessibility_trusted() = 0;
    // With prompt true, asks the user when not trusted; answers the state afterwards.
    virtual bool accessibility_trusted_with_prompt(bool prompt) = 0;
};

// Both permissions start granted. A prompt grants the permission only when the user is scripted
// to accept.
class SimulatedPrivacy final : public PrivacyService {
public:
    bool listen_event_access() override { return input_monitoring.load(); }
    bool request_listen_event_access() override;
    bool accessibility_trusted() override { return accessibility.load(); }
    bool accessibility_trusted_with_prompt(bool prompt) override;
    void reset();

    std::atomic<bool> input_monitoring{true};
    std::atomic<bool> accessibility{true};
    std::atomic<bool> user_accepts_prompts{false};
    std::atomic<int> input_monitoring_prompts{0};
    std::atomic<int> accessibility_prompts{0};
};

PrivacyService& live_privacy();
SimulatedPrivacy& simulated_privacy();
void set_live_privacy(PrivacyService* backend);

} // namespace platform
