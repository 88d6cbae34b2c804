// The one table between the Mac's virtual key codes and USB HID usages of the keyboard page, with
// the side of each modifier. Keys cross the wire as usages, so both peers name the same physical
// key whatever their layout.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace PhysicalKey {

// Usage 0xE0 to 0xE7: the eight modifiers, left side first.
inline constexpr std::uint16_t kFirstModifier = 0xE0;
inline constexpr std::uint16_t kLastModifier = 0xE7;
inline constexpr std::uint16_t kCapsLock = 0x39;

// Locations of a key.
inline constexpr std::uint8_t kStandard = 0;
inline constexpr std::uint8_t kLeft = 1;
inline constexpr std::uint8_t kRight = 2;

// Every (key code, usage) pair of the table; each code and each usage appears once.
std::span<const std::pair<std::int64_t, std::uint16_t>> entries();

std::optional<std::uint16_t> usage(std::int64_t macKeyCode);
std::optional<std::uint16_t> macKeyCode(std::uint16_t usage);
// 1 for the left modifiers, 2 for the right ones, 0 for every other usage.
std::uint8_t location(std::uint16_t usage);

inline bool isModifier(std::uint16_t usage) {
    return usage >= kFirstModifier && usage <= kLastModifier;
}

} // namespace PhysicalKey
