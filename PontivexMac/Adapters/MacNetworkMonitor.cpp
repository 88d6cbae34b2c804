/*
 * Watches two signals on one serial queue: the path the network path service reports, and the
 * interface addresses read every poll interval. Each is reduced to a sorted text signature kept in
 * a shared State, and a signature unlike the previous one calls onChange. Handlers reach State
 * only through a weak pointer. The destructor cancels both sources and drops State on the queue,
 * so no handler runs against a destroyed monitor.
 */
#include "Adapters/MacNetworkMonitor.hpp"

#include <algorithm>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

namespace {

std::string joined(std::vector<std::string> parts, const char* separator) {
    // Sorting makes the signature independent of the order the system lists entries in, so an
    // equal but reordered list is not a change.
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

MacNetworkMonitor::Calls withLiveDefaults(MacNetworkMonitor::Calls calls) {
    if (!calls.getifaddrs) calls.getifaddrs = ::getifaddrs;
    if (!calls.freeifaddrs) calls.freeifaddrs = ::freeifaddrs;
    if (!calls.paths) calls.paths = &platform::liveNetworkPath();
    if (!calls.clock) calls.clock = &platform::systemClock();
    return calls;
}

} // namespace

// Everything after construction runs on the monitor's queue, one step at a time.
struct MacNetworkMonitor::State {
    std::function<void()> onChange;
    Calls calls;
    std::optional<std::string> pathSignature;
    std::optional<std::string> addressSignature;
};

std::optional<std::string> MacNetworkMonitor::addressSignature(const Calls& given) {
    Calls calls = withLiveDefaults(given);
    struct ifaddrs* list = nullptr;
    if (calls.getifaddrs(&list) != 0) return std::nullopt;
    std::vector<std::string> entries;
    for (struct ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        // getnameinfo needs the exact address length of the family; every other family was skipped
        // above, so these two sizes cover each entry that gets here.
        const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        char host[kHostBufferSize];
        if (::getnameinfo(entry->ifa_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) !=
            0) {
            continue;
        }
        entries.push_back(std::string(entry->ifa_name ? entry->ifa_name : "") + ":" +
                          std::to_string(entry->ifa_flags & kFlagMask) + ":" + host);
    }
    calls.freeifaddrs(list);
    return joined(std::move(entries), ";");
}

std::string MacNetworkMonitor::pathSignature(const platform::NetworkPath& path) {
    std::vector<std::string> interfaces;
    for (const auto& i : path.available)
        interfaces.push_back(std::to_string(i.index) + ":" + i.type);
    return path.status + ":" + (path.supportsIpv4 ? "true" : "false") + ":" +
           (path.supportsIpv6 ? "true" : "false") + ":" + joined(std::move(interfaces), ",");
}

MacNetworkMonitor::MacNetworkMonitor(std::function<void()> onChange)
    : MacNetworkMonitor(std::move(onChange), Calls{}) {}

MacNetworkMonitor::MacNetworkMonitor(std::function<void()> onChange, Calls calls)
    : state_(std::make_shared<State>()) {
    state_->onChange = std::move(onChange);
    state_->calls = withLiveDefaults(std::move(calls));
    // The first address signature is taken here, so the first poll compares against the state at
    // construction; the path signature starts empty, and the first path update only records it.
    state_->addressSignature = addressSignature(state_->calls);
    queue_ = std::make_unique<platform::SerialQueue>(kQueueLabel, *state_->calls.clock);
    paths_ = state_->calls.paths;

    std::weak_ptr<State> weak = state_;
    monitor_ = paths_->startMonitor(*queue_, [weak](const platform::NetworkPath& path) {
        auto state = weak.lock();
        if (!state) return;
        std::string signature = pathSignature(path);
        if (state->pathSignature && *state->pathSignature != signature) state->onChange();
        state->pathSignature = std::move(signature);
    });
    timer_ = queue_->loop().addTimer(kPollIntervalNs, kPollIntervalNs, [weak] {
        auto state = weak.lock();
        if (!state) return;
        auto signature = addressSignature(state->calls);
        if (!signature) return;
        if (state->addressSignature && *state->addressSignature != *signature) state->onChange();
        state->addressSignature = std::move(signature);
    });
}

MacNetworkMonitor::~MacNetworkMonitor() {
    // Cancelling before the sync below means any handler still queued finds the weak pointer
    // expired and returns.
    paths_->cancelMonitor(monitor_);
    queue_->loop().cancelTimer(timer_);
    // Dropped on the queue itself, so no handler is half-way through when this returns.
    queue_->sync([this] { state_.reset(); });
    queue_.reset();
}
