// The browsing side of the mDNS engine and its cache on a fake clock: query back-off, resolving
// instances, refresh queries before records expire, known answers, cache flushes and goodbyes.
#include <gtest/gtest.h>

#include <algorithm>

#include "mdns_cache.hpp"
#include "mdns_fixture.hpp"
#include "mdns_querier.hpp"

namespace {

using namespace mdns_test;

// Builds the PTR record that points the browsed type at an instance; a TTL of 0 makes it a
// goodbye, which the resolve test uses to get a Removed event.
Record ptr(const std::string& instance = kInstance, std::uint32_t ttl = 4500) {
    Record r = record(kType, rr::PTR, ttl);
    r.target = name(instance);
    return r;
}
// SRV with the cache-flush bit and a 120 s TTL, much shorter than the 4500 s of the PTR and TXT
// records, so it is the one that gets refreshed and then expires in the lifetime test.
Record srv(std::uint16_t port = 7000) {
    Record r = record(kInstance, rr::SRV, 120);
    r.cache_flush = true;
    r.port = port;
    r.target = name("box.local.");
    return r;
}
Record txt(std::string value = "v=1") {
    Record r = record(kInstance, rr::TXT, 4500);
    r.cache_flush = true;
    r.txt = {std::move(value)};
    return r;
}
// The host parameter lets a test add an A record that no SRV points at, so it can check that such
// a record is never refreshed.
Record a(std::uint8_t last = 7, const std::string& host = "box.local.") {
    Record r = record(host, rr::A, 120);
    r.cache_flush = true;
    r.address = {192, 168, 1, last};
    return r;
}

// Does what the engine does on a fake clock: one LAN link, fixed jitter, and a cache shared with
// the querier. The querier is declared after cache and links so that both exist before it is built
// from them.
struct Harness {
    mdns::LinkSet links{{lan_address()}, false};
    FixedJitter jitter;
    mdns::Cache cache;
    mdns::Querier querier{cache, links, jitter.function()};
    mdns::Time now = kStart;
    std::vector<std::pair<int, Message>> sent; // when, what

    mdns::BrowseStream browse() {
        auto stream = querier.browse(kType, now);
        EXPECT_TRUE(stream);
        return stream ? *stream : nullptr;
    }
    // Runs as the engine does at each time something is due, up to and including until.
    void run_until(milliseconds until) {
        // Each pass expires the cache, lets the querier react to it, and collects what it sends.
        // The next time is the earliest wake of querier and cache, capped at until + 1 ms. It
        // moves forward at least 1 ms so that a wake that is due now cannot stall the loop.
        while (now <= kStart + until) {
            mdns::Outbox out;
            cache.expire(now);
            querier.update(now);
            querier.run(now, out);
            for (const auto& p : out)
                sent.emplace_back(static_cast<int>(since_start(now).count()), parsed(p));
            const auto limit = kStart + until + 1ms;
            now = std::max(cache.next_wake(querier.next_wake(limit)), now + 1ms);
        }
    }
    // Runs everything that falls due before at, then delivers the records on the LAN interface at
    // exactly at. The caller's next run_until(at) is what lets the querier react to them.
    void hear_at(milliseconds at, const std::vector<Record>& records) {
        run_until(at - 1ms);
        now = kStart + at;
        for (const auto& r : records)
            cache.insert(r, lan_address().ifindex, now);
    }
    // When a question for owner and type went out.
    std::vector<int> asked(const std::string& owner, std::uint16_t type) const {
        std::vector<int> out;
        for (const auto& [at, m] : sent)
            for (const auto& q : m.questions)
                if (q.type == type && q.name.text() == owner) out.push_back(at);
        return out;
    }
};

// Takes every event queued so far without waiting, leaving the stream empty.
std::vector<mdns::BrowseEvent> drain(const mdns::BrowseStream& s) {
    std::vector<mdns::BrowseEvent> out;
    while (auto e = s->try_take())
        out.push_back(*e);
    return out;
}

// Only the first query is jittered, with one draw from 0 to 120 ms. The gaps then double from 1 s:
// 0, 1000, 3000, 7000… or the same shifted by 120 ms. After five hours the gap has reached its cap
// of one hour.
TEST(MdnsQuerier, BrowseQueriesDoubleTheirIntervalUpToAnHour) {
    struct Case {
        const char* why;
        bool high;
        std::vector<int> first;
    };
    const Case cases[] = {
        {"shortest first wait", false, {0, 1000, 3000, 7000, 15000, 31000}},
        {"longest first wait", true, {120, 1120, 3120, 7120, 15120, 31120}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Harness h;
        h.jitter.high = c.high;
        h.browse();
        h.run_until(5h);
        const auto at = h.asked(kType, rr::PTR);
        ASSERT_GT(at.size(), c.first.size());
        EXPECT_EQ(std::vector<int>(at.begin(), at.begin() + 6), c.first);
        EXPECT_EQ(at[at.size() - 1] - at[at.size() - 2], 3600 * 1000);
        EXPECT_EQ(h.jitter.asked, (std::vector<std::pair<int, int>>{{0, 120}}));
    }
}

// A change of links restarts the back-off from its first 1 s step, counted from the moment of the
// change.
TEST(MdnsQuerier, ChangedLinksAskAgainAtOnce) {
    Harness h;
    h.browse();
    h.run_until(20s);
    h.querier.links_changed(h.now);
    const auto from = static_cast<int>(since_start(h.now).count());
    h.run_until(25s);
    const auto at = h.asked(kType, rr::PTR);
    EXPECT_EQ(std::vector<int>(at.end() - 3, at.end()),
              (std::vector<int>{from, from + 1000, from + 3000}));
}

// The PTR at 50 ms starts SRV and TXT questions on the doubling schedule. The SRV at 8.1 s stops
// the SRV questions, and the next resolve round at 15.05 s asks for the host's A record. An event
// comes only once an address completes the instance.
TEST(MdnsQuerier, ResolvesInstancesAndReportsChangesAndGoodbyes) {
    Harness h;
    auto events = h.browse();
    h.hear_at(50ms, {ptr()});
    h.run_until(8s);
    EXPECT_TRUE(drain(events).empty()) << "a pointer alone resolves nothing";
    EXPECT_EQ(h.asked(kInstance, rr::SRV), (std::vector<int>{50, 1050, 3050, 7050}));
    EXPECT_EQ(h.asked(kInstance, rr::TXT), h.asked(kInstance, rr::SRV));

    h.hear_at(8100ms, {srv(), txt()});
    h.run_until(15100ms);
    EXPECT_TRUE(drain(events).empty()) << "no address yet";
    EXPECT_EQ(h.asked("box.local.", rr::A), std::vector<int>{15050}) << "at the next resolve";
    EXPECT_EQ(h.asked(kInstance, rr::SRV).size(), 4u) << "SRV is known now";

    h.hear_at(16s, {a(7)});
    h.run_until(16s);
    auto got = drain(events);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, mdns::BrowseEvent::Kind::Resolved);
    EXPECT_EQ(got[0].full_name, kInstance);
    EXPECT_EQ(got[0].service_type, kType);
    EXPECT_EQ(got[0].port, 7000);
    ASSERT_EQ(got[0].txt.size(), 1u);
    EXPECT_EQ(got[0].txt[0].first, "v");
    ASSERT_EQ(got[0].addresses.size(), 1u);
    EXPECT_EQ(got[0].addresses[0].bytes[3], 7);
    EXPECT_EQ(got[0].addresses[0].scope_id, lan_address().ifindex);

    h.hear_at(17s, {srv(), txt(), a(7)});
    h.run_until(17s);
    EXPECT_TRUE(drain(events).empty()) << "the same again is no change";

    h.hear_at(19s, {txt("v=2")}); // flushes the older TXT record
    h.run_until(19s);
    got = drain(events);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].txt.at(0).second, (std::vector<std::uint8_t>{'2'}));

    h.hear_at(20s, {ptr(kInstance, 0)});
    h.run_until(20s);
    got = drain(events);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, mdns::BrowseEvent::Kind::Removed);
    EXPECT_EQ(got[0].full_name, kInstance);
}

