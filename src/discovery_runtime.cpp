/*
 * Runs DNS-SD for the process in the background. A discovery thread owns the mDNS responder, feeds
 * browse results into a DiscoveryCache and tracks announcement state. For a presence
 * advertisement, a second thread accepts and drops connections on the advertised port. Both
 * threads and the public calls share one Shared object: the cache, epoch, announced flag and last
 * error sit under its mutex, and stop, restart and the bell wake the discovery thread. The first
 * start runs on the creating thread so its failure is returned; later restarts run on the
 * discovery thread with doubling backoff, and any address change clears the cache and moves the
 * epoch.
 */
#include "discovery_runtime.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "mdns_wire.hpp"
#include "threads.hpp"

namespace discovery_runtime {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kDiscoveryThreadName = "tandemdesk-discovery";
constexpr const char* kPresenceThreadName = "tandemdesk-presence";
constexpr const char* kErrorStart = "dns-sd-start";
constexpr const char* kErrorBrowse = "dns-sd-browse";
constexpr const char* kErrorInterface = "dns-sd-interface";
// Loopback with port 0: the system picks a free port that only this computer can reach.
constexpr const char* kIsolatedListener = "127.0.0.1:0";

px::Unexpected<px::Error> other(std::string text) {
    return px::fail(px::ErrorKind::Other, std::move(text));
}

// Waits up to kReplyWait for the responder's acknowledgement and ignores what it says; a null
// stream is skipped.
void wait_reply(const mdns::ReplyStream& reply) {
    if (reply) (void)reply->take_for(kReplyWait);
}

// Unregisters the service if one was registered, stops browsing and shuts down. It then empties
// running, so a second call returns at once.
void stop_responder(Running& running) {
    if (!running.responder) return;
    if (running.full_name) wait_reply(running.responder->unregister(*running.full_name));
    running.responder->stop_browse(std::string(discovery::kServiceType));
    wait_reply(running.responder->shutdown());
    running = Running{};
}

// Creates the responder on the given mDNS port. Isolated mode limits it to the IPv4 loopback
// interface; otherwise both loopback interfaces are turned off. Without an advertisement it
// registers nothing.
px::Result<Running> start_responder(const DiscoveryOptions& options) {
    auto created = mdns::Responder::create(options.mdns_port);
    if (!created) return other(created.error().text);
    Running running;
    running.responder = std::move(*created);
    running.events = running.responder->events();
    running.responder->set_interface_check_interval(kInterfaceCheck);
    if (options.isolated) {
        running.responder->disable_interface(mdns::InterfaceKind::All);
        running.responder->enable_interface(mdns::InterfaceKind::Ipv4Loopback);
    } else {
        running.responder->disable_interface(mdns::InterfaceKind::Ipv4Loopback);
        running.responder->disable_interface(mdns::InterfaceKind::Ipv6Loopback);
    }
    if (!options.advertisement) return running;
    const auto& ad = *options.advertisement;
    mdns::ServiceDescription service;
    service.service_type = std::string(discovery::kServiceType);
    service.instance_name = ad.instance_name();
    service.host_name = ad.host_name();
    service.port = options.port;
    service.txt = ad.properties();
    // Isolated mode publishes loopback only. Otherwise IPv6 addresses are published only when
    // options.ipv6 is set, which for a presence advertisement follows the bound listener's family.
    service.addresses = options.isolated ? mdns::AddressScope::Ipv4Loopback
                        : options.ipv6   ? mdns::AddressScope::Any
                                         : mdns::AddressScope::Ipv4;
    auto full = running.responder->register_service(service);
    if (!full) {
        // A registration failure undoes the start, so no half-started responder is returned.
        stop_responder(running);
        return other(full.error().text);
    }
    running.full_name = *full;
    return running;
}

} // namespace

// On a failed browse the responder is stopped again.
px::Result<Running> start_and_browse(const DiscoveryOptions& options) {
    auto running = start_responder(options);
    if (!running) return running;
    auto browse = running->responder->browse(std::string(discovery::kServiceType));
    if (!browse) {
        const std::string text = browse.error().text;
        stop_responder(*running);
        return other(text);
    }
    running->browse = std::move(*browse);
    return running;
}

