// Threads: naming the calling thread, and the queue worker threads hand their results through.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace threads {

// Names the calling thread; Linux keeps the first 15 bytes of a longer name.
void name_current_thread(const char* name);

inline constexpr std::size_t kMaxQueuedItems = 4096; // per queue; the oldest drop first

// A thread-safe queue of events or replies: take without waiting, or wait up to a deadline.
template <class T> class Queue {
public:
    void push(T item) {
        {
            std::lock_guard lock(mutex_);
            if (items_.size() >= kMaxQueuedItems) items_.pop_front();
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
    }
    std::optional<T> try_take() {
        std::lock_guard lock(mutex_);
        return pop();
    }
    std::optional<T> take_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        ready_.wait_until(lock, deadline, [&] { return !items_.empty(); });
        return pop();
    }
    std::optional<T> take_for(std::chrono::milliseconds wait) {
        return take_until(std::chrono::steady_clock::now() + wait);
    }

private:
    std::optional<T> pop() {
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
};

} // namespace threads
