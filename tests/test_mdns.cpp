// The multicast DNS engine: the message codec against hand-written packets, and the threaded
// engine with its sockets on the isolated loopback interface, watched by a raw socket on the same
// port. The timing rules of the responder and the querier are tested on a fake clock beside it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "mdns.hpp"
#include "mdns_wire.hpp"
#include "polling.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Joins byte sequences so packets can be built piece by piece; a is taken by value and returned
// extended.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Returns the raw bytes of a string, without a length prefix.
Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// "_pontivex._tcp.local" in wire form, 22 bytes.
const Bytes kTypeWire =
    Bytes{9} + text("_pontivex") + Bytes{4} + text("_tcp") + Bytes{5} + text("local") + Bytes{0};

// Builds a 12-byte header with id 0 and the given flags. Each count goes into its low byte only,
// so counts must stay under 256, and the authority and additional counts are 0.
Bytes header(std::uint16_t flags, std::uint16_t qd, std::uint16_t an) {
    return {0,
            0,
            static_cast<std::uint8_t>(flags >> 8),
            static_cast<std::uint8_t>(flags),
            0,
            static_cast<std::uint8_t>(qd),
            0,
            static_cast<std::uint8_t>(an),
            0,
            0,
            0,
            0};
}

// Offset 12 is where the first name starts, right after the header, so the pointers point back
// into kTypeWire.
TEST(MdnsWire, ParsesCompressedResponse) {
    // PTR _pontivex._tcp.local -> inst.<pointer to 12>; then SRV on inst (pointer to 44) with
    // cache-flush, port 7000, target h.<pointer to "local" at 27>.
    const Bytes packet = header(0x8400, 0, 2) + kTypeWire +
                         Bytes{0x00, 0x0c, 0x00, 0x01, 0x00, 0x00, 0x11, 0x94, 0x00, 0x07, 4} +
                         text("inst") + Bytes{0xc0, 0x0c} +
                         Bytes{0xc0, 0x2c, 0x00, 0x21, 0x80, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00,
                               0x0a, 0x00, 0x00, 0x00, 0x00, 0x1b, 0x58, 1,    'h',  0xc0, 0x1b};
    auto m = mdns::parse(packet);
    // On failure, parse's error carries a text, shown when the assertion fails.
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_TRUE(m->is_response());
    ASSERT_EQ(m->answers.size(), 2u);
    const auto& ptr = m->answers[0];
    EXPECT_EQ(ptr.name.text(), "_pontivex._tcp.local.");
    EXPECT_EQ(ptr.type, mdns::rr::PTR);
    EXPECT_EQ(ptr.ttl, 4500u);
    EXPECT_FALSE(ptr.cache_flush);
    EXPECT_EQ(ptr.target.text(), "inst._pontivex._tcp.local.");
    const auto& srv = m->answers[1];
    EXPECT_EQ(srv.name.text(), "inst._pontivex._tcp.local.");
    EXPECT_EQ(srv.type, mdns::rr::SRV);
    EXPECT_TRUE(srv.cache_flush);
    EXPECT_EQ(srv.klass, mdns::kClassIn);
    EXPECT_EQ(srv.ttl, 120u);
    EXPECT_EQ(srv.port, 7000);
    EXPECT_EQ(srv.target.text(), "h.local.");
}

