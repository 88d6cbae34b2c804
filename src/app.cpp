/*
 * Decides whether control may run, under one mutex, from a set of suspension reason bits, a
 * running flag, a resume-after flag and a generation counter. Every stop, suspension or layout
 * change advances the generation. A ticket is the generation while running and 0 otherwise, so it
 * validates only until the next advance.
 */
#include "app.hpp"

#include "wrapping.hpp"

namespace app {

namespace {

// Only these two reasons stop Start; Other is cleared only by a successful Start.
constexpr std::uint8_t kBlocking = kReasonSleep | kReasonSessionInactive;

} // namespace

void RunGate::advance() {
    generation_ = px::next_nonzero(generation_);
}

bool RunGate::resume_pending_locked() const {
    return resume_after_ && reasons_ == 0 && !running_;
}

// An unknown code returns false and changes nothing. Start clears every reason, kReasonOther
// included, but only when no blocking reason is held.
bool RunGate::action(std::uint8_t code) {
    std::lock_guard lock(mutex_);
    switch (static_cast<GateAction>(code)) {
    case GateAction::Start:
        if (reasons_ & kBlocking) return false;
        resume_after_ = false;
        reasons_ = 0;
        advance();
        running_ = true;
        return true;
    case GateAction::Shutdown:
    case GateAction::Pause:
    case GateAction::Emergency:
        resume_after_ = false;
        advance();
        running_ = false;
        return true;
    // Running is kept, but tickets issued before no longer validate, while ticket() answers the
    // new generation.
    case GateAction::LayoutChanged:
        resume_after_ = false;
        advance();
        return true;
    }
    return false;
}

bool RunGate::suspend(std::uint8_t reason, bool resume) {
    if (reason != kReasonSleep && reason != kReasonSessionInactive && reason != kReasonOther)
        return false;
    std::lock_guard lock(mutex_);
    // Only the first reason of a suspension decides resuming, and Other cancels it. Example:
    // suspend(Sleep, true), then suspend(SessionInactive, false) leaves resume on.
    if (reasons_ == 0) resume_after_ = resume;
    if (reason == kReasonOther) resume_after_ = false;
    reasons_ |= reason;
    advance();
    running_ = false;
    return true;
}

bool RunGate::restore(std::uint8_t reason) {
    if (reason != kReasonSleep && reason != kReasonSessionInactive) return false;
    std::lock_guard lock(mutex_);
    // Other is never cleared here. True means the caller may resume; the gate itself is not
    // started.
    reasons_ &= static_cast<std::uint8_t>(~reason);
    return resume_pending_locked();
}

bool RunGate::resume_pending() const {
    std::lock_guard lock(mutex_);
    return resume_pending_locked();
}

bool RunGate::available() const {
    std::lock_guard lock(mutex_);
    return (reasons_ & kBlocking) == 0;
}

std::uint64_t RunGate::ticket() const {
    std::lock_guard lock(mutex_);
    return running_ ? generation_ : 0;
}

bool RunGate::valid(std::uint64_t ticket) const {
    std::lock_guard lock(mutex_);
    return ticket != 0 && running_ && ticket == generation_;
}

} // namespace app
