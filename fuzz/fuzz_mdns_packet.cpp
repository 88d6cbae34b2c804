// Every received multicast DNS packet is outside input: the parser must refuse or accept it
// without reading out of bounds or looping, what it accepts must write and parse again, and the
// browser's consumers (TXT properties, advertisement reader, discovery cache, snapshot) must take
// whatever a parsed packet carries.
#include <cstddef>
#include <cstdint>
#include <span>

#include "discovery.hpp"
#include "mdns_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto m = mdns::parse(std::span<const std::uint8_t>(data, size));
    if (!m) return 0;
    mdns::MessageWriter w(m->id, m->flags);
    for (const auto& q : m->questions)
        w.add_question(q);
    for (const auto& r : m->answers)
        w.add_record(mdns::MessageWriter::Section::Answer, r);
    for (const auto& r : m->additionals)
        w.add_record(mdns::MessageWriter::Section::Additional, r);
    (void)mdns::parse(w.finish());

    std::vector<mdns::IpAddress> addresses;
    std::uint16_t port = 0;
    for (const auto& r : m->answers) {
        if (r.type == mdns::rr::A || r.type == mdns::rr::AAAA) {
            mdns::IpAddress ip;
            ip.v6 = r.type == mdns::rr::AAAA;
            ip.bytes = r.address;
            ip.scope_id = r.ttl;
            addresses.push_back(ip);
        }
        if (r.type == mdns::rr::SRV) port = r.port;
    }
    discovery::DiscoveryCache cache;
    for (const auto& r : m->answers) {
        if (r.type != mdns::rr::TXT) continue;
        auto ad = discovery::Advertisement::from_properties(mdns::txt_properties(r.txt));
        if (!ad) continue;
        (void)ad->properties();
        (void)ad->instance_name();
        cache.insert(r.name.text(), *ad, addresses, port, true, r.ttl);
    }
    (void)discovery::write_snapshot(cache.snapshot(0), true, std::nullopt, 1);
    return 0;
}
