// The window system's virtual key codes and the USB HID usage (keyboard page) of each key: the
// one table between them. Every code and every usage appears once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace platform {

std::span<const std::pair<std::int64_t, std::uint16_t>> virtualKeyUsages();
std::optional<std::uint16_t> usageOfVirtualKey(std::int64_t keyCode);
std::optional<std::uint16_t> virtualKeyOfUsage(std::uint16_t usage);
// The event flag a modifier usage (0xE0 to 0xE7) holds down; 0 for other usages.
std::uint64_t modifierFlagOfUsage(std::uint16_t usage);

} // namespace platform
