/*
 * Runs a multicast DNS responder and browser on one background thread. Responder is a handle whose
 * calls go to Engine. Engine guards all shared state with mu_ and wakes the thread through an
 * eventfd. Each loop of the thread ticks under the lock, which covers interface rescans, queued
 * unregistrations and the timers of the responder, querier and cache. It then polls the sockets,
 * the eventfd and the interface watch with the lock released, relocks, and handles the packets it
 * read. The components put what they want sent into outbox_, which is flushed after each phase.
 * The IPv6 socket is opened only when an enabled IPv6 address first appears.
 */
#include "mdns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "mdns_cache.hpp"
#include "mdns_querier.hpp"
#include "mdns_responder.hpp"
#include "mdns_wire.hpp"
#include "netlink.hpp"
#include "network.hpp"
#include "text.hpp"

namespace mdns {

namespace {

using std::chrono::milliseconds;

// The limit is shared by both sockets in one wake: IPv4 is read first, and IPv6 only gets the room
// left. Unread datagrams stay queued for the next poll.
constexpr std::size_t kPacketsPerWake = 64;
// Bounds the sum that check forms over all TXT entries: each key, its value and two bytes.
constexpr std::size_t kMaxTxtTotal = 8900;
// set_check_interval never goes below 100 ms.
constexpr milliseconds kDefaultCheckInterval{1000};
// With the kernel's notifications, the addresses are re-read only now and then, should one have
// been missed.
constexpr milliseconds kWatchedCheckInterval{60 * 1000};
// At most one Error event per second; errors inside the gap are dropped, not queued.
constexpr milliseconds kErrorEventGap{1000};

const std::array<std::uint8_t, 4> kGroup4 = {224, 0, 0, 251};
const std::array<std::uint8_t, 16> kGroup6 = {0xff, 0x02, 0, 0, 0, 0, 0, 0,
                                              0,    0,    0, 0, 0, 0, 0, 0xfb};

using files::Fd;

// Reads errno at once, so it must be called straight after the failing call.
std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

bool set_int(int fd, int level, int option, int value) {
    return ::setsockopt(fd, level, option, &value, sizeof value) == 0;
}

// Reuse options let other multicast DNS sockets share the port. IPv6-only keeps IPv4 traffic on
// the IPv4 socket. Packet info gives the arrival interface, and loopback lets sockets on this host
// hear what is sent. After the first failed option, later ones are skipped and the whole open
// fails. A bind failure returns at once with bind's errno.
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
        // Turning this off limits reception to groups joined on this socket. The result is
        // ignored, and handle_packet drops packets from links that are not enabled.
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

// For IPv4 only the first four bytes are read.
std::string address_text(bool v6, const std::array<std::uint8_t, 16>& bytes) {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
}

// Keeps addresses of up interfaces that have a nonzero index and are loopback or
// multicast-capable. Sorting and removing duplicates give rescan the ordered, unique list that
// set_difference requires.
std::vector<LocalAddress> scan_addresses() {
    std::vector<LocalAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
        const int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        LocalAddress a;
        // 0 means the name no longer resolves, and such entries are skipped below.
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

bool kind_matches(InterfaceKind kind, const LocalAddress& a) {
    switch (kind) {
    case InterfaceKind::All:
        return true;
    case InterfaceKind::Ipv4Loopback:
        return !a.v6 && a.loopback;
    case InterfaceKind::Ipv6Loopback:
        return a.v6 && a.loopback;
    }
    // Reached only for a value outside the enumerators.
    return false;
}

// Any family other than IPv4 or IPv6 yields a default Endpoint.
Endpoint endpoint_of(const sockaddr_storage& from) {
    Endpoint e;
    if (from.ss_family == AF_INET) {
        const auto* s = reinterpret_cast<const sockaddr_in*>(&from);
        std::memcpy(e.address.bytes.data(), &s->sin_addr, 4);
        e.port = ntohs(s->sin_port);
    } else if (from.ss_family == AF_INET6) {
        const auto* s = reinterpret_cast<const sockaddr_in6*>(&from);
        e.address.v6 = true;
        std::memcpy(e.address.bytes.data(), &s->sin6_addr, 16);
        e.address.scope_id = s->sin6_scope_id;
        e.port = ntohs(s->sin6_port);
    }
    return e;
}

// The socket address of an endpoint, or of the link's multicast group.
socklen_t socket_address(const Link& link, const std::optional<Endpoint>& to, std::uint16_t port,
                         sockaddr_storage& out) {
    // With an endpoint the reply is unicast to it; otherwise it goes to the group at the given
    // port. For IPv6 the link's index is the group's scope, so the link-local group leaves by that
    // link. IPv4 has no scope here, and send picks the interface through IP_MULTICAST_IF.
    out = {};
    if (link.v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&out);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(to ? to->port : port);
        std::memcpy(&a->sin6_addr, to ? to->address.bytes.data() : kGroup6.data(), 16);
        a->sin6_scope_id = to ? to->address.scope_id : link.ifindex;
        return sizeof *a;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_port = htons(to ? to->port : port);
    std::memcpy(&a->sin_addr, to ? to->address.bytes.data() : kGroup4.data(), 4);
    return sizeof *a;
}

// One datagram, the link it arrived on (its family and interface index) and its sender.
struct Received {
    std::vector<std::uint8_t> data;
    Link link;
    Endpoint from;
};

} // namespace

// The thread: its sockets and interfaces, the owner's requests, and the clock that drives the
// responder, the querier and the cache; what they want sent goes out through the outbox.
class Engine {
public:
    // responder_ and querier_ are handed links_, cache_ and events_. Those are declared, and so
    // constructed, before them, as is rng_, which jitter uses.
    Engine(Fd sock4, Fd wake, Fd watch, std::uint16_t port)
        : sock4_(std::move(sock4)), wake_(std::move(wake)), watch_(std::move(watch)), port_(port),
          events_(std::make_shared<EventStream::element_type>()), rng_(std::random_device{}()),
          responder_(links_, port, events_, jitter()), querier_(cache_, links_, jitter()) {}

