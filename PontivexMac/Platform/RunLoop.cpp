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

// A pass of run_until_idle is bounded so that a block that keeps re-posting itself returns.
constexpr std::size_t kMaxIdlePasses = 10000;

thread_local std::shared_ptr<RunLoop> tl_current;
// The loop whose pass is running on this thread, so a manual loop knows it is current.
thread_local const RunLoop* tl_running = nullptr;

struct RunningMark {
    explicit RunningMark(const RunLoop* loop) : previous(tl_running) { tl_running = loop; }
    ~RunningMark() { tl_running = previous; }
    const RunLoop* previous;
};

} // namespace

void RunLoopSource::signal() {
    signalled_.store(true);
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard lock(mutex_);
        loop = loop_.lock();
    }
    if (loop) loop->wake();
}

void RunLoopSource::invalidate() {
    valid_.store(false);
    signal();
}

bool RunLoopSource::is_attached() const {
    std::lock_guard lock(mutex_);
    return !loop_.expired();
}

std::shared_ptr<RunLoop> RunLoop::create(Clock& clock) {
    return std::shared_ptr<RunLoop>(new RunLoop(clock));
}

RunLoop::RunLoop(Clock& clock) : clock_(clock) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw std::runtime_error("run loop: eventfd failed");
    clock_token_ = clock_.watch([this] { wake(); });
}

RunLoop::~RunLoop() {
    clock_.unwatch(clock_token_);
    for (auto& source : sources_) {
        std::lock_guard lock(source->mutex_);
        source->loop_.reset();
    }
    close(wake_fd_);
}

std::shared_ptr<RunLoop> RunLoop::current() {
    if (!tl_current) {
        tl_current = create();
        tl_current->bind_to_this_thread();
    }
    return tl_current;
}

RunLoop::Binding::Binding(std::shared_ptr<RunLoop> loop) : previous_(std::move(tl_current)) {
    tl_current = std::move(loop);
    if (tl_current) tl_current->bind_to_this_thread();
}

RunLoop::Binding::~Binding() {
    tl_current = std::move(previous_);
}

void RunLoop::bind_to_this_thread() {
    owner_.store(std::this_thread::get_id());
}

bool RunLoop::is_current() const {
    return tl_running == this || owner_.load() == std::this_thread::get_id();
}

void RunLoop::post(std::function<void()> block) {
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(block));
    }
    wake();
}

void RunLoop::wake() {
    std::uint64_t one = 1;
    // A full counter already means a pending wake-up, so a failed write loses nothing.
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
}

RunLoop::TimerId RunLoop::add_timer(std::uint64_t delay_ns, std::uint64_t interval_ns,
                                    std::function<void()> fire) {
    TimerId id;
    {
        std::lock_guard lock(mutex_);
        id = next_id_++;
        timers_.emplace(id, Timer{clock_.now_ns() + delay_ns, interval_ns,
                                  std::make_shared<std::function<void()>>(std::move(fire))});
    }
    wake();
    return id;
}

void RunLoop::cancel_timer(TimerId id) {
    std::lock_guard lock(mutex_);
    timers_.erase(id);
}