// parse must refuse every case in this table.
TEST(MdnsWire, RefusesMalformedPackets) {
    const Bytes q = header(0, 1, 0);
    const Bytes tail = {0, 12, 0, 1}; // type PTR, class IN
    // Builds count labels of size bytes each. Each label takes size + 1 bytes, counting its length
    // byte.
    auto labels = [](int count, int size) {
        Bytes out;
        for (int i = 0; i < count; ++i)
            out = out + Bytes{static_cast<std::uint8_t>(size)} +
                  Bytes(static_cast<std::size_t>(size), 'a');
        return out; // without the root label
    };
    struct Case {
        const char* why;
        Bytes packet;
    };
    // In the name cases, 3 x 64 + 63 + the root byte is 256, one over the limit, and 5 x 64 + 1 is
    // 321. In "counts beyond the packet", 0xffff questions are claimed with one byte left. In the
    // last case the question is well formed, but the packet exceeds 9000 bytes.
    const Case cases[] = {
        {"11-byte header", Bytes(11, 0)},
        {"pointer to itself", q + Bytes{0xc0, 12} + tail},
        {"pointer forwards", q + Bytes{0xc0, 14, 0, 0} + tail},
        {"loop through a label", q + Bytes{1, 'a', 0xc0, 12} + tail},
        {"extended label type", q + Bytes{0x41, 'a', 0} + tail},
        {"name of 256 bytes", q + labels(3, 63) + labels(1, 62) + Bytes{0} + tail},
        {"name of 321 bytes", q + labels(5, 63) + Bytes{0} + tail},
        {"label past the end", q + Bytes{9, 'a'}},
        {"pointer cut short", q + Bytes{0xc0}},
        {"question cut short", q + Bytes{0, 0, 12}},
        {"counts beyond the packet", Bytes{0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0, 0, 0} + Bytes{0}},
        {"record data past the end",
         header(0x8400, 0, 1) + Bytes{0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 9, 1, 2, 3, 4}},
        {"A record of 5 bytes",
         header(0x8400, 0, 1) + Bytes{0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5}},
        {"TXT string overruns its record",
         header(0x8400, 0, 1) + Bytes{0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 2, 5, 'a'}},
        {"SRV with trailing bytes",
         header(0x8400, 0, 1) + Bytes{0, 0, 33, 0, 1, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 1, 0, 9}},
        {"larger than 9000 bytes", q + labels(1, 1) + Bytes{0} + tail + Bytes(9000, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(mdns::parse(c.packet));
    }
    // The longest legal name, 255 bytes, and a backward chain of pointers are fine.
    EXPECT_TRUE(mdns::parse(q + labels(3, 63) + labels(1, 61) + Bytes{0} + tail));
    // "a" starts at 12, and its question ends at 12 + 3 + 4 = 19, where "b" begins with a pointer
    // to 12. "c" starts at 27 with a pointer to 19, so every pointer goes backward.
    const Bytes chain = header(0, 3, 0) + Bytes{1, 'a', 0} + tail + Bytes{1, 'b', 0xc0, 12} + tail +
                        Bytes{1, 'c', 0xc0, 19} + tail;
    auto m = mdns::parse(chain);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->questions[2].name.text(), "c.b.a.");
}

// The second use of the type name is written as a pointer to offset 12, and the PTR target "inst"
// is one label followed by that same pointer.
TEST(MdnsWire, WritesCompressedNames) {
    auto type = *mdns::Name::from_text("_pontivex._tcp.local.");
    mdns::MessageWriter w(0, 0);
    ASSERT_TRUE(w.add_question({type, mdns::rr::PTR, mdns::kClassIn, true}));
    mdns::Record known;
    known.name = type;
    known.type = mdns::rr::PTR;
    known.ttl = 4500;
    known.target = type.prefixed("inst");
    ASSERT_TRUE(w.add_record(mdns::MessageWriter::Section::Answer, known));
    const Bytes want =
        Bytes{0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0} + kTypeWire +
        Bytes{0x00, 0x0c, 0x80, 0x01} + // QU bit
        Bytes{0xc0, 0x0c, 0x00, 0x0c, 0x00, 0x01, 0x00, 0x00, 0x11, 0x94, 0x00, 0x07, 4} +
        text("inst") + Bytes{0xc0, 0x0c};
    EXPECT_EQ(w.finish(), want);
}

TEST(MdnsWire, RoundTripsEveryRecordType) {
    mdns::MessageWriter w(7, mdns::kFlagResponse | mdns::kFlagAuthoritative);
    // A backslash-escaped dot stays inside the label, and text() escapes it again.
    auto inst = *mdns::Name::from_text("My\\.Box._pontivex._tcp.local.");
    EXPECT_EQ(inst.labels.front(), "My.Box");
    EXPECT_EQ(inst.text(), "My\\.Box._pontivex._tcp.local.");
    auto host = *mdns::Name::from_text("lw-abc.local.");
    std::vector<mdns::Record> records(4);
    records[0].name = inst;
    records[0].type = mdns::rr::SRV;
    records[0].cache_flush = true;
    records[0].port = 7000;
    records[0].target = host;
    records[1].name = inst;
    records[1].type = mdns::rr::TXT;
    records[1].txt = {"v=1", "flag", ""};
    records[2].name = host;
    records[2].type = mdns::rr::A;
    records[2].address = {127, 0, 0, 1};
    records[3].name = host;
    records[3].type = mdns::rr::AAAA;
    records[3].address = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (const auto& r : records)
        ASSERT_TRUE(w.add_record(mdns::MessageWriter::Section::Answer, r));
    auto m = mdns::parse(w.finish());
    ASSERT_TRUE(m);
    ASSERT_EQ(m->answers.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        // Records are compared with same_record, and cache_flush is checked on its own.
        EXPECT_TRUE(mdns::same_record(m->answers[i], records[i]));
        EXPECT_EQ(m->answers[i].cache_flush, records[i].cache_flush);
    }
    EXPECT_EQ(m->answers[1].txt, records[1].txt);
}

TEST(MdnsWire, WriterKeepsItsLimit) {
    // The limit is 40 bytes. The question needs 12 for the header, 31 + 6 + 1 = 38 for the name
    // and 4 for type and class, 54 in all.
    mdns::MessageWriter w(0, 0, 40);
    auto name = *mdns::Name::from_text(std::string(30, 'x') + ".local.");
    EXPECT_FALSE(w.add_question({name, mdns::rr::A, mdns::kClassIn, false}));
    EXPECT_EQ(w.finish().size(), mdns::kHeaderSize) << "a refused item leaves nothing behind";
    // A 64-byte label is over the 63-byte maximum, and the empty label between two dots is
    // refused.
    EXPECT_FALSE(mdns::Name::from_text(std::string(64, 'x') + ".local."));
    EXPECT_FALSE(mdns::Name::from_text("a..local."));
}

// ---- the engine on the loopback interface ----

using test_support::ownPort;

const std::string kType = "_pontivex._tcp.local.";

// A plain socket in the group on 127.0.0.1 that sees and sends what the engine sees.
class RawPeer {
public:
    explicit RawPeer(std::uint16_t port) : port_(port) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ip_mreq m{};
        inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
        inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
        setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
        in_addr lo{};
        inet_pton(AF_INET, "127.0.0.1", &lo);
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one);
    }
    ~RawPeer() { close(fd_); }

    void send(const Bytes& packet) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
        sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // The first parsed message that satisfies want, within the time.
    std::optional<mdns::Message> wait_for(const std::function<bool(const mdns::Message&)>& want,
                                          std::chrono::milliseconds within) {
        const auto end = std::chrono::steady_clock::now() + within;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            // The receive timeout is recomputed from the time left on each pass. It is capped at
            // 900 ms so the microsecond field stays below one second.
            timeval tv{0, static_cast<suseconds_t>(std::min<long>(left.count(), 900) * 1000)};
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            // The buffer holds 9001 bytes so a datagram over 9000 arrives as 9001 and parse
            // refuses it, rather than being cut to a length parse would accept.
            Bytes buf(9001);
            const auto n = recv(fd_, buf.data(), buf.size(), 0);
            // A timeout or error just loops, and the deadline check at the top ends the wait.
            if (n <= 0) continue;
            buf.resize(static_cast<std::size_t>(n));
            auto m = mdns::parse(buf);
            // Unparsable messages and those that fail want are skipped.
            if (m && want(*m)) return *m;
        }
    }