    // Requests a shutdown if the owner did not, then wakes and joins the thread. The thread's
    // shutdown path therefore removes services and answers waiters before any member is destroyed.
    // Without start, join is skipped.
    ~Engine() {
        {
            std::lock_guard lock(mu_);
            if (!shutdown_requested_)
                shutdown_requested_ = std::make_shared<ReplyStream::element_type>();
        }
        notify();
        if (thread_.joinable()) thread_.join();
    }

    void start() {
        // The thread captures this, so the Engine must stay at one address; create keeps it behind
        // a unique_ptr.
        thread_ = std::thread([this] { run(); });
    }

    EventStream events() { return events_; }

    void set_check_interval(milliseconds interval) {
        std::lock_guard lock(mu_);
        check_interval_ = std::max(interval, milliseconds{100});
        // Setting the check time to now makes the next tick rescan under the new interval.
        next_check_ = Clock::now();
        notify();
    }

    void configure(InterfaceKind kind, bool enable) {
        std::lock_guard lock(mu_);
        // A kind is held in at most one of the two sets, so the latest call for it wins.
        // reconfigure_ makes the next tick rescan quietly.
        auto& add = enable ? enabled_ : disabled_;
        auto& drop = enable ? disabled_ : enabled_;
        drop.erase(kind);
        add.insert(kind);
        reconfigure_ = true;
        notify();
    }

    px::Result<std::string> register_service(const ServiceDescription& d) {
        // Validation runs before the lock. The first successful registration or browse activates
        // interface handling.
        auto full = Responder::check(d);
        if (!full) return full;
        std::lock_guard lock(mu_);
        if (shutdown_requested_) return px::fail(px::ErrorKind::Other, "responder shut down");
        auto added = responder_.add(d, *full, Clock::now());
        if (!added) return added;
        activate();
        notify();
        return added;
    }

    px::Result<BrowseStream> browse(const std::string& type_text) {
        if (!Name::from_text(type_text))
            return px::fail(px::ErrorKind::InvalidInput, "bad service type");
        std::lock_guard lock(mu_);
        if (shutdown_requested_) return px::fail(px::ErrorKind::Other, "responder shut down");
        auto stream = querier_.browse(type_text, Clock::now());
        if (!stream) return stream;
        activate();
        notify();
        return stream;
    }

