/*
 * Implements the simulated permissions: a request prompts only while its permission is missing,
 * counts each prompt, and grants only when userAcceptsPrompts is set; reset restores the granted,
 * non-accepting start.
 */
#include "Platform/Privacy.hpp"

#include "Platform/Live.hpp"

namespace platform {

bool SimulatedPrivacy::requestListenEventAccess() {
    if (!inputMonitoring) {
        ++inputMonitoringPrompts;
        if (userAcceptsPrompts) inputMonitoring = true;
    }
    return inputMonitoring;
}

// Without prompt, or when already trusted, it only reports the state and counts no prompt.
bool SimulatedPrivacy::accessibilityTrustedWithPrompt(bool prompt) {
    if (!accessibility && prompt) {
        ++accessibilityPrompts;
        if (userAcceptsPrompts) accessibility = true;
    }
    return accessibility;
}

void SimulatedPrivacy::reset() {
    inputMonitoring = true;
    accessibility = true;
    userAcceptsPrompts = false;
    inputMonitoringPrompts = 0;
    accessibilityPrompts = 0;
}

using LivePrivacy = Live<PrivacyService, SimulatedPrivacy>;

SimulatedPrivacy& simulatedPrivacy() {
    return LivePrivacy::simulated();
}

PrivacyService& livePrivacy() {
    return LivePrivacy::get();
}

void setLivePrivacy(PrivacyService* backend) {
    LivePrivacy::install(backend);
}

} // namespace platform
