// Keys on X11: the kernel's evdev key codes and the USB HID usages (keyboard page) they stand for,
// and through the usages the window system's virtual key codes. X key codes are evdev codes plus 8
// under the evdev keymap that current X servers use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace platform::x11 {

inline constexpr int kEvdevOffset = 8;

// Every (evdev code, usage) pair; each code and each usage appears once.
std::span<const std::pair<int, std::uint16_t>> evdevUsages();
std::optional<std::uint16_t> usageOfEvdev(int evdevCode);
std::optional<int> evdevOfUsage(std::uint16_t usage);

std::optional<std::uint16_t> virtualKeyOfXKey(int xKeyCode);
std::optional<int> xKeyOfVirtualKey(std::int64_t virtualKey);

} // namespace platform::x11
