// Test helper: other programs run by a test. A child runs in its own process group, optionally
// with an environment of its own and inside a network namespace made with `ip netns add`, and is
// stopped (TERM, then KILL) with the object; it never outlives the test that started it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fixtures {

using ChildClock = std::chrono::steady_clock;

struct Spawn {
    std::vector<std::string> argv;
    std::optional<std::vector<std::string>> environment; // none: the test's own
    int outFd = -1;                                      // stdout and stderr; -1: /dev/null
    std::string netns;                                   // empty: the test's own
    std::chrono::milliseconds stopWithin{2000};          // after TERM, before KILL
};

class Child {
public:
    Child() = default;
    explicit Child(const std::vector<std::string>& argv, int outFd = -1)
        : Child(spawnOf(argv, outFd)) {}
    explicit Child(const Spawn& spawn) : stopWithin_(spawn.stopWithin) {
        // Everything the child needs is prepared before the fork: after it only async-signal-safe
        // calls run.
        std::vector<char*> args, env;
        for (const auto& a : spawn.argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (spawn.environment) {
            for (const auto& e : *spawn.environment)
                env.push_back(const_cast<char*>(e.c_str()));
            env.push_back(nullptr);
        }
        const int ns = spawn.netns.empty()
                           ? -1
                           : ::open(("/run/netns/" + spawn.netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (!spawn.netns.empty() && ns < 0) return;
        pid_ = ::fork();
        if (pid_ != 0) {
            if (ns >= 0) ::close(ns);
            return;
        }
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (ns >= 0 && ::setns(ns, CLONE_NEWNET) != 0) ::_exit(126);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(spawn.outFd >= 0 ? spawn.outFd : null, 1);
        ::dup2(spawn.outFd >= 0 ? spawn.outFd : null, 2);
        if (spawn.environment)
            ::execvpe(args[0], args.data(), env.data());
        else
            ::execvp(args[0], args.data());
        ::_exit(127);
    }
    Child(Child&& o) noexcept
        : pid_(std::exchange(o.pid_, -1)), status_(o.status_), stopWithin_(o.stopWithin_) {}
    Child& operator=(Child&& o) noexcept {
        stop();
        pid_ = std::exchange(o.pid_, -1);
        status_ = o.status_;
        stopWithin_ = o.stopWithin_;
        return *this;
    }
    ~Child() { stop(); }

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0 || status_; }
    // Whether it still runs (reaping it when it has ended).
    bool running() { return pid_ > 0 && !wait_until(ChildClock::now()); }
    // The exit status once it ended (128 for a signal).
    std::optional<int> status() const { return status_; }

    // Waits for the exit status; none when it is still running at the deadline.
    std::optional<int> wait_until(ChildClock::time_point deadline) {
        while (pid_ > 0) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
                return status_;
            }
            if (ChildClock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }
    // Ends it at once with SIGKILL, as a crash would, and reaps it.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        status_ = 128;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        ::kill(pid_, SIGTERM);
        if (!wait_until(ChildClock::now() + stopWithin_) && pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    static Spawn spawnOf(const std::vector<std::string>& argv, int outFd) {
        Spawn spawn;
        spawn.argv = argv;
        spawn.outFd = outFd;
        return spawn;
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::chrono::milliseconds stopWithin_{2000};
};

struct Outcome {
    int status = -1;
    std::string output;
};

// Runs a command to its end (or kills it after the limit) and answers its status and output.
inline Outcome run(const std::vector<std::string>& argv,
                   std::chrono::milliseconds limit = std::chrono::seconds(8)) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
    Child child(argv, pipefd[1]);
    ::close(pipefd[1]);
    Outcome out;
    const auto deadline = ChildClock::now() + limit;
    char buf[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ChildClock::now());
        if (left.count() <= 0) break;
        pollfd p{pipefd[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const auto n = ::read(pipefd[0], buf, sizeof buf);
        if (n <= 0) break;
        out.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipefd[0]);
    out.status = child.wait_until(ChildClock::now() + std::chrono::seconds(1)).value_or(-1);
    return out;
}

} // namespace fixtures
