// The window system's virtual key codes and the USB HID usage (keyboard page) of each key: the
// one table between them. Every code and every usage appears once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace platform {

// The usages that make flags rather than characters: the eight modifiers (left side first, the
// right side second) and Caps Lock.
inline constexpr std::uint16_t kUsageCapsLock = 0x39;
inline constexpr std::uint16_t kUsageFirstModifier = 0xE0;
inline constexpr std::uint16_t kUsageLastModifier = 0xE7;

inline bool isModifierUsage(std::uint16_t usage) {
    return usage >= kUsageFirstModifier && usage <= kUsageLastModifier;
}

std::span<const std::pair<std::int64_t, std::uint16_t>> virtualKeyUsages();
std::optional<std::uint16_t> usageOfVirtualKey(std::int64_t keyCode);
std::optional<std::uint16_t> virtualKeyOfUsage(std::uint16_t usage);
// The event flag a modifier usage (kUsageFirstModifier to kUsageLastModifier) holds down; 0 for
// other usages.
std::uint64_t modifierFlagOfUsage(std::uint16_t usage);

} // namespace platform
