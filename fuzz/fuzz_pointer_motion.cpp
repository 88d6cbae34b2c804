// Pointer motion decoder: never crashes; a decoded message re-encodes to the same frame.
#include "pointer_motion.hpp"
#include "roundtrip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_roundtrip(
        data, size, [](const auto& b) { return pointer_motion::decode(b); },
        [](const auto& m, auto stream, auto seq) {
            return pointer_motion::encode(m, stream, seq);
        });
    return 0;
}
