// File-transfer control decoder: never crashes; a decoded message re-encodes to the same frame.
#include "file_transfer.hpp"
#include "roundtrip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_roundtrip(
        data, size, [](const auto& b) { return file_transfer::decode(b); },
        [](const auto& m, auto stream, auto seq) { return file_transfer::encode(m, stream, seq); });
    return 0;
}
