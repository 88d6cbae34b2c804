/*
 * Browses service types over the shared Cache. browse adds a type with its event stream. update
 * turns the cached PTR, SRV, TXT and address records into Resolved and Removed events, and does so
 * only when browse or links_changed set dirty_ or the cache reports a change. run collects the due
 * questions, both the doubling browse and resolve queries and the refreshes of records still of
 * interest, and send_query packs them with known answers on each link. next_wake tells when run is
 * next needed.
 */
#include "mdns_querier.hpp"

#include <algorithm>
#include <set>

namespace mdns {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The first browse query waits a random 0 to 120 ms. Later intervals double from one second, up to
// an hour for browsing and up to a minute for resolving.
constexpr int kFirstQueryMaxDelayMs = 120;
constexpr milliseconds kFirstQueryInterval{1000};
constexpr milliseconds kMaxQueryInterval{3600 * 1000};
constexpr milliseconds kMaxResolveInterval{60 * 1000};

} // namespace

// Browsing a type again replaces the earlier browse and its stream. Because the limit is checked
// after that removal, a replacement succeeds even at the limit. dirty_ makes the next update
// report the instances already cached.
px::Result<BrowseStream> Querier::browse(const std::string& type_text, Time now) {
    auto type = Name::from_text(type_text);
    if (!type) return px::fail(px::ErrorKind::InvalidInput, "bad service type");
    std::erase_if(browses_, [&](const Browse& b) { return same_name(b.type, *type); });
    if (browses_.size() >= kMaxBrowses) return px::fail(px::ErrorKind::Other, "too many browses");
    Browse b;
    b.type = *type;
    b.type_text = type_text;
    b.stream = std::make_shared<BrowseStream::element_type>();
    b.next_query = now + jitter_(0, kFirstQueryMaxDelayMs);
    b.interval = kFirstQueryInterval;
    auto stream = b.stream;
    browses_.push_back(std::move(b));
    dirty_ = true;
    return stream;
}

void Querier::stop_browse(const std::string& type_text) {
    auto type = Name::from_text(type_text);
    if (!type) return;
    std::erase_if(browses_, [&](const Browse& b) { return same_name(b.type, *type); });
}

// Restarts every browse's schedule so each type is queried at the next run.
void Querier::links_changed(Time now) {
    dirty_ = true;
    for (auto& b : browses_) {
        b.next_query = now;
        b.interval = kFirstQueryInterval;
    }
}

void Querier::update(Time now) {
    const bool cache_changed = cache_.take_changed();
    if (!dirty_ && !cache_changed) return;
    dirty_ = false;
    for (auto& b : browses_) {
        // Keying by the target's key merges PTRs to the same instance, for example ones learnt on
        // two interfaces. Only the first kMaxInstancesPerBrowse distinct targets are kept.
        std::map<std::string, Name> targets;
        cache_.each(b.type, rr::PTR, [&](const CacheEntry& e) {
            if (targets.size() < kMaxInstancesPerBrowse)
                targets.emplace(e.rec.target.key(), e.rec.target);
        });
        for (auto it = b.instances.begin(); it != b.instances.end();) {
            if (targets.count(it->first)) {
                ++it;
                continue;
            }
            // Removed is sent only for an instance that earlier got a Resolved.
            if (it->second.emitted)
                b.stream->push({BrowseEvent::Kind::Removed,
                                it->second.last.full_name,
                                b.type_text,
                                {},
                                {},
                                0});
            it = b.instances.erase(it);
        }
        for (const auto& [key, target] : targets) {
            auto [it, fresh] = b.instances.try_emplace(key);
            Instance& inst = it->second;
            // A new instance is due for its resolve queries at the next run.
            if (fresh) inst.next_query = now;
            auto event = resolve(b, target);
            if (!event) continue;
            // An unchanged result is not sent again.
            if (inst.emitted && inst.last.port == event->port && inst.last.txt == event->txt &&
                inst.last.addresses == event->addresses && inst.last.full_name == event->full_name)
                continue;
            inst.emitted = true;
            inst.last = *event;
            b.stream->push(std::move(*event));
        }
    }
}

// Resolves only when an SRV, a TXT and at least one address are cached. It uses the newest SRV and
// TXT by receipt time.
std::optional<BrowseEvent> Querier::resolve(const Browse& b, const Name& instance) const {
    const CacheEntry* srv = cache_.newest(instance, rr::SRV);
    const CacheEntry* txt = cache_.newest(instance, rr::TXT);
    if (!srv || !txt) return std::nullopt;
    BrowseEvent ev{
        BrowseEvent::Kind::Resolved, instance.text(), b.type_text, {}, {}, srv->rec.port};
    ev.txt = txt_properties(txt->rec.txt);
    // A addresses come before AAAA. An address learnt on two interfaces appears twice, with
    // different scope_id values.
    for (std::uint16_t type : {rr::A, rr::AAAA}) {
        cache_.each(srv->rec.target, type, [&](const CacheEntry& e) {
            IpAddress a;
            a.v6 = type == rr::AAAA;
            a.bytes = e.rec.address;
            a.scope_id = e.ifindex;
            if (std::find(ev.addresses.begin(), ev.addresses.end(), a) == ev.addresses.end())
                ev.addresses.push_back(a);
        });
    }
    if (ev.addresses.empty()) return std::nullopt;
    return ev;
}

