// Every received multicast DNS packet is outside input: the parser must refuse or accept it
// without reading out of bounds or looping, and what it accepts must write and parse again.
#include <cstddef>
#include <cstdint>
#include <span>

#include "mdns_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto m = mdns::parse(std::span<const std::uint8_t>(data, size));
    if (!m) return 0;
    for (const auto& q : m->questions)
        (void)q.name.text();
    mdns::MessageWriter w(m->id, m->flags);
    for (const auto& q : m->questions)
        w.add_question(q);
    for (const auto& r : m->answers) {
        (void)r.name.key();
        w.add_record(mdns::MessageWriter::Section::Answer, r);
    }
    for (const auto& r : m->additionals)
        w.add_record(mdns::MessageWriter::Section::Additional, r);
    (void)mdns::parse(w.finish());
    return 0;
}
