/*
 * Converts fine scroll deltas into wheel units at a scale checked by create. Each axis keeps its
 * leftover fraction in the normalizer, so slow scrolling still adds up over events. Keyboard
 * modifier usages are rewritten between Control and Command by a policy or a swap flag.
 */
#include "scroll.hpp"

#include <limits>

namespace scroll {

std::optional<ScrollNormalizer> ScrollNormalizer::create(std::uint32_t scale_permille) {
    // Scales outside 100 to 5000 thousandths, both ends included, give no normalizer.
    if (scale_permille < kMinScale || scale_permille > kMaxScale) return std::nullopt;
    return ScrollNormalizer(scale_permille);
}

std::int32_t ScrollNormalizer::axis(std::int32_t delta, std::int64_t& remainder) const {
    // |delta| < 2^31, scale <= 5000 and the remainder stays below 65536000: no overflow in 64 bits.
    const std::int64_t t = std::int64_t{delta} * scale_permille_ * kWheelUnitsPerLine + remainder;
    // Division truncates toward zero, so the remainder keeps the sign of t. At scale 1000, a delta
    // of 65536 (one line) gives 120 units. A delta of 100 gives t = 12000000 and 0 units, and that
    // whole value carries to the next call.
    const std::int64_t units = t / kInputPerWheelUnitScaled;
    remainder = t - units * kInputPerWheelUnitScaled;
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(units < lo ? lo : units > hi ? hi : units);
}

std::pair<std::int32_t, std::int32_t> ScrollNormalizer::convert(std::int32_t vertical,
                                                                std::int32_t horizontal) {
    // Each axis has its own remainder, so vertical fractions never reach horizontal output.
    const auto v = axis(vertical, vertical_remainder_);
    const auto h = axis(horizontal, horizontal_remainder_);
    return {v, h};
}

namespace {

constexpr std::uint16_t kLeftControl = 0xE0;
constexpr std::uint16_t kLeftCommand = 0xE3;
constexpr std::uint16_t kRightControl = 0xE4;
constexpr std::uint16_t kRightCommand = 0xE7;

} // namespace

std::uint16_t command_to_control(std::uint16_t usage) {
    if (usage == kLeftCommand) return kLeftControl;
    if (usage == kRightCommand) return kRightControl;
    return usage;
}

std::uint16_t swap_control_command(std::uint16_t usage) {
    switch (usage) {
    case kLeftControl:
        return kLeftCommand;
    case kLeftCommand:
        return kLeftControl;
    case kRightControl:
        return kRightCommand;
    case kRightCommand:
        return kRightControl;
    default:
        return usage;
    }
}

std::uint16_t map_modifier(std::uint16_t usage, std::int32_t policy) {
    return policy == kPhysicalPolicy ? usage : command_to_control(usage);
}

std::uint16_t map_source_modifier(std::uint16_t usage, std::uint8_t swap, std::uint8_t physical) {
    // Either flag above 1, or physical equal to 1, leaves the usage unchanged. Otherwise swap 1
    // trades Control and Command, and swap 0 only maps Command to Control.
    if (swap > 1 || physical > 1 || physical == 1) return usage;
    return swap == 1 ? swap_control_command(usage) : command_to_control(usage);
}

} // namespace scroll
