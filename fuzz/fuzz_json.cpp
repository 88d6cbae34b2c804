// Strict JSON reader: never crashes, reads the same in situ as from a copy, and whatever it accepts
// writes back to a text it reads again.
#include "json.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kCap = 1 << 16;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = json::parse(text, kCap);
    std::vector<char> buffer(text.begin(), text.end());
    auto in_situ = json::parse_in_situ(buffer, kCap);
    if (doc.has_value() != in_situ.has_value()) std::abort();
    if (!doc) return 0;
    if (!(*doc == *in_situ)) std::abort();
    for (auto form : {json::Form::Compact, json::Form::File}) {
        // Not compared for equality: floats need not survive bit for bit.
        if (!json::parse(json::write(*doc, form), kCap * 4)) std::abort();
    }
    return 0;
}
