// Connections an attacker on the network opens to a listening port ahead of the real peer: one
// that never speaks, one that trickles a TLS record header and then one byte every 100 ms, and
// one that sends garbage.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "network.hpp"

namespace intruders {

// A TCP connection to the loopback port from a source address of its own (all of 127/8 is
// loopback), so a test tells a flooding host from the peer; closed when `dropped`, with a reset.
inline files::Fd connect_from(const char* source, std::uint16_t port, bool dropped = false) {
    files::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(port);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return {};
    if (dropped) {
        const linger reset{1, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        return {};
    }
    return fd;
}

class Intruders {
public:
    // silent: how many connections stay mute.
    explicit Intruders(std::uint16_t port, int silent = 1) {
        const auto address = (*network::resolve("127.0.0.1:" + std::to_string(port)))[0];
        auto open = [&] {
            auto fd = network::connect(address, std::chrono::seconds(2), nullptr);
            return fd ? std::move(*fd) : files::Fd();
        };
        for (int i = 0; i < silent; ++i)
            mute_.push_back(open());
        slow_ = open();
        garbage_ = open();
        const std::string junk(300, 'G');
        (void)::send(garbage_.get(), junk.data(), junk.size(), MSG_NOSIGNAL);
        trickle_ = std::thread([this] {
            // A handshake record header that announces 16 KiB, then the body byte by byte.
            const std::uint8_t header[] = {0x16, 0x03, 0x01, 0x40, 0x00};
            std::size_t sent = 0;
            while (!stop_.load()) {
                const std::uint8_t byte = sent < sizeof header ? header[sent] : 0;
                if (::send(slow_.get(), &byte, 1, MSG_NOSIGNAL) != 1) return;
                ++sent;
                for (int i = 0; i < 10 && !stop_.load(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~Intruders() {
        stop_ = true;
        trickle_.join();
    }
    bool all_connected() const {
        for (const auto& fd : mute_)
            if (!fd) return false;
        return slow_ && garbage_;
    }

private:
    std::vector<files::Fd> mute_;
    files::Fd slow_, garbage_;
    std::atomic<bool> stop_{false};
    std::thread trickle_;
};

} // namespace intruders
