// Shared check of the fixed-form decoders: whatever decodes must re-encode to the same frame
// (apart from the time stamp, which these messages do not carry).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol.hpp"

template <class Decode, class Encode>
void check_roundtrip(const std::uint8_t* data, std::size_t size, Decode decode, Encode encode) {
    std::vector<std::uint8_t> bytes(data, data + size); // exact-size copy: ASan sees overreads
    auto message = decode(bytes);
    if (!message) return;
    const auto header = *protocol::read_header(bytes);
    std::fill(bytes.begin() + 24, bytes.begin() + 32, 0);
    auto again = encode(*message, header.stream_id, header.sequence);
    if (!again || *again != bytes) std::abort();
}
