/*
 * Decides which first-run wizard step to show and whether the user may leave it, from a mask with
 * one bit per step's condition.
 */
#include "setup.hpp"

namespace setup {

std::uint8_t visible_step(std::uint8_t requested, std::uint8_t mask) {
    if (requested > kLastStep || mask >= kMaskLimit) return 0;
    for (std::uint8_t i = 0; i < requested; ++i)
        if (!(mask & (1u << i))) return i;
    return requested;
}

bool can_advance(std::uint8_t step, std::uint8_t mask) {
    if (step > kLastStep || mask >= kMaskLimit) return false;
    const unsigned needed = (1u << (step + 1)) - 1;
    return (mask & needed) == needed;
}

} // namespace setup
