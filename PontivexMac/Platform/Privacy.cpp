#include "Platform/Privacy.hpp"

namespace platform {

namespace {
std::atomic<PrivacyService*> g_live_privacy{nullptr};
}

bool SimulatedPrivacy::request_listen_event_access() {
    if (!input_monitoring) {
        ++input_monitoring_prompts;
        if (user_accepts_prompts) input_monitoring = true;
    }
    return input_monitoring;
}

bool SimulatedPrivacy::accessibility_trusted_with_prompt(bool prompt) {
    if (!accessibility && prompt) {
        ++accessibility_prompts;
        if (user_accepts_prompts) accessibility = true;
    }
    return accessibility;
}

void SimulatedPrivacy::reset() {
    input_monitoring = true;
    accessibility = true;
    user_accepts_prompts = false;
    input_monitoring_prompts = 0;
    accessibility_prompts = 0;
}

SimulatedPrivacy& simulated_privacy() {
    static SimulatedPrivacy privacy;
    return privacy;
}

PrivacyService& live_privacy() {
    if (PrivacyService* backend = g_live_privacy.load()) return *backend;
    return simulated_privacy();
}

void set_live_privacy(PrivacyService* backend) {
    g_live_privacy.store(backend);
}

} // namespace platform
