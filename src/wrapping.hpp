// Counters whose values name things (attempt ids, run-gate tickets): they skip 0, so 0 can stand
// for "none", and wrap from the largest value back to 1.
#pragma once

#include <cstdint>
#include <limits>

namespace px {

constexpr std::uint64_t next_nonzero(std::uint64_t value) {
    return value == std::numeric_limits<std::uint64_t>::max() ? 1 : value + 1;
}

}  // namespace px
