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
    virtual std::uint64_t nowNs() const = 0;

    // Observers are told whenever the clock moves by hand, so a waiting run loop re-checks its
    // timers. The system clock moves on its own and never calls them.
    using Token = std::uint64_t;
    virtual Token watch(std::function<void()>) { return 0; }
    virtual void unwatch(Token) {}

    double nowSeconds() const { return static_cast<double>(nowNs()) / kNanosPerSecond; }
};

// CLOCK_MONOTONIC: the uptime clock of this machine.
class SystemClock final : public Clock {
public:
    std::uint64_t nowNs() const override;
};

// A clock that moves only when told. Thread-safe.
class FakeClock final : public Clock {
public:
    explicit FakeClock(std::uint64_t startNs = kNanosPerSecond) : now_(startNs) {}

    std::uint64_t nowNs() const override;
    void advanceNs(std::uint64_t delta);
    void advanceMs(std::uint64_t ms) { advanceNs(ms * kNanosPerMilli); }
    void advanceSeconds(double seconds);
    void setNs(std::uint64_t value);

    Token watch(std::function<void()> observer) override;
    void unwatch(Token token) override;

private:
    void notify();

    mutable std::mutex mutex_;
    std::uint64_t now_;
    Token nextToken_ = 1;
    std::vector<std::pair<Token, std::function<void()>>> observers_;
};

// The process-wide system clock, the live default of every adapter.
Clock& systemClock();

} // namespace platform
