// Discovery for one application: a responder that advertises the device's own instance, a browser
// that fills the discovery cache, the network epoch, and the presence listener.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "discovery.hpp"
#include "network.hpp"
#include "result.hpp"
#include "threads.hpp"

namespace discovery_runtime {

inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr std::uint16_t kLowestIsolatedPort = 1024;
inline constexpr auto kRebrowseInterval = std::chrono::seconds(30);
inline constexpr auto kReplyWait = std::chrono::milliseconds(500);
inline constexpr auto kInterfaceCheck = std::chrono::seconds(1);
inline constexpr std::uint64_t kFirstBackoffMs = 250;
inline constexpr std::uint64_t kMaxBackoffMs = 8000;
inline constexpr std::size_t kEventsPerPass = 128;
inline constexpr std::size_t kAcceptsPerBatch = 16;

struct DiscoveryOptions {
    std::optional<discovery::Advertisement> advertisement;
    std::uint16_t port = 0;
    std::uint16_t mdns_port = kMdnsPort;
    bool ipv6 = false;
    bool isolated = false;
};

struct State {
    discovery::DiscoveryCache cache;
    std::uint64_t epoch = 1;
    std::optional<std::string> last_error;
    bool announced = false;
};

// A started responder with its instance and its browse.
struct Running {
    std::unique_ptr<mdns::Responder> responder;
    mdns::EventStream events;
    mdns::BrowseStream browse;
    std::optional<std::string> full_name;
};

// Starts a responder (registering the instance, if any) and browses the service type.
px::Result<Running> start_and_browse(const DiscoveryOptions& options);

// How a discovery starts its responders and waits for its next event or deadline; tests replace
// them to script failed restarts on a clock of their own.
struct Hooks {
    using Clock = std::chrono::steady_clock;
    std::function<px::Result<Running>(const DiscoveryOptions&)> start = start_and_browse;
    std::function<Clock::time_point()> now = Clock::now;
    // Returns when the bell rings (an event, a restart or the stop) or at the deadline.
    std::function<void(threads::Bell&, Clock::time_point)> wait =
        [](threads::Bell& bell, Clock::time_point deadline) { bell.wait_until(deadline); };
};

class Discovery {
public:
    static px::Result<std::unique_ptr<Discovery>> with_options(DiscoveryOptions options,
                                                               Hooks hooks = {});
    static px::Result<std::unique_ptr<Discovery>>
    create(std::optional<discovery::Advertisement> advertisement, std::uint16_t port, bool ipv6);
    static px::Result<std::unique_ptr<Discovery>>
    isolated(std::optional<discovery::Advertisement> advertisement, std::uint16_t port,
             std::uint16_t mdns_port);
    ~Discovery();
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    void network_changed();
    std::uint64_t epoch();
    std::optional<std::pair<discovery::SocketAddress, std::uint64_t>> next(std::string_view peer);
    bool valid(std::string_view peer, const discovery::SocketAddress& endpoint,
               std::uint64_t epoch);
    std::string snapshot();

private:
    struct Shared {
        std::mutex mutex;
        State state;
        std::atomic<bool> restart{false};
        std::atomic<bool> stop{false};
        // Rung on every event of the running responder, on a restart and on the stop.
        std::shared_ptr<threads::Bell> bell = std::make_shared<threads::Bell>();
        // Readable once stopping: the presence listener waits on it beside its socket.
        files::Fd stopping;
        std::chrono::steady_clock::time_point start;
        DiscoveryOptions options;
        Hooks hooks;

        std::uint64_t now_ms() const;
        void advance_epoch(); // under the lock
    };

    Discovery() = default;
    static void discovery_thread(std::shared_ptr<Shared> shared, Running running);
    void stop_threads();
    std::uint64_t now_ms() const { return shared_->now_ms(); }

    std::shared_ptr<Shared> shared_;
    std::thread discovery_;
    std::thread presence_;
};

// Body of the presence thread: accepts and closes connections until the stopping descriptor
// becomes readable.
void presence(files::Fd listener, int stopping);

} // namespace discovery_runtime
