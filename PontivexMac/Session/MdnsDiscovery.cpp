/*
 * Owns one core discovery handle behind a shared mutex. Browse and advertise create it through
 * adopt, which turns a null handle into no object. Queries take the lock shared and copy the
 * core's answer out of a local buffer. Close takes the lock exclusively, swaps the handle to null
 * and frees it, and the destructor does the same.
 */
#include "Session/MdnsDiscovery.hpp"

#include <mutex>
#include <vector>

namespace {

constexpr std::uint8_t kBrowseMode = 0;
constexpr std::uint16_t kNoPort = 0;
constexpr bool kIpv6 = true;

} // namespace

std::unique_ptr<MdnsDiscovery> MdnsDiscovery::browse(const std::optional<std::string>& deviceID) {
    // With an id the Mac-specific constructor is used; without one the plain constructor gets a
    // null id. Both browse on port 0 over IPv6.
    return adopt(deviceID ? px_discovery_mac_new(deviceID->c_str(), kBrowseMode, kNoPort, kIpv6)
                          : px_discovery_new(nullptr, kBrowseMode, kNoPort, kIpv6));
}

std::unique_ptr<MdnsDiscovery> MdnsDiscovery::advertise(const std::string& deviceID,
                                                        std::uint8_t mode, std::uint16_t port,
                                                        bool ipv6) {
    return adopt(px_discovery_mac_new(deviceID.c_str(), mode, port, ipv6));
}

std::unique_ptr<MdnsDiscovery> MdnsDiscovery::adopt(PxDiscovery* handle) {
    if (!handle) return nullptr;
    return std::unique_ptr<MdnsDiscovery>(new MdnsDiscovery(handle));
}

MdnsDiscovery::~MdnsDiscovery() {
    close();
}

std::uint64_t MdnsDiscovery::epoch() const {
    std::shared_lock lock(mutex_);
    return px_discovery_epoch(handle_);
}

void MdnsDiscovery::networkChanged() {
    std::shared_lock lock(mutex_);
    px_discovery_network_changed(handle_);
}

std::optional<std::pair<std::string, std::uint64_t>>
MdnsDiscovery::next(const std::string& expectedPeer) {
    char buffer[kEndpointCapacity] = {};
    std::uint64_t epoch = 0;
    std::int64_t length = 0;
    {
        std::shared_lock lock(mutex_);
        if (!handle_) return std::nullopt;
        length = px_discovery_next(handle_, expectedPeer.c_str(), buffer, sizeof buffer, &epoch);
    }
    // Accepted lengths run from 1 to 255: 0, a negative code, or 256 and above give none, so the
    // text never fills the whole buffer.
    if (length < 1 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
    return std::pair{std::string(buffer, static_cast<std::size_t>(length)), epoch};
}

bool MdnsDiscovery::isValid(const std::string& peer, const std::string& address,
                            std::uint64_t epoch) {
    std::shared_lock lock(mutex_);
    return handle_ && px_discovery_valid(handle_, peer.c_str(), address.c_str(), epoch);
}

std::optional<std::string> MdnsDiscovery::snapshot() const {
    // The 256 KiB buffer lives on the heap in a vector.
    std::vector<char> buffer(kSnapshotCapacity, 0);
    std::int64_t length = 0;
    {
        std::shared_lock lock(mutex_);
        if (!handle_) return std::nullopt;
        length = px_discovery_snapshot(handle_, buffer.data(), buffer.size());
    }
    if (length < 1 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

void MdnsDiscovery::close() {
    std::unique_lock lock(mutex_);
    // Because the handle is taken out under the exclusive lock, a second close, or a reader that
    // runs after it, sees null, and the free happens once.
    PxDiscovery* handle = std::exchange(handle_, nullptr);
    px_discovery_free(handle); // blocks while the discovery threads stop; null does nothing
}

bool MdnsDiscovery::closed() const {
    std::shared_lock lock(mutex_);
    return handle_ == nullptr;
}