    // No wake: the change is seen by the thread's next tick.
    void stop_browse(const std::string& type_text) {
        std::lock_guard lock(mu_);
        querier_.stop_browse(type_text);
    }

    ReplyStream unregister(const std::string& full_name) {
        auto reply = std::make_shared<ReplyStream::element_type>();
        std::lock_guard lock(mu_);
        if (shutdown_requested_) {
            reply->push({false, "responder shut down"});
        } else {
            // The name is lowercased and queued. The thread answers the reply in tick, or with
            // success at shutdown.
            unregister_requests_.emplace_back(lower_ascii(full_name), reply);
            notify();
        }
        return reply;
    }

    // The first call returns the stream the thread answers once it has finished; later calls get
    // an immediate success reply.
    ReplyStream shutdown() {
        std::lock_guard lock(mu_);
        if (!shutdown_requested_) {
            shutdown_requested_ = std::make_shared<ReplyStream::element_type>();
            notify();
            return shutdown_requested_;
        }
        auto reply = std::make_shared<ReplyStream::element_type>();
        reply->push({true, "already shut down"});
        return reply;
    }

private:
    Jitter jitter() {
        // Each call draws a uniform whole number of milliseconds from lo to hi inclusive from
        // rng_.
        return [this](int lo, int hi) {
            return milliseconds{std::uniform_int_distribution<int>(lo, hi)(rng_)};
        };
    }

