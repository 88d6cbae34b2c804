// A run loop per thread: posted blocks, signalled sources, timers and file-descriptor sources,
// all performed on the thread that runs the loop. Any thread may post, signal, add timers or stop;
// only the owning thread runs the loop. A loop runs by itself (run, runFor) or by hand
// (runPending, runUntilIdle), which together with a FakeClock makes tests deterministic.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Clock.hpp"

namespace platform {

class RunLoop;

// A source that another party signals and the loop performs once per signal burst (several
// signals before the loop gets to it perform once). Attached to at most one loop at a time.
class RunLoopSource {
public:
    explicit RunLoopSource(std::function<void()> perform) : perform_(std::move(perform)) {}

    // Thread-safe: marks the source ready and wakes the loop it is attached to.
    void signal();
    // The source performs no more and leaves its loop at that loop's next pass.
    void invalidate();
    bool isValid() const { return valid_.load(); }
    bool isAttached() const;

private:
    friend class RunLoop;
    std::function<void()> perform_;
    std::atomic<bool> signalled_{false};
    std::atomic<bool> valid_{true};
    mutable std::mutex mutex_;
    std::weak_ptr<RunLoop> loop_;
};

using RunLoopSourceRef = std::shared_ptr<RunLoopSource>;

class RunLoop : public std::enable_shared_from_this<RunLoop> {
public:
    using TimerId = std::uint64_t;
    using FdSourceId = std::uint64_t;

    // A loop on the given clock, not yet bound to a thread (see Binding and current()).
    static std::shared_ptr<RunLoop> create(Clock& clock = systemClock());
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // The loop bound to the calling thread; a thread without one gets a loop on the system
    // clock, made on first use and kept for the thread's life.
    static std::shared_ptr<RunLoop> current();

    // Makes a loop the calling thread's current loop for the binding's life.
    class Binding {
    public:
        explicit Binding(std::shared_ptr<RunLoop> loop);
        ~Binding();
        Binding(const Binding&) = delete;
        Binding& operator=(const Binding&) = delete;

    private:
        std::shared_ptr<RunLoop> previous_;
    };

    Clock& clock() const { return clock_; }
    // True on the thread the loop is bound to.
    bool isCurrent() const;

    // Runs block on the loop's thread at its next pass and wakes it.
    void post(std::function<void()> block);
    // Runs block at the loop's next pass without waking it: for work that may wait until the
    // loop next wakes for something else (a timer at the latest).
    void postQuietly(std::function<void()> block);
    void wake();

    // Timers fire on the loop's thread once their deadline on the loop's clock has passed; a
    // repeating timer that fell behind fires once and is rescheduled past the present.
    TimerId addTimer(std::uint64_t delayNs, std::uint64_t intervalNs, std::function<void()> fire);
    TimerId postAfter(std::uint64_t delayNs, std::function<void()> block) {
        return addTimer(delayNs, 0, std::move(block));
    }
    void cancelTimer(TimerId id);

    void addSource(const RunLoopSourceRef& source);
    void removeSource(const RunLoopSourceRef& source);
    bool containsSource(const RunLoopSourceRef& source) const;

    // onReadable runs on the loop's thread whenever fd polls readable (or reports an error).
    FdSourceId addFdSource(int fd, std::function<void()> onReadable);
    void removeFdSource(FdSourceId id);

    // Runs until stop(). The loop binds itself to the calling thread while it runs.
    void run();
    // Runs until stop() or until durationNs has passed on the loop's clock; true when stopped.
    bool runFor(std::uint64_t durationNs);
    // Makes run()/runFor() return after the current pass; a stop before run() makes the next
    // run return at once.
    void stop();

    // One pass without waiting: posted blocks, signalled sources, due timers, readable fds.
    // Answers how many callbacks ran.
    std::size_t runPending();
    // Passes until one performs nothing (bounded, so a block that re-posts itself cannot spin
    // forever). Answers how many callbacks ran.
    std::size_t runUntilIdle();

    // Deadline of the earliest timer, if any.
    bool nextDeadline(std::uint64_t& deadlineNs) const;
    std::size_t timerCount() const;

private:
    explicit RunLoop(Clock& clock);
    void wait(std::uint64_t untilNs, bool bounded);
    void bindToThisThread();

    struct Timer {
        TimerId id;
        std::uint64_t deadline;
        std::uint64_t interval;
        std::shared_ptr<std::function<void()>> fire;
    };
    struct FdSource {
        int fd;
        std::shared_ptr<std::function<void()>> onReadable;
    };
    // What one pass works on. Kept between passes, so a pass allocates nothing once the loop has
    // settled; a pass nested in a callback of another starts from empty buffers of its own.
    struct PassBuffers {
        std::vector<std::function<void()>> blocks;
        std::vector<RunLoopSourceRef> sources;
        std::vector<std::pair<FdSourceId, FdSource>> fds;
        std::vector<pollfd> polls;
        std::vector<std::pair<std::uint64_t, TimerId>> due;
    };

    // Under mutex_: the timer with this id, or null.
    Timer* findTimer(TimerId id);

    Clock& clock_;
    Clock::Token clockToken_ = 0;
    int wakeFd_ = -1;
    mutable std::mutex mutex_;
    std::vector<std::function<void()>> posted_; // a vector: an empty one allocates nothing
    std::vector<RunLoopSourceRef> sources_;
    std::vector<Timer> timers_; // in id order, which is the order they were added
    std::map<FdSourceId, FdSource> fdSources_;
    std::uint64_t nextId_ = 1;
    bool stopRequested_ = false;
    std::atomic<std::thread::id> owner_{};
    // Touched by the thread that runs the loop only.
    PassBuffers spare_;
    std::vector<pollfd> waitPolls_;
};

} // namespace platform
