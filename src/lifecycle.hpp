// Connection lifecycle: when the next connection attempt may start, how long to back off after a
// failure, when a heartbeat has gone unanswered too long. Clock-free: callers pass monotonic
// milliseconds. Results of an attempt count only while its id is the current one.
#pragma once

#include <cstdint>
#include <variant>

namespace lifecycle {

struct LifecyclePolicy {
    std::uint64_t initial_ms = 250;
    std::uint64_t maximum_ms = 8000;
    std::uint64_t heartbeat_timeout_ms = 3000;
};

// A connection this long without failing forgets earlier failures at its next acknowledgement.
inline constexpr std::uint64_t kStableConnectionMs = 10000;

struct Idle {};
struct Connecting {
    std::uint64_t id;
};
struct Connected {
    std::uint64_t id;
};
struct Waiting {
    std::uint64_t id;
    std::uint64_t retry_at;
};
using LifecycleState = std::variant<Idle, Connecting, Connected, Waiting>;

class Lifecycle {
public:
    // A policy with initial_ms 0, maximum_ms below initial_ms or heartbeat_timeout_ms 0 is a
    // programming error and stops the process.
    explicit Lifecycle(LifecyclePolicy policy);
    Lifecycle() : Lifecycle(LifecyclePolicy{}) {}

    // The new attempt's id, or 0 when no attempt may start now.
    std::uint64_t start(std::uint64_t now);
    bool connected(std::uint64_t id, std::uint64_t now);
    bool acknowledged(std::uint64_t id, std::uint64_t now);
    bool expired(std::uint64_t now) const;
    // The back-off delay in ms, or 0 when the id is not the current attempt.
    std::uint64_t failed(std::uint64_t id, std::uint64_t now);
    void network_changed(std::uint64_t now);
    std::uint64_t cancel();

    const LifecycleState& state() const { return state_; }
    std::uint32_t failures() const { return failures_; }

private:
    std::uint64_t next_id();
    std::uint64_t back_off(std::uint64_t id, std::uint64_t now);

    LifecycleState state_;
    std::uint64_t last_id_ = 0;
    LifecyclePolicy policy_;
    std::uint64_t last_ack_ = 0;
    std::uint64_t connected_at_ = 0;
    std::uint32_t failures_ = 0;
};

// The back-off jitter of an attempt: a percentage from 85 to 115, fixed per attempt id.
std::uint64_t jitter_percent(std::uint64_t id);

} // namespace lifecycle
