/*
 * Wraps one core connect attempt: create stamps its start in milliseconds from the given clock and
 * gives none without a core handle, the destructor frees the handle, and cancel sets the local
 * flag before asking the core to abort.
 */
#include "Session/ConnectionTicket.hpp"

std::unique_ptr<ConnectionTicket> ConnectionTicket::create(std::string address,
                                                           std::uint64_t networkEpoch,
                                                           const platform::Clock& clock) {
    const std::uint64_t startedMs = clock.nowNs() / platform::kNanosPerMilli;
    PxConnectAttempt* handle = px_connect_attempt_new();
    if (!handle) return nullptr;
    return std::unique_ptr<ConnectionTicket>(
        new ConnectionTicket(handle, std::move(address), networkEpoch, startedMs));
}

ConnectionTicket::~ConnectionTicket() {
    px_connect_attempt_free(handle_);
}

void ConnectionTicket::cancel() {
    cancelled_.store(true);
    px_connect_attempt_cancel(handle_);
}
