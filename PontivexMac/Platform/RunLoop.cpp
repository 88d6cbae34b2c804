/*
 * Implements the run loop on an eventfd: each post, signal, new timer or fd source, stop or clock
 * move writes to it, and wait blocks in ppoll on it and the fd sources until that or the earliest
 * timer. Shared state lives under mutex_; a pass snapshots it under the lock and runs every
 * callback unlocked, so callbacks may post, cancel or remove freely. A pass runs posted blocks,
 * then signalled sources, then due timers, then readable fds.
 */
#include "Platform/RunLoop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>
#include <utility>

namespace platform {

namespace {

// A pass of runUntilIdle is bounded so that a block that keeps re-posting itself returns.
constexpr std::size_t kMaxIdlePasses = 10000;

thread_local std::shared_ptr<RunLoop> tlCurrent;
// The loop whose pass is running on this thread, so a manual loop knows it is current.
thread_local const RunLoop* tlRunning = nullptr;

// Restores the previous loop on exit, so a pass nested inside another loop's callback leaves the
// outer mark intact.
struct RunningMark {
    explicit RunningMark(const RunLoop* loop) : previous(tlRunning) { tlRunning = loop; }
    ~RunningMark() { tlRunning = previous; }
    const RunLoop* previous;
};

} // namespace

// The flag is set before the wake so the woken pass sees it. The weak pointer is copied under the
// source's mutex because removeSource and the loop's destructor reset it; once the loop is gone
// nothing is woken.
void RunLoopSource::signal() {
    signalled_.store(true);
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard lock(mutex_);
        loop = loop_.lock();
    }
    if (loop) loop->wake();
}

// The signal wakes the loop, whose next pass drops the invalid source from sources_.
void RunLoopSource::invalidate() {
    valid_.store(false);
    signal();
}

bool RunLoopSource::isAttached() const {
    std::lock_guard lock(mutex_);
    return !loop_.expired();
}

// The constructor is private, so make_shared cannot reach it; the loop must be owned by a
// shared_ptr for weak_from_this and shared_from_this.
std::shared_ptr<RunLoop> RunLoop::create(Clock& clock) {
    return std::shared_ptr<RunLoop>(new RunLoop(clock));
}

// Watching the clock makes a hand-moved clock wake the loop; wait treats a zero token as a clock
// that reports no moves and times its own wait.
RunLoop::RunLoop(Clock& clock) : clock_(clock) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw std::runtime_error("run loop: eventfd failed");
    clockToken_ = clock_.watch([this] { wake(); });
}

// Unwatching first keeps the clock from calling wake on a closed descriptor; detaching each source
// makes its later signals wake nothing.
RunLoop::~RunLoop() {
    clock_.unwatch(clockToken_);
    for (auto& source : sources_) {
        std::lock_guard lock(source->mutex_);
        source->loop_.reset();
    }
    close(wakeFd_);
}

std::shared_ptr<RunLoop> RunLoop::current() {
    if (!tlCurrent) {
        tlCurrent = create();
        tlCurrent->bindToThisThread();
    }
    return tlCurrent;
}

// Sets the thread's current loop aside and restores it on destruction, so bindings nest; a null
// loop leaves the thread with none until then.
RunLoop::Binding::Binding(std::shared_ptr<RunLoop> loop) : previous_(std::move(tlCurrent)) {
    tlCurrent = std::move(loop);
    if (tlCurrent) tlCurrent->bindToThisThread();
}

RunLoop::Binding::~Binding() {
    tlCurrent = std::move(previous_);
}

void RunLoop::bindToThisThread() {
    owner_.store(std::this_thread::get_id());
}

// The first test lets a manual loop driven from any thread count as current during its own pass.
bool RunLoop::isCurrent() const {
    return tlRunning == this || owner_.load() == std::this_thread::get_id();
}

void RunLoop::post(std::function<void()> block) {
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(block));
    }
    wake();
}

void RunLoop::postQuietly(std::function<void()> block) {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(block));
}

void RunLoop::wake() {
    std::uint64_t one = 1;
    // A full counter already means a pending wake-up, so a failed write loses nothing.
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
}

// Ids only grow, so push_back keeps timers_ sorted by id for findTimer's binary search; the
// counter is shared with fd sources. With now at 1000 and delay 500 the deadline is 1500.
RunLoop::TimerId RunLoop::addTimer(std::uint64_t delayNs, std::uint64_t intervalNs,
                                   std::function<void()> fire) {
    TimerId id;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        timers_.push_back(Timer{id, clock_.nowNs() + delayNs, intervalNs,
                                std::make_shared<std::function<void()>>(std::move(fire))});
    }
    wake();
    return id;
}

