// A running arithmetic mean of latencies in milliseconds, over the whole life of a controller.
#pragma once

#include <cstdint>
#include <limits>

struct LatencyMean {
    std::uint64_t samples = 0;
    double milliseconds = 0;

    // One latency from start to end (uptime nanoseconds). A sample without a start, one that ends
    // before it starts, or one more than the counter can hold leaves the mean as it is.
    void add(std::uint64_t startNs, std::uint64_t endNs) {
        if (startNs == 0 || endNs < startNs) return;
        if (samples == std::numeric_limits<std::uint64_t>::max()) return;
        ++samples;
        // In floating point: a latency below one millisecond still counts as the fraction it is.
        const double latency = static_cast<double>(endNs - startNs) / kNanosPerMillisecond;
        milliseconds += (latency - milliseconds) / static_cast<double>(samples);
    }

    bool operator==(const LatencyMean&) const = default;

private:
    static constexpr double kNanosPerMillisecond = 1'000'000.0;
};