private:
    int fd_;
    std::uint16_t port_;
};

// All interfaces are disabled and only IPv4 loopback is enabled, so the engine's traffic stays on
// the interface RawPeer listens to. Returns null if the responder cannot be created.
std::unique_ptr<mdns::Responder> loopback_responder(std::uint16_t port) {
    auto r = mdns::Responder::create(port);
    if (!r) return nullptr;
    (*r)->disable_interface(mdns::InterfaceKind::All);
    (*r)->enable_interface(mdns::InterfaceKind::Ipv4Loopback);
    return std::move(*r);
}

// The host name comes from the port, so each service gets its own host. The TXT list includes a
// key with an empty value, so empty values are checked as well.
mdns::ServiceDescription service(const std::string& name, std::uint16_t port) {
    mdns::ServiceDescription s;
    s.service_type = kType;
    s.instance_name = name;
    s.host_name = "host-" + std::to_string(port) + ".local.";
    s.port = port;
    s.txt = {{"v", "1"}, {"empty", ""}};
    s.addresses = mdns::AddressScope::Ipv4Loopback;
    return s;
}

bool has(const std::vector<mdns::Record>& list, std::uint16_t type) {
    for (const auto& r : list)
        if (r.type == type) return true;
    return false;
}

// Events of other kinds are thrown away while waiting, and nullopt means take_until ran out before
// the wanted kind came.
std::optional<mdns::ResponderEvent> wait_event(const mdns::EventStream& events,
                                               mdns::ResponderEvent::Kind kind,
                                               std::chrono::milliseconds within = 3s) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (auto e = events->take_until(end))
        if (e->kind == kind) return e;
    return std::nullopt;
}