// Milliseconds since Shared::start on the steady clock; this is the time base for every cache
// deadline.
std::uint64_t Discovery::Shared::now_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

// Every cached endpoint belongs to the old epoch, so the cache is emptied along with the
// increment; the epoch skips 0 when it wraps.
void Discovery::Shared::advance_epoch() {
    state.cache.clear();
    if (++state.epoch == 0) state.epoch = 1;
}

px::Result<std::unique_ptr<Discovery>> Discovery::with_options(DiscoveryOptions options,
                                                               Hooks hooks) {
    std::unique_ptr<Discovery> d(new Discovery());
    auto shared = std::make_shared<Shared>();
    std::optional<files::Fd> listener;
    // A presence advertisement gets its own listener, and the port and address family to advertise
    // come from what was actually bound.
    if (options.advertisement && options.advertisement->purpose == discovery::Purpose::Presence) {
        // In isolated mode nothing outside this computer may reach the listener.
        auto bound =
            options.isolated ? network::listen_on(kIsolatedListener) : network::bind_dual_stack(0);
        if (!bound) return px::unexpected(bound.error());
        auto local = network::local_address(bound->get());
        if (!local) return px::unexpected(local.error());
        options.port = network::port_of(*local);
        options.ipv6 = local->storage.ss_family == AF_INET6;
        listener = std::move(*bound);
    } else if (options.advertisement && options.port == 0) {
        // Any other advertisement must name the port it serves.
        return px::fail(px::ErrorKind::InvalidInput, "no port to advertise");
    }
    // The first start runs on the calling thread, so its failure is returned to the caller instead
    // of only being recorded in last_error.
    auto running = hooks.start(options);
    if (!running) return px::unexpected(running.error());
    shared->start = Clock::now();
    shared->options = options;
    shared->hooks = std::move(hooks);
    // Set before the thread starts, so the destructor can stop it if a later step fails.
    d->shared_ = shared;
    try {
        d->discovery_ = std::thread(discovery_thread, shared, std::move(*running));
    } catch (const std::system_error& e) {
        stop_responder(*running);
        return other(e.what());
    }
    if (listener) {
        auto nonblocking = network::set_nonblocking(listener->get(), true);
        std::string failure = nonblocking ? "" : nonblocking.error().text;
        // The eventfd is how stop_threads wakes the presence thread out of poll.
        shared->stopping.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (failure.empty() && !shared->stopping)
            failure = "eventfd: " + std::string(std::strerror(errno));
        if (failure.empty()) {
            try {
                d->presence_ = std::thread(presence, std::move(*listener), shared->stopping.get());
            } catch (const std::system_error& e) {
                failure = e.what();
            }
        }
        // The discovery thread is already running, so any failure here stops it and clears
        // shared_, which leaves the destructor nothing to do.
        if (!failure.empty()) {
            listener.reset();
            d->stop_threads();
            d->shared_.reset();
            return other(failure);
        }
    }
    return d;
}

px::Result<std::unique_ptr<Discovery>>
Discovery::create(std::optional<discovery::Advertisement> advertisement, std::uint16_t port,
                  bool ipv6) {
    return with_options({std::move(advertisement), port, kMdnsPort, ipv6, false});
}

px::Result<std::unique_ptr<Discovery>>
Discovery::isolated(std::optional<discovery::Advertisement> advertisement, std::uint16_t port,
                    std::uint16_t mdns_port) {
    if (mdns_port < kLowestIsolatedPort)
        return px::fail(px::ErrorKind::InvalidInput, "isolated mDNS port below 1024");
    return with_options({std::move(advertisement), port, mdns_port, false, true});
}

