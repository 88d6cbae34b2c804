#include "Platform/Privacy.hpp"

#include "Platform/Live.hpp"

namespace platform {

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

using LivePrivacy = Live<PrivacyService, SimulatedPrivacy>;

SimulatedPrivacy& simulated_privacy() {
    return LivePrivacy::simulated();
}

PrivacyService& live_privacy() {
    return LivePrivacy::get();
}

void set_live_privacy(PrivacyService* backend) {
    LivePrivacy::install(backend);
}

} // namespace platform
