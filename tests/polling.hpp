// Waiting in real time for other threads and processes, ports of a test program's own, and what
// waits unread at one of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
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

// True while a connected TCP socket on the local port holds bytes nobody has read, also one not
// yet accepted (the kernel's tables, IPv4 and IPv6): a peer's first bytes have arrived.
inline bool unreadBytesAt(std::uint16_t port) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            // "sl local_address rem_address st tx_queue:rx_queue ...", numbers in hex.
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
            const auto colon = local.rfind(':');
            const auto split = queues.find(':');
            if (state != "01" || colon == std::string::npos || split == std::string::npos)
                continue; // 01: established
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port &&
                std::stoul(queues.substr(split + 1), nullptr, 16) > 0)
                return true;
        }
    }
    return false;
}

} // namespace test_support
