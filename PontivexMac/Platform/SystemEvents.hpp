// System sleep and user-session switches as the application sees them: the computer is about to
// sleep, it woke, this user's session stopped being the active one, it became active again.
// Notices arrive on the dispatcher given when observing (normally the main queue). The live form
// listens to logind on the system bus; without a system bus it delivers nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "Platform/SerialQueue.hpp"

namespace platform {

enum class SystemEvent : std::uint8_t { willSleep, didWake, sessionResigned, sessionActive };

class SystemEvents {
public:
    using Token = std::uint64_t;
    using Handler = std::function<void(SystemEvent)>;

    virtual ~SystemEvents() = default;
    virtual Token observe(Dispatcher& queue, Handler handler) = 0;
    // After this returns, no further notice reaches the handler (one already queued is dropped).
    virtual void stopObserving(Token token) = 0;
};

// Observers and their queues, shared by both forms.
class SystemEventObservers : public SystemEvents {
public:
    Token observe(Dispatcher& queue, Handler handler) override;
    void stopObserving(Token token) override;
    std::size_t observerCount() const;

protected:
    // Queues the event for every observer registered now.
    void deliver(SystemEvent event);

private:
    struct Observer {
        Dispatcher* queue;
        std::shared_ptr<Handler> handler;
    };
    mutable std::mutex mutex_;
    std::map<Token, Observer> observers_;
    Token next_ = 1;
};

// Tests and self-checks raise events by hand.
class SimulatedSystemEvents final : public SystemEventObservers {
public:
    void raise(SystemEvent event) { deliver(event); }
};

// logind over the system bus: PrepareForSleep(true/false) of the manager, and the Active property
// of this process's own session. Listens on a thread of its own from the first observer on.
class LogindSystemEvents final : public SystemEventObservers {
public:
    LogindSystemEvents();
    ~LogindSystemEvents() override;
    Token observe(Dispatcher& queue, Handler handler) override;
    // Whether the system bus answered (false until the first observer, and without a bus).
    bool connected() const;

private:
    struct Listener;
    void start();
    std::mutex startMutex_;
    std::unique_ptr<Listener> listener_;
};

SystemEvents& liveSystemEvents();
SimulatedSystemEvents& simulatedSystemEvents();
void setLiveSystemEvents(SystemEvents* events);

} // namespace platform
