// The flags a keyboard's modifier keys and Caps Lock make, the one rule every event system here
// follows: a modifier's flag stays while either key of its kind is down; Caps Lock toggles its
// flag on each press, and its release changes nothing. Taps see these keys as flag changes, never
// as key events.
#pragma once

#include <cstdint>
#include <set>

namespace platform {

// Virtual key codes of the keys that are flags but no modifier usage of their own.
inline constexpr std::uint16_t kKeyCapsLock = 57;
inline constexpr std::uint16_t kKeyFunction = 63;

// The flag a modifier key holds down; 0 for Caps Lock and every other key.
std::uint64_t modifierFlagOfKey(std::uint16_t keyCode);

// What is held and locked, as one keyboard's presses and releases leave it. Not thread-safe.
class ModifierKeys {
public:
    enum class Effect : std::uint8_t {
        Key,          // no flags key: it reaches taps as a key event
        FlagsChanged, // reported as a flags change
        Nothing,      // Caps Lock let go
    };

    Effect key(std::uint16_t keyCode, bool down);
    std::uint64_t flags() const;
    // Starts from what is held and locked at the moment (keys that are no modifier are ignored).
    void assume(const std::set<std::uint16_t>& heldModifiers, bool capsLockOn);

private:
    std::set<std::uint16_t> held_; // modifiers only
    bool capsLock_ = false;
};

} // namespace platform