void RunLoop::add_source(const RunLoopSourceRef& source) {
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

void RunLoop::remove_source(const RunLoopSourceRef& source) {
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

bool RunLoop::contains_source(const RunLoopSourceRef& source) const {
    std::lock_guard lock(mutex_);
    for (auto& existing : sources_)
        if (existing == source) return true;
    return false;
}

RunLoop::FdSourceId RunLoop::add_fd_source(int fd, std::function<void()> on_readable) {
    FdSourceId id;
    {
        std::lock_guard lock(mutex_);
        id = next_id_++;
        fd_sources_.emplace(
            id, FdSource{fd, std::make_shared<std::function<void()>>(std::move(on_readable))});
    }
    wake();
    return id;
}

void RunLoop::remove_fd_source(FdSourceId id) {
    std::lock_guard lock(mutex_);
    fd_sources_.erase(id);
}

std::size_t RunLoop::run_pending() {
    RunningMark mark(this);
    std::size_t ran = 0;

    std::deque<std::function<void()>> blocks;
    std::vector<RunLoopSourceRef> sources;
    std::vector<std::pair<FdSourceId, FdSource>> fds;
    {
        std::lock_guard lock(mutex_);
        blocks.swap(posted_);
        std::erase_if(sources_, [](const RunLoopSourceRef& s) { return !s->is_valid(); });
        sources = sources_;
        fds.assign(fd_sources_.begin(), fd_sources_.end());
    }
    for (auto& block : blocks) {
        block();
        ++ran;
    }

    for (auto& source : sources) {
        if (!source->signalled_.exchange(false)) continue;
        // A source removed or invalidated by an earlier callback of this pass does not perform.
        if (!source->is_valid() || !contains_source(source)) continue;
        source->perform_();
        ++ran;
    }

    // Due timers in deadline order; each is looked up again before firing, so a timer cancelled
    // by an earlier callback does not fire.
    const std::uint64_t now = clock_.now_ns();
    std::vector<std::pair<std::uint64_t, TimerId>> due;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, timer] : timers_)
            if (timer.deadline <= now) due.emplace_back(timer.deadline, id);
    }
    std::sort(due.begin(), due.end());
    for (auto& [deadline, id] : due) {
        std::shared_ptr<std::function<void()>> fire;
        {
            std::lock_guard lock(mutex_);
            auto it = timers_.find(id);
            if (it == timers_.end()) continue;
            fire = it->second.fire;
            if (it->second.interval == 0) {
                timers_.erase(it);
            } else {
                auto& timer = it->second;
                std::uint64_t behind = (now - timer.deadline) / timer.interval + 1;
                timer.deadline += behind * timer.interval;
            }
        }
        (*fire)();
        ++ran;
    }

    if (!fds.empty()) {
        std::vector<pollfd> polls;
        for (auto& [id, source] : fds)
            polls.push_back(pollfd{source.fd, POLLIN, 0});
        if (::poll(polls.data(), polls.size(), 0) > 0) {
            for (std::size_t i = 0; i < polls.size(); ++i) {
                if (polls[i].revents == 0) continue;
                {
                    std::lock_guard lock(mutex_);
                    if (!fd_sources_.count(fds[i].first)) continue;
                }
                (*fds[i].second.on_readable)();
                ++ran;
            }
        }
    }
    return ran;
}

std::size_t RunLoop::run_until_idle() {
    std::size_t total = 0;
    for (std::size_t pass = 0; pass < kMaxIdlePasses; ++pass) {
        std::size_t ran = run_pending();
        if (ran == 0) break;
        total += ran;
    }
    return total;
}

bool RunLoop::next_deadline(std::uint64_t& deadline_ns) const {
    std::lock_guard lock(mutex_);
    bool any = false;
    for (auto& [id, timer] : timers_) {
        if (!any || timer.deadline < deadline_ns) deadline_ns = timer.deadline;
        any = true;
    }
    return any;
}

std::size_t RunLoop::timer_count() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

void RunLoop::wait(std::uint64_t until_ns, bool bounded) {
    std::vector<pollfd> polls{pollfd{wake_fd_, POLLIN, 0}};
    std::uint64_t deadline = until_ns;
    bool has_deadline = bounded;
    {
        std::lock_guard lock(mutex_);
        if (!posted_.empty() || stop_requested_) return;
        for (auto& source : sources_)
            if (source->signalled_.load()) return;
        for (auto& [id, timer] : timers_) {
            if (!has_deadline || timer.deadline < deadline) deadline = timer.deadline;
            has_deadline = true;
        }
        for (auto& [id, source] : fd_sources_)
            polls.push_back(pollfd{source.fd, POLLIN, 0});
    }
    int timeout_ms = -1;
    if (has_deadline) {
        const std::uint64_t now = clock_.now_ns();
        if (deadline <= now) return;
        // A clock moved by hand wakes the loop itself when it moves; the real wait only ends on a
        // wake-up then.
        if (clock_token_ == 0) {
            std::uint64_t ms = (deadline - now + kNanosPerMilli - 1) / kNanosPerMilli;
            timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
        }
    }
    int rc = ::poll(polls.data(), polls.size(), timeout_ms);
    if (rc > 0 && (polls[0].revents & POLLIN)) {
        std::uint64_t count;
        [[maybe_unused]] auto got = ::read(wake_fd_, &count, sizeof count);
    }
}

void RunLoop::run() {
    bind_to_this_thread();
    Binding binding(shared_from_this());
    for (;;) {
        run_pending();
        {
            std::lock_guard lock(mutex_);
            if (stop_requested_) {
                stop_requested_ = false;
                return;
            }
        }
        wait(0, false);
    }
}

bool RunLoop::run_for(std::uint64_t duration_ns) {
    bind_to_this_thread();
    Binding binding(shared_from_this());
    const std::uint64_t until = clock_.now_ns() + duration_ns;
    for (;;) {
        run_pending();
        {
            std::lock_guard lock(mutex_);
            if (stop_requested_) {
                stop_requested_ = false;
                return true;
            }
        }
        if (clock_.now_ns() >= until) return false;
        wait(until, true);
    }
}

void RunLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stop_requested_ = true;
    }
    wake();
}

} // namespace platform
