// One pairing attempt by code comparison: the core's blocking pairing call on a background
// thread, the listening address advertised on the local network (receiving side), the six-digit
// code handed to the interface, the user's answer awaited under a lock with a hard deadline, and
// the paired peer's id (or none) reported on the main queue. Cancel works at any moment.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "App/PairComparison.hpp"
#include "Platform/Clock.hpp"
#include "Platform/SerialQueue.hpp"
#include "Session/MacVault.hpp"
#include "Session/MdnsDiscovery.hpp"
#include "pontivex.h"

// What the pairing sheet shows: stage "" (none), "starting", "listening" or "compare".
struct PairViewState {
    std::string stage;
    std::string code;
    std::string peer;

    bool operator==(const PairViewState&) const = default;
};

// The calls a pairing operation makes to the world, with live defaults (empty members).
struct MacPairServices {
    using Compare = std::function<std::int64_t(
        PxVault*, const char* address, const char* peer, std::uint8_t receiving, void* context,
        PairingCallback callback, char* out, std::size_t capacity, PxPairControl* control)>;
    Compare compare; // px_pair_compare
    // The pairing listener's advertisement (MdnsDiscovery::advertise).
    std::function<std::unique_ptr<MdnsDiscovery>(const std::string& deviceID, std::uint8_t mode,
                                                 std::uint16_t port, bool ipv6)>
        advertise;
    platform::Dispatcher* mainQueue = nullptr; // platform::mainQueue()
    platform::Clock* clock = nullptr;          // the monotonic system clock
    // Runs the blocking work; a detached thread by default.
    std::function<void(std::function<void()>)> background;
};

class MacPairOperation : public std::enable_shared_from_this<MacPairOperation> {
public:
    static constexpr std::uint64_t kWindowNs = 120 * platform::kNanosPerSecond;
    static constexpr std::uint64_t kWaitSliceNs = 250 * platform::kNanosPerMilli;
    static constexpr std::size_t kOutputCapacity = 65;
    static constexpr std::uint8_t kPairingAdvertisement = 2;
    static constexpr const char* kReceivingAddress = "auto:0";

    using Publish = std::function<void(PairViewState)>;
    using Complete = std::function<void(std::optional<std::string>)>;

    // Starts the attempt at once on the background. The addresses are tried in order on the
    // initiating side ("auto:0" alone on the receiving side, with an empty intended peer).
    // publish and complete run on the main queue; complete exactly once.
    static std::shared_ptr<MacPairOperation> start(std::shared_ptr<MacVault> vault,
                                                   std::vector<std::string> addresses,
                                                   std::string intendedPeer, bool receiving,
                                                   Publish publish, Complete complete,
                                                   MacPairServices services = {});

    ~MacPairOperation();
    MacPairOperation(const MacPairOperation&) = delete;
    MacPairOperation& operator=(const MacPairOperation&) = delete;

    // The user's answer; taken only while a comparison waits for it and only once.
    void approve(bool approved);
    // Ends the attempt: a waiting comparison answers no, a blocked core call returns.
    void cancel();

    // The vault's peer list, read on the operation's thread once the pairing succeeded, so the
    // main thread need not wait on the keychain for it; none otherwise. Set before complete runs.
    const std::optional<std::string>& peersAfter() const { return peersAfter_; }

    // The core's callback: answers whether to go on.
    static bool callback(void* context, std::uint32_t event, const char* text, char* reply,
                         std::size_t replyCapacity);

private:
    struct Passkey {};

public:
    MacPairOperation(Passkey, std::shared_ptr<MacVault> vault, std::vector<std::string> addresses,
                     std::string intendedPeer, bool receiving, Publish publish, Complete complete,
                     MacPairServices services);

private:
    void run();
    bool handle(std::uint32_t event, std::string_view payload);
    bool listening(std::string_view address);
    bool compare(std::string_view payload, std::unique_lock<std::mutex>& lock);
    bool beforeDeadline() const { return clock_->nowNs() < deadlineNs_; }

    MacPairServices services_;
    platform::Clock* clock_;
    platform::Dispatcher* mainQueue_;

    std::mutex mutex_;
    std::condition_variable condition_;
    std::optional<bool> approved_;
    bool waitingApproval_ = false;
    bool comparisonStarted_ = false;
    bool cancelled_ = false;
    PxPairControl* control_ = nullptr; // the current address's control, while its call runs

    const std::uint64_t deadlineNs_;
    const std::shared_ptr<MacVault> vault_;
    const std::vector<std::string> addresses_;
    const std::string intendedPeer_;
    const bool receiving_;
    std::string localID_; // set by the running thread before its first call: a start never waits
                          // on the keychain
    const Publish publish_;
    const Complete complete_;
    std::unique_ptr<MdnsDiscovery> announcement_; // only the running thread touches it
    std::optional<std::string> peersAfter_;
};
