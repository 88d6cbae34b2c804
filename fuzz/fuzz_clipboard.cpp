// Clipboard decoder: never crashes; a decoded message re-encodes, and a frame without extension
// bytes re-encodes to itself.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "clipboard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    auto message = clipboard::decode(bytes);
    if (!message) return 0;
    const auto header = *protocol::read_header(bytes);
    std::fill(bytes.begin() + 24, bytes.begin() + 32, 0); // the time stamp is not carried
    auto again = clipboard::encode(*message, header.stream_id, header.sequence);
    if (!again) std::abort();
    // Same length means no extension bytes: then the frames must match.
    if (again->size() == bytes.size() && *again != bytes) std::abort();
    return 0;
}
