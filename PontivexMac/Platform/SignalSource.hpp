// A process signal delivered as a block on a queue, as a dispatch signal source delivers it. While
// the source lives the signal has no effect of its own (it no longer ends the process); each
// delivery runs the handler on the queue, deliveries close together at most once. Cancelling or
// releasing the source gives the signal back the disposition it had before. One source per signal
// at a time.
#pragma once

#include <csignal>
#include <functional>
#include <memory>
#include <thread>

#include "Platform/SerialQueue.hpp"

namespace platform {

class SignalSource {
public:
    // None when the signal already has a source, or a pipe, thread or handler cannot be made.
    static std::unique_ptr<SignalSource> install(int signal, Dispatcher& queue,
                                                 std::function<void()> handler);
    ~SignalSource();
    SignalSource(const SignalSource&) = delete;
    SignalSource& operator=(const SignalSource&) = delete;

    int signal() const { return signal_; }
    // Restores the former disposition and ends deliveries; a handler already queued still runs.
    void cancel();
    bool cancelled() const { return cancelled_; }

private:
    SignalSource(int signal, Dispatcher& queue, std::function<void()> handler);

    int signal_;
    Dispatcher& queue_;
    std::function<void()> handler_;
    struct sigaction previous_ {};
    int pipe_[2] = {-1, -1}; // the handler writes, the watcher reads
    int stop_[2] = {-1, -1}; // written once to end the watcher
    std::thread watcher_;
    bool cancelled_ = false;
};

} // namespace platform