// Resolve questions double like browse questions but level off at one minute between them.
TEST(MdnsQuerier, ResolveQueriesBackOffToAMinute) {
    Harness h;
    h.browse();
    h.hear_at(50ms, {ptr()});
    h.run_until(10min);
    const auto at = h.asked(kInstance, rr::SRV);
    ASSERT_GT(at.size(), 8u);
    EXPECT_EQ(at[at.size() - 1] - at[at.size() - 2], 60 * 1000);
}

// For the 120 s records heard at 0.5 s, 80, 85, 90 and 95 % of the lifetime give 96, 102, 108 and
// 114 s. By 130 s the SRV and both A records (gone at 120.5 s) have expired.
TEST(MdnsQuerier, RefreshesFollowedRecordsAt80To95PercentOfTheirLifetime) {
    Harness h;
    h.browse();
    h.hear_at(500ms, {ptr(), srv(), txt(), a(7), a(9, "elsewhere.local.")});
    h.run_until(130s);
    const std::vector<int> stages = {500 + 96000, 500 + 102000, 500 + 108000, 500 + 114000};
    EXPECT_EQ(h.asked(kInstance, rr::SRV), stages);
    EXPECT_EQ(h.asked("box.local.", rr::A), stages);
    EXPECT_TRUE(h.asked("elsewhere.local.", rr::A).empty()) << "nobody follows it";
    EXPECT_EQ(h.cache.size(), 2u) << "the PTR and TXT records outlive the others";
}

