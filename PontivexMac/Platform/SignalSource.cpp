/*
 * Turns a process signal into a handler run on a Dispatcher queue. onSignal finds the source's
 * socket pair through a process-wide table and writes one byte to it. A watcher thread drains
 * those bytes and queues the handler. cancel undoes install in reverse order: it wakes the watcher
 * through a second socket pair and joins it before any socket is closed.
 */
#include "Platform/SignalSource.hpp"

#include <atomic>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

// Where each signal's handler writes, plus one: 0 while the signal has no source.
std::atomic<int> writeEnds[NSIG];

// Runs in signal context, so it only loads an atomic and calls write, then restores errno for the
// interrupted code.
void onSignal(int signal) {
    const int saved = errno;
    const int fd = writeEnds[signal].load() - 1;
    const char byte = 1;
    if (fd >= 0) [[maybe_unused]]
        auto written = ::write(fd, &byte, 1);
    errno = saved;
}

bool makePair(int (&fds)[2]) {
    // Non-blocking ends make the handler's write fail on a full buffer instead of blocking. They
    // also let the drain loop stop once the socket is empty.
    return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) == 0;
}

void closePair(int (&fds)[2]) {
    for (int& fd : fds) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

} // namespace

std::unique_ptr<SignalSource> SignalSource::install(int signal, Dispatcher& queue,
                                                    std::function<void()> handler) {
    if (signal <= 0 || signal >= NSIG) return nullptr;
    std::unique_ptr<SignalSource> source(new SignalSource(signal, queue, std::move(handler)));
    if (!makePair(source->pipe_) || !makePair(source->stop_)) return nullptr;
    int expected = 0;
    // The slot holds the write end plus one and is claimed only while it is still 0.
    if (!writeEnds[signal].compare_exchange_strong(expected, source->pipe_[1] + 1))
        return nullptr; // the signal has a source already
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signal, &action, &source->previous_) != 0) {
        writeEnds[signal].store(0);
        return nullptr;
    }
    SignalSource* self = source.get();
    source->watcher_ = std::thread([self] {
        pollfd fds[2] = {{self->pipe_[0], POLLIN, 0}, {self->stop_[0], POLLIN, 0}};
        while (true) {
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents != 0) return;
            if (fds[0].revents == 0) continue;
            char drain[64];
            // Three signals before the watcher wakes leave three bytes, which are read here
            // together, so the handler is queued once.
            while (::read(self->pipe_[0], drain, sizeof(drain)) > 0) {
            }
            self->queue_.async(self->handler_);
        }
    });
    return source;
}

SignalSource::SignalSource(int signal, Dispatcher& queue, std::function<void()> handler)
    : signal_(signal), queue_(queue), handler_(std::move(handler)) {}

void SignalSource::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    if (watcher_.joinable()) {
        ::sigaction(signal_, &previous_, nullptr);
        writeEnds[signal_].store(0);
        const char byte = 1;
        [[maybe_unused]] auto written = ::write(stop_[1], &byte, 1);
        watcher_.join();
    }
    closePair(pipe_);
    closePair(stop_);
}

SignalSource::~SignalSource() {
    cancel();
}

} // namespace platform
