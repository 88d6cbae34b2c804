// Test helper: a time the test moves by hand, for the core's deadlines and time limits
// (network::Now). It starts at the steady clock's now and counts its reads, so a test can tell
// that a blocked call has taken its start time before moving the time on.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "network.hpp"

namespace manual_time {

class ManualTime {
public:
    network::Now now() {
        return [this] {
            ++reads_;
            return network::Clock::time_point(network::Clock::duration(ticks_.load()));
        };
    }
    void advance(network::Duration by) { ticks_ += by.count(); }
    int reads() const { return reads_.load(); }
    // Waits in real time (5 s at most) until the time has been read at least `count` times.
    bool awaitReads(int count) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (reads_.load() < count && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return reads_.load() >= count;
    }

private:
    std::atomic<network::Clock::rep> ticks_{network::Clock::now().time_since_epoch().count()};
    std::atomic<int> reads_{0};
};

} // namespace manual_time