void RunLoop::cancelTimer(TimerId id) {
    std::lock_guard lock(mutex_);
    if (Timer* timer = findTimer(id)) timers_.erase(timers_.begin() + (timer - timers_.data()));
}

RunLoop::Timer* RunLoop::findTimer(TimerId id) {
    auto it = std::lower_bound(timers_.begin(), timers_.end(), id,
                               [](const Timer& timer, TimerId key) { return timer.id < key; });
    return it != timers_.end() && it->id == id ? &*it : nullptr;
}

// A duplicate is ignored. The loop's mutex is released before the source's is taken, so the two
// are never held together; a signal raised before attaching wakes the loop here.
void RunLoop::addSource(const RunLoopSourceRef& source) {
    if (!source) return;
    {
        std::lock_guard lock(mutex_);
        for (auto& existing : sources_)
            if (existing == source) return;
        sources_.push_back(source);
    }
    {
        std::lock_guard lock(source->mutex_);
        source->loop_ = weak_from_this();
    }
    if (source->signalled_.load()) wake();
}

void RunLoop::removeSource(const RunLoopSourceRef& source) {
    if (!source) return;
    bool found = false;
    {
        std::lock_guard lock(mutex_);
        found = std::erase(sources_, source) > 0;
    }
    if (found) {
        std::lock_guard lock(source->mutex_);
        source->loop_.reset();
    }
}

bool RunLoop::containsSource(const RunLoopSourceRef& source) const {
    std::lock_guard lock(mutex_);
    for (auto& existing : sources_)
        if (existing == source) return true;
    return false;
}

RunLoop::FdSourceId RunLoop::addFdSource(int fd, std::function<void()> onReadable) {
    FdSourceId id;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        fdSources_.emplace(
            id, FdSource{fd, std::make_shared<std::function<void()>>(std::move(onReadable))});
    }
    wake();
    return id;
}

void RunLoop::removeFdSource(FdSourceId id) {
    std::lock_guard lock(mutex_);
    fdSources_.erase(id);
}

// Blocks posted by a callback land in the emptied posted_ and wait for the next pass. Moving
// spare_ out leaves it empty, which is what a nested pass starts from.
std::size_t RunLoop::runPending() {
    RunningMark mark(this);
    std::size_t ran = 0;

    PassBuffers pass = std::move(spare_);
    {
        std::lock_guard lock(mutex_);
        pass.blocks.swap(posted_); // posted_ takes the spare capacity
        if (!sources_.empty()) {
            std::erase_if(sources_, [](const RunLoopSourceRef& s) { return !s->isValid(); });
            pass.sources.assign(sources_.begin(), sources_.end());
        }
        if (!fdSources_.empty()) pass.fds.assign(fdSources_.begin(), fdSources_.end());
    }
    for (auto& block : pass.blocks) {
        block();
        ++ran;
    }

    for (auto& source : pass.sources) {
        // Clearing the flag before perform lets a signal raised during perform run it again next
        // pass.
        if (!source->signalled_.exchange(false)) continue;
        // A source removed or invalidated by an earlier callback of this pass does not perform.
        if (!source->isValid() || !containsSource(source)) continue;
        source->perform_();
        ++ran;
    }

    // Due timers in deadline order; each is looked up again before firing, so a timer cancelled
    // by an earlier callback does not fire.
    const std::uint64_t now = clock_.nowNs();
    {
        std::lock_guard lock(mutex_);
        for (const auto& timer : timers_)
            if (timer.deadline <= now) pass.due.emplace_back(timer.deadline, timer.id);
    }
    if (pass.due.size() > 1) std::sort(pass.due.begin(), pass.due.end());
    for (auto& [deadline, id] : pass.due) {
        std::shared_ptr<std::function<void()>> fire;
        {
            std::lock_guard lock(mutex_);
            Timer* timer = findTimer(id);
            if (!timer) continue;
            fire = timer->fire;
            // A one-shot timer is erased before it fires, so cancelling it from its own callback
            // finds nothing; fire is held by shared_ptr, so cancelling a repeating timer
            // mid-callback keeps the running function alive.
            if (timer->interval == 0) {
                timers_.erase(timers_.begin() + (timer - timers_.data()));
            } else {
                // Example: deadline 100, interval 30, now 170 gives behind 70/30+1 = 3 and a new
                // deadline 190, past now, so the missed ticks fire once.
                std::uint64_t behind = (now - timer->deadline) / timer->interval + 1;
                timer->deadline += behind * timer->interval;
            }
        }
        (*fire)();
        ++ran;
    }

    if (!pass.fds.empty()) {
        for (auto& [id, source] : pass.fds)
            pass.polls.push_back(pollfd{source.fd, POLLIN, 0});
        // A zero timeout only checks readiness; polls[i] lines up with fds[i], and any revents,
        // errors and hang-ups included, counts as readable. An fd removed by an earlier callback
        // is skipped.
        if (::poll(pass.polls.data(), pass.polls.size(), 0) > 0) {
            for (std::size_t i = 0; i < pass.polls.size(); ++i) {
                if (pass.polls[i].revents == 0) continue;
                {
                    std::lock_guard lock(mutex_);
                    if (!fdSources_.count(pass.fds[i].first)) continue;
                }
                (*pass.fds[i].second.onReadable)();
                ++ran;
            }
        }
    }

    // What the pass took is released at its end; the emptied buffers serve the next pass.
    pass.blocks.clear();
    pass.sources.clear();
    pass.fds.clear();
    pass.polls.clear();
    pass.due.clear();
    spare_ = std::move(pass);
    return ran;
}

