/*
 * SystemClock reads the machine's monotonic clock, and FakeClock holds a time value that moves
 * only through its setters. Both are reached through Clock, and systemClock() hands out a single
 * function-local SystemClock. FakeClock guards its time, token counter and observer list with one
 * mutex, and calls every observer after each change made by hand.
 */
#include "Platform/Clock.hpp"

#include <time.h>

#include <cmath>

namespace platform {

std::uint64_t SystemClock::nowNs() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, tv_sec 3 and tv_nsec 500 give 3'000'000'500.
    return static_cast<std::uint64_t>(ts.tv_sec) * kNanosPerSecond +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

Clock& systemClock() {
    static SystemClock clock;
    return clock;
}

std::uint64_t FakeClock::nowNs() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void FakeClock::advanceNs(std::uint64_t delta) {
    {
        std::lock_guard lock(mutex_);
        now_ += delta;
    }
    // This runs after the lock is released because notify() takes the same non-recursive mutex,
    // and calling it with the lock held would deadlock.
    notify();
}

void FakeClock::advanceSeconds(double seconds) {
    // This rejects zero, negative values and NaN, since NaN > 0 is false.
    if (!(seconds > 0)) return;
    // Rounding rather than truncating means 0.0015 s becomes exactly 1'500'000 ns.
    advanceNs(static_cast<std::uint64_t>(std::llround(seconds * kNanosPerSecond)));
}

void FakeClock::setNs(std::uint64_t value) {
    {
        std::lock_guard lock(mutex_);
        now_ = value;
    }
    notify();
}

Clock::Token FakeClock::watch(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    Token token = nextToken_++;
    observers_.emplace_back(token, std::move(observer));
    return token;
}

void FakeClock::unwatch(Token token) {
    std::lock_guard lock(mutex_);
    std::erase_if(observers_, [&](const auto& entry) { return entry.first == token; });
}

void FakeClock::notify() {
    // Observers only wake run loops; calling them under the lock keeps unwatch() a barrier, so an
    // observer is never called after its owner has gone.
    std::lock_guard lock(mutex_);
    for (auto& entry : observers_)
        entry.second();
}

} // namespace platform
