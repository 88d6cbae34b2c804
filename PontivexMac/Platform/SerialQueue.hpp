// Serial queues: blocks run one at a time, in submission order, on the queue's own thread (or, for
// a manual queue, whenever a test drives it). The main queue is the one the user interface runs;
// the interface installs its own poster, everything else reaches it through mainQueue().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "Platform/Clock.hpp"
#include "Platform/RunLoop.hpp"

namespace platform {

// Somewhere to run blocks later. Thread-safe.
class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    virtual void async(std::function<void()> block) = 0;
    virtual void asyncAfter(std::uint64_t delayNs, std::function<void()> block) = 0;
    // True when called from a block this dispatcher runs.
    virtual bool isCurrent() const = 0;
};

class SerialQueue : public Dispatcher {
public:
    // A queue with its own thread; name is the thread name (first 15 bytes).
    explicit SerialQueue(std::string name, Clock& clock = systemClock());
    // A queue without a thread: its blocks run when the caller drives loop().
    static std::unique_ptr<SerialQueue> manual(Clock& clock = systemClock());
    // Runs the blocks already submitted (not the delayed ones still waiting), then ends the
    // thread.
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> block) override;
    void asyncAfter(std::uint64_t delayNs, std::function<void()> block) override;
    bool isCurrent() const override;
    // Runs block on the queue and waits for it. Called on the queue itself (or on a manual
    // queue) it runs inline.
    void sync(const std::function<void()>& block);

    const std::string& name() const { return name_; }
    RunLoop& loop() { return *loop_; }

private:
    struct Manual {};
    SerialQueue(Manual, Clock& clock);

    std::string name_;
    std::shared_ptr<RunLoop> loop_;
    std::thread thread_;
};

// The main queue of the process. Until the user interface installs its own, a serial queue named
// "main" stands in for it.
Dispatcher& mainQueue();
// Installs (or with nullptr removes) the process's main-queue dispatcher; it must outlive its use.
void setMainQueue(Dispatcher* dispatcher);

} // namespace platform