// Example: passes running 3, 1 and 0 callbacks answer 4. A block that keeps re-posting itself
// stops after kMaxIdlePasses passes.
std::size_t RunLoop::runUntilIdle() {
    std::size_t total = 0;
    for (std::size_t pass = 0; pass < kMaxIdlePasses; ++pass) {
        std::size_t ran = runPending();
        if (ran == 0) break;
        total += ran;
    }
    return total;
}

bool RunLoop::nextDeadline(std::uint64_t& deadlineNs) const {
    std::lock_guard lock(mutex_);
    bool any = false;
    for (const auto& timer : timers_) {
        if (!any || timer.deadline < deadlineNs) deadlineNs = timer.deadline;
        any = true;
    }
    return any;
}

std::size_t RunLoop::timerCount() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

// Returns at once when a block, signal or stop is pending, so work added since the last pass is
// never slept on. The deadline is the earlier of untilNs (when bounded) and the earliest timer;
// one already passed returns without polling.
void RunLoop::wait(std::uint64_t untilNs, bool bounded) {
    auto& polls = waitPolls_;
    polls.clear();
    polls.push_back(pollfd{wakeFd_, POLLIN, 0});
    std::uint64_t deadline = untilNs;
    bool hasDeadline = bounded;
    {
        std::lock_guard lock(mutex_);
        if (!posted_.empty() || stopRequested_) return;
        for (auto& source : sources_)
            if (source->signalled_.load()) return;
        for (const auto& timer : timers_) {
            if (!hasDeadline || timer.deadline < deadline) deadline = timer.deadline;
            hasDeadline = true;
        }
        for (auto& [id, source] : fdSources_)
            polls.push_back(pollfd{source.fd, POLLIN, 0});
    }
    timespec timeout{};
    const timespec* limit = nullptr;
    if (hasDeadline) {
        const std::uint64_t now = clock_.nowNs();
        if (deadline <= now) return;
        // A clock moved by hand wakes the loop itself when it moves; the real wait only ends on a
        // wake-up then. Otherwise to the nanosecond: a wait rounded up to whole milliseconds would
        // run a periodic timer up to a millisecond late.
        if (clockToken_ == 0) {
            const std::uint64_t left =
                std::min<std::uint64_t>(deadline - now, INT_MAX * kNanosPerSecond);
            timeout.tv_sec = static_cast<time_t>(left / kNanosPerSecond);
            timeout.tv_nsec = static_cast<long>(left % kNanosPerSecond);
            limit = &timeout;
        }
    }
    int rc = ::ppoll(polls.data(), polls.size(), limit, nullptr);
    // Reading drains the eventfd counter to zero, so the next wait blocks until a new wake.
    if (rc > 0 && (polls[0].revents & POLLIN)) {
        std::uint64_t count;
        [[maybe_unused]] auto got = ::read(wakeFd_, &count, sizeof count);
    }
}

// A pass runs before the stop check, so a stop requested earlier returns after one pass; clearing
// the flag lets the loop run again.
void RunLoop::run() {
    bindToThisThread();
    Binding binding(shared_from_this());
    for (;;) {
        runPending();
        {
            std::lock_guard lock(mutex_);
            if (stopRequested_) {
                stopRequested_ = false;
                return;
            }
        }
        wait(0, false);
    }
}

// The end is fixed on the loop's clock at entry; false means time ran out. With a hand-moved clock
// the wait ends only on a wake, such as the clock moving.
bool RunLoop::runFor(std::uint64_t durationNs) {
    bindToThisThread();
    Binding binding(shared_from_this());
    const std::uint64_t until = clock_.nowNs() + durationNs;
    for (;;) {
        runPending();
        {
            std::lock_guard lock(mutex_);
            if (stopRequested_) {
                stopRequested_ = false;
                return true;
            }
        }
        if (clock_.nowNs() >= until) return false;
        wait(until, true);
    }
}

// The flag is set under the lock that run and wait check, then the wake ends a wait in progress.
void RunLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    wake();
}

} // namespace platform
