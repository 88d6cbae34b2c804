// The records other responders sent us, per interface, with their lifetimes: flushed by a
// cache-flush record, held a second after a goodbye, and refreshed at 80, 85, 90 and 95 % of
// their TTL while someone is interested.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "mdns_link.hpp"
#include "mdns_wire.hpp"

namespace mdns {

struct CacheEntry {
    Record rec;
    unsigned ifindex = 0;
    Time received{};
    Time expires{};
    int refresh_stage = 0;
    bool dying = false; // said goodbye or flushed: gone for browsing, deleted soon
};

// The lookup key of a name and type, which prefixes the key of each of its records.
std::string name_type_prefix(const Name& name, std::uint16_t type);
// The key of a record: name, type, interface, data.
std::string record_key(const Record& r, unsigned ifindex);

class Cache {
public:
    static constexpr std::size_t kMaxEntries = 1024;
    static constexpr int kRefreshStages = 4;

    void insert(const Record& r, unsigned ifindex, Time now);
    void expire(Time now);
    // Forgets the records learnt on interfaces that are no longer in use.
    void drop_unreachable(const LinkSet& links);
    // Whether anything a browser sees changed since the last call.
    bool take_changed();

    // Live records of a name and type.
    template <class F> void each(const Name& name, std::uint16_t type, F&& f) const {
        const std::string prefix = name_type_prefix(name, type);
        for (auto it = entries_.lower_bound(prefix);
             it != entries_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
            if (!it->second.dying) f(it->second);
    }
    const CacheEntry* newest(const Name& name, std::uint16_t type) const;

    // Calls due(entry) for each record whose next refresh has come, and moves it past the
    // refresh stages that have passed.
    template <class F> void refresh_due(Time now, F&& due) {
        for (auto& [key, e] : entries_) {
            if (e.refresh_stage >= kRefreshStages || now < refresh_time(e)) continue;
            due(static_cast<const CacheEntry&>(e));
            while (e.refresh_stage < kRefreshStages && now >= refresh_time(e))
                ++e.refresh_stage;
        }
    }
    // The earliest expiry or refresh, or limit when that is sooner.
    Time next_wake(Time limit) const;
    std::size_t size() const { return entries_.size(); }

private:
    static Time refresh_time(const CacheEntry& e);
    void retire(CacheEntry& e, Time now);

    std::map<std::string, CacheEntry> entries_;
    bool changed_ = false;
};

} // namespace mdns
