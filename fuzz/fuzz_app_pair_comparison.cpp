// The comparison the core hands the pairing sheet (peer id and code): decoding never crashes, and
// what decodes is written and decoded again to the same two texts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "App/PairComparison.hpp"
#include "json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size); // ASan sees overreads
    auto comparison = PairComparison::decode(text);
    if (!comparison) return 0;
    (void)comparison->isValid();
    json::Value document = json::Value::object();
    document.add("peer", json::Value::string(comparison->peer))
        .add("code", json::Value::string(comparison->code));
    auto again = PairComparison::decode(json::write(document, json::Form::Compact));
    if (!again || again->peer != comparison->peer || again->code != comparison->code ||
        again->isValid() != comparison->isValid())
        std::abort();
    return 0;
}