// Sets stop, rings the bell for the discovery thread and writes to the eventfd for the presence
// thread, then joins both. The write's result is ignored.
void Discovery::stop_threads() {
    shared_->stop = true;
    shared_->bell->ring();
    if (shared_->stopping) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(shared_->stopping.get(), &one, sizeof one);
    }
    if (discovery_.joinable()) discovery_.join();
    if (presence_.joinable()) presence_.join();
}

Discovery::~Discovery() {
    if (shared_) stop_threads(); // none when creation failed before anything started
}

namespace {

// The running responder's queues ring the thread's bell from now on; what they already hold is
// taken by the pass that follows.
void listen_to(Running& running, const std::shared_ptr<threads::Bell>& bell) {
    if (running.events) running.events->ring_on_push(bell);
    if (running.browse) running.browse->ring_on_push(bell);
}

} // namespace

void Discovery::discovery_thread(std::shared_ptr<Shared> shared, Running running) {
    threads::name_current_thread(kDiscoveryThreadName);
    const DiscoveryOptions& options = shared->options;
    const Hooks& hooks = shared->hooks;
    // This device sees its own advertisement in its browse results and skips it by id.
    const std::optional<std::string> own_id =
        options.advertisement ? std::optional<std::string>(options.advertisement->device_id)
                              : std::nullopt;
    std::optional<Running> current(std::move(running));
    listen_to(*current, shared->bell);
    // The loop starts with the responder already running, so next_start matters only after a
    // restart or a failed start.
    auto next_start = hooks.now();
    std::uint64_t backoff = kFirstBackoffMs;
    auto next_rebrowse = hooks.now() + kRebrowseInterval;

    while (!shared->stop) {
        const auto now = hooks.now();
        // Set by network_changed: tears the responder down and starts a fresh one at once.
        // announced stays false until the new responder reports Announced.
        if (shared->restart.exchange(false)) {
            if (current) stop_responder(*current);
            current.reset();
            std::lock_guard lock(shared->mutex);
            shared->state.announced = false;
            next_start = now;
        }
        if (!current) {
            if (now >= next_start) {
                auto started = hooks.start(options);
                if (started) {
                    current = std::move(*started);
                    listen_to(*current, shared->bell);
                    next_rebrowse = hooks.now() + kRebrowseInterval;
                    backoff = kFirstBackoffMs;
                }
            }
            if (!current) {
                if (now >= next_start) {
                    {
                        std::lock_guard lock(shared->mutex);
                        shared->state.last_error = kErrorStart;
                    }
                    // The backoff doubles after each failed start up to kMaxBackoffMs, and resets
                    // to kFirstBackoffMs after a success.
                    next_start = hooks.now() + milliseconds(backoff);
                    backoff = std::min(backoff * 2, kMaxBackoffMs);
                }
                // Sleeps until the next attempt, or until the bell rings for stop or restart.
                hooks.wait(*shared->bell, next_start);
                continue;
            }
        }

        // A pass takes a bounded number of events; when it leaves some, the next pass follows at
        // once instead of waiting.
        bool more = true;
        for (std::size_t i = 0; i < kEventsPerPass; ++i) {
            auto event = current->browse->try_take();
            if (!event) {
                more = false;
                break;
            }
            std::lock_guard lock(shared->mutex);
            // stop is rechecked for each event, so a long queue does not hold up shutdown.
            if (shared->stop) break;
            auto& state = shared->state;
            // A removal drops the entry whatever its service type.
            if (event->kind == mdns::BrowseEvent::Kind::Removed) {
                state.cache.remove(event->full_name);
                continue;
            }
            if (!mdns::iequals(event->service_type, discovery::kServiceType)) continue;
            auto ad = discovery::Advertisement::from_properties(event->txt);
            if (!ad) {
                // When an instance's record stops parsing, its earlier entry is removed rather
                // than kept.
                state.cache.remove(event->full_name);
                continue;
            }
            if (own_id && ad->device_id == *own_id) continue;
            // Loopback endpoints are accepted only in isolated mode.
            state.cache.insert(event->full_name, std::move(*ad), event->addresses, event->port,
                               options.isolated, shared->now_ms());
        }

        for (std::size_t i = 0;; ++i) {
            if (i == kEventsPerPass) {
                more = true;
                break;
            }
            auto event = current->events->try_take();
            if (!event) break;
            std::lock_guard lock(shared->mutex);
            if (shared->stop) break;
            auto& state = shared->state;
            switch (event->kind) {
            case mdns::ResponderEvent::Kind::Announced:
                state.announced = true;
                state.last_error.reset();
                break;
            case mdns::ResponderEvent::Kind::Error:
                state.last_error = kErrorInterface;
                break;
            // An address change makes every endpoint suspect: the cache is cleared, the epoch
            // moves and a rebrowse is due at once, so peers are resolved again.
            case mdns::ResponderEvent::Kind::AddressAdded:
            case mdns::ResponderEvent::Kind::AddressRemoved:
                shared->advance_epoch();
                next_rebrowse = hooks.now();
                break;
            default:
                break;
            }
        }

        // Restarts the browse periodically, and at once after address changes. The new stream has
        // to be hooked to the bell again. On failure only the error is recorded, and the next try
        // waits a full interval.
        if (hooks.now() >= next_rebrowse) {
            const std::string type(discovery::kServiceType);
            current->responder->stop_browse(type);
            auto browse = current->responder->browse(type);
            if (browse) {
                current->browse = std::move(*browse);
                current->browse->ring_on_push(shared->bell);
            } else {
                std::lock_guard lock(shared->mutex);
                shared->state.last_error = kErrorBrowse;
            }
            next_rebrowse = hooks.now() + kRebrowseInterval;
        }
        // If a pass left events queued, the loop runs again at once; otherwise it sleeps until the
        // next rebrowse or a bell ring.
        if (!more) hooks.wait(*shared->bell, next_rebrowse);
    }
    // Ensures no responder is left running when the thread ends.
    if (current) stop_responder(*current);
}

