// The publishing side: claims the names of our service instances by probing, announces them,
// answers queries for them (known-answer suppression, rate limits, response delays), renames an
// instance whose name another device holds, and says goodbye when an instance goes.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "mdns_link.hpp"
#include "mdns_wire.hpp"
#include "result.hpp"

namespace mdns {

class ServiceResponder {
public:
    static constexpr std::size_t kMaxServices = 64;

    ServiceResponder(const LinkSet& links, std::uint16_t port, EventStream events, Jitter jitter)
        : links_(links), port_(port), events_(std::move(events)), jitter_(std::move(jitter)) {}

    // Adds an instance under its checked full name and starts probing for it.
    px::Result<std::string> add(const ServiceDescription& d, const std::string& full, Time now);
    // Removes the instance registered or now named so (lower-cased), with a goodbye.
    bool remove(const std::string& key, Outbox& out);
    // Says goodbye for every instance and forgets them.
    void remove_all(Outbox& out);
    // The links changed: probe again on new links, else announce again.
    void links_changed(bool added, Time now);

    // Sends the probes and announcements that are due.
    void run(Time now, Outbox& out);
    // Sends the delayed answers that are due.
    void flush(Time now, Outbox& out);
    void handle_query(const Message& m, const Link& link, const Endpoint& from, Time now,
                      Outbox& out);
    // A record another responder sent: a conflict with ours, or an answer we need not repeat.
    void handle_answer(const Record& r, const Link& link, Time now);
    Time next_wake(Time limit) const;

private:
    enum class Phase { Probing, Announcing };

    struct Service {
        std::string registered_key;
        ServiceDescription desc;
        Name type;
        Name host;
        std::string instance_base, instance_label, host_base;
        int instance_suffix = 1, host_suffix = 1;
        Phase phase = Phase::Probing;
        int step = 0; // probes or announcements sent in this phase
        Time next{};
        bool announced = false; // at least one announcement went out since the last probe
        std::deque<Time> conflicts;

        Name full() const { return type.prefixed(instance_label); }
    };

    struct Pending {
        Link link;
        Time at{};
        std::vector<Record> answers, additionals;
    };

    void start_probing(Service& s, Time now);
    void send_probe(const Service& s, Outbox& out) const;
    void conflict(Service& s, bool host_name, Time now);
    void probe_tiebreak(const Message& m, Time now);
    void goodbye(const Service& s, Outbox& out) const;
    void send_response(const Link& link, const std::vector<Record>& answers,
                       const std::vector<Record>& additionals, Time now, Outbox& out);

    static Record ptr_record(const Service& s);
    static Record enumeration_record(const Service& s);
    static Record srv_record(const Service& s);
    static Record txt_record(const Service& s);
    static bool published(const Service& s, const LocalAddress& a);
    std::vector<Record> host_records(const Service& s, unsigned ifindex) const;
    std::optional<Record> host_nsec(const Service& s, unsigned ifindex) const;
    std::vector<Record> all_records(const Service& s, unsigned ifindex) const;

    const LinkSet& links_;
    const std::uint16_t port_;
    EventStream events_;
    Jitter jitter_;
    std::vector<Service> services_;
    std::vector<Pending> pending_;
    std::map<std::string, Time> last_multicast_;
};

} // namespace mdns
