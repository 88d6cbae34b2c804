// The run gate: whether control may run, and the tickets that prove a piece of session work still
// belongs to the current run. Shared by the app model and the session threads.
#pragma once

#include <cstdint>
#include <mutex>

namespace app {

enum class GateAction : std::uint8_t {
    Shutdown = 0,
    Start = 1,
    Pause = 2,
    Emergency = 3,
    LayoutChanged = 4, // ends the current tickets, keeps running
};

// Suspension reasons (bits of one set).
inline constexpr std::uint8_t kReasonSleep = 1;
inline constexpr std::uint8_t kReasonSessionInactive = 2;
inline constexpr std::uint8_t kReasonOther = 4; // does not block starting; only a start clears it

class RunGate {
public:
    bool action(std::uint8_t code);
    bool suspend(std::uint8_t reason, bool resume);
    bool restore(std::uint8_t reason);
    bool resume_pending() const;
    bool available() const;
    std::uint64_t ticket() const;
    bool valid(std::uint64_t ticket) const;

private:
    void advance(); // a new generation; never 0
    bool resume_pending_locked() const;

    mutable std::mutex mutex_;
    std::uint64_t generation_ = 0;
    std::uint8_t reasons_ = 0;
    bool running_ = false;
    bool resume_after_ = false;
};

} // namespace app
