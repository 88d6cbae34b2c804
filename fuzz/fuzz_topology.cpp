// Topology decoder: any byte string decodes or fails cleanly; a decoded topology re-encodes and
// decodes again to the same frame.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "topology.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    auto update = topology::decode(bytes);
    if (!update) return 0;
    auto again = topology::encode(*update, 1, 2);
    if (!again) std::abort();
    auto second = topology::decode(*again);
    if (!second || *topology::encode(*second, 1, 2) != *again) std::abort();
    return 0;
}
