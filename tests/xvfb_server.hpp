// A private X server: Xvfb on a display number it picks itself (-displayfd), kept alive between
// clients (-noreset), stopped with the object and never outliving the process that started it.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fixtures {

// Starts a private Xvfb as a child process and learns which display number it chose. onPath walks
// each PATH entry, falling back to /usr/bin:/bin, so start can give up before forking when the
// binary is absent. start hands the child the write end of a pipe through -displayfd and reads the
// number back until a newline arrives or ten seconds pass without data. The object owns the
// child's pid: destroying it sends SIGTERM and reaps the child, and copying is deleted so only one
// object signals that pid.
inline bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

class XvfbServer {
public:
    // A running server with one screen of the given size, or nullptr when Xvfb is missing or does
    // not start within ten seconds.
    static std::unique_ptr<XvfbServer> start(const std::string& screen = "1920x1080x24") {
        if (!onPath("Xvfb")) return nullptr;
        int fds[2];
        if (::pipe(fds) != 0) return nullptr;
        const std::string fdText = std::to_string(fds[1]);
        // These strings must outlive execvp, because argv holds pointers into their buffers.
        std::vector<std::string> args{"Xvfb",  "-displayfd", fdText, "-noreset", "-nolisten",
                                      "tcp",   "-screen",    "0",    screen,     "+extension",
                                      "RANDR", "+extension", "XTEST"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return nullptr;
        }
        if (pid == 0) {
            ::close(fds[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM); // never outlives a test that crashed
            // Standard streams go to /dev/null so server output stays out of test logs; the pipe's
            // write end survives exec, so Xvfb can write its display number to it.
            int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            ::execvp("Xvfb", argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // Built before reading, so every early return below still kills and reaps the child
        // through the destructor.
        std::unique_ptr<XvfbServer> server(new XvfbServer(pid));
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        // Reads until a whole line has arrived; for example, "99\n" yields display ":99". A
        // stalled or exited server ends the loop with no newline.
        while (number.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
            char buffer[16];
            ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            number.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        const auto end = number.find('\n');
        if (end == std::string::npos) return nullptr;
        number.resize(end);
        server->display_ = ":" + number;
        return server;
    }

    ~XvfbServer() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        // Retries only on EINTR, so a signal arriving during the wait does not leave the child
        // unreaped.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }

private:
    explicit XvfbServer(pid_t pid) : pid_(pid) {}
    pid_t pid_;
    std::string display_;
};

} // namespace fixtures
