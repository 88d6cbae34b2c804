// Test helper: two vaults that trust each other as a completed pairing leaves them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "Session/MacVault.hpp"
#include "pontivex.h"

namespace vault_pairing {

// Records mutual trust between two vaults as a completed pairing leaves it: a comparison pairing
// over loopback with both sides accepting the code.
inline bool pairVaults(MacVault& listener, MacVault& connector) {
    struct Side {
        std::atomic<int> port{0};
        static bool callback(void* context, std::uint32_t event, const char* text, char*,
                             std::size_t) {
            auto* side = static_cast<Side*>(context);
            if (event == PX_PAIR_EVENT_LISTENING && text) {
                std::string address(text);
                side->port = std::stoi(address.substr(address.rfind(':') + 1));
            }
            return true;
        }
    } listening, connecting;
    char listenOut[65] = {}, connectOut[65] = {};
    std::int64_t listenResult = -1;
    PxPairControl* listenControl = px_pair_control_new();
    PxPairControl* connectControl = px_pair_control_new();
    std::thread server([&] {
        listenResult = px_pair_compare(listener.handle(), "127.0.0.1:0", nullptr, 1, &listening,
                                       Side::callback, listenOut, sizeof listenOut, listenControl);
    });
    for (int i = 0; i < 2000 && listening.port == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string address = "127.0.0.1:" + std::to_string(listening.port.load());
    auto id = listener.deviceID().value_or("");
    std::int64_t connectResult =
        px_pair_compare(connector.handle(), address.c_str(), id.c_str(), 0, &connecting,
                        Side::callback, connectOut, sizeof connectOut, connectControl);
    server.join();
    px_pair_control_free(listenControl);
    px_pair_control_free(connectControl);
    return listenResult == 64 && connectResult == 64;
}

} // namespace vault_pairing
