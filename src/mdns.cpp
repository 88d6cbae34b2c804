#include "mdns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "mdns_wire.hpp"
#include "network.hpp"
#include "text.hpp"

namespace mdns {

namespace {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Record lifetimes (RFC 6762 section 10): host-bound records 120 s, the others 75 minutes.
constexpr std::uint32_t kHostTtl = 120;
constexpr std::uint32_t kOtherTtl = 4500;
constexpr std::uint32_t kLegacyTtl = 10;

constexpr milliseconds kProbeMaxDelay{250};
constexpr milliseconds kProbeInterval{250};
constexpr int kProbeCount = 3;
constexpr milliseconds kAnnounceInterval{1000};
constexpr int kAnnounceCount = 2;
constexpr milliseconds kProbeLostDefer{1000};
constexpr std::size_t kConflictLimit = 15;
constexpr milliseconds kConflictWindow{10000};
constexpr milliseconds kConflictPause{5000};

constexpr milliseconds kMulticastGap{1000};   // least time between two multicasts of a record
constexpr milliseconds kProbeDefenceGap{250}; // ... when defending against a probe
constexpr int kSharedDelayMinMs = 20;
constexpr int kSharedDelayMaxMs = 120;
constexpr int kTruncatedDelayMinMs = 400;
constexpr int kTruncatedDelayMaxMs = 500;

constexpr milliseconds kFirstQueryMaxDelay{120};
constexpr milliseconds kFirstQueryInterval{1000};
constexpr milliseconds kMaxQueryInterval{3600 * 1000};
constexpr milliseconds kMaxResolveInterval{60 * 1000};
constexpr milliseconds kGoodbyeHold{1000};     // a goodbye or a flushed record lingers this long
constexpr milliseconds kCacheFlushGrace{1000}; // records younger than this survive a flush
constexpr int kRefreshPercent[] = {80, 85, 90, 95};
constexpr int kRefreshStages = 4;

constexpr std::size_t kMaxCacheEntries = 1024;
constexpr std::size_t kMaxServices = 64;
constexpr std::size_t kMaxBrowses = 16;
constexpr std::size_t kMaxInstancesPerBrowse = 256;
constexpr std::size_t kPacketsPerWake = 64;
constexpr std::size_t kSendLimit = 1460; // fits an Ethernet frame with IPv6 and UDP headers
constexpr std::size_t kMaxTxtTotal = 8900;
constexpr milliseconds kDefaultCheckInterval{1000};
constexpr milliseconds kErrorEventGap{1000};
constexpr int kMaxWaitMs = 1000;

const std::array<std::uint8_t, 4> kGroup4 = {224, 0, 0, 251};
const std::array<std::uint8_t, 16> kGroup6 = {0xff, 0x02, 0, 0, 0, 0, 0, 0,
                                              0,    0,    0, 0, 0, 0, 0, 0xfb};

using files::Fd;

std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

bool set_int(int fd, int level, int option, int value) {
    return ::setsockopt(fd, level, option, &value, sizeof value) == 0;
}

px::Result<Fd> open_socket(bool v6, std::uint16_t port) {
    Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return px::fail(px::ErrorKind::Other, errno_text("socket"));
    const int s = fd.get();
    bool ok = set_int(s, SOL_SOCKET, SO_REUSEADDR, 1) && set_int(s, SOL_SOCKET, SO_REUSEPORT, 1);
    if (v6) {
        ok = ok && set_int(s, IPPROTO_IPV6, IPV6_V6ONLY, 1);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        if (ok && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return px::fail(px::ErrorKind::Other, errno_text("bind"));
        ok = ok && set_int(s, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1) &&
             set_int(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255) &&
             set_int(s, IPPROTO_IPV6, IPV6_UNICAST_HOPS, 255) &&
             set_int(s, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
        set_int(s, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0); // older kernels lack it: filtered below
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (ok && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return px::fail(px::ErrorKind::Other, errno_text("bind"));
        ok = ok && set_int(s, IPPROTO_IP, IP_PKTINFO, 1) &&
             set_int(s, IPPROTO_IP, IP_MULTICAST_TTL, 255) && set_int(s, IPPROTO_IP, IP_TTL, 255) &&
             set_int(s, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
        set_int(s, IPPROTO_IP, IP_MULTICAST_ALL, 0);
    }
    if (!ok) return px::fail(px::ErrorKind::Other, errno_text("socket option"));
    return fd;
}

// One usable address of a local interface.
struct LocalAddress {
    unsigned ifindex = 0;
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
    bool loopback = false;
    auto operator<=>(const LocalAddress&) const = default;
};

// One (interface, family) pair on which packets are sent and received.
struct Link {
    unsigned ifindex = 0;
    bool v6 = false;
    std::array<std::uint8_t, 16> local{};
};

std::string address_text(bool v6, const std::array<std::uint8_t, 16>& bytes) {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
}

std::vector<LocalAddress> scan_addresses() {
    std::vector<LocalAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
        const int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        LocalAddress a;
        a.ifindex = ::if_nametoindex(i->ifa_name);
        a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        if (!a.ifindex) continue;
        if (!a.loopback && !(i->ifa_flags & IFF_MULTICAST)) continue;
        a.v6 = family == AF_INET6;
        if (a.v6) {
            const auto* s = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            std::memcpy(a.bytes.data(), &s->sin6_addr, 16);
        } else {
            const auto* s = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            std::memcpy(a.bytes.data(), &s->sin_addr, 4);
        }
        out.push_back(a);
    }
    ::freeifaddrs(list);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The cache and lookup key of a record: name, type, interface, data.
std::string name_type_prefix(const Name& name, std::uint16_t type) {
    std::string k = name.key();
    k.push_back('\0');
    k.push_back(static_cast<char>(type >> 8));
    k.push_back(static_cast<char>(type));
    return k;
}

std::string record_key(const Record& r, unsigned ifindex) {
    std::string k = name_type_prefix(r.name, r.type);
    for (int i = 3; i >= 0; --i)
        k.push_back(static_cast<char>(ifindex >> (8 * i)));
    const auto data = r.canonical_rdata();
    k.append(data.begin(), data.end());
    return k;
}

bool is_unique_type(std::uint16_t type) {
    return type == rr::SRV || type == rr::TXT || type == rr::A || type == rr::AAAA;
}

void add_unique(std::vector<Record>& list, const Record& r) {
    for (const auto& x : list)
        if (same_record(x, r)) return;
    list.push_back(r);
}

bool contains_record(const std::vector<Record>& list, const Record& r) {
    return std::any_of(list.begin(), list.end(),
                       [&](const Record& x) { return same_record(x, r); });
}

bool kind_matches(InterfaceKind kind, const LocalAddress& a) {
    switch (kind) {
    case InterfaceKind::All:
        return true;
    case InterfaceKind::Ipv4Loopback:
        return !a.v6 && a.loopback;
    case InterfaceKind::Ipv6Loopback:
        return a.v6 && a.loopback;
    }
    return false;
}

} // namespace

class Engine {
public:
    Engine(Fd sock4, Fd wake, std::uint16_t port)
        : sock4_(std::move(sock4)), wake_(std::move(wake)), port_(port),
          events_(std::make_shared<threads::Queue<ResponderEvent>>()),
          rng_(std::random_device{}()) {}

    ~Engine() {
        {
            std::lock_guard lock(mu_);
            if (!shutdown_requested_)
                shutdown_requested_ = std::make_shared<threads::Queue<Reply>>();
        }
        notify();
        if (thread_.joinable()) thread_.join();
    }

    void start() {
        thread_ = std::thread([this] { run(); });
    }

    EventStream events() { return events_; }

    void set_check_interval(milliseconds interval) {
        std::lock_guard lock(mu_);
        check_interval_ = std::max(interval, milliseconds{100});
        next_check_ = Clock::now();
        notify();
    }

    void configure(InterfaceKind kind, bool enable) {
        std::lock_guard lock(mu_);
        auto& add = enable ? enabled_ : disabled_;
        auto& drop = enable ? disabled_ : enabled_;
        drop.erase(kind);
        add.insert(kind);
        reconfigure_ = true;
        notify();
    }

    px::Result<std::string> register_service(const ServiceDescription& d) {
        auto full = Responder::check(d);
        if (!full) return full;
        std::lock_guard lock(mu_);
        if (shutdown_requested_) return px::fail(px::ErrorKind::Other, "responder shut down");
        if (services_.size() >= kMaxServices)
            return px::fail(px::ErrorKind::Other, "too many registered instances");
        const std::string key = lower_ascii(*full);
        for (const auto& s : services_)
            if (s.registered_key == key || s.full().key() == key)
                return px::fail(px::ErrorKind::AlreadyExists, "instance already registered");
        Service s;
        s.registered_key = key;
        s.desc = d;
        s.type = *Name::from_text(d.service_type);
        s.instance_base = s.instance_label = d.instance_name;
        s.host = *Name::from_text(d.host_name);
        s.host_base = s.host.labels.front();
        start_probing(s, Clock::now());
        services_.push_back(std::move(s));
        activate();
        notify();
        return *full;
    }

    px::Result<BrowseStream> browse(const std::string& type_text) {
        auto type = Name::from_text(type_text);
        if (!type) return px::fail(px::ErrorKind::InvalidInput, "bad service type");
        std::lock_guard lock(mu_);
        if (shutdown_requested_) return px::fail(px::ErrorKind::Other, "responder shut down");
        std::erase_if(browses_, [&](const Browse& b) { return same_name(b.type, *type); });
        if (browses_.size() >= kMaxBrowses)
            return px::fail(px::ErrorKind::Other, "too many browses");
        Browse b;
        b.type = *type;
        b.type_text = type_text;
        b.stream = std::make_shared<threads::Queue<BrowseEvent>>();
        b.next_query = Clock::now() + random_ms(0, static_cast<int>(kFirstQueryMaxDelay.count()));
        b.interval = kFirstQueryInterval;
        auto stream = b.stream;
        browses_.push_back(std::move(b));
        dirty_ = true;
        activate();
        notify();
        return stream;
    }

    void stop_browse(const std::string& type_text) {
        auto type = Name::from_text(type_text);
        if (!type) return;
        std::lock_guard lock(mu_);
        std::erase_if(browses_, [&](const Browse& b) { return same_name(b.type, *type); });
    }

    ReplyStream unregister(const std::string& full_name) {
        auto reply = std::make_shared<threads::Queue<Reply>>();
        std::lock_guard lock(mu_);
        if (shutdown_requested_) {
            reply->push({false, "responder shut down"});
        } else {
            unregister_requests_.emplace_back(lower_ascii(full_name), reply);
            notify();
        }
        return reply;
    }

    ReplyStream shutdown() {
        std::lock_guard lock(mu_);
        if (!shutdown_requested_) {
            shutdown_requested_ = std::make_shared<threads::Queue<Reply>>();
            notify();
            return shutdown_requested_;
        }
        auto reply = std::make_shared<threads::Queue<Reply>>();
        reply->push({true, "already shut down"});
        return reply;
    }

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

    struct CacheEntry {
        Record rec;
        unsigned ifindex = 0;
        Time received{};
        Time expires{};
        int refresh_stage = 0;
        bool dying = false; // said goodbye or flushed: gone for browsing, deleted soon
    };

    struct Instance {
        bool emitted = false;
        BrowseEvent last;
        Time next_query{};
        milliseconds interval{0};
    };

    struct Browse {
        Name type;
        std::string type_text;
        BrowseStream stream;
        Time next_query{};
        milliseconds interval{};
        std::map<std::string, Instance> instances;
    };

    struct Pending {
        Link link;
        Time at{};
        std::vector<Record> answers, additionals;
    };

    struct Received {
        std::vector<std::uint8_t> data;
        Link link;
        sockaddr_storage from{};
        socklen_t from_len = 0;
    };

    void notify() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    }

    milliseconds random_ms(int lo, int hi) {
        return milliseconds{std::uniform_int_distribution<int>(lo, hi)(rng_)};
    }

    void activate() {
        if (!active_) {
            active_ = true;
            reconfigure_ = true;
        }
    }

    void start_probing(Service& s, Time now) {
        s.phase = Phase::Probing;
        s.step = 0;
        s.announced = false;
        s.next = now + random_ms(0, static_cast<int>(kProbeMaxDelay.count()));
    }

    void emit_error(const std::string& text, Time now) {
        if (now - last_error_event_ < kErrorEventGap) return;
        last_error_event_ = now;
        events_->push({ResponderEvent::Kind::Error, text});
    }

    // ---- interfaces ----

    bool address_enabled(const LocalAddress& a) const {
        for (auto kind : {InterfaceKind::Ipv4Loopback, InterfaceKind::Ipv6Loopback}) {
            if (!kind_matches(kind, a)) continue;
            if (enabled_.count(kind)) return true;
            if (disabled_.count(kind)) return false;
        }
        return !disabled_.count(InterfaceKind::All) || enabled_.count(InterfaceKind::All);
    }

    std::vector<Link> links() const {
        std::vector<Link> out;
        for (const auto& a : addrs_) {
            if (a.v6 && !sock6_) continue;
            if (std::any_of(out.begin(), out.end(),
                            [&](const Link& l) { return l.ifindex == a.ifindex && l.v6 == a.v6; }))
                continue;
            out.push_back({a.ifindex, a.v6, a.bytes});
        }
        return out;
    }

    bool link_enabled(unsigned ifindex, bool v6) const {
        return std::any_of(addrs_.begin(), addrs_.end(), [&](const LocalAddress& a) {
            return a.ifindex == ifindex && a.v6 == v6;
        });
    }

    void membership(const LocalAddress& a, bool join, Time now) {
        int rc;
        if (a.v6) {
            if (!sock6_) return;
            ipv6_mreq m{};
            std::memcpy(&m.ipv6mr_multiaddr, kGroup6.data(), 16);
            m.ipv6mr_interface = a.ifindex;
            rc = ::setsockopt(sock6_.get(), IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP,
                              &m, sizeof m);
        } else {
            ip_mreqn m{};
            std::memcpy(&m.imr_multiaddr, kGroup4.data(), 4);
            std::memcpy(&m.imr_address, a.bytes.data(), 4);
            m.imr_ifindex = static_cast<int>(a.ifindex);
            rc = ::setsockopt(sock4_.get(), IPPROTO_IP,
                              join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &m, sizeof m);
        }
        if (rc != 0 && join && errno != EADDRINUSE) emit_error(errno_text("join group"), now);
    }

    // Rereads the interface addresses; reports changes unless quiet (the first look, or a
    // configuration change by the owner).
    void rescan(Time now, bool quiet) {
        std::vector<LocalAddress> fresh;
        for (const auto& a : scan_addresses())
            if (address_enabled(a)) fresh.push_back(a);
        if (!sock6_ && std::any_of(fresh.begin(), fresh.end(), [](auto& a) { return a.v6; })) {
            auto s = open_socket(true, port_);
            if (s)
                sock6_ = std::move(*s);
            else
                emit_error(s.error().text, now);
        }
        const auto old_links = links();
        std::vector<LocalAddress> added, removed;
        std::set_difference(fresh.begin(), fresh.end(), addrs_.begin(), addrs_.end(),
                            std::back_inserter(added));
        std::set_difference(addrs_.begin(), addrs_.end(), fresh.begin(), fresh.end(),
                            std::back_inserter(removed));
        addrs_ = std::move(fresh);
        const auto new_links = links();
        auto has = [](const std::vector<Link>& ls, const Link& l) {
            return std::any_of(ls.begin(), ls.end(), [&](const Link& x) {
                return x.ifindex == l.ifindex && x.v6 == l.v6;
            });
        };
        for (const auto& l : old_links)
            if (!has(new_links, l)) membership({l.ifindex, l.v6, l.local, false}, false, now);
        for (const auto& l : new_links)
            if (!has(old_links, l)) membership({l.ifindex, l.v6, l.local, false}, true, now);
        if (added.empty() && removed.empty()) return;
        // Records learnt on links that are gone can no longer be reached.
        for (auto it = cache_.begin(); it != cache_.end();) {
            if (!link_enabled(it->second.ifindex, false) && !link_enabled(it->second.ifindex, true))
                it = cache_.erase(it);
            else
                ++it;
        }
        dirty_ = true;
        if (!quiet) {
            for (const auto& a : added)
                events_->push({ResponderEvent::Kind::AddressAdded, address_text(a.v6, a.bytes)});
            for (const auto& a : removed)
                events_->push({ResponderEvent::Kind::AddressRemoved, address_text(a.v6, a.bytes)});
        }
        for (auto& s : services_) {
            if (!added.empty())
                start_probing(s, now); // a new link: claim the names there too
            else if (s.phase == Phase::Announcing || s.announced) {
                s.phase = Phase::Announcing;
                s.step = 0;
                s.next = now;
            }
        }
        for (auto& b : browses_) {
            b.next_query = now;
            b.interval = kFirstQueryInterval;
        }
    }

    // ---- our records ----

    Record ptr_record(const Service& s) const {
        Record r;
        r.name = s.type;
        r.type = rr::PTR;
        r.ttl = kOtherTtl;
        r.target = s.full();
        return r;
    }
    Record enumeration_record(const Service& s) const {
        Record r;
        r.name = Name{{"_services", "_dns-sd", "_udp", "local"}};
        r.type = rr::PTR;
        r.ttl = kOtherTtl;
        r.target = s.type;
        return r;
    }
    Record srv_record(const Service& s) const {
        Record r;
        r.name = s.full();
        r.type = rr::SRV;
        r.cache_flush = true;
        r.ttl = kHostTtl;
        r.port = s.desc.port;
        r.target = s.host;
        return r;
    }
    Record txt_record(const Service& s) const {
        Record r;
        r.name = s.full();
        r.type = rr::TXT;
        r.cache_flush = true;
        r.ttl = kOtherTtl;
        for (const auto& [k, v] : s.desc.txt)
            r.txt.push_back(k + "=" + v);
        return r;
    }

    bool published(const Service& s, const LocalAddress& a) const {
        switch (s.desc.addresses) {
        case AddressScope::Any:
            return true;
        case AddressScope::Ipv4:
            return !a.v6;
        case AddressScope::Ipv4Loopback:
            return !a.v6 && a.loopback;
        }
        return false;
    }

    // Address records of the host on one interface, or on every interface for ifindex 0.
    std::vector<Record> host_records(const Service& s, unsigned ifindex) const {
        std::vector<Record> out;
        for (const auto& a : addrs_) {
            if ((ifindex && a.ifindex != ifindex) || !published(s, a)) continue;
            Record r;
            r.name = s.host;
            r.type = a.v6 ? rr::AAAA : rr::A;
            r.cache_flush = true;
            r.ttl = kHostTtl;
            r.address = a.bytes;
            add_unique(out, r);
        }
        return out;
    }

    // The negative answer for a name: it has exactly these types.
    static Record nsec_record(const Name& name, std::vector<std::uint16_t> types,
                              std::uint32_t ttl) {
        Record r;
        r.name = name;
        r.type = rr::NSEC;
        r.cache_flush = true;
        r.ttl = ttl;
        for (const auto& label : name.labels) { // the next-name field: the name itself
            r.raw.push_back(static_cast<std::uint8_t>(label.size()));
            r.raw.insert(r.raw.end(), label.begin(), label.end());
        }
        r.raw.push_back(0);
        std::uint16_t highest = 0;
        for (auto t : types)
            highest = std::max(highest, t);
        std::vector<std::uint8_t> bitmap(highest / 8 + 1, 0);
        for (auto t : types)
            bitmap[t / 8] |= static_cast<std::uint8_t>(0x80 >> (t % 8));
        r.raw.push_back(0); // window 0
        r.raw.push_back(static_cast<std::uint8_t>(bitmap.size()));
        r.raw.insert(r.raw.end(), bitmap.begin(), bitmap.end());
        return r;
    }

    // The host's NSEC on a link where it lacks one address family; none when it has both or none.
    std::optional<Record> host_nsec(const Service& s, unsigned ifindex) const {
        std::vector<std::uint16_t> types;
        for (const auto& r : host_records(s, ifindex))
            if (std::find(types.begin(), types.end(), r.type) == types.end())
                types.push_back(r.type);
        if (types.size() != 1) return std::nullopt;
        return nsec_record(s.host, types, kHostTtl);
    }

    std::vector<Record> all_records(const Service& s, unsigned ifindex) const {
        std::vector<Record> out = {ptr_record(s), enumeration_record(s), srv_record(s),
                                   txt_record(s)};
        for (auto& r : host_records(s, ifindex))
            out.push_back(std::move(r));
        return out;
    }

    // ---- sending ----

    void send_to(const Link& link, const std::vector<std::uint8_t>& packet, const sockaddr* to,
                 socklen_t to_len, Time now) {
        const int fd = link.v6 ? sock6_.get() : sock4_.get();
        if (fd < 0) return;
        if (link.v6) {
            const int index = static_cast<int>(link.ifindex);
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
        } else {
            ip_mreqn m{};
            std::memcpy(&m.imr_address, link.local.data(), 4);
            m.imr_ifindex = static_cast<int>(link.ifindex);
            ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
        }
        if (::sendto(fd, packet.data(), packet.size(), MSG_NOSIGNAL, to, to_len) < 0 &&
            errno != EAGAIN && errno != EWOULDBLOCK)
            emit_error(errno_text("send"), now);
    }

    void multicast(const Link& link, const std::vector<std::uint8_t>& packet, Time now) {
        if (link.v6) {
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            to.sin6_port = htons(port_);
            std::memcpy(&to.sin6_addr, kGroup6.data(), 16);
            to.sin6_scope_id = link.ifindex;
            send_to(link, packet, reinterpret_cast<sockaddr*>(&to), sizeof to, now);
        } else {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port_);
            std::memcpy(&to.sin_addr, kGroup4.data(), 4);
            send_to(link, packet, reinterpret_cast<sockaddr*>(&to), sizeof to, now);
        }
    }

    // Packs answers (all of them, over several packets when needed) and as many additional
    // records as fit.
    static std::vector<std::vector<std::uint8_t>>
    response_packets(const std::vector<Record>& answers, const std::vector<Record>& additionals,
                     std::uint16_t id = 0, const std::vector<Question>& echo = {}) {
        std::vector<std::vector<std::uint8_t>> out;
        std::size_t next = 0;
        while (next < answers.size()) {
            MessageWriter w(id, kFlagResponse | kFlagAuthoritative, kSendLimit);
            for (const auto& q : echo)
                w.add_question(q);
            while (next < answers.size() &&
                   w.add_record(MessageWriter::Section::Answer, answers[next]))
                ++next;
            if (w.record_count() == 0) {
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

    std::string sent_key(const Link& link, const Record& r) const {
        return std::string(link.v6 ? "6" : "4") + record_key(r, link.ifindex);
    }

    void note_multicast(const Link& link, const std::vector<Record>& records, Time now) {
        for (const auto& r : records)
            last_multicast_[sent_key(link, r)] = now;
    }

    void send_response(const Link& link, const std::vector<Record>& answers,
                       const std::vector<Record>& additionals, Time now) {
        for (const auto& p : response_packets(answers, additionals))
            multicast(link, p, now);
        note_multicast(link, answers, now);
    }

    // ---- probing and announcing ----

    void run_services(Time now) {
        for (auto& s : services_) {
            if (now < s.next) continue;
            if (s.phase == Phase::Probing) {
                if (s.step < kProbeCount) {
                    send_probe(s, now);
                    ++s.step;
                    s.next = now + kProbeInterval;
                } else {
                    s.phase = Phase::Announcing;
                    s.step = 0;
                }
            }
            if (s.phase == Phase::Announcing && now >= s.next && s.step < kAnnounceCount) {
                for (const auto& link : links())
                    send_response(link, all_records(s, link.ifindex), {}, now);
                ++s.step;
                s.next = now + kAnnounceInterval * (1 << (s.step - 1));
                if (!s.announced) {
                    s.announced = true;
                    events_->push({ResponderEvent::Kind::Announced, s.full().text()});
                }
            }
        }
    }

    void send_probe(const Service& s, Time now) {
        for (const auto& link : links()) {
            MessageWriter w(0, 0, kSendLimit);
            // The first probe asks for unicast answers, except on loopback where every answer
            // is multicast so that several processes can share the port.
            const bool qu = s.step == 0 && !is_loopback_link(link);
            w.add_question({s.full(), rr::ANY, kClassIn, qu});
            w.add_question({s.host, rr::ANY, kClassIn, qu});
            w.add_record(MessageWriter::Section::Authority, srv_record(s));
            w.add_record(MessageWriter::Section::Authority, txt_record(s));
            for (const auto& r : host_records(s, link.ifindex))
                w.add_record(MessageWriter::Section::Authority, r);
            multicast(link, w.finish(), now);
        }
    }

    bool is_loopback_link(const Link& link) const {
        return std::any_of(addrs_.begin(), addrs_.end(), [&](const LocalAddress& a) {
            return a.ifindex == link.ifindex && a.loopback;
        });
    }

    void conflict(Service& s, bool host_name, Time now) {
        if (s.phase != Phase::Probing) {
            // Already announced: probe again; a responder that still holds the name answers the
            // probe and the rename follows then.
            start_probing(s, now);
            return;
        }
        if (host_name)
            s.host.labels.front() = s.host_base + "-" + std::to_string(++s.host_suffix);
        else
            s.instance_label = s.instance_base + " (" + std::to_string(++s.instance_suffix) + ")";
        if (s.instance_label.size() > kMaxLabel)
            s.instance_label =
                s.instance_base.substr(0, 40) + " (" + std::to_string(s.instance_suffix) + ")";
        events_->push({ResponderEvent::Kind::NameChanged, s.full().text()});
        s.conflicts.push_back(now);
        while (!s.conflicts.empty() && now - s.conflicts.front() > kConflictWindow)
            s.conflicts.pop_front();
        start_probing(s, now);
        if (s.conflicts.size() >= kConflictLimit) s.next = now + kConflictPause;
    }

    void check_conflict(const Record& r, Time now) {
        if (r.klass != kClassIn || r.ttl == 0) return;
        for (auto& s : services_) {
            if ((r.type == rr::SRV || r.type == rr::TXT) && same_name(r.name, s.full())) {
                const Record ours = r.type == rr::SRV ? srv_record(s) : txt_record(s);
                if (!same_rdata(ours, r)) conflict(s, false, now);
            } else if ((r.type == rr::A || r.type == rr::AAAA) && same_name(r.name, s.host)) {
                bool publishes_type = false, same = false;
                for (const auto& mine : host_records(s, 0)) {
                    if (mine.type != r.type) continue;
                    publishes_type = true;
                    same = same || same_rdata(mine, r);
                }
                if (publishes_type && !same) conflict(s, true, now);
            }
        }
    }

    // Simultaneous probes (RFC 6762 section 8.2): the lexicographically later record set wins.
    void probe_tiebreak(const Message& m, Time now) {
        for (auto& s : services_) {
            if (s.phase != Phase::Probing || s.step == 0) continue;
            for (const Name& name : {s.full(), s.host}) {
                std::vector<std::vector<std::uint8_t>> theirs, ours;
                auto flat = [](const Record& r) {
                    std::vector<std::uint8_t> v = {
                        static_cast<std::uint8_t>(r.klass >> 8), static_cast<std::uint8_t>(r.klass),
                        static_cast<std::uint8_t>(r.type >> 8), static_cast<std::uint8_t>(r.type)};
                    const auto d = r.canonical_rdata();
                    v.insert(v.end(), d.begin(), d.end());
                    return v;
                };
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
                std::sort(theirs.begin(), theirs.end());
                std::sort(ours.begin(), ours.end());
                if (ours < theirs) {
                    s.step = 0;
                    s.next = now + kProbeLostDefer;
                    break;
                }
            }
        }
    }

    // ---- answering ----

    void handle_query(const Message& m, const Link& link, const sockaddr_storage& from,
                      socklen_t from_len, std::uint16_t from_port, Time now) {
        const bool probe = !m.authorities.empty();
        if (probe) probe_tiebreak(m, now);
        std::vector<Record> answers, additionals;
        for (const auto& q : m.questions) {
            if (q.klass != kClassIn && q.klass != kClassAny) continue;
            for (const auto& s : services_) {
                if (s.phase == Phase::Probing && !s.announced) continue;
                bool named = false; // the question is about a name this instance owns
                for (const auto& r : all_records(s, link.ifindex)) {
                    if (!same_name(r.name, q.name)) continue;
                    named = named || is_unique_type(r.type);
                    if (q.type != rr::ANY && q.type != r.type) continue;
                    add_unique(answers, r);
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
        // Records in a continuation of a truncated query's known answers: drop them from what is
        // about to be sent on this link.
        for (auto& pend : pending_)
            if (pend.link.ifindex == link.ifindex && pend.link.v6 == link.v6)
                std::erase_if(pend.answers, [&](const Record& x) {
                    return std::any_of(m.answers.begin(), m.answers.end(), [&](const Record& k) {
                        return same_record(k, x) && k.ttl >= x.ttl / 2;
                    });
                });
        // Known-answer suppression: the querier already holds these with at least half their TTL.
        auto known = [&](const Record& r) {
            return std::any_of(m.answers.begin(), m.answers.end(), [&](const Record& k) {
                return same_record(k, r) && k.ttl >= r.ttl / 2;
            });
        };
        std::erase_if(answers, known);
        std::erase_if(additionals, known);
        if (answers.empty()) return;

        if (from_port != port_) {
            // A legacy querier gets a conventional unicast answer, never on loopback, where
            // everything stays multicast.
            if (is_loopback_link(link)) return;
            for (auto& r : answers) {
                r.ttl = std::min(r.ttl, kLegacyTtl);
                r.cache_flush = false;
            }
            for (auto& r : additionals) {
                r.ttl = std::min(r.ttl, kLegacyTtl);
                r.cache_flush = false;
            }
            for (const auto& p : response_packets(answers, additionals, m.id, m.questions))
                send_to(link, p, reinterpret_cast<const sockaddr*>(&from), from_len, now);
            return;
        }
        const auto gap = probe ? kProbeDefenceGap : kMulticastGap;
        std::erase_if(answers, [&](const Record& r) {
            auto it = last_multicast_.find(sent_key(link, r));
            return it != last_multicast_.end() && now - it->second < gap;
        });
        if (answers.empty()) return;
        milliseconds delay{0};
        if (m.flags & kFlagTruncated)
            delay = random_ms(kTruncatedDelayMinMs, kTruncatedDelayMaxMs);
        else if (std::any_of(answers.begin(), answers.end(),
                             [](const Record& r) { return !is_unique_type(r.type); }))
            delay = random_ms(kSharedDelayMinMs, kSharedDelayMaxMs);
        for (auto& p : pending_) {
            if (p.link.ifindex == link.ifindex && p.link.v6 == link.v6) {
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

    void flush_pending(Time now) {
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->at > now) {
                ++it;
                continue;
            }
            if (link_enabled(it->link.ifindex, it->link.v6))
                send_response(it->link, it->answers, it->additionals, now);
            it = pending_.erase(it);
        }
    }

    // ---- the cache ----

    void retire(CacheEntry& e, Time now) {
        e.expires = std::min(e.expires, now + kGoodbyeHold);
        e.refresh_stage = kRefreshStages;
        e.dying = true;
        dirty_ = true;
    }

    void cache_insert(const Record& r, unsigned ifindex, Time now) {
        if (r.klass != kClassIn) return;
        if (r.cache_flush && r.ttl > 0) {
            const std::string prefix = name_type_prefix(r.name, r.type);
            const std::string mine = record_key(r, ifindex);
            for (auto it = cache_.lower_bound(prefix);
                 it != cache_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
                auto& e = it->second;
                if (it->first != mine && e.ifindex == ifindex &&
                    now - e.received > kCacheFlushGrace)
                    retire(e, now);
            }
        }
        const std::string key = record_key(r, ifindex);
        auto it = cache_.find(key);
        if (r.ttl == 0) {
            if (it != cache_.end()) retire(it->second, now);
            return;
        }
        if (it == cache_.end() && cache_.size() >= kMaxCacheEntries) {
            auto oldest = std::min_element(cache_.begin(), cache_.end(), [](auto& a, auto& b) {
                return a.second.expires < b.second.expires;
            });
            cache_.erase(oldest);
        }
        auto& e = cache_[key];
        e.rec = r;
        e.ifindex = ifindex;
        e.received = now;
        e.expires = now + seconds{r.ttl};
        e.refresh_stage = 0;
        e.dying = false;
        dirty_ = true;
    }

    void expire_cache(Time now) {
        const auto before = cache_.size();
        std::erase_if(cache_, [&](const auto& kv) { return kv.second.expires <= now; });
        if (cache_.size() != before) dirty_ = true;
    }

    template <class F> void each_cached(const Name& name, std::uint16_t type, F&& f) const {
        const std::string prefix = name_type_prefix(name, type);
        for (auto it = cache_.lower_bound(prefix);
             it != cache_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
            if (!it->second.dying) f(it->second);
    }

    // ---- browsing ----

    const CacheEntry* newest(const Name& name, std::uint16_t type) const {
        const CacheEntry* best = nullptr;
        each_cached(name, type, [&](const CacheEntry& e) {
            if (!best || e.received > best->received) best = &e;
        });
        return best;
    }

    void update_browses(Time now) {
        for (auto& b : browses_) {
            std::map<std::string, Name> targets;
            each_cached(b.type, rr::PTR, [&](const CacheEntry& e) {
                if (targets.size() < kMaxInstancesPerBrowse)
                    targets.emplace(e.rec.target.key(), e.rec.target);
            });
            for (auto it = b.instances.begin(); it != b.instances.end();) {
                if (targets.count(it->first)) {
                    ++it;
                    continue;
                }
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
                if (fresh) inst.next_query = now;
                auto event = resolve(b, target);
                if (!event) continue;
                if (inst.emitted && inst.last.port == event->port && inst.last.txt == event->txt &&
                    inst.last.addresses == event->addresses &&
                    inst.last.full_name == event->full_name)
                    continue;
                inst.emitted = true;
                inst.last = *event;
                b.stream->push(std::move(*event));
            }
        }
    }

    std::optional<BrowseEvent> resolve(const Browse& b, const Name& instance) const {
        const CacheEntry* srv = newest(instance, rr::SRV);
        const CacheEntry* txt = newest(instance, rr::TXT);
        if (!srv || !txt) return std::nullopt;
        BrowseEvent ev{
            BrowseEvent::Kind::Resolved, instance.text(), b.type_text, {}, {}, srv->rec.port};
        ev.txt = txt_properties(txt->rec.txt);
        for (std::uint16_t type : {rr::A, rr::AAAA}) {
            each_cached(srv->rec.target, type, [&](const CacheEntry& e) {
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

    // Names and types whose records we keep fresh: the browsed types' pointers, the instances'
    // SRV and TXT records and their hosts' addresses.
    std::set<std::string> interest() const {
        std::set<std::string> out;
        for (const auto& b : browses_) {
            out.insert(name_type_prefix(b.type, rr::PTR));
            each_cached(b.type, rr::PTR, [&](const CacheEntry& p) {
                out.insert(name_type_prefix(p.rec.target, rr::SRV));
                out.insert(name_type_prefix(p.rec.target, rr::TXT));
                each_cached(p.rec.target, rr::SRV, [&](const CacheEntry& s) {
                    out.insert(name_type_prefix(s.rec.target, rr::A));
                    out.insert(name_type_prefix(s.rec.target, rr::AAAA));
                });
            });
        }
        return out;
    }

    Time refresh_time(const CacheEntry& e) const {
        const auto life = std::chrono::duration_cast<milliseconds>(seconds{e.rec.ttl});
        return e.received + life * kRefreshPercent[e.refresh_stage] / 100;
    }

    void run_queries(Time now) {
        std::vector<Question> questions;
        auto ask = [&](const Name& n, std::uint16_t type) {
            for (const auto& q : questions)
                if (q.type == type && same_name(q.name, n)) return;
            questions.push_back({n, type, kClassIn, false});
        };
        for (auto& b : browses_) {
            if (now >= b.next_query) {
                ask(b.type, rr::PTR);
                b.next_query = now + b.interval;
                b.interval = std::min(b.interval * 2, kMaxQueryInterval);
            }
            for (auto& entry : b.instances) {
                const std::string& key = entry.first;
                Instance& inst = entry.second;
                if (inst.emitted || now < inst.next_query) continue;
                const Name* name = nullptr;
                each_cached(b.type, rr::PTR, [&](const CacheEntry& e) {
                    if (e.rec.target.key() == key) name = &e.rec.target;
                });
                if (!name) continue;
                const CacheEntry* srv = newest(*name, rr::SRV);
                if (!srv) ask(*name, rr::SRV);
                if (!newest(*name, rr::TXT)) ask(*name, rr::TXT);
                if (srv) {
                    ask(srv->rec.target, rr::A);
                    ask(srv->rec.target, rr::AAAA);
                }
                inst.interval = inst.interval.count() == 0
                                    ? kFirstQueryInterval
                                    : std::min(inst.interval * 2, kMaxResolveInterval);
                inst.next_query = now + inst.interval;
            }
        }
        const auto wanted = interest();
        for (auto& [key, e] : cache_) {
            if (e.refresh_stage >= kRefreshStages || now < refresh_time(e)) continue;
            if (wanted.count(name_type_prefix(e.rec.name, e.rec.type))) ask(e.rec.name, e.rec.type);
            while (e.refresh_stage < kRefreshStages && now >= refresh_time(e))
                ++e.refresh_stage;
        }
        if (questions.empty()) return;
        for (const auto& link : links())
            send_query(link, questions, now);
    }

    void send_query(const Link& link, const std::vector<Question>& questions, Time now) {
        std::vector<Record> known;
        for (const auto& q : questions)
            each_cached(q.name, q.type, [&](const CacheEntry& e) {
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
        while (next_q < questions.size() || next_k < known.size() || next_q == 0) {
            MessageWriter w(0, 0, kSendLimit);
            while (next_q < questions.size() && w.add_question(questions[next_q]))
                ++next_q;
            while (next_k < known.size() &&
                   w.add_record(MessageWriter::Section::Answer, known[next_k]))
                ++next_k;
            if (w.question_count() == 0 && w.record_count() == 0) break;
            auto packet = w.finish();
            if (next_k < known.size()) packet[2] |= kFlagTruncated >> 8;
            multicast(link, packet, now);
            if (next_q == 0) break;
        }
    }

    // ---- receiving ----

    void handle_packet(const Received& p, Time now) {
        if (!link_enabled(p.link.ifindex, p.link.v6)) return;
        auto m = parse(p.data);
        if (!m) return;
        std::uint16_t from_port = 0;
        if (p.from.ss_family == AF_INET)
            from_port = ntohs(reinterpret_cast<const sockaddr_in*>(&p.from)->sin_port);
        else if (p.from.ss_family == AF_INET6)
            from_port = ntohs(reinterpret_cast<const sockaddr_in6*>(&p.from)->sin6_port);
        if (!m->is_response()) {
            handle_query(*m, p.link, p.from, p.from_len, from_port, now);
            return;
        }
        if (from_port != port_) return; // responses from other ports are not multicast DNS
        for (const auto* section : {&m->answers, &m->additionals}) {
            for (const auto& r : *section) {
                check_conflict(r, now);
                // Another responder has just given an answer we were about to give.
                for (auto& pend : pending_)
                    if (pend.link.ifindex == p.link.ifindex && pend.link.v6 == p.link.v6)
                        std::erase_if(pend.answers, [&](const Record& x) {
                            return same_record(x, r) && r.ttl >= x.ttl / 2;
                        });
                cache_insert(r, p.link.ifindex, now);
            }
        }
    }

    void receive(int fd, bool v6, std::vector<Received>& out) {
        while (out.size() < kPacketsPerWake) {
            Received p;
            p.data.resize(kMaxPacket + 1);
            iovec iov{p.data.data(), p.data.size()};
            alignas(cmsghdr) char control[256];
            msghdr msg{};
            msg.msg_name = &p.from;
            msg.msg_namelen = sizeof p.from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
            if (n < 0) return;
            if (msg.msg_flags & MSG_TRUNC) continue; // larger than any mDNS message
            p.data.resize(static_cast<std::size_t>(n));
            p.from_len = msg.msg_namelen;
            p.link.v6 = v6;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (!v6 && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    p.link.ifindex = static_cast<unsigned>(info.ipi_ifindex);
                } else if (v6 && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                    in6_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    p.link.ifindex = info.ipi6_ifindex;
                }
            }
            if (p.link.ifindex) out.push_back(std::move(p));
        }
    }

    // ---- the thread ----

    void tick(Time now) {
        if (active_ && (reconfigure_ || now >= next_check_)) {
            const bool quiet = reconfigure_ || !scanned_;
            reconfigure_ = false;
            scanned_ = true;
            rescan(now, quiet);
            next_check_ = now + check_interval_;
        }
        for (auto& request : unregister_requests_) {
            const std::string& key = request.first;
            const ReplyStream& reply = request.second;
            auto it = std::find_if(services_.begin(), services_.end(), [&](const Service& s) {
                return s.registered_key == key || s.full().key() == key;
            });
            if (it == services_.end()) {
                reply->push({false, "no such instance"});
                continue;
            }
            goodbye(*it, now);
            services_.erase(it);
            reply->push({true, {}});
        }
        unregister_requests_.clear();
        run_services(now);
        expire_cache(now);
        if (dirty_) {
            update_browses(now);
            dirty_ = false;
        }
        run_queries(now);
        flush_pending(now);
        std::erase_if(last_multicast_, [&](auto& kv) { return now - kv.second > kConflictWindow; });
    }

    void goodbye(const Service& s, Time now) {
        if (!s.announced) return;
        for (const auto& link : links()) {
            auto records = all_records(s, link.ifindex);
            for (auto& r : records)
                r.ttl = 0;
            for (const auto& p : response_packets(records, {}))
                multicast(link, p, now);
        }
    }

    int wait_ms(Time now) const {
        Time wake = now + milliseconds{kMaxWaitMs};
        auto sooner = [&](Time t) { wake = std::min(wake, t); };
        if (active_) sooner(next_check_);
        for (const auto& s : services_)
            if (s.phase == Phase::Probing || s.step < kAnnounceCount) sooner(s.next);
        for (const auto& p : pending_)
            sooner(p.at);
        for (const auto& b : browses_) {
            sooner(b.next_query);
            for (const auto& [k, inst] : b.instances)
                if (!inst.emitted) sooner(inst.next_query);
        }
        for (const auto& [k, e] : cache_) {
            sooner(e.expires);
            if (e.refresh_stage < kRefreshStages) sooner(refresh_time(e));
        }
        if (wake <= now) return 0;
        return static_cast<int>(std::chrono::ceil<milliseconds>(wake - now).count());
    }

    void run() {
        threads::name_current_thread("px-mdns");
        std::unique_lock lock(mu_);
        for (;;) {
            Time now = Clock::now();
            if (shutdown_requested_) {
                for (const auto& s : services_)
                    goodbye(s, now);
                for (auto& [key, reply] : unregister_requests_)
                    reply->push({true, {}});
                services_.clear();
                browses_.clear();
                shutdown_requested_->push({true, {}});
                return;
            }
            tick(now);
            const int timeout = wait_ms(Clock::now());
            pollfd fds[3] = {
                {wake_.get(), POLLIN, 0}, {sock4_.get(), POLLIN, 0}, {sock6_.get(), POLLIN, 0}};
            lock.unlock();
            ::poll(fds, sock6_ ? 3 : 2, timeout);
            std::vector<Received> packets;
            if (fds[1].revents & POLLIN) receive(fds[1].fd, false, packets);
            if (fds[2].fd >= 0 && (fds[2].revents & POLLIN)) receive(fds[2].fd, true, packets);
            if (fds[0].revents & POLLIN) {
                std::uint64_t count;
                [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
            }
            lock.lock();
            now = Clock::now();
            for (const auto& p : packets)
                handle_packet(p, now);
        }
    }

    std::mutex mu_;
    Fd sock4_, sock6_, wake_;
    const std::uint16_t port_;
    EventStream events_;
    std::thread thread_;
    std::mt19937 rng_;

    bool active_ = false, reconfigure_ = false, scanned_ = false, dirty_ = false;
    std::set<InterfaceKind> enabled_, disabled_;
    milliseconds check_interval_ = kDefaultCheckInterval;
    Time next_check_{};
    Time last_error_event_{};
    std::vector<LocalAddress> addrs_;

    std::vector<Service> services_;
    std::vector<Browse> browses_;
    std::map<std::string, CacheEntry> cache_;
    std::vector<Pending> pending_;
    std::map<std::string, Time> last_multicast_;
    std::vector<std::pair<std::string, ReplyStream>> unregister_requests_;
    ReplyStream shutdown_requested_;
};

std::vector<TxtProperty> txt_properties(const std::vector<std::string>& strings) {
    std::vector<TxtProperty> out;
    for (const auto& s : strings) {
        if (s.empty() || s[0] == '=') continue; // empty strings and missing keys are skipped
        const auto eq = s.find('=');
        if (eq == std::string::npos)
            out.emplace_back(s, std::nullopt);
        else
            out.emplace_back(s.substr(0, eq),
                             std::vector<std::uint8_t>(s.begin() + eq + 1, s.end()));
    }
    return out;
}

px::Result<std::unique_ptr<Responder>> Responder::create(std::uint16_t port) {
    if (port == 0) return px::fail(px::ErrorKind::InvalidInput, "mDNS port 0");
    auto sock = open_socket(false, port);
    if (!sock) return px::unexpected(sock.error());
    Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake) return px::fail(px::ErrorKind::Other, errno_text("eventfd"));
    auto engine = std::make_unique<Engine>(std::move(*sock), std::move(wake), port);
    try {
        engine->start();
    } catch (const std::system_error& e) {
        return px::fail(px::ErrorKind::Other, e.what());
    }
    return std::unique_ptr<Responder>(new Responder(std::move(engine)));
}

Responder::Responder(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}
Responder::~Responder() = default;

EventStream Responder::events() {
    return engine_->events();
}
void Responder::set_interface_check_interval(std::chrono::milliseconds interval) {
    engine_->set_check_interval(interval);
}
void Responder::disable_interface(InterfaceKind kind) {
    engine_->configure(kind, false);
}
void Responder::enable_interface(InterfaceKind kind) {
    engine_->configure(kind, true);
}

px::Result<std::string> Responder::check(const ServiceDescription& d) {
    auto invalid = [](const char* why) { return px::fail(px::ErrorKind::InvalidInput, why); };
    auto type = Name::from_text(d.service_type);
    if (!type || type->labels.size() < 3) return invalid("bad service type");
    auto host = Name::from_text(d.host_name);
    if (!host) return invalid("bad host name");
    const auto& label = d.instance_name;
    if (label.empty() || label.size() > kMaxLabel || !text::valid_utf8(label))
        return invalid("instance name empty, too long or not UTF-8");
    for (unsigned char c : label)
        if (c < 0x20 || c == 0x7F) return invalid("control character in instance name");
    std::size_t total = 0;
    for (const auto& [k, v] : d.txt) {
        if (k.empty()) return invalid("empty TXT key");
        for (unsigned char c : k)
            if (c < 0x20 || c > 0x7E || c == '=') return invalid("bad TXT key");
        if (k.size() + 1 + v.size() > kMaxTxtString || !text::valid_utf8(v))
            return invalid("TXT value too long or not UTF-8");
        total += k.size() + 2 + v.size();
    }
    if (total > kMaxTxtTotal) return invalid("TXT record too large");
    auto full = type->prefixed(label);
    if (full.wire_size() > kMaxNameWire) return invalid("instance name too long");
    return full.text();
}

px::Result<std::string> Responder::register_service(const ServiceDescription& service) {
    return engine_->register_service(service);
}
px::Result<BrowseStream> Responder::browse(const std::string& service_type) {
    return engine_->browse(service_type);
}
void Responder::stop_browse(const std::string& service_type) {
    engine_->stop_browse(service_type);
}
ReplyStream Responder::unregister(const std::string& full_name) {
    return engine_->unregister(full_name);
}
ReplyStream Responder::shutdown() {
    return engine_->shutdown();
}

} // namespace mdns
