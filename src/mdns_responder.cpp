/*
 * Moves each registered service instance from probing to announcing, answers queries about it, and
 * turns records heard from other responders into renames or dropped answers. add starts probing
 * for a Service; run, called at the times next_wake reports, sends the probes and then the
 * announcements; handle_query gathers matching records into one Pending entry per link, which
 * flush sends once its delay has passed. handle_answer and probe_tiebreak lead to conflict or a
 * deferred probe, and handle_query and handle_answer both prune Pending answers. last_multicast_
 * is filled by send_response and pruned in flush, and it limits how often the same record is
 * multicast on a link.
 */
#include "mdns_responder.hpp"

#include <algorithm>

#include "mdns_cache.hpp"

namespace mdns {

namespace {

using std::chrono::milliseconds;

// Record lifetimes (RFC 6762 section 10): host-bound records 120 s, the others 75 minutes.
constexpr std::uint32_t kHostTtl = 120;
constexpr std::uint32_t kOtherTtl = 4500;
// Cap on every TTL in a unicast reply to a querier whose source port is not ours.
constexpr std::uint32_t kLegacyTtl = 10;

// Probing starts a random 0 to 250 ms after start_probing, so instances started together do not
// probe at the same moment.
constexpr int kProbeMaxDelayMs = 250;
constexpr milliseconds kProbeInterval{250};
// Three probes 250 ms apart; on the next due run the phase turns to announcing, and that same call
// sends the first announcement.
constexpr int kProbeCount = 3;
constexpr milliseconds kAnnounceInterval{1000};
constexpr int kAnnounceCount = 2;
// After losing a simultaneous-probe tiebreak, probing restarts from the first probe 1 s later,
// under the same name.
constexpr milliseconds kProbeLostDefer{1000};
// The 15th conflict inside a sliding 10 s window pushes the next probe 5 s out instead of the
// jittered start.
constexpr std::size_t kConflictLimit = 15;
constexpr milliseconds kConflictWindow{10000};
constexpr milliseconds kConflictPause{5000};

constexpr milliseconds kMulticastGap{1000};   // least time between two multicasts of a record
constexpr milliseconds kProbeDefenceGap{250}; // ... when defending against a probe
// Random answer delays: 20 to 120 ms when any answer is shared (PTR), 400 to 500 ms for a
// truncated query so its known-answer continuation can arrive first.
constexpr int kSharedDelayMinMs = 20;
constexpr int kSharedDelayMaxMs = 120;
constexpr int kTruncatedDelayMinMs = 400;
constexpr int kTruncatedDelayMaxMs = 500;

// Types held by a uniquely owned name (instance or host); everything else, PTR in particular,
// counts as shared when choosing delays and when deciding a question is about an owned name.
bool is_unique_type(std::uint16_t type) {
    return type == rr::SRV || type == rr::TXT || type == rr::A || type == rr::AAAA;
}

// Linear scan; a record equal by same_record (name ignoring case, type, class, rdata, but not TTL)
// is dropped, so the first copy and its TTL are kept.
void add_unique(std::vector<Record>& list, const Record& r) {
    for (const auto& x : list)
        if (same_record(x, r)) return;
    list.push_back(r);
}

bool contains_record(const std::vector<Record>& list, const Record& r) {
    return std::any_of(list.begin(), list.end(),
                       [&](const Record& x) { return same_record(x, r); });
}

// One of our records: those of unique names carry the cache-flush bit, shared pointers do not.
Record owned_record(Name name, std::uint16_t type, std::uint32_t ttl) {
    // Class and the typed fields are left at Record's defaults; only the cache-flush bit depends
    // on the type, and it is set for NSEC as well.
    Record r;
    r.name = std::move(name);
    r.type = type;
    r.cache_flush = type != rr::PTR;
    r.ttl = ttl;
    return r;
}

// The negative answer for a name: it has exactly these types.
Record nsec_record(const Name& name, std::vector<std::uint16_t> types, std::uint32_t ttl) {
    // The next-name field is written uncompressed, one length byte per label followed by the
    // closing zero.
    Record r = owned_record(name, rr::NSEC, ttl);
    for (const auto& label : name.labels) { // the next-name field: the name itself
        r.raw.push_back(static_cast<std::uint8_t>(label.size()));
        r.raw.insert(r.raw.end(), label.begin(), label.end());
    }
    r.raw.push_back(0);
    std::uint16_t highest = 0;
    for (auto t : types)
        highest = std::max(highest, t);
    // The bitmap stops at the byte holding the highest type. Example, types {A, AAAA} (1 and 28):
    // highest 28 gives 28/8+1 = 4 bytes; A sets 0x40 in byte 0 and AAAA sets 0x08 in byte 3.
    std::vector<std::uint8_t> bitmap(highest / 8 + 1, 0);
    for (auto t : types)
        bitmap[t / 8] |= static_cast<std::uint8_t>(0x80 >> (t % 8));
    // Only window 0 is written, so the listed types must all be below 256.
    r.raw.push_back(0); // window 0
    r.raw.push_back(static_cast<std::uint8_t>(bitmap.size()));
    r.raw.insert(r.raw.end(), bitmap.begin(), bitmap.end());
    return r;
}

// Packs answers (all of them, over several packets when needed) and as many additional records
// as fit.
std::vector<std::vector<std::uint8_t>> response_packets(const std::vector<Record>& answers,
                                                        const std::vector<Record>& additionals,
                                                        std::uint16_t id = 0,
                                                        const std::vector<Question>& echo = {}) {
    // Each packet starts with the echoed questions, then takes answers until one no longer fits.
    // Additionals go only into the last packet, each one only if it fits and is not already an
    // answer. Example: with 10 answers of which 7 fit, packet 1 carries 7 and packet 2 carries 3
    // plus the additionals. No answers means no packets, whatever the additionals.
    std::vector<std::vector<std::uint8_t>> out;
    std::size_t next = 0;
    while (next < answers.size()) {
        MessageWriter w(id, kFlagResponse | kFlagAuthoritative, kSendLimit);
        for (const auto& q : echo)
            w.add_question(q);
        while (next < answers.size() && w.add_record(MessageWriter::Section::Answer, answers[next]))
            ++next;
        if (w.record_count() == 0) {
            // Without this skip, an answer that fails in an empty packet would never advance next
            // and the loop would not end.
            ++next; // a record too large for any packet is left out
            continue;
        }
        if (next == answers.size())
            for (const auto& r : additionals)
                if (!contains_record(answers, r))
                    w.add_record(MessageWriter::Section::Additional, r);
        out.push_back(w.finish());
    }
    return out;
}

// The family prefix keeps IPv4 and IPv6 sends on the same interface apart in last_multicast_.
std::string sent_key(const Link& link, const Record& r) {
    return std::string(link.v6 ? "6" : "4") + record_key(r, link.ifindex);
}

} // namespace

// ---- instances ----

px::Result<std::string> ServiceResponder::add(const ServiceDescription& d, const std::string& full,
                                              Time now) {
    if (services_.size() >= kMaxServices)
        return px::fail(px::ErrorKind::Other, "too many registered instances");
    // Duplicates are checked against both the key given at registration and the current name,
    // which differs from it after a rename.
    const std::string key = lower_ascii(full);
    for (const auto& s : services_)
        if (s.registered_key == key || s.full().key() == key)
            return px::fail(px::ErrorKind::AlreadyExists, "instance already registered");
    Service s;
    s.registered_key = key;
    s.desc = d;
    // service_type and host_name must parse as names: both results are dereferenced without a
    // check, and host must have a first label for host_base.
    s.type = *Name::from_text(d.service_type);
    s.instance_base = s.instance_label = d.instance_name;
    s.host = *Name::from_text(d.host_name);
    s.host_base = s.host.labels.front();
    start_probing(s, now);
    services_.push_back(std::move(s));
    // Returns the name as passed in, not the lower-cased key or a later renamed form.
    return full;
}

bool ServiceResponder::remove(const std::string& key, Outbox& out) {
    // The caller passes the lower-cased key; it can match either the registered name or the name
    // the instance now has after renames.
    auto it = std::find_if(services_.begin(), services_.end(), [&](const Service& s) {
        return s.registered_key == key || s.full().key() == key;
    });
    if (it == services_.end()) return false;
    goodbye(*it, out);
    services_.erase(it);
    return true;
}

void ServiceResponder::remove_all(Outbox& out) {
    for (const auto& s : services_)
        goodbye(s, out);
    services_.clear();
}

void ServiceResponder::links_changed(bool added, Time now) {
    for (auto& s : services_) {
        // Probing again clears announced, so handle_query stops answering for the instance until
        // it announces again.
        if (added)
            start_probing(s, now); // a new link: claim the names there too
        else if (s.phase == Phase::Announcing || s.announced) {
            s.phase = Phase::Announcing;
            s.step = 0;
            s.next = now;
        }
    }
}

void ServiceResponder::goodbye(const Service& s, Outbox& out) const {
    // Nothing was ever announced, so there is nothing for other caches to forget.
    if (!s.announced) return;
    for (const auto& link : links_.links()) {
        auto records = all_records(s, link.ifindex);
        for (auto& r : records)
            r.ttl = 0;
        for (auto& p : response_packets(records, {}))
            out.push_back({link, std::move(p), std::nullopt});
    }
}

// ---- our records ----

Record ServiceResponder::ptr_record(const Service& s) {
    Record r = owned_record(s.type, rr::PTR, kOtherTtl);
    r.target = s.full();
    return r;
}

Record ServiceResponder::enumeration_record(const Service& s) {
    // The service-type enumeration pointer, from the fixed browsing name to the instance's type.
    Record r = owned_record(Name{{"_services", "_dns-sd", "_udp", "local"}}, rr::PTR, kOtherTtl);
    r.target = s.type;
    return r;
}

Record ServiceResponder::srv_record(const Service& s) {
    // Priority and weight stay at Record's defaults; only port and target come from the Service.
    Record r = owned_record(s.full(), rr::SRV, kHostTtl);
    r.port = s.desc.port;
    r.target = s.host;
    return r;
}

Record ServiceResponder::txt_record(const Service& s) {
    Record r = owned_record(s.full(), rr::TXT, kOtherTtl);
    // Each entry becomes one "key=value" string; an empty map gives no strings, which
    // canonical_rdata writes as one empty string.
    for (const auto& [k, v] : s.desc.txt)
        r.txt.push_back(k + "=" + v);
    return r;
}

bool ServiceResponder::published(const Service& s, const LocalAddress& a) {
    switch (s.desc.addresses) {
    case AddressScope::Any:
        return true;
    case AddressScope::Ipv4:
        return !a.v6;
    case AddressScope::Ipv4Loopback:
        return !a.v6 && a.loopback;
    }
    // Reached only for a scope value outside the listed cases.
    return false;
}

// Address records of the host on one interface, or on every interface for ifindex 0.
std::vector<Record> ServiceResponder::host_records(const Service& s, unsigned ifindex) const {
    std::vector<Record> out;
    for (const auto& a : links_.addresses) {
        // ifindex 0 skips the interface filter; add_unique drops an address that appears on
        // several interfaces.
        if ((ifindex && a.ifindex != ifindex) || !published(s, a)) continue;
        Record r = owned_record(s.host, a.v6 ? rr::AAAA : rr::A, kHostTtl);
        r.address = a.bytes;
        add_unique(out, r);
    }
    return out;
}

// The host's NSEC on a link where it lacks one address family; none when it has both or none.
std::optional<Record> ServiceResponder::host_nsec(const Service& s, unsigned ifindex) const {
    std::vector<std::uint16_t> types;
    for (const auto& r : host_records(s, ifindex))
        if (std::find(types.begin(), types.end(), r.type) == types.end()) types.push_back(r.type);
    // Example: a link with only IPv4 addresses yields types {A}, and the NSEC lists A alone,
    // saying the host has no AAAA there.
    if (types.size() != 1) return std::nullopt;
    return nsec_record(s.host, types, kHostTtl);
}

std::vector<Record> ServiceResponder::all_records(const Service& s, unsigned ifindex) const {
    // Fixed order PTR, enumeration, SRV, TXT, then addresses; response_packets packs in this
    // order, so address records are the last to spill into a further packet.
    std::vector<Record> out = {ptr_record(s), enumeration_record(s), srv_record(s), txt_record(s)};
    for (auto& r : host_records(s, ifindex))
        out.push_back(std::move(r));
    return out;
}

// ---- probing and announcing ----

void ServiceResponder::start_probing(Service& s, Time now) {
    // Resetting step and announced also makes handle_query stop answering and probe_tiebreak skip
    // this instance until the first probe goes out.
    s.phase = Phase::Probing;
    s.step = 0;
    s.announced = false;
    s.next = now + jitter_(0, kProbeMaxDelayMs);
}

void ServiceResponder::send_response(const Link& link, const std::vector<Record>& answers,
                                     const std::vector<Record>& additionals, Time now,
                                     Outbox& out) {
    for (auto& p : response_packets(answers, additionals))
        out.push_back({link, std::move(p), std::nullopt});
    // Only answers are timed, not additionals, so additionals never hold back a later answer.
    for (const auto& r : answers)
        last_multicast_[sent_key(link, r)] = now;
}

void ServiceResponder::run(Time now, Outbox& out) {
    for (auto& s : services_) {
        // s.next is the single timer for both phases; instances with no work left keep an old
        // s.next and are filtered by step below.
        if (now < s.next) continue;
        if (s.phase == Phase::Probing) {
            if (s.step < kProbeCount) {
                send_probe(s, out);
                ++s.step;
                s.next = now + kProbeInterval;
            } else {
                s.phase = Phase::Announcing;
                s.step = 0;
            }
        }
        if (s.phase == Phase::Announcing && now >= s.next && s.step < kAnnounceCount) {
            for (const auto& link : links_.links())
                send_response(link, all_records(s, link.ifindex), {}, now, out);
            ++s.step;
            // The gap doubles per announcement: after the first, 1000 ms times 1; after the
            // second, 2000 ms, but step has then reached kAnnounceCount and no more are sent.
            s.next = now + kAnnounceInterval * (1 << (s.step - 1));
            // The Announced event fires once per probing cycle, on the first announcement.
            if (!s.announced) {
                s.announced = true;
                events_->push({ResponderEvent::Kind::Announced, s.full().text()});
            }
        }
    }
}

void ServiceResponder::send_probe(const Service& s, Outbox& out) const {
    for (const auto& link : links_.links()) {
        MessageWriter w(0, 0, kSendLimit);
        // The first probe asks for unicast answers, except on loopback where every answer is
        // multicast so that several processes can share the port.
        const bool qu = s.step == 0 && !links_.loopback(link);
        // ANY questions for both names, with the proposed SRV, TXT and address records in
        // Authority for other probers' tiebreaks; a record that does not fit is silently left out.
        w.add_question({s.full(), rr::ANY, kClassIn, qu});
        w.add_question({s.host, rr::ANY, kClassIn, qu});
        w.add_record(MessageWriter::Section::Authority, srv_record(s));
        w.add_record(MessageWriter::Section::Authority, txt_record(s));
        for (const auto& r : host_records(s, link.ifindex))
            w.add_record(MessageWriter::Section::Authority, r);
        out.push_back({link, w.finish(), std::nullopt});
    }
}

void ServiceResponder::conflict(Service& s, bool host_name, Time now) {
    // Only an instance still probing is renamed here; an announced one first probes again with its
    // current name.
    if (s.phase != Phase::Probing) {
        // Already announced: probe again; a responder that still holds the name answers the
        // probe and the rename follows then.
        start_probing(s, now);
        return;
    }
    // Suffixes start at 1 and are pre-incremented, so the first rename gives "host-2" or "Name
    // (2)".
    if (host_name)
        s.host.labels.front() = s.host_base + "-" + std::to_string(++s.host_suffix);
    else
        s.instance_label = s.instance_base + " (" + std::to_string(++s.instance_suffix) + ")";
    // Only the instance label is checked; it is rebuilt from at most the first 40 bytes of the
    // base plus the suffix.
    if (s.instance_label.size() > kMaxLabel)
        s.instance_label =
            s.instance_base.substr(0, 40) + " (" + std::to_string(s.instance_suffix) + ")";
    events_->push({ResponderEvent::Kind::NameChanged, s.full().text()});
    s.conflicts.push_back(now);
    // conflicts keeps only the times within the last 10 s, so its size is the conflict count
    // inside the window.
    while (!s.conflicts.empty() && now - s.conflicts.front() > kConflictWindow)
        s.conflicts.pop_front();
    start_probing(s, now);
    // Checked after start_probing so it overrides the jittered start.
    if (s.conflicts.size() >= kConflictLimit) s.next = now + kConflictPause;
}

void ServiceResponder::handle_answer(const Record& r, const Link& link, Time now) {
    // Goodbyes (TTL 0) and other classes never count as conflicts.
    if (r.klass == kClassIn && r.ttl != 0) {
        for (auto& s : services_) {
            if ((r.type == rr::SRV || r.type == rr::TXT) && same_name(r.name, s.full())) {
                const Record ours = r.type == rr::SRV ? srv_record(s) : txt_record(s);
                if (!same_rdata(ours, r)) conflict(s, false, now);
            } else if ((r.type == rr::A || r.type == rr::AAAA) && same_name(r.name, s.host)) {
                bool publishes_type = false, same = false;
                // Compared against addresses on every interface: a conflict needs us to publish
                // that family with none of our addresses matching the one heard.
                for (const auto& mine : host_records(s, 0)) {
                    if (mine.type != r.type) continue;
                    publishes_type = true;
                    same = same || same_rdata(mine, r);
                }
                if (publishes_type && !same) conflict(s, true, now);
            }
        }
    }
    // Another responder has just given an answer we were about to give.
    for (auto& pend : pending_)
        if (same_link(pend.link, link))
            std::erase_if(pend.answers,
                          [&](const Record& x) { return same_record(x, r) && r.ttl >= x.ttl / 2; });
}

// Simultaneous probes (RFC 6762 section 8.2): the lexicographically later record set wins.
void ServiceResponder::probe_tiebreak(const Message& m, Time now) {
    // Class and type in network order, then canonical rdata with names lower-cased and
    // uncompressed, so the bytes compare as in the probe tiebreak rule.
    auto flat = [](const Record& r) {
        std::vector<std::uint8_t> v = {
            static_cast<std::uint8_t>(r.klass >> 8), static_cast<std::uint8_t>(r.klass),
            static_cast<std::uint8_t>(r.type >> 8), static_cast<std::uint8_t>(r.type)};
        const auto d = r.canonical_rdata();
        v.insert(v.end(), d.begin(), d.end());
        return v;
    };
    // Unsigned byte order, as the vectors' own < gives; spelled out because GCC 12 takes that <
    // inside std::sort for an oversized memcmp.
    auto byte_order = [](const auto& a, const auto& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    };
    for (auto& s : services_) {
        // Only instances that have already sent a probe compete.
        if (s.phase != Phase::Probing || s.step == 0) continue;
        for (const Name& name : {s.full(), s.host}) {
            std::vector<std::vector<std::uint8_t>> theirs, ours;
            for (const auto& r : m.authorities)
                if (same_name(r.name, name)) theirs.push_back(flat(r));
            if (theirs.empty()) continue;
            std::vector<Record> mine;
            if (same_name(name, s.full()))
                mine = {srv_record(s), txt_record(s)};
            else
                mine = host_records(s, 0);
            for (const auto& r : mine)
                ours.push_back(flat(r));
            std::sort(theirs.begin(), theirs.end(), byte_order);
            std::sort(ours.begin(), ours.end(), byte_order);
            // Vector < compares the sorted lists element by element, and a list that is a prefix
            // of the other is the lesser. Losing on either name restarts probing of the same name
            // after 1 s, and break skips the second name.
            if (ours < theirs) {
                s.step = 0;
                s.next = now + kProbeLostDefer;
                break;
            }
        }
    }
}

// ---- answering ----

void ServiceResponder::handle_query(const Message& m, const Link& link, const Endpoint& from,
                                    Time now, Outbox& out) {
    // Any Authority record marks the query as a probe, which shortens the rate-limit gap below.
    const bool probe = !m.authorities.empty();
    if (probe) probe_tiebreak(m, now);
    std::vector<Record> answers, additionals;
    for (const auto& q : m.questions) {
        if (q.klass != kClassIn && q.klass != kClassAny) continue;
        for (const auto& s : services_) {
            // Instances still claiming their names answer nothing.
            if (s.phase == Phase::Probing && !s.announced) continue;
            bool named = false; // the question is about a name this instance owns
            for (const auto& r : all_records(s, link.ifindex)) {
                if (!same_name(r.name, q.name)) continue;
                // Only SRV, TXT, A and AAAA names count, so a question about a PTR owner name
                // never gets an NSEC.
                named = named || is_unique_type(r.type);
                if (q.type != rr::ANY && q.type != r.type) continue;
                add_unique(answers, r);
                // The instance PTR brings SRV, TXT, addresses and the host NSEC as additionals;
                // the enumeration PTR targets the type, not the instance, and brings none.
                const bool instance = r.type == rr::PTR && same_name(r.target, s.full());
                if (instance) {
                    add_unique(additionals, srv_record(s));
                    add_unique(additionals, txt_record(s));
                }
                if (instance || r.type == rr::SRV) {
                    for (const auto& h : host_records(s, link.ifindex))
                        add_unique(additionals, h);
                    if (auto n = host_nsec(s, link.ifindex)) add_unique(additionals, *n);
                }
                if (r.type == rr::A || r.type == rr::AAAA)
                    if (auto n = host_nsec(s, link.ifindex)) add_unique(additionals, *n);
            }
            // A type this owned name does not have: say so (RFC 6762 section 6.1).
            if (named && q.type != rr::ANY &&
                std::none_of(answers.begin(), answers.end(), [&](const Record& r) {
                    return r.type == q.type && same_name(r.name, q.name);
                })) {
                if (same_name(q.name, s.host)) {
                    if (auto n = host_nsec(s, link.ifindex)) add_unique(answers, *n);
                } else {
                    add_unique(answers, nsec_record(s.full(), {rr::TXT, rr::SRV}, kHostTtl));
                }
            }
        }
    }
    // Known-answer suppression: the querier already holds these with at least half their TTL.
    auto known = [&](const Record& r) {
        // Example: our TTL 4500; a known answer with TTL 2250 suppresses it, one with 2249 does
        // not.
        return std::any_of(m.answers.begin(), m.answers.end(), [&](const Record& k) {
            return same_record(k, r) && k.ttl >= r.ttl / 2;
        });
    };
    // Records in a continuation of a truncated query's known answers: drop them from what is
    // about to be sent on this link.
    for (auto& pend : pending_)
        if (same_link(pend.link, link)) std::erase_if(pend.answers, known);
    std::erase_if(answers, known);
    std::erase_if(additionals, known);
    if (answers.empty()) return;

    // A source port other than ours marks a legacy querier: it gets a reply sent at once to its
    // address, echoing its id and questions, with TTLs capped and cache-flush cleared, and with no
    // delay or rate limit.
    if (from.port != port_) {
        // A legacy querier gets a conventional unicast answer, never on loopback, where
        // everything stays multicast.
        if (links_.loopback(link)) return;
        for (auto* list : {&answers, &additionals})
            for (auto& r : *list) {
                r.ttl = std::min(r.ttl, kLegacyTtl);
                r.cache_flush = false;
            }
        for (auto& p : response_packets(answers, additionals, m.id, m.questions))
            out.push_back({link, std::move(p), from});
        return;
    }
    // Example: a record multicast on this link at t is dropped from a normal query's answers until
    // t + 1 s, but a probe at t + 300 ms gets it again.
    const auto gap = probe ? kProbeDefenceGap : kMulticastGap;
    std::erase_if(answers, [&](const Record& r) {
        auto it = last_multicast_.find(sent_key(link, r));
        return it != last_multicast_.end() && now - it->second < gap;
    });
    if (answers.empty()) return;
    // Answers that are all unique-typed get no delay and go out at the next flush.
    milliseconds delay{0};
    if (m.flags & kFlagTruncated)
        delay = jitter_(kTruncatedDelayMinMs, kTruncatedDelayMaxMs);
    else if (std::any_of(answers.begin(), answers.end(),
                         [](const Record& r) { return !is_unique_type(r.type); }))
        delay = jitter_(kSharedDelayMinMs, kSharedDelayMaxMs);
    // Merging keeps one pending packet per link; the earlier deadline wins, so a merge can only
    // bring a send forward.
    for (auto& p : pending_) {
        if (same_link(p.link, link)) {
            for (const auto& r : answers)
                add_unique(p.answers, r);
            for (const auto& r : additionals)
                add_unique(p.additionals, r);
            p.at = std::min(p.at, now + delay);
            return;
        }
    }
    pending_.push_back({link, now + delay, std::move(answers), std::move(additionals)});
}

void ServiceResponder::flush(Time now, Outbox& out) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->at > now) {
            ++it;
            continue;
        }
        // Entries for a link that is no longer enabled are dropped unsent.
        if (links_.enabled(it->link.ifindex, it->link.v6))
            send_response(it->link, it->answers, it->additionals, now, out);
        it = pending_.erase(it);
    }
    // Times older than 10 s cannot affect either rate-limit gap (1 s or 250 ms), so they are
    // forgotten.
    std::erase_if(last_multicast_, [&](auto& kv) { return now - kv.second > kConflictWindow; });
}

Time ServiceResponder::next_wake(Time limit) const {
    Time wake = limit;
    for (const auto& s : services_)
        if (s.phase == Phase::Probing || s.step < kAnnounceCount) wake = std::min(wake, s.next);
    for (const auto& p : pending_)
        wake = std::min(wake, p.at);
    return wake;
}

} // namespace mdns