    void notify() {
        const std::uint64_t one = 1;
        // Adds one to the eventfd counter. Any nonzero count wakes poll, so the write's result is
        // ignored.
        [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    }

    // Until active, no interfaces are scanned or joined and next_check_ sets no deadline in
    // wait_ms.
    void activate() {
        if (!active_) {
            active_ = true;
            reconfigure_ = true;
        }
    }

    void emit_error(const std::string& text, Time now) {
        // last_error_event_ starts at the clock's epoch, so the first error is always emitted.
        if (now - last_error_event_ < kErrorEventGap) return;
        last_error_event_ = now;
        events_->push({ResponderEvent::Kind::Error, text});
    }

    // ---- interfaces ----

    bool address_enabled(const LocalAddress& a) const {
        // A loopback kind's own setting wins over All. Otherwise an address passes unless All is
        // disabled. For example, disabling All and enabling Ipv4Loopback leaves only IPv4 loopback
        // addresses.
        for (auto kind : {InterfaceKind::Ipv4Loopback, InterfaceKind::Ipv6Loopback}) {
            if (!kind_matches(kind, a)) continue;
            if (enabled_.count(kind)) return true;
            if (disabled_.count(kind)) return false;
        }
        return !disabled_.count(InterfaceKind::All) || enabled_.count(InterfaceKind::All);
    }

    void membership(const Link& l, bool join, Time now) {
        int rc;
        if (l.v6) {
            // IPv6 links are skipped until the IPv6 socket exists.
            if (!sock6_) return;
            ipv6_mreq m{};
            std::memcpy(&m.ipv6mr_multiaddr, kGroup6.data(), 16);
            m.ipv6mr_interface = l.ifindex;
            rc = ::setsockopt(sock6_.get(), IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP,
                              &m, sizeof m);
        } else {
            ip_mreqn m{};
            std::memcpy(&m.imr_multiaddr, kGroup4.data(), 4);
            std::memcpy(&m.imr_address, l.local.data(), 4);
            m.imr_ifindex = static_cast<int>(l.ifindex);
            rc = ::setsockopt(sock4_.get(), IPPROTO_IP,
                              join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &m, sizeof m);
        }
        // Only join failures are reported; EADDRINUSE, meaning already a member, is not. Leave
        // failures are silent.
        if (rc != 0 && join && errno != EADDRINUSE) emit_error(errno_text("join group"), now);
    }

    // Rereads the interface addresses; reports changes unless quiet (the first look, or a
    // configuration change by the owner).
    void rescan(Time now, bool quiet) {
        std::vector<LocalAddress> fresh;
        for (const auto& a : scan_addresses())
            if (address_enabled(a)) fresh.push_back(a);
        // Opened once, on the first enabled IPv6 address. After a failure each later rescan
        // retries it, with errors rate-limited.
        if (!sock6_ && std::any_of(fresh.begin(), fresh.end(), [](auto& a) { return a.v6; })) {
            auto s = open_socket(true, port_);
            if (s)
                sock6_ = std::move(*s);
            else
                emit_error(s.error().text, now);
            links_.v6_open = static_cast<bool>(sock6_);
        }
        // The old links are taken before addresses is replaced, because links() derives them from
        // it. Both lists are sorted, as set_difference needs: fresh keeps scan_addresses' order.
        const auto old_links = links_.links();
        std::vector<LocalAddress> added, removed;
        const auto& addrs = links_.addresses;
        std::set_difference(fresh.begin(), fresh.end(), addrs.begin(), addrs.end(),
                            std::back_inserter(added));
        std::set_difference(addrs.begin(), addrs.end(), fresh.begin(), fresh.end(),
                            std::back_inserter(removed));
        links_.addresses = std::move(fresh);
        const auto new_links = links_.links();
        auto has = [](const std::vector<Link>& ls, const Link& l) {
            return std::any_of(ls.begin(), ls.end(),
                               [&](const Link& x) { return same_link(x, l); });
        };
        // Groups are left on vanished links before they are joined on new ones.
        for (const auto& l : old_links)
            if (!has(new_links, l)) membership(l, false, now);
        for (const auto& l : new_links)
            if (!has(old_links, l)) membership(l, true, now);
        // With the address set unchanged, memberships may still have changed above, but the cache,
        // events and components are left alone.
        if (added.empty() && removed.empty()) return;
        // Records learnt on links that are gone can no longer be reached.
        cache_.drop_unreachable(links_);
        if (!quiet) {
            for (const auto& a : added)
                events_->push({ResponderEvent::Kind::AddressAdded, address_text(a.v6, a.bytes)});
            for (const auto& a : removed)
                events_->push({ResponderEvent::Kind::AddressRemoved, address_text(a.v6, a.bytes)});
        }
        // The responder is told whether any address was added.
        responder_.links_changed(!added.empty(), now);
        querier_.links_changed(now);
    }

    // ---- sending and receiving ----

    void send(const Packet& p, Time now) {
        const int fd = p.link.v6 ? sock6_.get() : sock4_.get();
        // Without an IPv6 socket, IPv6 packets are dropped here.
        if (fd < 0) return;
        // The sockets are shared across links, so the outgoing interface is set for every packet;
        // these setsockopt results are ignored.
        if (p.link.v6) {
            const int index = static_cast<int>(p.link.ifindex);
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
        } else {
            ip_mreqn m{};
            std::memcpy(&m.imr_address, p.link.local.data(), 4);
            m.imr_ifindex = static_cast<int>(p.link.ifindex);
            ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
        }
        sockaddr_storage to;
        const socklen_t to_len = socket_address(p.link, p.to, port_, to);
        // A full send buffer silently drops the packet; other failures become a rate-limited error
        // event.
        if (::sendto(fd, p.data.data(), p.data.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&to), to_len) < 0 &&
            errno != EAGAIN && errno != EWOULDBLOCK)
            emit_error(errno_text("send"), now);
    }

    void send_outbox(Time now) {
        for (const auto& p : outbox_)
            send(p, now);
        // Cleared even when sends failed: nothing is retried.
        outbox_.clear();
    }

    void handle_packet(const Received& p, Time now) {
        // Drops packets from links that are not enabled, which also covers kernels that ignore
        // IP_MULTICAST_ALL.
        if (!links_.enabled(p.link.ifindex, p.link.v6)) return;
        auto m = parse(p.data);
        if (!m) return;
        if (!m->is_response()) {
            // Queries go to the responder, whose replies land in outbox_ for the run loop to send.
            responder_.handle_query(*m, p.link, p.from, now, outbox_);
            return;
        }
        if (p.from.port != port_) return; // responses from other ports are not multicast DNS
        // Records from answers and additionals feed both the responder and the cache, keyed by
        // arrival interface.
        for (const auto* section : {&m->answers, &m->additionals})
            for (const auto& r : *section) {
                responder_.handle_answer(r, p.link, now);
                cache_.insert(r, p.link.ifindex, now);
            }
    }

