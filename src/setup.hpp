// Setup steps: which step of the first-run wizard is shown, and whether the user may go on.
#pragma once

#include <cstdint>

namespace setup {

inline constexpr std::uint8_t kLastStep = 4;
inline constexpr std::uint8_t kMaskLimit = 32; // five bits, one per step

// The first step before `requested` whose condition (bit in `mask`) no longer holds, else
// `requested`; 0 for a step above 4 or a mask of 32 or more.
std::uint8_t visible_step(std::uint8_t requested, std::uint8_t mask);
// Whether bits 0 to `step` all hold.
bool can_advance(std::uint8_t step, std::uint8_t mask);

} // namespace setup