// Names and types whose records we keep fresh: the browsed types' pointers, the instances' SRV
// and TXT records and their hosts' addresses.
std::set<std::string> Querier::interest() const {
    std::set<std::string> out;
    for (const auto& b : browses_) {
        out.insert(name_type_prefix(b.type, rr::PTR));
        cache_.each(b.type, rr::PTR, [&](const CacheEntry& p) {
            out.insert(name_type_prefix(p.rec.target, rr::SRV));
            out.insert(name_type_prefix(p.rec.target, rr::TXT));
            // Dying records are skipped by each, so an instance whose PTR said goodbye stops
            // keeping its SRV, TXT and host addresses fresh.
            cache_.each(p.rec.target, rr::SRV, [&](const CacheEntry& s) {
                out.insert(name_type_prefix(s.rec.target, rr::A));
                out.insert(name_type_prefix(s.rec.target, rr::AAAA));
            });
        });
    }
    return out;
}

void Querier::run(Time now, Outbox& out) {
    std::vector<Question> questions;
    // Each name and type is asked at most once per packet, however many browses or refreshes want
    // it.
    auto ask = [&](const Name& n, std::uint16_t type) {
        for (const auto& q : questions)
            if (q.type == type && same_name(q.name, n)) return;
        questions.push_back({n, type, kClassIn, false});
    };
    for (auto& b : browses_) {
        // With a 1 s start, queries go out at 0, 1, 3 and 7 s and so on, until the gap reaches
        // 3600 s.
        if (now >= b.next_query) {
            ask(b.type, rr::PTR);
            b.next_query = now + b.interval;
            b.interval = std::min(b.interval * 2, kMaxQueryInterval);
        }
        for (auto& entry : b.instances) {
            const std::string& key = entry.first; // a plain reference: lambdas below capture it
            Instance& inst = entry.second;
            // Resolved instances are not queried here; their records are kept up by refreshes
            // instead.
            if (inst.emitted || now < inst.next_query) continue;
            const Name* name = nullptr;
            // The PTR may have died since update ran, and then there is nothing to ask.
            cache_.each(b.type, rr::PTR, [&](const CacheEntry& e) {
                if (e.rec.target.key() == key) name = &e.rec.target;
            });
            if (!name) continue;
            const CacheEntry* srv = cache_.newest(*name, rr::SRV);
            if (!srv) ask(*name, rr::SRV);
            if (!cache_.newest(*name, rr::TXT)) ask(*name, rr::TXT);
            if (srv) {
                ask(srv->rec.target, rr::A);
                ask(srv->rec.target, rr::AAAA);
            }
            // An interval of zero means the instance has never been queried, so it gets 1 s, then
            // 2 s, 4 s and so on, up to 60 s.
            inst.interval = inst.interval.count() == 0
                                ? kFirstQueryInterval
                                : std::min(inst.interval * 2, kMaxResolveInterval);
            inst.next_query = now + inst.interval;
        }
    }
    const auto wanted = interest();
    // refresh_due advances the stages of every due record. A record nobody is interested in thus
    // passes its refresh points without being asked.
    cache_.refresh_due(now, [&](const CacheEntry& e) {
        if (wanted.count(name_type_prefix(e.rec.name, e.rec.type))) ask(e.rec.name, e.rec.type);
    });
    if (questions.empty()) return;
    for (const auto& link : links_.links())
        send_query(link, questions, now, out);
}

// Asks the questions on one link with the answers we hold for more than half their lifetime;
// when those fill the packet, the rest follow in packets marked truncated.
void Querier::send_query(const Link& link, const std::vector<Question>& questions, Time now,
                         Outbox& out) const {
    // A known answer must come from this link's interface and have more than half its TTL left. It
    // is sent with its remaining whole seconds and without the cache-flush bit. With a TTL of 120
    // s, 70 s left gives TTL 70, while 50 s left leaves it out so responders answer it.
    std::vector<Record> known;
    for (const auto& q : questions)
        cache_.each(q.name, q.type, [&](const CacheEntry& e) {
            const auto half = seconds{e.rec.ttl} / 2;
            if (e.ifindex == link.ifindex && e.expires - now > half) {
                Record r = e.rec;
                r.ttl = static_cast<std::uint32_t>(
                    std::chrono::duration_cast<seconds>(e.expires - now).count());
                r.cache_flush = false;
                known.push_back(std::move(r));
            }
        });
    std::size_t next_q = 0, next_k = 0;
    // The next_q == 0 clause forces at least one pass.
    while (next_q < questions.size() || next_k < known.size() || next_q == 0) {
        MessageWriter w(0, 0, kSendLimit);
        while (next_q < questions.size() && w.add_question(questions[next_q]))
            ++next_q;
        while (next_k < known.size() && w.add_record(MessageWriter::Section::Answer, known[next_k]))
            ++next_k;
        // When not even one item fits an empty packet, sending stops instead of looping forever.
        if (w.question_count() == 0 && w.record_count() == 0) break;
        auto packet = w.finish();
        // The truncated flag lives in the high byte of the flags, which is header byte 2. It tells
        // responders more known answers follow.
        if (next_k < known.size()) packet[2] |= kFlagTruncated >> 8;
        out.push_back({link, std::move(packet), std::nullopt});
        // If no question fit, later packets would carry only known answers with no question, so
        // sending stops.
        if (next_q == 0) break;
    }
}

Time Querier::next_wake(Time limit) const {
    Time wake = limit;
    for (const auto& b : browses_) {
        wake = std::min(wake, b.next_query);
        // Only unresolved instances have resolve queries pending.
        for (const auto& [k, inst] : b.instances)
            if (!inst.emitted) wake = std::min(wake, inst.next_query);
    }
    return wake;
}

} // namespace mdns