TEST(MdnsQuerier, QueriesCarryKnownAnswersWithMoreThanHalfTheirLifetime) {
    Harness h;
    h.browse();
    std::vector<Record> many;
    for (int i = 0; i < 60; ++i)
        many.push_back(ptr("Instance number " + std::to_string(i) + "." + kType));
    h.hear_at(500ms, many);
    Record old = ptr("Old." + kType, 100);
    h.hear_at(600ms, {old});
    h.sent.clear();
    h.run_until(70s); // browse queries at 1, 3, 7, 15, 31 and 63 s
    // The known answers of the browse query at a time; all but the last packet are truncated.
    auto known_at = [&](int at) {
        // A batch begins with the message that carries the questions and takes in the
        // question-less continuation packets sent at the same time.
        std::vector<Message> batch;
        for (const auto& [when, m] : h.sent)
            if (when == at && !m.questions.empty() == batch.empty()) batch.push_back(m);
        std::vector<std::string> known;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            EXPECT_EQ((batch[i].flags & mdns::kFlagTruncated) != 0, i + 1 < batch.size());
            for (const auto& r : batch[i].answers) {
                EXPECT_FALSE(r.cache_flush);
                known.push_back(r.target.labels.front());
            }
        }
        EXPECT_GT(batch.size(), 1u) << "sixty answers do not fit one packet";
        return known;
    };
    auto old_in = [](const std::vector<std::string>& v) {
        return std::find(v.begin(), v.end(), "Old") != v.end();
    };
    const auto early = known_at(1000), late = known_at(63000);
    EXPECT_EQ(early.size(), 61u);
    EXPECT_TRUE(old_in(early)) << "99.4 s of 100 left";
    EXPECT_EQ(late.size(), 60u);
    EXPECT_FALSE(old_in(late)) << "37.6 s of 100 left";
}

// a(2) arrives 0.5 s after a(1), within its one second of grace, so the flush spares it. a(4) at 2
// s is more than a second after both, so it flushes them. They stay hidden from each() but are
// counted by size() until 3 s.
TEST(MdnsCache, FlushesGoodbyesAndLimits) {
    const unsigned lan = lan_address().ifindex;
    auto addresses = [&](const mdns::Cache& c) {
        std::vector<int> out;
        c.each(name("box.local."), rr::A,
               [&](const mdns::CacheEntry& e) { out.push_back(e.rec.address[3]); });
        std::sort(out.begin(), out.end());
        return out;
    };
    mdns::Cache c;
    auto t = [](int ms) { return kStart + milliseconds{ms}; };
    c.insert(a(1), lan, t(0));
    c.insert(a(2), lan, t(500));
    EXPECT_EQ(addresses(c), (std::vector<int>{1, 2})) << "a second's grace for the first";
    c.insert(a(3), 9, t(2000));
    EXPECT_EQ(addresses(c), (std::vector<int>{1, 2, 3})) << "another interface flushes nothing";
    c.insert(a(4), lan, t(2000));
    EXPECT_EQ(addresses(c), (std::vector<int>{3, 4}));
    EXPECT_EQ(c.size(), 4u) << "flushed records linger a second";
    c.expire(t(3000));
    EXPECT_EQ(c.size(), 2u);

    // A goodbye hides the record at once but keeps it counted for one second, until 5000 ms.
    Record bye = a(4);
    bye.ttl = 0;
    c.insert(bye, lan, t(4000));
    EXPECT_EQ(addresses(c), std::vector<int>{3});
    c.expire(t(4999));
    EXPECT_EQ(c.size(), 2u);
    c.expire(t(5000));
    EXPECT_EQ(c.size(), 1u);

    Record chaos = a(5);
    chaos.klass = 3;
    c.insert(chaos, lan, t(5000));
    EXPECT_EQ(c.size(), 1u) << "only class IN";
    // 122000 ms is the end of a(3)'s 120 s TTL, counted from its insertion at 2000 ms.
    c.expire(t(2000 + 120 * 1000));
    EXPECT_EQ(c.size(), 0u) << "gone at the end of its TTL";

    EXPECT_TRUE(c.take_changed());
    EXPECT_FALSE(c.take_changed());
}

// With the cache full, I7 has 60 s left and every other entry 4500 s, so the newcomer evicts I7
// and the size stays at the limit.
TEST(MdnsCache, FullCacheDropsTheRecordClosestToExpiry) {
    mdns::Cache c;
    for (std::size_t i = 0; i < mdns::Cache::kMaxEntries; ++i) {
        Record r = ptr("I" + std::to_string(i) + "." + kType, i == 7 ? 60 : 4500);
        c.insert(r, 1, kStart);
    }
    c.insert(ptr("Newcomer." + kType), 1, kStart);
    EXPECT_EQ(c.size(), mdns::Cache::kMaxEntries);
    std::vector<std::string> seen;
    c.each(name(kType), rr::PTR, [&](const mdns::CacheEntry& e) {
        if (e.rec.target.labels.front() == "I7" || e.rec.target.labels.front() == "Newcomer")
            seen.push_back(e.rec.target.labels.front());
    });
    EXPECT_EQ(seen, std::vector<std::string>{"Newcomer"});
}

TEST(MdnsCache, ForgetsRecordsOfInterfacesNoLongerInUse) {
    mdns::Cache c;
    c.insert(a(1), 1, kStart);
    c.insert(a(2), 2, kStart);
    // Clears the change flag set by the inserts, so that the later check sees only the drop.
    c.take_changed();
    mdns::LinkSet links{{lan_address()}, false}; // interface 2 only
    c.drop_unreachable(links);
    EXPECT_EQ(c.size(), 1u);
    EXPECT_TRUE(c.take_changed());
}

} // namespace
