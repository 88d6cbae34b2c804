/*
 * Turns one keyboard's presses and releases into modifier flags: key() records which modifier
 * codes are held and the Caps Lock state, and flags() rebuilds the flag word from them on each
 * call.
 */
#include "Platform/ModifierKeys.hpp"

#include "Platform/Events.hpp"
#include "Platform/KeyCodes.hpp"

namespace platform {

std::uint64_t modifierFlagOfKey(std::uint16_t keyCode) {
    if (keyCode == kKeyFunction) return kFlagSecondaryFn; // no usage of the keyboard page
    auto usage = usageOfVirtualKey(keyCode);
    return usage ? modifierFlagOfUsage(*usage) : 0;
}

ModifierKeys::Effect ModifierKeys::key(std::uint16_t keyCode, bool down) {
    // Caps Lock flips only on its press; its release changes nothing and answers Nothing.
    if (keyCode == kKeyCapsLock) {
        if (!down) return Effect::Nothing;
        capsLock_ = !capsLock_;
        return Effect::FlagsChanged;
    }
    if (!modifierFlagOfKey(keyCode)) return Effect::Key;
    // held_ keeps key codes, not flags, so releasing one key leaves any flag another held key
    // still gives; a repeated press adds nothing, and one release clears that key.
    if (down)
        held_.insert(keyCode);
    else
        held_.erase(keyCode);
    return Effect::FlagsChanged;
}

std::uint64_t ModifierKeys::flags() const {
    std::uint64_t result = capsLock_ ? kFlagAlphaShift : 0;
    for (std::uint16_t code : held_)
        result |= modifierFlagOfKey(code);
    return result;
}

void ModifierKeys::assume(const std::set<std::uint16_t>& heldModifiers, bool capsLockOn) {
    held_.clear();
    for (std::uint16_t code : heldModifiers)
        if (modifierFlagOfKey(code)) held_.insert(code);
    capsLock_ = capsLockOn;
}

} // namespace platform
