// The monotonic clock of the application layer. Everything that measures time (run-loop timers,
// time-outs, event time stamps) reads it through a Clock, so that tests can drive time by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace platform {

inline constexpr std::uint64_t kNanosPerMilli = 1'000'000;
inline constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

class Clock {
public:
    virtual ~Clock() = default;
    // Nanoseconds of monotonic uptime.
    virtual std::uint64_t now_ns() const = 0;

    // Observers are told whenever the clock moves by hand, so a waiting run loop re-checks its
    // timers. The system clock moves on its own and never calls them.
    using Token = std::uint64_t;
    virtual Token watch(std::function<void()>) { return 0; }
    virtual void unwatch(Token) {}

    double now_seconds() const { return static_cast<double>(now_ns()) / kNanosPerSecond; }
};

// CLOCK_MONOTONIC: the uptime clock of this machine.
class SystemClock final : public Clock {
public:
    std::uint64_t now_ns() const override;
};

// A clock that moves only when told. Thread-safe.
class FakeClock final : public Clock {
public:
    explicit FakeClock(std::uint64_t start_ns = kNanosPerSecond) : now_(start_ns) {}

    std::uint64_t now_ns() const override;
    void advance_ns(std::uint64_t delta);
    void advance_ms(std::uint64_t ms) { advance_ns(ms * kNanosPerMilli); }
    void advance_seconds(double seconds);
    void set_ns(std::uint64_t value);

    Token watch(std::function<void()> observer) override;
    void unwatch(Token token) override;

private:
    void notify();

    mutable std::mutex mutex_;
    std::uint64_t now_;
    Token next_token_ = 1;
    std::vector<std::pair<Token, std::function<void()>>> observers_;
};

// The process-wide system clock, the live default of every adapter.
Clock& system_clock();

} // namespace platform
