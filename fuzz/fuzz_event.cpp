// Event decoder: any byte string decodes or fails cleanly; a decoded frame re-encodes to itself.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size); // exact-size copy: ASan sees overreads
    auto event = protocol::decode(bytes);
    if (event && protocol::encode(*event) != bytes) std::abort();
    return 0;
}
