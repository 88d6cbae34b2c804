// Test helper: vaults through the C ABI, kept in memory, and vaults that trust each other as a
// completed pairing leaves them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "Session/MacVault.hpp"
#include "crypto.hpp"
#include "pontivex.h"
#include "secret.hpp"

namespace vault_pairing {

// Records mutual trust between two vault handles as a completed pairing leaves it: a comparison
// pairing over loopback with both sides accepting the code.
inline bool pairHandles(PxVault* listener, const std::string& listenerId, PxVault* connector) {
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
        listenResult = px_pair_compare(listener, "127.0.0.1:0", nullptr, 1, &listening,
                                       Side::callback, listenOut, sizeof listenOut, listenControl);
    });
    for (int i = 0; i < 2000 && listening.port == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string address = "127.0.0.1:" + std::to_string(listening.port.load());
    std::int64_t connectResult =
        px_pair_compare(connector, address.c_str(), listenerId.c_str(), 0, &connecting,
                        Side::callback, connectOut, sizeof connectOut, connectControl);
    server.join();
    px_pair_control_free(listenControl);
    px_pair_control_free(connectControl);
    return listenResult == 64 && connectResult == 64;
}

inline bool pairVaults(MacVault& listener, MacVault& connector) {
    return pairHandles(listener.handle(), listener.deviceID().value_or(""), connector.handle());
}

inline std::string deviceId(const PxVault* vault) {
    char id[65] = {};
    return px_vault_device_id(vault, id, sizeof id) == 64 ? std::string(id) : std::string();
}

// A vault opened through the C ABI over a document kept in memory (in a wiping buffer, as a host
// that keeps secrets would); given a document, it opens that stored vault.
class MemoryVault {
public:
    explicit MemoryVault(const char* platform = "mac",
                         std::optional<px::SecretBytes> document = std::nullopt)
        : document_(std::move(document)),
          handle_(px_vault_open(platform, this, &MemoryVault::load, &MemoryVault::store)),
          id_(handle_ ? deviceId(handle_) : std::string()) {}
    ~MemoryVault() { px_vault_free(handle_); }
    MemoryVault(const MemoryVault&) = delete;
    MemoryVault& operator=(const MemoryVault&) = delete;

    bool ok() const { return handle_ && !id_.empty(); }
    PxVault* handle() const { return handle_; }
    const std::string& id() const { return id_; }
    const std::optional<px::SecretBytes>& document() const { return document_; }

private:
    static std::int64_t load(void* context, std::uint8_t* buffer, std::uint64_t capacity) {
        const auto& doc = static_cast<MemoryVault*>(context)->document_;
        if (!doc) return -2;
        if (doc->size() > capacity) return -1;
        if (doc->size() > 0) std::memcpy(buffer, doc->data(), doc->size());
        return static_cast<std::int64_t>(doc->size());
    }
    static bool store(void* context, const std::uint8_t* expected, const std::uint8_t* bytes,
                      std::uint64_t length) {
        auto& doc = static_cast<MemoryVault*>(context)->document_;
        if (expected) {
            if (!doc || std::memcmp(crypto::sha256({doc->span()}).data(), expected,
                                    crypto::kSha256Size) != 0)
                return false;
        } else if (doc) {
            return false;
        }
        doc = px::SecretBytes(std::span<const std::uint8_t>(bytes, length));
        return true;
    }

    std::optional<px::SecretBytes> document_;
    PxVault* handle_;
    std::string id_;
};

// Two vaults that trust each other. The first pair of given platforms in a process is paired over
// loopback; later ones open copies of its stored documents, which hold the same identities and
// the same trust.
struct TrustedPair {
    std::unique_ptr<MemoryVault> a, b;
    std::string aId, bId;

    bool open(const char* platformA = "mac", const char* platformB = "mac") {
        using Documents = std::pair<px::SecretBytes, px::SecretBytes>;
        static std::map<std::pair<std::string, std::string>, Documents> paired;
        const auto key = std::make_pair(std::string(platformA), std::string(platformB));
        if (auto found = paired.find(key); found != paired.end()) {
            a = std::make_unique<MemoryVault>(platformA, found->second.first);
            b = std::make_unique<MemoryVault>(platformB, found->second.second);
        } else {
            a = std::make_unique<MemoryVault>(platformA);
            b = std::make_unique<MemoryVault>(platformB);
            if (!a->ok() || !b->ok() || !pairHandles(b->handle(), b->id(), a->handle()))
                return false;
            if (!a->document() || !b->document()) return false;
            paired.emplace(key, Documents(*a->document(), *b->document()));
        }
        if (!a->ok() || !b->ok()) return false;
        aId = a->id();
        bId = b->id();
        return true;
    }
};

} // namespace vault_pairing
