// One cancellable connection attempt: the address being tried, the discovery epoch it came from,
// when it began, and the core's attempt handle that carries the cancel flag and the phase reached.
// Created and cancelled on the controller's run loop while its transport queue may block in a
// connect on the same attempt; cancelling is made for exactly that.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Platform/Clock.hpp"
#include "pontivex.h"

class ConnectionTicket {
public:
    // The address of accept polls.
    static constexpr const char* kListener = "listener";

    // None when the core gives no attempt handle.
    static std::unique_ptr<ConnectionTicket>
    create(std::string address, std::uint64_t networkEpoch,
           const platform::Clock& clock = platform::systemClock());

    ~ConnectionTicket();
    ConnectionTicket(const ConnectionTicket&) = delete;
    ConnectionTicket& operator=(const ConnectionTicket&) = delete;

    // Marks the ticket cancelled and makes the core abort a connect blocked on it. Harmless twice.
    void cancel();
    bool cancelled() const { return cancelled_.load(); }

    const std::string& address() const { return address_; }
    std::uint64_t networkEpoch() const { return networkEpoch_; }
    std::uint64_t startedMs() const { return startedMs_; }
    PxConnectAttempt* handle() const { return handle_; }

private:
    ConnectionTicket(PxConnectAttempt* handle, std::string address, std::uint64_t networkEpoch,
                     std::uint64_t startedMs)
        : handle_(handle), address_(std::move(address)), networkEpoch_(networkEpoch),
          startedMs_(startedMs) {}

    PxConnectAttempt* const handle_;
    const std::string address_;
    const std::uint64_t networkEpoch_;
    const std::uint64_t startedMs_;
    std::atomic<bool> cancelled_{false};
};
