// Waiting in real time for other threads and processes, ports of a test program's own, and the
// state of the TCP sockets behind them.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// The calling thread's id in the kernel, for waitingInCall.
inline long threadId() {
    return ::syscall(SYS_gettid);
}

// Whether a thread of this process sleeps in one of the system calls (their numbers): another
// thread has reached a blocking wait, as the kernel records it. True where the kernel keeps no
// such record, so a caller then goes on at once as if it had seen the wait.
inline bool waitingInCall(long thread, const std::vector<long>& calls) {
    const std::string task = "/proc/self/task/" + std::to_string(thread);
    std::ifstream syscall(task + "/syscall");
    std::string first;
    if (!(syscall >> first)) return true;
    // The call's number and arguments; "running" or -1 outside a call.
    if (first == "running" || first == "-1") return false;
    std::ifstream stat(task + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto state = line.rfind(") ");
    if (state == std::string::npos || line.compare(state + 2, 1, "S") != 0) return false;
    return std::find(calls.begin(), calls.end(), std::stol(first)) != calls.end();
}

// The calls a thread waits in for a socket: a read, or a poll over it.
inline const std::vector<long>& socketWaits() {
    static const std::vector<long> calls = {SYS_read, SYS_recvfrom, SYS_ppoll,
#ifdef SYS_poll
                                            SYS_poll,
#endif
                                            SYS_pselect6};
    return calls;
}

// A loopback port for this program alone: a random start, then one after another, so no two
// tests of a program (nor, most likely, two programs running at once) share one.
inline std::uint16_t ownPort() {
    static std::atomic<std::uint16_t> next{
        static_cast<std::uint16_t>(30000 + std::random_device{}() % 20000)};
    return next++;
}

// A TCP socket of this network namespace as the kernel lists it, IPv4 and IPv6: what another
// thread's connect, handshake or listener has reached.
struct TcpSocket {
    enum State { Established = 1, Connecting = 2, Listening = 10 }; // the kernel's numbers
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;
    int state = 0;
    // Bytes nobody has read yet, also on a connection not yet accepted; on a listener, the
    // connections that wait to be accepted.
    unsigned long unread = 0;
};

inline std::vector<TcpSocket> tcpSockets() {
    std::vector<TcpSocket> out;
    const auto port = [](const std::string& address) {
        const auto colon = address.rfind(':');
        return static_cast<std::uint16_t>(
            colon == std::string::npos ? 0 : std::stoul(address.substr(colon + 1), nullptr, 16));
    };
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            // "sl local_address rem_address st tx_queue:rx_queue ...", numbers in hex.
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
            const auto split = queues.find(':');
            if (split == std::string::npos) continue;
            out.push_back({port(local), port(remote),
                           static_cast<int>(std::stoul(state, nullptr, 16)),
                           std::stoul(queues.substr(split + 1), nullptr, 16)});
        }
    }
    return out;
}

// Whether a connection on the local port holds bytes nobody has read: a peer's first bytes have
// arrived, also before anyone accepted the connection.
inline bool unreadBytesAt(std::uint16_t port) {
    for (const auto& s : tcpSockets())
        if (s.state == TcpSocket::Established && s.localPort == port && s.unread > 0) return true;
    return false;
}

// Whether a connect to the port is in progress (its SYN sent, no answer yet).
inline bool connectingTo(std::uint16_t port) {
    for (const auto& s : tcpSockets())
        if (s.state == TcpSocket::Connecting && s.remotePort == port) return true;
    return false;
}

// Connections that wait to be accepted by the listeners on the port.
inline unsigned long waitingAt(std::uint16_t port) {
    unsigned long n = 0;
    for (const auto& s : tcpSockets())
        if (s.state == TcpSocket::Listening && s.localPort == port) n += s.unread;
    return n;
}

} // namespace test_support
