/*
 * Forwards key-code and usage lookups to the platform table, and derives a modifier's side from
 * its usage range alone.
 */
#include "Adapters/PhysicalKey.hpp"

#include "Platform/KeyCodes.hpp"

namespace PhysicalKey {

std::span<const std::pair<std::int64_t, std::uint16_t>> entries() {
    return platform::virtualKeyUsages();
}

std::optional<std::uint16_t> usage(std::int64_t macKeyCode) {
    return platform::usageOfVirtualKey(macKeyCode);
}

std::optional<std::uint16_t> macKeyCode(std::uint16_t usage) {
    return platform::virtualKeyOfUsage(usage);
}

std::uint8_t location(std::uint16_t usage) {
    // E.g. 0xE1 gives left, 0xE5 right, and caps lock 0x39 standard.
    if (usage >= 0xE0 && usage <= 0xE3) return kLeft;
    if (usage >= 0xE4 && usage <= 0xE7) return kRight;
    return kStandard;
}

} // namespace PhysicalKey
