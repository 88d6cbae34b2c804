// Multicast DNS responder and DNS-SD browser of our own (RFC 6762, RFC 6763), running on its own
// thread: probes and announces service instances, answers queries, browses and resolves instances
// of other devices, and follows the addresses of the interfaces it is allowed to use.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "result.hpp"
#include "threads.hpp"

namespace mdns {

inline constexpr std::uint16_t kDefaultPort = 5353;
enum class InterfaceKind : std::uint8_t { All, Ipv4Loopback, Ipv6Loopback };
// Which of the host's addresses an instance publishes.
enum class AddressScope : std::uint8_t { Any, Ipv4Loopback, Ipv4 };

struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{}; // IPv4 in the first 4 bytes
    std::uint32_t scope_id = 0;           // index of the interface it was learnt on

    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct ServiceDescription {
    std::string service_type;  // "_pontivex._tcp.local."
    std::string instance_name; // one label, UTF-8
    std::string host_name;     // "name.local."
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> txt; // key, value; written "key=value"
    AddressScope addresses = AddressScope::Any;
};

struct ResponderEvent {
    enum class Kind : std::uint8_t { Announced, Error, AddressAdded, AddressRemoved, NameChanged };
    Kind kind;
    std::string text; // full name for Announced and NameChanged, a description otherwise
};

using TxtProperty = std::pair<std::string, std::optional<std::vector<std::uint8_t>>>;

// The properties of a TXT record's strings (RFC 6763 section 6): "key=value", or a key alone
// without a value; empty strings and strings without a key are skipped.
std::vector<TxtProperty> txt_properties(const std::vector<std::string>& strings);

struct BrowseEvent {
    enum class Kind : std::uint8_t { Resolved, Removed };
    Kind kind;
    std::string full_name;
    std::string service_type;
    std::vector<TxtProperty> txt;     // in the received order; a key without "=" has no value
    std::vector<IpAddress> addresses; // Resolved only
    std::uint16_t port = 0;           // Resolved only
};

struct Reply {
    bool ok = true;
    std::string text;
};

using EventStream = std::shared_ptr<threads::Queue<ResponderEvent>>;
using BrowseStream = std::shared_ptr<threads::Queue<BrowseEvent>>;
using ReplyStream = std::shared_ptr<threads::Queue<Reply>>;

class Engine;

class Responder {
public:
    // Opens the UDP socket on port; no interface is used until something is registered or
    // browsed, so the interface configuration below takes effect before any packet leaves.
    static px::Result<std::unique_ptr<Responder>> create(std::uint16_t port);
    ~Responder(); // shuts down (with goodbyes) when shutdown was not asked for
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    EventStream events();
    // How often the interface addresses are re-read when the kernel's change notifications
    // cannot be had; with them, a change is seen when it happens and the addresses are re-read
    // only once a minute besides.
    void set_interface_check_interval(std::chrono::milliseconds interval);
    void disable_interface(InterfaceKind kind);
    void enable_interface(InterfaceKind kind);

    // Checks a description and answers the full name it would register under.
    static px::Result<std::string> check(const ServiceDescription& service);
    // Registers an instance: probing, then announcing. Answers its full name.
    px::Result<std::string> register_service(const ServiceDescription& service);
    px::Result<BrowseStream> browse(const std::string& service_type);
    void stop_browse(const std::string& service_type);
    ReplyStream unregister(const std::string& full_name);
    ReplyStream shutdown();

private:
    explicit Responder(std::unique_ptr<Engine> engine);
    std::unique_ptr<Engine> engine_;
};

} // namespace mdns
