// Threads: naming the calling thread, and the queue worker threads hand their results through.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace threads {

// Names the calling thread; Linux keeps the first 15 bytes of a longer name.
void name_current_thread(const char* name);

inline constexpr std::size_t kMaxQueuedItems = 4096; // per queue; the oldest drop first

// Wakes a thread that waits for any of several sources (queues, flags) with a deadline. A ring
// while nobody waits is kept for the next wait, so nothing rung between two waits is missed.
class Bell {
public:
    void ring() {
        {
            std::lock_guard lock(mutex_);
            rung_ = true;
        }
        rang_.notify_all();
    }
    // True when rung (since the last wait) before the deadline.
    bool wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        rang_.wait_until(lock, deadline, [&] { return rung_; });
        return std::exchange(rung_, false);
    }

private:
    std::mutex mutex_;
    std::condition_variable rang_;
    bool rung_ = false;
};

// A thread-safe queue of events or replies: take without waiting, or wait up to a deadline.
template <class T> class Queue {
public:
    void push(T item) {
        std::shared_ptr<Bell> bell;
        {
            std::lock_guard lock(mutex_);
            if (items_.size() >= kMaxQueuedItems) items_.pop_front();
            items_.push_back(std::move(item));
            bell = bell_;
        }
        ready_.notify_one();
        if (bell) bell->ring();
    }
    // Every later push also rings the bell, for a consumer that waits on several queues.
    void ring_on_push(std::shared_ptr<Bell> bell) {
        std::lock_guard lock(mutex_);
        bell_ = std::move(bell);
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
    std::shared_ptr<Bell> bell_;
};

} // namespace threads