// Accepts connections on the presence listener and drops them. It ends when the eventfd becomes
// readable, or when poll fails with anything other than EINTR.
void presence(files::Fd listener, int stopping) {
    threads::name_current_thread(kPresenceThreadName);
    for (;;) {
        pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stopping, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        // At most kAcceptsPerBatch accepts per wakeup; the batch ends early when accept fails or
        // yields nothing.
        for (std::size_t i = 0; i < kAcceptsPerBatch; ++i) {
            auto accepted = network::accept(listener.get());
            if (!accepted || !*accepted) break;
            // Closed at once: the connection only shows that this device is there.
        }
    }
}

// Clears the cache and moves the epoch under the lock right away, so next and valid refuse old
// endpoints before the discovery thread restarts the responder.
void Discovery::network_changed() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->advance_epoch();
    }
    shared_->restart = true;
    shared_->bell->ring();
}

std::uint64_t Discovery::epoch() {
    std::lock_guard lock(shared_->mutex);
    return shared_->state.epoch;
}

// Returns the next endpoint for the peer together with the epoch it was taken in, for passing back
// to valid.
std::optional<std::pair<discovery::SocketAddress, std::uint64_t>>
Discovery::next(std::string_view peer) {
    std::lock_guard lock(shared_->mutex);
    auto e = shared_->state.cache.next(peer, now_ms());
    if (!e) return std::nullopt;
    return std::make_pair(*e, shared_->state.epoch);
}

bool Discovery::valid(std::string_view peer, const discovery::SocketAddress& endpoint,
                      std::uint64_t epoch) {
    std::lock_guard lock(shared_->mutex);
    // An endpoint from an earlier epoch is refused, even if the same address has been cached again
    // since.
    if (epoch != shared_->state.epoch) return false;
    return shared_->state.cache.contains(peer, endpoint, now_ms());
}

// Builds the JSON snapshot under the lock, expiring stale entries first.
std::string Discovery::snapshot() {
    std::lock_guard lock(shared_->mutex);
    auto& s = shared_->state;
    return discovery::write_snapshot(s.cache.snapshot(now_ms()), s.announced, s.last_error,
                                     s.epoch);
}

} // namespace discovery_runtime
