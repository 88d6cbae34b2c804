/*
 * Wraps the core's run gate handle: each method forwards to one core call on the handle made at
 * construction and freed at destruction, and handle_ is the wrapper's only state.
 */
#include "AppAPI/AppRunGate.hpp"

#include <new>

namespace {

// Turns a null handle from the core into std::bad_alloc, so a constructed gate always holds a live
// handle.
PxRunGate* newGate() {
    PxRunGate* gate = px_app_gate_new();
    if (!gate) throw std::bad_alloc();
    return gate;
}

} // namespace

AppRunGate::AppRunGate() : handle_(newGate()) {}

AppRunGate::~AppRunGate() {
    px_app_gate_free(handle_);
}

std::uint64_t AppRunGate::action(std::uint8_t code) {
    (void)px_app_gate_action(handle_, code); // the ticket tells what came of it
    return px_app_gate_ticket(handle_);
}

bool AppRunGate::isValid(std::uint64_t ticket) const {
    return px_app_gate_valid(handle_, ticket);
}

bool AppRunGate::suspend(std::uint8_t reason, bool resume) {
    return px_app_gate_suspend(handle_, reason, resume);
}

bool AppRunGate::restore(std::uint8_t reason) {
    return px_app_gate_restore(handle_, reason);
}

bool AppRunGate::resumePending() const {
    return px_app_gate_resume_pending(handle_);
}

bool AppRunGate::isAvailable() const {
    return px_app_gate_available(handle_);
}
