// The setup wizard's state: which facts of the running system complete which step, the visible
// step and the permission to advance (the core's setup rules), and the wizard's buttons.
#include "App/MacAppModel.hpp"

#include "AppAPI/L10n.hpp"

namespace {
// One bit per setup fact, combined by setupFacts and judged by the core's setup rules. kLastStep
// is the highest step number.
constexpr std::uint8_t kPrepared = 1;
constexpr std::uint8_t kPaired = 2;
constexpr std::uint8_t kConnected = 4;
constexpr std::uint8_t kArranged = 8;
constexpr std::uint8_t kChecked = 16;
constexpr std::uint8_t kLastStep = 4;
} // namespace

// For example, a ready model with both permissions and an available gate but no active selected
// peer yields 1, and all five facts yield 31. A connection counts while paused only during layout
// editing, and the clipboard check is needed only when the clipboard is enabled.
std::uint8_t MacAppModel::setupFacts() const {
    std::uint8_t facts = 0;
    if (ready_ && accessibility_ && inputMonitoring_ && gate_->isAvailable()) facts |= kPrepared;
    if (settings_.selected_peer) {
        for (const auto& row : peers_)
            if (row.device_id == *settings_.selected_peer && row.isActive()) facts |= kPaired;
    }
    if (session_.connected && (!settings_.paused || setupLayoutEditing_)) facts |= kConnected;
    if (session_.deskReady && !setupLayoutEditing_) facts |= kArranged;
    if (setupPointerChecked_ && setupKeyboardChecked_ &&
        (!settings_.clipboard_enabled || setupClipboardChecked_))
        facts |= kChecked;
    return facts;
}

// The core derives the visible step from the stored step and the current facts, so the two steps
// can differ.
std::uint8_t MacAppModel::setupStep() const {
    return px_app_setup_step(settings_.setup_step, setupFacts());
}

bool MacAppModel::canAdvanceSetup() const {
    return px_app_setup_can_advance(setupStep(), setupFacts());
}

// At the last step, advancing marks setup as completed. If the save fails, the old flag is
// restored and the wizard stays open.
void MacAppModel::nextSetupStep() {
    if (!canAdvanceSetup()) return;
    std::uint8_t step = setupStep();
    if (step < kLastStep) {
        setSetupStep(step + 1);
        return;
    }
    const bool completed = settings_.setup_completed;
    changeSettings([](NativeSettings& s) { s.setup_completed = true; });
    if (saveSettings()) {
        assign(setupVisible_, false, AppProperty::setupVisible);
        clearSetupChecks();
        setMessageText(
            L10n::key("Konfiguracja zakończona. Kreator możesz otworzyć ponownie w Uruchamianiu."));
    } else {
        changeSettings([completed](NativeSettings& s) { s.setup_completed = completed; });
        clearSetupChecks();
    }
}

// Steps back from the visible step, not the stored one; step 0 stays at 0.
void MacAppModel::previousSetupStep() {
    std::uint8_t step = setupStep();
    setSetupStep(step == 0 ? 0 : step - 1);
}

// A failed save restores the previous step.
void MacAppModel::setSetupStep(std::uint8_t step) {
    const std::uint8_t old = settings_.setup_step;
    changeSettings([step](NativeSettings& s) { s.setup_step = step; });
    if (!saveSettings()) changeSettings([old](NativeSettings& s) { s.setup_step = old; });
}

// The wizard hides only if the save succeeds, and setup_completed is left unchanged.
void MacAppModel::finishSetupLater() {
    pause(false);
    if (pairingBusy_) cancelPairing();
    if (saveSettings()) assign(setupVisible_, false, AppProperty::setupVisible);
}

void MacAppModel::openSetupWizard() {
    pause(false);
    if (pairingBusy_) cancelPairing();
    clearSetupChecks();
    assign(setupLayoutEditing_, false, AppProperty::setupLayoutEditing);
    assign(setupVisible_, true, AppProperty::setupVisible);
}

void MacAppModel::clearSetupChecks() {
    assign(setupPointerChecked_, false, AppProperty::setupPointerChecked);
    assign(setupKeyboardChecked_, false, AppProperty::setupKeyboardChecked);
    assign(setupClipboardChecked_, false, AppProperty::setupClipboardChecked);
}
