// The publishing side of the mDNS engine on a fake clock: probing and announcing, answers with
// their delays and rate limits, conflicts and renaming, goodbyes.
#include <gtest/gtest.h>

#include <functional>

#include "mdns_fixture.hpp"
#include "mdns_responder.hpp"

namespace {

using namespace mdns_test;

// Tests the publishing side of the mDNS responder by stepping it on a fake clock and checking what
// it sends and when. Harness owns the links, a FixedJitter, the event stream and the responder.
// run_until repeatedly calls run and flush and then jumps the clock to the responder's next wake
// time. query_at and hear_at first advance to a chosen moment and then inject a query or an
// overheard record. Tests compare the millisecond offsets of captured packets against the expected
// probe, announce, answer and goodbye schedules, and run_pair couples two harnesses so that each
// hears the other.
mdns::ServiceDescription box(std::uint16_t port = 7000) {
    mdns::ServiceDescription s;
    s.service_type = kType;
    s.instance_name = "Box";
    s.host_name = "box.local.";
    s.port = port;
    s.txt = {{"v", "1"}};
    s.addresses = mdns::AddressScope::Ipv4;
    return s;
}

// One captured packet: when it went out, as milliseconds since kStart, the raw packet with its
// link and optional unicast destination, and the parsed message that tests inspect.
struct Sent {
    milliseconds at;
    mdns::Packet packet;
    Message message;
};

// One responder on fake links with a fake clock; the clock moves only forwards.
struct Harness {
    // Defaults to the loopback link only; tests that need unicast probing or legacy unicast
    // replies pass the LAN address instead.
    explicit Harness(std::vector<mdns::LocalAddress> addresses = {loopback_address()}) {
        links.addresses = std::move(addresses);
    }

    mdns::LinkSet links;
    // With high false the jitter returns the low end of each range it is asked for, and with high
    // true the high end; asked records every range requested, so tests can check which delays were
    // drawn.
    FixedJitter jitter;
    mdns::EventStream events = std::make_shared<mdns::EventStream::element_type>();
    // Members are initialised in declaration order, so links, jitter and events already exist when
    // this initializer hands them to the responder.
    mdns::ServiceResponder responder{links, mdns::kDefaultPort, events, jitter.function()};
    // Every time in these tests is an offset from kStart, and the clock only moves forward.
    mdns::Time now = kStart;
    std::vector<int> probes; // when probes went out, in run_pair

