// Scroll and modifier mapping: fine scroll deltas to wheel units at the pair's scroll scale,
// keeping fractions between events, and the keyboard-modifier rewriting between a Mac and its
// peer.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace scroll {

inline constexpr std::uint32_t kMinScale = 100;
inline constexpr std::uint32_t kMaxScale = 5000;
// Input deltas are in 1/65536 of a line, the scale in thousandths: one line is this many units.
inline constexpr std::int64_t kInputPerWheelUnitScaled = 65536LL * 1000;
inline constexpr std::int64_t kWheelUnitsPerLine = 120;

class ScrollNormalizer {
public:
    static std::optional<ScrollNormalizer> create(std::uint32_t scale_permille);

    // Wheel units for (vertical, horizontal); the remainders carry over to the next call.
    std::pair<std::int32_t, std::int32_t> convert(std::int32_t vertical, std::int32_t horizontal);

private:
    explicit ScrollNormalizer(std::uint32_t scale) : scale_permille_(scale) {}
    std::int32_t axis(std::int32_t delta, std::int64_t& remainder) const;

    std::int64_t vertical_remainder_ = 0;
    std::int64_t horizontal_remainder_ = 0;
    std::uint32_t scale_permille_;
};

// The "physical" modifier policy keeps every usage as it is.
inline constexpr std::int32_t kPhysicalPolicy = 1;

// Command keys act as Control keys (left and right).
std::uint16_t command_to_control(std::uint16_t usage);
// Control and Command trade places (left and right).
std::uint16_t swap_control_command(std::uint16_t usage);

std::uint16_t map_modifier(std::uint16_t usage, std::int32_t policy);
std::uint16_t map_source_modifier(std::uint16_t usage, std::uint8_t swap, std::uint8_t physical);

} // namespace scroll
