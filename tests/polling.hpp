// Waiting in real time for other threads and processes, and ports of a test program's own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

namespace test_support {

// Polls done() every `every` until it holds or `within` has passed, then looks once more.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds within = std::chrono::seconds(5),
                std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(every);
    }
    return done();
}

// A loopback port for this program alone: a random start, then one after another, so no two
// tests of a program (nor, most likely, two programs running at once) share one.
inline std::uint16_t ownPort() {
    static std::atomic<std::uint16_t> next{
        static_cast<std::uint16_t>(30000 + std::random_device{}() % 20000)};
    return next++;
}

} // namespace test_support
