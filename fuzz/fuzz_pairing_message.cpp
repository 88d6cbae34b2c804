// Pairing frames come from a peer that is not trusted yet: the decoder must refuse anything
// malformed without crashing, and whatever it accepts must encode back to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pairing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)pairing::body_length({data, size});
    auto m = pairing::Message::decode({data, size});
    if (!m) return 0;
    auto again = pairing::Message::encode(*m);
    if (!again) std::abort();
    auto back = pairing::Message::decode(*again);
    if (!back || back->data != m->data || back->stage != m->stage ||
        back->operation != m->operation || back->version != m->version)
        std::abort();
    return 0;
}