    void receive(int fd, bool v6, std::vector<Received>& out) {
        // Reads until the socket is empty or the shared packet limit is reached; any recvmsg error
        // also ends the loop.
        while (out.size() < kPacketsPerWake) {
            Received p;
            p.data.resize(kMaxPacket + 1);
            sockaddr_storage from{};
            iovec iov{p.data.data(), p.data.size()};
            // Room for the packet-info control message that gives the arrival interface.
            alignas(cmsghdr) char control[256];
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
            if (n < 0) return;
            // A truncated datagram is skipped without counting toward the limit.
            if (msg.msg_flags & MSG_TRUNC) continue; // larger than any mDNS message
            p.data.resize(static_cast<std::size_t>(n));
            p.from = endpoint_of(from);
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
            // Datagrams without packet info carry no interface and are dropped.
            if (p.link.ifindex) out.push_back(std::move(p));
        }
    }

    // ---- the thread ----

    void tick(Time now) {
        // Rescans when active and the owner reconfigured, the kernel reported a change, or the
        // interval is due. The first scan and reconfigurations are quiet. With a watch, the
        // interval is at least kWatchedCheckInterval.
        if (active_ && (reconfigure_ || interfaces_changed_ || now >= next_check_)) {
            const bool quiet = reconfigure_ || !scanned_;
            reconfigure_ = false;
            interfaces_changed_ = false;
            scanned_ = true;
            rescan(now, quiet);
            next_check_ =
                now + (watch_ ? std::max(check_interval_, kWatchedCheckInterval) : check_interval_);
        }
        // Queued unregistrations are answered in arrival order, and their goodbyes go into the
        // outbox before the timers run.
        for (auto& [key, reply] : unregister_requests_) {
            if (responder_.remove(key, outbox_))
                reply->push({true, {}});
            else
                reply->push({false, "no such instance"});
        }
        unregister_requests_.clear();
        responder_.run(now, outbox_);
        cache_.expire(now);
        querier_.update(now);
        querier_.run(now, outbox_);
        responder_.flush(now, outbox_);
        send_outbox(now);
    }

    // Until the next deadline of the interface check or of the responder, querier and cache;
    // without one, until a packet, a request or an interface change arrives.
    int wait_ms(Time now) const {
        Time wake = active_ ? next_check_ : Time::max();
        // Each component is given the deadline so far and returns the one to use.
        wake = cache_.next_wake(querier_.next_wake(responder_.next_wake(wake)));
        if (wake == Time::max()) return -1;
        if (wake <= now) return 0;
        // Rounding up keeps poll from waking just before a deadline and spinning with timeout 0.
        // The result is clamped to int for poll.
        const auto ms = std::chrono::ceil<milliseconds>(wake - now).count();
        return static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max()));
    }

