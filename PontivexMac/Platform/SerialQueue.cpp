#include "Platform/SerialQueue.hpp"
#include "Platform/Live.hpp"

#include <future>

#include "threads.hpp"

namespace platform {

namespace {

// Until the user interface installs its own, a serial queue named "main" stands in for it.
struct MainQueueStandIn final : SerialQueue {
    MainQueueStandIn() : SerialQueue("main") {}
};
using LiveMainQueue = Live<Dispatcher, MainQueueStandIn>;

} // namespace

// The constructor waits until the thread has bound the loop, so isCurrent and sync are right from
// the first call; the wait also keeps the promise captured by reference alive while the thread
// uses it.
SerialQueue::SerialQueue(std::string name, Clock& clock)
    : name_(std::move(name)), loop_(RunLoop::create(clock)) {
    std::promise<void> bound;
    auto ready = bound.get_future();
    thread_ = std::thread([this, &bound] {
        threads::name_current_thread(name_.c_str());
        RunLoop::Binding binding(loop_);
        bound.set_value();
        loop_->run();
        // Blocks submitted before the stop still run; a block that submits more is drained too.
        loop_->runUntilIdle();
    });
    ready.wait();
}

SerialQueue::SerialQueue(Manual, Clock& clock) : name_("manual"), loop_(RunLoop::create(clock)) {}

std::unique_ptr<SerialQueue> SerialQueue::manual(Clock& clock) {
    return std::unique_ptr<SerialQueue>(new SerialQueue(Manual{}, clock));
}

SerialQueue::~SerialQueue() {
    if (thread_.joinable()) {
        loop_->stop();
        thread_.join();
    }
}

void SerialQueue::async(std::function<void()> block) {
    loop_->post(std::move(block));
}

void SerialQueue::asyncAfter(std::uint64_t delayNs, std::function<void()> block) {
    loop_->postAfter(delayNs, std::move(block));
}

bool SerialQueue::isCurrent() const {
    return loop_->isCurrent();
}

// Inline, the loop runs until idle first so earlier submissions go before block. Otherwise it
// posts and waits; capturing by reference holds because the caller waits, and an exception from
// block is rethrown here by get.
void SerialQueue::sync(const std::function<void()>& block) {
    if (!thread_.joinable() || isCurrent()) {
        loop_->runUntilIdle();
        block();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    loop_->post([&] {
        try {
            block();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

Dispatcher& mainQueue() {
    return LiveMainQueue::get();
}

void setMainQueue(Dispatcher* dispatcher) {
    LiveMainQueue::install(dispatcher);
}

} // namespace platform
