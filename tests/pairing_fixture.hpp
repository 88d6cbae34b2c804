// Test helper: two devices with their own vaults that pair over loopback through the C entry
// points, with scripted callbacks that record every event.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "identity.hpp"
#include "pairing_ffi.hpp"
#include "pontivex.h"
#include "vault_fixture.hpp"

namespace pairing_fixture {

struct Seen {
    std::uint32_t event;
    std::string text; // "<null>" for a NULL text
    std::size_t reply_capacity;
};

// The callback's script and its record. Decisions default to accept.
struct Script {
    std::mutex mutex;
    std::vector<Seen> seen;
    bool accept_compare = true;
    bool accept_confirm = true;
    bool accept_listening = true;
    bool accept_code = true;
    std::string typed;                   // bytes written into the reply of event 3 (at most 7)
    std::promise<std::string> listening; // the text of event 4
    std::promise<std::string> shown;     // the code of event 1
    std::function<void(std::uint32_t)> on_event; // runs before the decision (may block)

    std::vector<Seen> events() {
        std::lock_guard lock(mutex);
        return seen;
    }
    std::vector<std::uint32_t> kinds() {
        std::vector<std::uint32_t> out;
        for (const auto& s : events())
            out.push_back(s.event);
        return out;
    }
};

inline bool callback(void* context, std::uint32_t event, const char* text, char* reply,
                     std::size_t capacity) {
    auto* s = static_cast<Script*>(context);
    {
        std::lock_guard lock(s->mutex);
        s->seen.push_back({event, text ? text : "<null>", capacity});
    }
    if (s->on_event) s->on_event(event);
    switch (event) {
    case PX_PAIR_EVENT_SHOW_CODE:
        s->shown.set_value(text ? text : "");
        return true;
    case PX_PAIR_EVENT_CONFIRM_PEER:
        return s->accept_confirm;
    case PX_PAIR_EVENT_ENTER_CODE:
        if (reply) std::memcpy(reply, s->typed.data(), std::min(s->typed.size(), capacity));
        return s->accept_code;
    case PX_PAIR_EVENT_LISTENING:
        s->listening.set_value(text ? text : "<null>");
        return s->accept_listening;
    case PX_PAIR_EVENT_COMPARE:
        return s->accept_compare;
    }
    return false;
}

// The port of an event-4 text "[::]:port" or "0.0.0.0:port".
inline std::string loopback(const std::string& listening) {
    return "127.0.0.1:" + listening.substr(listening.rfind(':') + 1);
}

struct Device {
    std::shared_ptr<identity::Vault> vault = vault_fixture::open_vault();
    PxVault handle{vault};
    std::string id = vault ? vault->device_id().value_or("") : "";

    // Trust records in the given state.
    std::vector<identity::TrustRecord> records(identity::TrustState state) const {
        std::vector<identity::TrustRecord> out;
        for (const auto& r : vault->peers().value_or(std::vector<identity::TrustRecord>{}))
            if (r.state == state) out.push_back(r);
        return out;
    }
    bool trusts(const Device& other) const {
        for (const auto& r : records(identity::TrustState::Active))
            if (r.device_id == other.id) return true;
        return false;
    }
};

struct Outcome {
    std::int64_t result = -1;
    std::string out;
};

} // namespace pairing_fixture