TEST(MdnsEngine, ResolvesAnotherRespondersInstanceAndSeesItGo) {
    const auto port = ownPort();
    auto a = loopback_responder(port);
    // Both responders share one port, so b's browse queries reach a's registration.
    auto b = loopback_responder(port);
    ASSERT_TRUE(a && b);
    auto events = a->events();
    auto full = a->register_service(service("Test One", 1234));
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, "Test One._pontivex._tcp.local.");
    auto browse = b->browse(kType);
    ASSERT_TRUE(browse);
    auto ev = (*browse)->take_for(4s);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->kind, mdns::BrowseEvent::Kind::Resolved);
    EXPECT_EQ(ev->full_name, "Test One._pontivex._tcp.local.");
    EXPECT_EQ(ev->service_type, kType);
    EXPECT_EQ(ev->port, 1234);
    ASSERT_EQ(ev->txt.size(), 2u);
    EXPECT_EQ(ev->txt[0].first, "v");
    EXPECT_EQ(ev->txt[0].second, Bytes{'1'});
    EXPECT_EQ(ev->txt[1].second, Bytes{});
    ASSERT_EQ(ev->addresses.size(), 1u);
    EXPECT_FALSE(ev->addresses[0].v6);
    EXPECT_EQ(ev->addresses[0].bytes[0], 127);
    // The scope id matches the index of the lo interface.
    EXPECT_EQ(ev->addresses[0].scope_id, if_nametoindex("lo"));
    EXPECT_TRUE(wait_event(events, mdns::ResponderEvent::Kind::Announced));

    auto reply = a->unregister(*full)->take_for(1s);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
    auto gone = (*browse)->take_for(3s); // the goodbye, long before the 75-minute TTL
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->kind, mdns::BrowseEvent::Kind::Removed);
    EXPECT_EQ(gone->full_name, *full);
    // A second unregister of the same name reports failure.
    EXPECT_FALSE(a->unregister(*full)->take_for(1s)->ok);
    // Shutdown answers through a stream, whose reply must come within 1 s.
    EXPECT_TRUE(a->shutdown()->take_for(1s));
}

TEST(MdnsEngine, MalformedPacketsAreDroppedAndTheEngineGoesOn) {
    const auto port = ownPort();
    RawPeer peer(port);
    auto a = loopback_responder(port);
    ASSERT_TRUE(a);
    auto events = a->events();
    const auto s = service("Sturdy", 2002);
    ASSERT_TRUE(a->register_service(s));
    ASSERT_TRUE(wait_event(events, mdns::ResponderEvent::Kind::Announced));
    const Bytes q = header(0, 1, 0);
    // The junk covers an empty packet, a short one, a self-pointer, a loop through a label, 9000
    // pointer bytes and a response claiming 255 answers with 40 bytes.
    for (const Bytes& junk : {Bytes{}, Bytes(5, 0xff), q + Bytes{0xc0, 12, 0, 12, 0, 1},
                              q + Bytes{1, 'a', 0xc0, 12, 0, 12, 0, 1}, Bytes(9000, 0xc0),
                              header(0x8400, 0, 0xff) + Bytes(40, 0xc0)})
        peer.send(junk);
    // The host has no IPv6 address: its denial was never announced, so no rate limit holds it.
    mdns::MessageWriter w(0, 0);
    w.add_question({*mdns::Name::from_text(s.host_name), mdns::rr::AAAA, mdns::kClassIn, false});
    peer.send(w.finish());
    // An NSEC answer after the junk shows the engine kept serving.
    EXPECT_TRUE(peer.wait_for(
        [](const mdns::Message& m) { return m.is_response() && has(m.answers, mdns::rr::NSEC); },
        1s));
}

TEST(MdnsEngine, RefusesBadDescriptions) {
    struct Case {
        const char* why;
        std::function<void(mdns::ServiceDescription&)> change;
    };
    // "k=" plus 254 bytes makes a 256-byte TXT string, and a 64-byte instance name exceeds one
    // 63-byte label.
    const Case cases[] = {
        {"instance not UTF-8", [](auto& s) { s.instance_name = "bad\xff"; }},
        {"instance empty", [](auto& s) { s.instance_name.clear(); }},
        {"instance of 64 bytes", [](auto& s) { s.instance_name = std::string(64, 'x'); }},
        {"control character", [](auto& s) { s.instance_name = "a\nb"; }},
        {"TXT value not UTF-8", [](auto& s) { s.txt.emplace_back("k", "\xc3"); }},
        {"TXT key with =", [](auto& s) { s.txt.emplace_back("a=b", "c"); }},
        {"TXT string over 255", [](auto& s) { s.txt.emplace_back("k", std::string(254, 'x')); }},
        {"bad type", [](auto& s) { s.service_type = "local."; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto s = service("Fine", 1);
        c.change(s);
        EXPECT_FALSE(mdns::Responder::check(s));
    }
    // A UTF-8 é in the instance name is accepted.
    EXPECT_TRUE(mdns::Responder::check(service("Fine \xc3\xa9", 1)));
    // Creating a responder on port 0 is refused.
    EXPECT_FALSE(mdns::Responder::create(0));
}

} // namespace
