// Desk-snapshot frames from a peer: decoding never crashes, and an accepted snapshot encodes to a
// frame that decodes to the same snapshot.
#include "duplex.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto snapshot = duplex::decode({data, size});
    if (!snapshot) return 0;
    auto frame = duplex::encode(*snapshot, 1, 1);
    if (!frame) {
        // Re-encoding may only grow past the payload limit (escapes written differently).
        if (frame.error().kind != protocol::DecodeKind::Length) std::abort();
        return 0;
    }
    auto again = duplex::decode(*frame);
    if (!again || !(*again == *snapshot)) std::abort();
    return 0;
}
