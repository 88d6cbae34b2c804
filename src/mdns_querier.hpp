// The browsing side: asks for the browsed service types, resolves their instances from the cache,
// keeps the records it follows fresh, and tells each browser when an instance resolves, changes
// or goes.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "mdns_cache.hpp"
#include "result.hpp"

namespace mdns {

class Querier {
public:
    static constexpr std::size_t kMaxBrowses = 16;
    static constexpr std::size_t kMaxInstancesPerBrowse = 256;

    Querier(Cache& cache, const LinkSet& links, Jitter jitter)
        : cache_(cache), links_(links), jitter_(std::move(jitter)) {}

    // Starts browsing a type, replacing an earlier browse of the same type.
    px::Result<BrowseStream> browse(const std::string& type_text, Time now);
    void stop_browse(const std::string& type_text);
    void clear() { browses_.clear(); }
    // The links changed: look at the cache again and ask again at once.
    void links_changed(Time now);

    // Tells browsers what changed in the cache since the last call.
    void update(Time now);
    // Sends the queries that are due.
    void run(Time now, Outbox& out);
    Time next_wake(Time limit) const;

private:
    struct Instance {
        bool emitted = false;
        BrowseEvent last;
        Time next_query{};
        std::chrono::milliseconds interval{0};
    };

    struct Browse {
        Name type;
        std::string type_text;
        BrowseStream stream;
        Time next_query{};
        std::chrono::milliseconds interval{};
        std::map<std::string, Instance> instances;
    };

    std::optional<BrowseEvent> resolve(const Browse& b, const Name& instance) const;
    std::set<std::string> interest() const;
    void send_query(const Link& link, const std::vector<Question>& questions, Time now,
                    Outbox& out) const;

    Cache& cache_;
    const LinkSet& links_;
    Jitter jitter_;
    std::vector<Browse> browses_;
    bool dirty_ = false;
};

} // namespace mdns
