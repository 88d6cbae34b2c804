// Connections an attacker on the network opens to a listening port ahead of the real peer: one
// that never speaks, one that trickles a TLS record header and then one byte every 100 ms, and
// one that sends garbage.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "network.hpp"

namespace intruders {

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