    // Registers the service under instance_name + "." + service_type, for example "Box" followed
    // by kType. ASSERT_TRUE returns from this void helper early if the responder refuses.
    void add(const mdns::ServiceDescription& d = box()) {
        auto full = d.instance_name + "." + d.service_type;
        ASSERT_TRUE(responder.add(d, full, now));
    }
    // Every packet from one step gets the same timestamp. The outbox is cleared so that the next
    // step does not capture these packets again.
    void collect(mdns::Outbox& out, std::vector<Sent>& sent) const {
        for (auto& p : out)
            sent.push_back({since_start(now), p, parsed(p)});
        out.clear();
    }
    // Runs the responder at each time it asks to be woken, up to and including until.
    std::vector<Sent> run_until(milliseconds until) {
        std::vector<Sent> sent;
        mdns::Outbox out;
        // The bound is inclusive, so a send due exactly at until is still captured.
        while (now <= kStart + until) {
            responder.run(now, out);
            responder.flush(now, out);
            collect(out, sent);
            // Asking next_wake with a cap of until + 1 ms means that, when nothing is scheduled,
            // the clock jumps past until and the loop ends; for until = 20 s the cap is kStart +
            // 20001 ms. Taking the max with now + 1 ms keeps the clock moving even if the
            // responder asks to be woken at the current time again.
            now = std::max(responder.next_wake(kStart + until + 1ms), now + 1ms);
        }
        return sent;
    }
    // Runs up to just before at, then hands the responder a query from a port.
    std::vector<Sent> query_at(milliseconds at, const Message& m, const mdns::LocalAddress& on,
                               std::uint16_t from_port = mdns::kDefaultPort) {
        // Everything due before the query is captured first. The clock is then set to exactly at,
        // so the query lands at that moment.
        auto sent = run_until(at - 1ms);
        now = kStart + at;
        mdns::Outbox out;
        // The source port decides how the query is treated: 5353 is a normal querier, and any
        // other port, such as 40000 in the tests below, is treated as a legacy querier.
        mdns::Endpoint from{{false, {192, 168, 1, 20}, 0}, from_port};
        // Only an immediate reply is captured here; delayed answers appear in a later run_until.
        responder.handle_query(m, link_of(on), from, now, out);
        collect(out, sent);
        return sent;
    }
    // Whatever the responder sends before the record is heard is discarded.
    void hear_at(milliseconds at, const Record& r, const mdns::LocalAddress& on) {
        run_until(at - 1ms);
        now = kStart + at;
        responder.handle_answer(r, link_of(on), now);
    }
    // Non-blocking drain: the stream is emptied, so a second call returns only events raised
    // since.
    std::vector<mdns::ResponderEvent> drain_events() const {
        std::vector<mdns::ResponderEvent> out;
        while (auto e = events->try_take())
            out.push_back(*e);
        return out;
    }
};

// A probe is a query that carries the proposed records in its authority section; ordinary queries
// have none.
bool is_probe(const Sent& s) {
    return !s.message.is_response() && !s.message.authorities.empty();
}

// Send times of matching packets in send order, so a whole schedule compares as one vector.
std::vector<int> times(const std::vector<Sent>& sent, const std::function<bool(const Sent&)>& f) {
    std::vector<int> out;
    for (const auto& s : sent)
        if (f(s)) out.push_back(static_cast<int>(s.at.count()));
    return out;
}

// Builds a single class-IN question with the unicast-response bit clear; known answers go in the
// answer section.
Message query(const std::string& owner, std::uint16_t type, std::vector<Record> known = {}) {
    Message m;
    m.questions.push_back({name(owner), type, mdns::kClassIn, false});
    m.answers = std::move(known);
    return m;
}

// Mirrors the records box() should publish. The PTR's owner is the service type and it points at
// the instance. SRV has a lifetime of 120 and the rest 4500. Every type except PTR carries the
// cache-flush bit.
Record ours(std::uint16_t type) {
    Record r = record(type == rr::PTR ? kType : kInstance, type, type == rr::SRV ? 120 : 4500);
    r.cache_flush = type != rr::PTR;
    if (type == rr::PTR) r.target = name(kInstance);
    if (type == rr::SRV) {
        r.port = 7000;
        r.target = name("box.local.");
    }
    if (type == rr::TXT) r.txt = {"v=1"};
    return r;
}

TEST(MdnsResponder, ProbesThreeTimesThenAnnouncesTwice) {
    struct Case {
        const char* why;
        bool high;
        mdns::LocalAddress on;
        std::vector<int> probes, announcements;
        bool first_probe_unicast;
    };
    // Low jitter puts the probes at 0, 250 and 500 ms, the first announcement 250 ms after the
    // last probe at 750, and the second one second later at 1750. High jitter shifts the whole
    // schedule by 250 ms. Only on the LAN link does the first probe request a unicast reply.
    const Case cases[] = {
        {"shortest first wait", false, loopback_address(), {0, 250, 500}, {750, 1750}, false},
        {"longest first wait", true, loopback_address(), {250, 500, 750}, {1000, 2000}, false},
        {"a LAN link asks for unicast answers first",
         false,
         lan_address(),
         {0, 250, 500},
         {750, 1750},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Harness h({c.on});
        h.jitter.high = c.high;
        h.add();
        const auto sent = h.run_until(20s);
        EXPECT_EQ(times(sent, is_probe), c.probes);
        EXPECT_EQ(times(sent, [](const Sent& s) { return s.message.is_response(); }),
                  c.announcements);
        // The jitter is consulted once, for the initial 0–250 ms wait; later intervals are fixed.
        EXPECT_EQ(h.jitter.asked, (std::vector<std::pair<int, int>>{{0, 250}}));
        for (const auto& s : sent)
            if (is_probe(s)) {
                const bool first = s.at.count() == c.probes.front();
                EXPECT_EQ(s.message.questions.at(0).unicast_response,
                          first && c.first_probe_unicast);
                // The host name is probed in the same packet as the instance, as the second
                // question.
                EXPECT_EQ(s.message.questions.at(1).name.text(), "box.local.");
            }
        const auto events = h.drain_events();
        // Two announcements go out, but only one Announced event is raised.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, mdns::ResponderEvent::Kind::Announced);
        EXPECT_EQ(events[0].text, kInstance);
    }
}

TEST(MdnsResponder, AnnouncesEveryRecordWithItsLifetime) {
    Harness h;
    h.add();
    const auto sent = h.run_until(1s);
    ASSERT_FALSE(sent.empty());
    const auto& announcement = sent.back().message;
    ASSERT_TRUE(announcement.is_response());
    struct Want {
        std::uint16_t type;
        const char* owner;
        std::uint32_t ttl;
        bool flush;
    };
    // Expected order: the service PTR, the service-enumeration PTR, SRV, TXT, then the host's A
    // record. Only the two shared PTRs lack cache-flush, and only SRV and A have the shorter 120
    // lifetime.
    const Want wants[] = {{rr::PTR, "_pontivex._tcp.local.", 4500, false},
                          {rr::PTR, "_services._dns-sd._udp.local.", 4500, false},
                          {rr::SRV, "Box._pontivex._tcp.local.", 120, true},
                          {rr::TXT, "Box._pontivex._tcp.local.", 4500, true},
                          {rr::A, "box.local.", 120, true}};
    ASSERT_EQ(announcement.answers.size(), std::size(wants));
    for (std::size_t i = 0; i < std::size(wants); ++i) {
        SCOPED_TRACE(i);
        const auto& r = announcement.answers[i];
        EXPECT_EQ(r.type, wants[i].type);
        EXPECT_EQ(r.name.text(), wants[i].owner);
        EXPECT_EQ(r.ttl, wants[i].ttl);
        EXPECT_EQ(r.cache_flush, wants[i].flush);
    }
    // On the loopback link the A record carries that link's own 127.x address.
    EXPECT_EQ(announcement.answers[4].address[0], 127) << "the loopback address on loopback";
}

TEST(MdnsResponder, AnswersAfterTheirDelaysAndWithinTheRateLimits) {
    Message probe = query(kInstance, rr::ANY);
    probe.answers.clear();
    // The probe proposes our own SRV in its authorities, so the responder must defend the name.
    probe.authorities = {ours(rr::SRV)};
    Message truncated = query(kType, rr::PTR);
    // A truncated query means more known answers may follow, which is why this case expects the
    // longer 400–500 ms delay.
    truncated.flags = mdns::kFlagTruncated;
    // The PTR lifetime is 4500, so 2250 is exactly half and suppresses the answer, while 2249 does
    // not.
    auto known_ptr = [](std::uint32_t ttl) {
        Record r = ours(rr::PTR);
        r.ttl = ttl;
        return r;
    };
    struct Case {
        const char* why;
        int at; // the announcements went out at 750 and 1750 ms
        Message query;
        mdns::LocalAddress on;
        std::uint16_t from_port;
        int answered_after; // -1: no answer
        std::vector<std::pair<int, int>> delays_asked;
        bool unicast;
    };
    const auto lo = loopback_address(), lan = lan_address();
    // The last announcement went out at 1750. A shared answer at 2700 would go at 2720, within a
    // second of it, so it is withheld; at 2800 it goes at 2820. A probe is defended from 1750 +
    // 250 = 2000 ms on. A legacy querier on the LAN gets a unicast reply at once, even at 1800,
    // whereas a legacy querier on loopback and a question in class 3 get no answer at all.
    const Case cases[] = {
        {"shared record, 20-120 ms later",
         2800,
         query(kType, rr::PTR),
         lo,
         5353,
         20,
         {{20, 120}},
         false},
        {"within a second of the last multicast",
         2700,
         query(kType, rr::PTR),
         lo,
         5353,
         -1,
         {},
         false},
        {"unique record at once", 2800, query(kInstance, rr::SRV), lo, 5353, 0, {}, false},
        {"known answer with half its lifetime",
         2800,
         query(kType, rr::PTR, {known_ptr(2250)}),
         lo,
         5353,
         -1,
         {},
         false},
        {"known answer below half its lifetime",
         2800,
         query(kType, rr::PTR, {known_ptr(2249)}),
         lo,
         5353,
         20,
         {{20, 120}},
         false},
        {"truncated query, 400-500 ms later", 2800, truncated, lo, 5353, 400, {{400, 500}}, false},
        {"probe defended 250 ms after a multicast", 2000, probe, lo, 5353, 0, {}, false},
        {"probe within 250 ms", 1999, probe, lo, 5353, -1, {}, false},
        {"legacy querier on a LAN: unicast at once",
         1800,
         query(kInstance, rr::SRV),
         lan,
         40000,
         0,
         {},
         true},
        {"legacy querier on loopback: no answer",
         2800,
         query(kInstance, rr::SRV),
         lo,
         40000,
         -1,
         {},
         false},
        {"a query in another class",
         2800,
         Message{0, 0, {{name(kType), rr::PTR, 3, false}}, {}, {}, {}},
         lo,
         5353,
         -1,
         {},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Harness h({lo, lan});
        h.add();
        // Both announcements are out by this point, and asked is cleared so that only the delays
        // drawn for the query are compared.
        h.run_until(2s - 1ms);
        h.jitter.asked.clear();
        auto sent = h.query_at(milliseconds{c.at}, c.query, c.on, c.from_port);
        auto later = h.run_until(milliseconds{c.at + 1000});
        sent.insert(sent.end(), later.begin(), later.end());
        // Keeps only responses sent at or after the query on the query's own link, so earlier
        // announcements and traffic on the other link are not counted.
        const auto answers = times(sent, [&](const Sent& s) {
            return s.message.is_response() && s.at.count() >= c.at &&
                   s.packet.link.ifindex == c.on.ifindex;
        });
        EXPECT_EQ(h.jitter.asked, c.delays_asked);
        if (c.answered_after < 0) {
            EXPECT_TRUE(answers.empty());
            continue;
        }
        // Exactly one answer, arriving exactly answered_after ms after the query.
        ASSERT_EQ(answers, std::vector<int>{c.at + c.answered_after});
        const auto& answer = sent.back();
        // A unicast reply has an explicit destination; a multicast reply has none.
        EXPECT_EQ(answer.packet.to.has_value(), c.unicast);
        if (c.unicast) {
            EXPECT_EQ(answer.packet.to->port, c.from_port);
            EXPECT_EQ(answer.message.questions.size(), 1u) << "the question is echoed";
            for (const auto& r : answer.message.answers) {
                // Replies to a legacy querier cap each lifetime at 10 and clear cache-flush.
                EXPECT_LE(r.ttl, 10u);
                EXPECT_FALSE(r.cache_flush);
            }
        }
    }
}

TEST(MdnsResponder, PointerAnswerCarriesTheInstanceAndHostRecords) {
    Harness h;
    h.add();
    h.run_until(2s);
    // The PTR answer is delayed, so the query itself sends nothing and the answer shows up at 2820
    // in the next run.
    h.query_at(2800ms, query(kType, rr::PTR), loopback_address());
    const auto sent = h.run_until(3s);
    ASSERT_EQ(sent.size(), 1u);
    const auto& m = sent[0].message;
    ASSERT_EQ(m.answers.size(), 1u);
    EXPECT_EQ(m.answers[0].type, rr::PTR);
    // The single PTR answer is accompanied by the instance's SRV, TXT, host A and NSEC records in
    // the additional section.
    for (auto type : {rr::SRV, rr::TXT, rr::A, rr::NSEC})
        EXPECT_TRUE(has_type(m.additionals, type)) << type;
}

TEST(MdnsResponder, AnswerHeardFromAnotherResponderIsNotRepeated) {
    Harness h;
    h.add();
    h.run_until(2s);
    h.query_at(2800ms, query(kType, rr::PTR), loopback_address());
    auto heard = ours(rr::PTR);
    // 2250 is half of the PTR's 4500 lifetime.
    heard.ttl = 2250; // half our lifetime is enough
    // Another responder's identical answer, heard at 2810 before our answer is due at 2820,
    // cancels ours.
    h.hear_at(2810ms, heard, loopback_address());
    EXPECT_TRUE(h.run_until(4s).empty());
}

TEST(MdnsResponder, DeniesTypesAnOwnedNameLacks) {
    // Builds a DNS wire name: each label is prefixed by its length and a zero byte ends the name,
    // so {"box","local"} gives 3 b o x 5 l o c a l 0.
    auto name_wire = [](std::initializer_list<std::string> labels) {
        std::vector<std::uint8_t> out;
        for (const auto& l : labels) {
            out.push_back(static_cast<std::uint8_t>(l.size()));
            out.insert(out.end(), l.begin(), l.end());
        }
        out.push_back(0);
        return out;
    };
    struct Case {
        const char* why;
        Message query;
        std::string owner;
        std::vector<std::uint8_t> raw; // next name, then window 0 with its bitmap
    };
    auto host_raw = name_wire({"box", "local"});
    // Window 0, bitmap length 1, and 0x40 sets the bit for type 1, which is A.
    host_raw.insert(host_raw.end(), {0, 1, 0x40}); // A only
    auto instance_raw = name_wire({"Box", "_pontivex", "_tcp", "local"});
    // Window 0, bitmap length 5. 0x80 in byte 2 marks type 16 (TXT) and 0x40 in byte 4 marks type
    // 33 (SRV).
    instance_raw.insert(instance_raw.end(), {0, 5, 0, 0, 0x80, 0, 0x40}); // TXT and SRV
    const Case cases[] = {
        {"host without IPv6", query("box.local.", rr::AAAA), "box.local.", host_raw},
        {"instance without an address", query(kInstance, rr::A), kInstance, instance_raw},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Harness h;
        h.add();
        h.run_until(2s);
        h.query_at(2800ms, c.query, loopback_address());
        const auto sent = h.run_until(4s);
        // The denial goes out at 2800 + 20 ms, the low end of the shared-answer delay.
        ASSERT_EQ(times(sent, [](auto&) { return true; }), std::vector<int>{2820})
            << "a denial waits like a shared answer";
        const auto& nsec = sent[0].message.answers.at(0);
        EXPECT_EQ(nsec.type, rr::NSEC);
        EXPECT_EQ(nsec.name.text(), c.owner);
        EXPECT_TRUE(nsec.cache_flush);
        EXPECT_EQ(nsec.raw, c.raw);
    }
}

TEST(MdnsResponder, ConflictingRecordsRenameWhileProbingAndReprobeAfterwards) {
    Record other_srv = ours(rr::SRV);
    other_srv.port = 9999;
    Record other_a = record("box.local.", rr::A, 120);
    other_a.address = {127, 0, 0, 2};
    Record same_a = other_a;
    same_a.address = {127, 0, 0, 1};
    Record goodbye = other_srv;
    goodbye.ttl = 0;
    struct Case {
        const char* why;
        int at;
        Record heard;
        std::vector<std::string> renamed; // NameChanged texts
        std::string probed_instance, probed_host;
        int next_probe;
    };
    // A conflict heard at 100 ms, during probing, renames the instance to "Box (2)" or the host to
    // "box-2.local." and restarts probing at once. The NameChanged event carries the instance name
    // even when only the host changed. Matching data and a goodbye leave the next probe at 250. A
    // conflict heard at 3000, after announcing, renames nothing but probes again immediately.
    const Case cases[] = {
        {"instance taken while probing",
         100,
         other_srv,
         {"Box (2)._pontivex._tcp.local."},
         "Box (2)._pontivex._tcp.local.",
         "box.local.",
         100},
        {"host taken while probing", 100, other_a, {kInstance}, kInstance, "box-2.local.", 100},
        {"same data is no conflict", 100, same_a, {}, kInstance, "box.local.", 250},
        {"a goodbye is no conflict", 100, goodbye, {}, kInstance, "box.local.", 250},
        {"taken after announcing: probe again first",
         3000,
         other_srv,
         {},
         kInstance,
         "box.local.",
         3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Harness h;
        h.add();
        h.hear_at(milliseconds{c.at}, c.heard, loopback_address());
        const auto sent = h.run_until(milliseconds{c.at + 300});
        std::vector<std::string> renamed;
        for (const auto& e : h.drain_events())
            if (e.kind == mdns::ResponderEvent::Kind::NameChanged) renamed.push_back(e.text);
        EXPECT_EQ(renamed, c.renamed);
        const auto probes = times(sent, is_probe);
        ASSERT_FALSE(probes.empty());
        EXPECT_EQ(probes.front(), c.next_probe);
        // hear_at discarded everything before the conflict, so the first captured packet is the
        // probe being checked.
        const auto& probe = sent.front().message;
        EXPECT_EQ(probe.questions.at(0).name.text(), c.probed_instance);
        EXPECT_EQ(probe.questions.at(1).name.text(), c.probed_host);
    }
}

TEST(MdnsResponder, FifteenConflictsInTenSecondsPauseProbingForFiveSeconds) {
    Harness h;
    h.add();
    for (int i = 0; i < 15; ++i) {
        Record r = ours(rr::SRV);
        // Each conflict targets the name the previous one forced, so after i conflicts the
        // instance is called "Box (i+1)", and after all fifteen it is "Box (16)".
        r.name = name(i == 0 ? kInstance : "Box (" + std::to_string(i + 1) + ")." + kType);
        r.port = 9999;
        h.hear_at(milliseconds{100 + 100 * i}, r, loopback_address());
    }
    const auto events = h.drain_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().text, "Box (16)._pontivex._tcp.local.");
    const auto probes = times(h.run_until(10s), is_probe);
    ASSERT_FALSE(probes.empty());
    // The fifteenth conflict lands at 1500 ms, and the next probe then waits the full 5000 ms
    // pause.
    EXPECT_EQ(probes.front(), 1500 + 5000);
}

TEST(MdnsResponder, GoodbyeOnlyForAnnouncedInstances) {
    Harness h({loopback_address(), lan_address()});
    h.add();
    mdns::Outbox out;
    // Removal is keyed by the lower-cased full name. Before any announcement it succeeds but sends
    // nothing, and a second removal of the same name fails because the name is gone.
    EXPECT_TRUE(h.responder.remove(mdns::lower_ascii(kInstance), out));
    EXPECT_TRUE(out.empty()) << "never announced: nothing to take back";
    EXPECT_FALSE(h.responder.remove(mdns::lower_ascii(kInstance), out));

    h.add();
    h.run_until(2s);
    // After announcing on both links, remove_all sends one goodbye per link carrying all five
    // records with lifetime 0, and nothing is sent afterwards.
    h.responder.remove_all(out);
    ASSERT_EQ(out.size(), 2u) << "one goodbye on each link";
    for (const auto& p : out) {
        const auto m = parsed(p);
        EXPECT_EQ(m.answers.size(), 5u);
        for (const auto& r : m.answers)
            EXPECT_EQ(r.ttl, 0u);
    }
    EXPECT_TRUE(h.run_until(5s).empty());
}

// Two responders on one loopback link, each hearing what the other sends, stepped a
// millisecond at a time.
void run_pair(Harness& a, Harness& b, milliseconds until) {
    // Both harnesses share a.now; b.now is kept equal only for bookkeeping.
    while (a.now <= kStart + until) {
        mdns::Outbox sent[2];
        Harness* both[2] = {&a, &b};
        for (int i = 0; i < 2; ++i) {
            // Both responders run before anything is delivered, so packets sent in the same
            // millisecond cross without either side seeing the other's first.
            both[i]->responder.run(a.now, sent[i]);
            both[i]->responder.flush(a.now, sent[i]);
        }
        for (int i = 0; i < 2; ++i) {
            Harness& to = *both[1 - i];
            mdns::Outbox ignored;
            for (const auto& p : sent[i]) {
                const auto m = parsed(p);
                // Any packet carrying authorities counts as a probe of its sender, recorded in ms
                // since start.
                if (!m.authorities.empty())
                    both[i]->probes.push_back(static_cast<int>(since_start(a.now).count()));
                if (!m.is_response()) {
                    // Replies that a delivered query provokes go into the answering side's outbox;
                    // if that side's packets are delivered later in this step, the replies go with
                    // them.
                    to.responder.handle_query(m, p.link, {{}, mdns::kDefaultPort}, a.now, ignored);
                    continue;
                }
                // Every record of a response, from both the answer and the additional sections, is
                // delivered as an overheard answer.
                for (const auto* section : {&m.answers, &m.additionals})
                    for (const auto& r : *section)
                        to.responder.handle_answer(r, p.link, a.now);
            }
            if (!ignored.empty())
                sent[1 - i].insert(sent[1 - i].end(), ignored.begin(), ignored.end());
        }
        a.now += 1ms;
        b.now = a.now;
    }
}

// Drains the whole event stream and keeps only the texts of events of the given kind; every other
// event is lost.
std::vector<std::string> texts(const Harness& h, mdns::ResponderEvent::Kind kind) {
    std::vector<std::string> out;
    for (const auto& e : h.drain_events())
        if (e.kind == kind) out.push_back(e.text);
    return out;
}

TEST(MdnsResponder, SecondClaimOfANameIsRenamed) {
    Harness a, b;
    a.add(box(7000));
    // a finishes probing and announcing alone before b appears.
    run_pair(a, b, 3s);
    auto other = box(7001);
    other.host_name = "other.local.";
    // b claims the same instance name with a different port and host, so a's defence forces b to
    // rename.
    b.add(other);
    run_pair(a, b, 8s);
    EXPECT_EQ(texts(a, mdns::ResponderEvent::Kind::NameChanged), std::vector<std::string>{});
    const auto b_events = b.drain_events();
    ASSERT_EQ(b_events.size(), 2u);
    EXPECT_EQ(b_events[0].kind, mdns::ResponderEvent::Kind::NameChanged);
    EXPECT_EQ(b_events[0].text, "Box (2)._pontivex._tcp.local.");
    EXPECT_EQ(b_events[1].kind, mdns::ResponderEvent::Kind::Announced);
    EXPECT_EQ(b_events[1].text, b_events[0].text);
}

TEST(MdnsResponder, SimultaneousProbesLeaveTheLaterRecordsTheName) {
    Harness a, b;
    // Both responders probe together, and the conflict is settled by comparing their records: b's
    // SRV port 7001 sorts after 7000, so b keeps the name and a is renamed.
    auto other = box(7001); // the same TXT, a larger port: b's records sort later
    other.host_name = "other.local.";
    a.add(box(7000));
    b.add(other);
    run_pair(a, b, 10s);
    EXPECT_EQ(b.probes, (std::vector<int>{0, 250, 500}));
    ASSERT_GE(a.probes.size(), 2u);
    // a would wait a second after losing; b announces at 750 first, and a, renamed, probes again
    // on the next step.
    EXPECT_EQ(a.probes[1], 751);
    EXPECT_EQ(texts(b, mdns::ResponderEvent::Kind::Announced), std::vector<std::string>{kInstance});
    EXPECT_EQ(texts(a, mdns::ResponderEvent::Kind::Announced),
              std::vector<std::string>{"Box (2)._pontivex._tcp.local."});
}

TEST(MdnsResponder, LinkChangesProbeOnNewLinksAndAnnounceAgainOtherwise) {
    struct Case {
        const char* why;
        bool added;
        bool probes;
    };
    // A new link leads to probing again at once at 6 s, whereas a lost link leads only to a fresh
    // announcement at the same moment.
    for (const auto& c : {Case{"a link added", true, true}, Case{"a link gone", false, false}}) {
        SCOPED_TRACE(c.why);
        Harness h;
        h.add();
        h.run_until(5s);
        // The clock jumps straight from the end of the 5 s run to 6 s.
        h.now = kStart + 6s;
        h.responder.links_changed(c.added, h.now);
        const auto sent = h.run_until(6s + 100ms);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.front().at, 6s);
        EXPECT_EQ(is_probe(sent.front()), c.probes);
    }
}

} // namespace
