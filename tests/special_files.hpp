// Paths that hold something other than a regular file (a named pipe, a directory, a device), and
// a guard that runs a read that must not wait on them: should it block on the pipe, the guard
// opens the pipe's other end after a generous bound, so the test fails instead of hanging.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace special_files {

enum class Kind { fifo, directory, device };

struct Special {
    const char* why;
    Kind kind;
};
inline const std::vector<Special> kAll = {
    {"a named pipe", Kind::fifo},
    {"a directory", Kind::directory},
    {"a link to a device", Kind::device},
};

// Puts the special file at path (its parent exists).
inline bool place(Kind kind, const std::filesystem::path& path) {
    switch (kind) {
    case Kind::fifo: return ::mkfifo(path.c_str(), 0600) == 0;
    case Kind::directory: return ::mkdir(path.c_str(), 0700) == 0;
    case Kind::device: return ::symlink("/dev/zero", path.c_str()) == 0;
    }
    return false;
}

// Whether the path still holds the same kind of thing (nothing replaced it).
inline bool unchanged(Kind kind, const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    switch (kind) {
    case Kind::fifo: return S_ISFIFO(st.st_mode);
    case Kind::directory: return S_ISDIR(st.st_mode);
    case Kind::device: return S_ISLNK(st.st_mode);
    }
    return false;
}

// Runs read on a thread of its own; false when it was still blocked after the bound (the pipe at
// `fifo`, if any, is then opened for writing and closed until the read ends).
inline bool returnsWithoutWaiting(const std::function<void()>& read,
                                  const std::filesystem::path& fifo = {}) {
    auto running = std::async(std::launch::async, read);
    if (running.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
    // Each blocked open of the pipe ends once a writer has come and gone.
    while (running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        const int writer = fifo.empty() ? -1 : ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    }
    return false;
}

// Who holds the pipe's writer end while a read is tried: nobody (an open for reading waits for a
// writer), or a writer that never writes (the open returns, and a read waits for data).
enum class Writer { absent, silent };

// For a read that must stay on the calling thread (a window's) or runs in another process: while
// alive, releases whoever still waits on the pipe once the bound has passed (the silent writer, if
// any, is closed; then the pipe's writer end is opened now and then), and remembers whether it had
// to.
class Unblocker {
public:
    explicit Unblocker(std::filesystem::path fifo, Writer writer = Writer::absent)
        : silent_(writer == Writer::silent ? openSilentWriter(fifo) : -1),
          ready_(writer == Writer::absent || silent_ >= 0),
          thread_([this, fifo = std::move(fifo)] {
              const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
              while (!stop_) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
                  if (std::chrono::steady_clock::now() < bound) continue;
                  if (silent_ >= 0) {
                      // Without a reader the writer end polls as an error.
                      pollfd p{silent_, POLLOUT, 0};
                      if (::poll(&p, 1, 0) == 1 && !(p.revents & POLLERR)) fired_ = true;
                      ::close(std::exchange(silent_, -1));
                  }
                  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                  if (writer >= 0) {
                      fired_ = true;
                      ::close(writer);
                  }
              }
          }) {}
    ~Unblocker() {
        stop_ = true;
        thread_.join();
        if (silent_ >= 0) ::close(silent_);
    }
    // Whether the writer asked for holds the pipe.
    bool ready() const { return ready_; }
    bool fired() const { return fired_; }

private:
    // A writer end needs a reader while it opens; the reader goes at once.
    static int openSilentWriter(const std::filesystem::path& fifo) {
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (reader >= 0) ::close(reader);
        return writer;
    }

    int silent_;
    const bool ready_;
    std::atomic<bool> stop_{false}, fired_{false};
    std::thread thread_;
};

} // namespace special_files
