// The vault document reader and validation on arbitrary text: no crash, no leak, and whatever
// reads and validates writes back to text that reads to the same document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > identity::kMaxDocument) return 0;
    px::SecretBytes text(std::span<const std::uint8_t>(data, size));
    auto snapshot = identity::read_snapshot(text.span());
    if (!snapshot) return 0;
    for (const char* role : {"mac", "windows"}) {
        if (!identity::validate_snapshot(*snapshot, role)) continue;
        auto written = identity::write_snapshot(*snapshot);
        if (!written) std::abort();
        auto again = identity::read_snapshot(written->span());
        auto rewritten = again ? identity::write_snapshot(*again) : written;
        if (!again || !rewritten || !(*rewritten == *identity::write_snapshot(*snapshot)))
            std::abort();
    }
    (void)identity::write_peers(snapshot->peers);
    return 0;
}
