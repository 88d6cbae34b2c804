// Owned access to one core discovery handle: browsing for peers, or advertising a listener.
// Closing stops the core's discovery threads and can block while they finish, so callers close
// off the main thread. Close may come from any thread, also while another thread uses the handle:
// it waits for calls in progress, frees the handle once, and later calls answer as for no handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "pontivex.h"

class MdnsDiscovery {
public:
    static constexpr std::size_t kEndpointCapacity = 256;
    static constexpr std::size_t kSnapshotCapacity = 262144;

    // A browsing handle (mode 0). With a device id the core also knows this device; without one
    // it is a plain browser. None when the core gives no handle.
    static std::unique_ptr<MdnsDiscovery> browse(const std::optional<std::string>& deviceID);
    // An advertising handle for this Mac: mode 1 the session listener, 2 the pairing listener.
    static std::unique_ptr<MdnsDiscovery> advertise(const std::string& deviceID, std::uint8_t mode,
                                                    std::uint16_t port, bool ipv6);
    // Takes ownership of a handle made elsewhere (an isolated loopback one in tests); none for
    // none.
    static std::unique_ptr<MdnsDiscovery> adopt(PxDiscovery* handle);

    ~MdnsDiscovery();
    MdnsDiscovery(const MdnsDiscovery&) = delete;
    MdnsDiscovery& operator=(const MdnsDiscovery&) = delete;

    // The network epoch; a change means candidates must be looked up again. 0 once closed.
    std::uint64_t epoch() const;
    // The core clears its cache and starts a new epoch.
    void networkChanged();
    // The next endpoint ("host:port") of the peer and the epoch it belongs to.
    std::optional<std::pair<std::string, std::uint64_t>> next(const std::string& expectedPeer);
    // Whether the core still lists that endpoint for the peer under that epoch.
    bool isValid(const std::string& peer, const std::string& address, std::uint64_t epoch);
    // The discovery snapshot JSON text; none when it does not fit or the handle is closed.
    std::optional<std::string> snapshot() const;

    // Frees the handle unless already closed; repeated calls do nothing.
    void close();
    bool closed() const;

private:
    explicit MdnsDiscovery(PxDiscovery* handle) : handle_(handle) {}

    // Readers of the handle share the lock; close takes it alone.
    mutable std::shared_mutex mutex_;
    PxDiscovery* handle_;
};
