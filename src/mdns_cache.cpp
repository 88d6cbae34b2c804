/*
 * Keeps the records learnt from other responders in a map keyed by name, type, interface and data,
 * so all records of one name and type lie in one contiguous range that lower_bound on their prefix
 * finds. insert applies cache-flush and goodbye records by retiring entries: their expiry is cut
 * to at most a second, their refreshes stop, and each() hides them. expire and drop_unreachable
 * erase entries. Each change sets a flag that take_changed hands out once. next_wake gives the
 * earliest expiry or due refresh.
 */
#include "mdns_cache.hpp"

#include <algorithm>

namespace mdns {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kGoodbyeHold{1000};     // a goodbye or a flushed record lingers this long
constexpr milliseconds kCacheFlushGrace{1000}; // records younger than this survive a flush
constexpr int kRefreshPercent[Cache::kRefreshStages] = {80, 85, 90, 95};

} // namespace

// The key is the name key, a zero byte, then the type high byte first; for example, type 33
// appends the bytes 0x00 and 0x21.
std::string name_type_prefix(const Name& name, std::uint16_t type) {
    std::string k = name.key();
    k.push_back('\0');
    k.push_back(static_cast<char>(type >> 8));
    k.push_back(static_cast<char>(type));
    return k;
}

// The interface index follows as four bytes, high byte first (index 2 gives 00 00 00 02). The same
// data learnt on two interfaces makes two entries, and a repeat on one interface overwrites its
// entry.
std::string record_key(const Record& r, unsigned ifindex) {
    std::string k = name_type_prefix(r.name, r.type);
    for (int i = 3; i >= 0; --i)
        k.push_back(static_cast<char>(ifindex >> (8 * i)));
    const auto data = r.canonical_rdata();
    k.append(data.begin(), data.end());
    return k;
}

// min keeps an entry that already expires sooner from being extended. Setting the stage to
// kRefreshStages takes it out of refresh_due and the refresh part of next_wake.
void Cache::retire(CacheEntry& e, Time now) {
    e.expires = std::min(e.expires, now + kGoodbyeHold);
    e.refresh_stage = kRefreshStages;
    e.dying = true;
    changed_ = true;
}

// Other records of this name and type on the same interface are flushed, but not this record's own
// entry, and not records received within the last second, so members of one set that arrive
// together do not flush each other.
void Cache::insert(const Record& r, unsigned ifindex, Time now) {
    if (r.klass != kClassIn) return;
    if (r.cache_flush && r.ttl > 0) {
        const std::string prefix = name_type_prefix(r.name, r.type);
        const std::string mine = record_key(r, ifindex);
        for (auto it = entries_.lower_bound(prefix);
             it != entries_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
            auto& e = it->second;
            if (it->first != mine && e.ifindex == ifindex && now - e.received > kCacheFlushGrace)
                retire(e, now);
        }
    }
    const std::string key = record_key(r, ifindex);
    auto it = entries_.find(key);
    // A goodbye only retires a known entry; an unknown one is not stored.
    if (r.ttl == 0) {
        if (it != entries_.end()) retire(it->second, now);
        return;
    }
    // Only a new key can grow the map, so only then is the soonest-expiring entry evicted to stay
    // within kMaxEntries.
    if (it == entries_.end() && entries_.size() >= kMaxEntries) {
        auto oldest = std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
            return a.second.expires < b.second.expires;
        });
        entries_.erase(oldest);
    }
    // Overwriting revives a retired entry; with a TTL of 120 s received at t, it expires at t +
    // 120 s.
    auto& e = entries_[key];
    e.rec = r;
    e.ifindex = ifindex;
    e.received = now;
    e.expires = now + seconds{r.ttl};
    e.refresh_stage = 0;
    e.dying = false;
    changed_ = true;
}

void Cache::expire(Time now) {
    if (std::erase_if(entries_, [&](const auto& kv) { return kv.second.expires <= now; }) > 0)
        changed_ = true;
}

// An entry survives while its interface still has either family enabled.
void Cache::drop_unreachable(const LinkSet& links) {
    if (std::erase_if(entries_, [&](const auto& kv) {
            return !links.enabled(kv.second.ifindex, false) &&
                   !links.enabled(kv.second.ifindex, true);
        }) > 0)
        changed_ = true;
}

bool Cache::take_changed() {
    return std::exchange(changed_, false);
}

const CacheEntry* Cache::newest(const Name& name, std::uint16_t type) const {
    const CacheEntry* best = nullptr;
    each(name, type, [&](const CacheEntry& e) {
        if (!best || e.received > best->received) best = &e;
    });
    return best;
}

// The stage must be below kRefreshStages. For a TTL of 120 s, stage 0 gives received + 96 s and
// stage 3 gives received + 114 s.
Time Cache::refresh_time(const CacheEntry& e) {
    const auto life = std::chrono::duration_cast<milliseconds>(seconds{e.rec.ttl});
    return e.received + life * kRefreshPercent[e.refresh_stage] / 100;
}

Time Cache::next_wake(Time limit) const {
    Time wake = limit;
    for (const auto& [k, e] : entries_) {
        wake = std::min(wake, e.expires);
        if (e.refresh_stage < kRefreshStages) wake = std::min(wake, refresh_time(e));
    }
    return wake;
}

} // namespace mdns