    // mu_ is held except around poll, so owner calls wait until the thread is blocked in poll.
    void run() {
        threads::name_current_thread("px-mdns");
        std::unique_lock lock(mu_);
        for (;;) {
            Time now = Clock::now();
            // Removes every service and sends the result, answers pending unregistrations and
            // empties the querier. The owner's shutdown reply is pushed last.
            if (shutdown_requested_) {
                responder_.remove_all(outbox_);
                send_outbox(now);
                for (auto& [key, reply] : unregister_requests_)
                    reply->push({true, {}});
                querier_.clear();
                shutdown_requested_->push({true, {}});
                return;
            }
            tick(now);
            // Uses a fresh clock, since tick itself takes time.
            const int timeout = wait_ms(Clock::now());
            // Negative descriptors (no IPv6 socket, no watch) are skipped by poll.
            pollfd fds[4] = {{wake_.get(), POLLIN, 0},
                             {sock4_.get(), POLLIN, 0},
                             {sock6_.get(), POLLIN, 0},
                             {watch_.get(), POLLIN, 0}};
            lock.unlock();
            ::poll(fds, 4, timeout);
            std::vector<Received> packets;
            if (fds[1].revents & POLLIN) receive(fds[1].fd, false, packets);
            if (fds[2].revents & POLLIN) receive(fds[2].fd, true, packets);
            // Drains the counter so the next poll blocks again.
            if (fds[0].revents & POLLIN) {
                std::uint64_t count;
                [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
            }
            // Any event on the watch, errors included, triggers a read; only a nonempty change
            // list forces a rescan.
            const bool changed = fds[3].revents && !netlink::read_changes(watch_.get()).empty();
            lock.lock();
            if (changed) interfaces_changed_ = true;
            now = Clock::now();
            for (const auto& p : packets)
                handle_packet(p, now);
            // Sends the replies produced while handling the packets.
            send_outbox(now);
        }
    }

    std::mutex mu_;
    Fd sock4_, sock6_, wake_;
    Fd watch_; // the kernel's interface notifications; none when they could not be had
    const std::uint16_t port_;
    EventStream events_;
    std::thread thread_;
    std::mt19937 rng_;

    // active_: interfaces in use; reconfigure_: the owner changed settings; scanned_: a first scan
    // happened; interfaces_changed_: the kernel reported a change.
    bool active_ = false, reconfigure_ = false, scanned_ = false, interfaces_changed_ = false;
    std::set<InterfaceKind> enabled_, disabled_;
    milliseconds check_interval_ = kDefaultCheckInterval;
    Time next_check_{};
    Time last_error_event_{};

    LinkSet links_;
    Cache cache_;
    ServiceResponder responder_;
    Querier querier_;
    Outbox outbox_;
    // Lowercased full names with the stream each caller waits on.
    std::vector<std::pair<std::string, ReplyStream>> unregister_requests_;
    // Null until shutdown is requested; afterwards it is both the flag and the owner's reply
    // stream.
    ReplyStream shutdown_requested_;
};

std::vector<TxtProperty> txt_properties(const std::vector<std::string>& strings) {
    std::vector<TxtProperty> out;
    for (const auto& s : strings) {
        if (s.empty() || s[0] == '=') continue; // empty strings and missing keys are skipped
        // Splits at the first '=', so "k=a=b" gives key "k" and value "a=b". "k" has no value
        // while "k=" has an empty one. Duplicates are kept in order.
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
    // Only the IPv4 socket is required. The eventfd is required too, but the watch is optional.
    if (port == 0) return px::fail(px::ErrorKind::InvalidInput, "mDNS port 0");
    auto sock = open_socket(false, port);
    if (!sock) return px::unexpected(sock.error());
    Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake) return px::fail(px::ErrorKind::Other, errno_text("eventfd"));
    // Without the notifications the addresses are re-read at the check interval instead.
    auto watch = netlink::open_watch();
    auto engine = std::make_unique<Engine>(std::move(*sock), std::move(wake),
                                           watch ? std::move(*watch) : Fd(), port);
    // A thread that fails to start throws std::system_error, which becomes a failure. The Engine
    // is then destroyed without a thread to join.
    try {
        engine->start();
    } catch (const std::system_error& e) {
        return px::fail(px::ErrorKind::Other, e.what());
    }
    return std::unique_ptr<Responder>(new Responder(std::move(engine)));
}

Responder::Responder(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}
// Destroying engine_ runs the Engine destructor, which shuts down and joins the thread.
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
    // The type needs at least three labels, as in "_http._tcp.local".
    if (!type || type->labels.size() < 3) return invalid("bad service type");
    auto host = Name::from_text(d.host_name);
    if (!host) return invalid("bad host name");
    const auto& label = d.instance_name;
    // Length is counted in bytes against kMaxLabel. C0 controls and DEL are refused, but UTF-8
    // bytes from 0x80 are allowed.
    if (label.empty() || label.size() > kMaxLabel || !text::valid_utf8(label))
        return invalid("instance name empty, too long or not UTF-8");
    for (unsigned char c : label)
        if (c < 0x20 || c == 0x7F) return invalid("control character in instance name");
    std::size_t total = 0;
    for (const auto& [k, v] : d.txt) {
        if (k.empty()) return invalid("empty TXT key");
        // Keys are printable ASCII without '='.
        for (unsigned char c : k)
            if (c < 0x20 || c > 0x7E || c == '=') return invalid("bad TXT key");
        if (k.size() + 1 + v.size() > kMaxTxtString || !text::valid_utf8(v))
            return invalid("TXT value too long or not UTF-8");
        // Each entry costs its key, '=', its value and one length byte. For example, "path" with
        // "/" adds 7.
        total += k.size() + 2 + v.size();
    }
    if (total > kMaxTxtTotal) return invalid("TXT record too large");
    // The full name is the instance label before the type, and its wire form must fit
    // kMaxNameWire.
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
