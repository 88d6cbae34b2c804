// Display-selection decoder: never crashes; a decoded selection re-encodes to a frame that
// decodes to the same fields.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "selection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size); // exact-size copy: ASan sees overreads
    auto s = selection::decode(bytes);
    if (!s) return 0;
    auto again = selection::encode(*s, 1, 1);
    if (!again) std::abort();
    auto back = selection::decode(*again);
    if (!back || back->display_id != s->display_id || back->request_id != s->request_id)
        std::abort();
    return 0;
}
