// Two desktops on two private X servers, A (1920 x 1080) and B (2560 x 1440), each driven by a
// session controller whose desk is the X11 backends bound to its own server; the controllers pair
// over pinned loopback TLS, found through isolated discovery. Each side runs in a process of its
// own, so the CPU it spends is that process's CPU clock, every thread included (the run loop with
// the tap and the injector, the transport queue, the clipboard and display threads, the core's).
// The benchmark itself is a third X client of both servers: its hands on A (XTest) and its eyes on
// B (XInput 2 raw events).
//
// After the pointer crossed from A onto B:
// - a key pressed on A until B's injection of it is seen on B (p50, p99), beside the pump period;
// - 1000 Hz pointer motion on A for 10 s: the CPU of each side (and of each X server), every
//   pointer frame on B checked for loss and order, and A's own pointer left where it crossed.
// Beside it, the same motion on A's server read by a bare process that does only the least any
// capturing side built on the session's two threads does (see runFloor): A's floor on this machine.
#include <benchmark/benchmark.h>
#include <sys/prctl.h>

#include "../tests/xvfb_server.hpp"
#include "controller_pair.hpp"
#include "plain_tls.hpp"

#include "Platform/X11Cursor.hpp"
#include "Platform/X11Desktop.hpp"
#include "Platform/X11Displays.hpp"
#include "Platform/X11Events.hpp"
#include "Platform/X11Pasteboard.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

// After the project headers, as Xlib is: its macros (Status, None, ...) would rewrite their names.
#include "x11_raw_events.hpp"

#include <sys/eventfd.h>
#include <sys/wait.h>

#include <csignal>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using namespace controller_pair;
namespace x11 = platform::x11;

constexpr int kKeyA = 38; // X key code of A on both servers

struct Servers {
    std::unique_ptr<fixtures::XvfbServer> a, b;
};

Servers* servers() {
    static auto started = [] {
        auto s = std::make_unique<Servers>();
        s->a = fixtures::XvfbServer::start("1920x1080x24");
        s->b = fixtures::XvfbServer::start("2560x1440x24");
        return s->a && s->b ? std::move(s) : nullptr;
    }();
    return started.get();
}

double cpuSecondsOf(pid_t pid) {
    clockid_t id{};
    timespec t{};
    if (clock_getcpuclockid(pid, &id) != 0 || clock_gettime(id, &t) != 0) return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Reads one line from fd within the time limit; empty when none came.
std::string readLine(int fd, std::string& pending, int timeoutMs) {
    const auto until = Steady::now() + std::chrono::milliseconds(timeoutMs);
    while (pending.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) return {};
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return {};
        pending.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = pending.find('\n');
    std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    return line;
}

// One side in this (forked) process: the controller on the main thread's loop, its desk the X11
// backends bound to one server. Commands arrive a line at a time on `in`, each answered with a
// line on `out`.
int runSide(bool listening, Trust& trust, const std::string& display, int in, int out) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    auto& clock = platform::systemClock();
    auto loop = platform::RunLoop::create(clock);
    platform::RunLoop::Binding binding(loop);
    platform::SerialQueue main(std::string("main"), clock);
    auto queue = std::make_shared<platform::SerialQueue>(std::string("transport"), clock);

    session_fixture::Desk local; // the workspace and network path stay simulated
    x11::X11EventSystem::Options options;
    options.display = display;
    auto events = x11::X11EventSystem::create(std::move(options));
    auto cursor = x11::X11Cursor::create(display);
    auto displays = x11::X11Displays::create(display);
    auto pasteboard = x11::X11Pasteboard::create(display);
    x11::X11Privacy privacy;
    if (!events || !cursor || !displays || !pasteboard) return 2;
    auto services = local.services(clock, loop, queue, &main);
    services.events = events.get();
    services.privacy = &privacy;
    services.cursor = cursor.get();
    services.displays = displays.get();
    services.pasteboard = pasteboard.get();
    auto controller = MacSessionController::create(listening ? trust.listener() : trust.client(),
                                                   std::move(services));
    if (!controller || !controller->start(false)) return 3;

    // The sequence number of every pointer frame (relative motion or shared position) received.
    std::mutex lock;
    std::vector<std::uint64_t> sequences;
    bool recording = false;
    controller->setFrameObserver([&](const std::vector<std::uint8_t>& f, std::uint64_t) {
        const auto type = static_cast<std::uint16_t>((f[6] << 8) | f[7]);
        if (type != 1 && type != 18) return;
        std::uint64_t sequence = 0;
        for (std::size_t i = 16; i < 24; ++i)
            sequence = (sequence << 8) | f[i];
        std::lock_guard guard(lock);
        if (recording) sequences.push_back(sequence);
    });

    std::string pending;
    auto answer = [&](const std::string& line) {
        const std::string text = line + "\n";
        (void)!::write(out, text.data(), text.size());
    };
    bool stopping = false;
    auto quit = [&] {
        if (stopping) return;
        stopping = true;
        controller->stop([&] { loop->stop(); });
    };
    platform::RunLoop::FdSourceId commands = 0;
    commands = loop->addFdSource(in, [&] {
        char buffer[256];
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n <= 0) { // the benchmark is gone
            loop->removeFdSource(commands);
            return quit();
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string command = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (command == "ready") {
                answer(isReady(*controller) ? "1" : "0");
            } else if (command == "remote") {
                answer(controller->tap() && controller->tap()->isRemoteActive() ? "1" : "0");
            } else if (command == "entered") {
                answer(controller->injector().isEntered() ? "1" : "0");
            } else if (command == "record") {
                std::lock_guard guard(lock);
                sequences.clear();
                recording = true;
                answer("ok");
            } else if (command == "report") {
                std::lock_guard guard(lock);
                const bool ordered =
                    std::is_sorted(sequences.begin(), sequences.end()) &&
                    std::adjacent_find(sequences.begin(), sequences.end()) == sequences.end();
                answer(std::to_string(sequences.size()) + " " + (ordered ? "1" : "0") + " " +
                       (controller->isConnected() ? "1" : "0"));
            } else if (command == "quit") {
                quit();
            }
        }
    });
    loop->run();
    controller.reset();
    answer("bye");
    return 0;
}

// A side's process, asked through its pipes.
class SideProcess {
public:
    SideProcess(bool listening, Trust& trust, const std::string& display) {
        int down[2], up[2];
        if (::pipe(down) != 0) return;
        if (::pipe(up) != 0) {
            ::close(down[0]);
            ::close(down[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(down[1]);
            ::close(up[0]);
            // Never back into the benchmark's own state: its servers and statics are the parent's.
            ::_exit(runSide(listening, trust, display, down[0], up[1]));
        }
        ::close(down[0]);
        ::close(up[1]);
        commands_ = down[1];
        answers_ = up[0];
    }
    ~SideProcess() {
        if (pid_ <= 0) return;
        ask("quit", 5000);
        if (readLine(answers_, pending_, 5000).empty()) ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(commands_);
        ::close(answers_);
    }
    SideProcess(const SideProcess&) = delete;
    SideProcess& operator=(const SideProcess&) = delete;

    std::string ask(const std::string& command, int timeoutMs = 5000) {
        const std::string line = command + "\n";
        if (::write(commands_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return {};
        return command == "quit" ? "" : readLine(answers_, pending_, timeoutMs);
    }
    bool holds(const std::string& question) { return ask(question) == "1"; }
    double cpuSeconds() const { return cpuSecondsOf(pid_); }

private:
    pid_t pid_ = -1;
    int commands_ = -1, answers_ = -1;
    std::string pending_;
};

// The benchmark's own X client of one server.
class Client {
public:
    explicit Client(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    ~Client() {
        if (d_) XCloseDisplay(d_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Display* get() const { return d_; }

    void key(int xKey, bool down) {
        XTestFakeKeyEvent(d_, static_cast<unsigned>(xKey), down, CurrentTime);
        XFlush(d_);
    }
    void moveBy(int dx, int dy) {
        XTestFakeRelativeMotionEvent(d_, dx, dy, CurrentTime);
        XFlush(d_);
    }
    void moveTo(int x, int y) {
        XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
        XFlush(d_);
    }
    std::pair<int, int> pointer() {
        Window r, c;
        int x = 0, y = 0, wx, wy;
        unsigned int mask;
        XQueryPointer(d_, DefaultRootWindow(d_), &r, &c, &x, &y, &wx, &wy, &mask);
        return {x, y};
    }

    // Raw key and motion events of the whole server from now on.
    void listen() {
        opcode_ = x11_bench::selectRawEvents(d_, {XI_RawKeyPress, XI_RawKeyRelease, XI_RawMotion});
    }
    // Waits for a raw event of the type (and key); counts the motions met on the way.
    bool waitFor(int type, int detail, int timeoutMs = 2000) {
        const auto until = Steady::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            while (XPending(d_)) {
                if (next() == type && (type == XI_RawMotion || lastDetail_ == detail)) return true;
            }
            if (Steady::now() >= until) return false;
            pollfd p{ConnectionNumber(d_), POLLIN, 0};
            ::poll(&p, 1, 1);
        }
    }
    void drain() {
        while (XPending(d_))
            next();
    }
    std::uint64_t motions() const { return motions_; }

private:
    int next() {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type != GenericEvent || e.xcookie.extension != opcode_) return 0;
        if (!XGetEventData(d_, &e.xcookie)) return 0;
        const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
        const int type = raw->evtype;
        lastDetail_ = raw->detail;
        if (type == XI_RawMotion) ++motions_;
        XFreeEventData(d_, &e.xcookie);
        return type;
    }
    Display* d_;
    int opcode_ = 0;
    int lastDetail_ = 0;
    std::uint64_t motions_ = 0;
};

// The two sides running and paired, with the benchmark's clients of both servers.
struct Desks {
    Trust trust;
    std::unique_ptr<SideProcess> b, a;
    std::unique_ptr<Client> onA, onB;

    explicit Desks(const std::string& name) : trust(name) {
        // B listens first so that A finds it; the benchmark's clients connect after the forks.
        b = std::make_unique<SideProcess>(true, trust, servers()->b->display());
        a = std::make_unique<SideProcess>(false, trust, servers()->a->display());
        onA = std::make_unique<Client>(servers()->a->display());
        onB = std::make_unique<Client>(servers()->b->display());
    }
    ~Desks() {
        onA.reset();
        onB.reset();
        a.reset();
        b.reset();
    }

    bool ready() {
        const auto until = Steady::now() + 20s;
        while (Steady::now() < until) {
            if (a->holds("ready") && b->holds("ready")) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Moves A's pointer across the right edge of its display onto B, then well inside B.
    bool crossOntoB() {
        onA->moveTo(1900, 540);
        const auto until = Steady::now() + 5s;
        while (!a->holds("remote") && Steady::now() < until) {
            onA->moveBy(10, 0);
            std::this_thread::sleep_for(5ms);
        }
        while (!b->holds("entered")) {
            if (Steady::now() >= until) return false;
            std::this_thread::sleep_for(2ms);
        }
        std::this_thread::sleep_for(50ms); // the entry confirmation reaches A
        for (int i = 0; i < 5; ++i) {
            onA->moveBy(100, 0);
            std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(50ms);
        return a->holds("remote");
    }
};

// Both sides paired, A's pointer on B and the benchmark watching B; nullptr when the benchmark
// was skipped.
std::unique_ptr<Desks> crossedOntoB(benchmark::State& state, const std::string& name) {
    if (!servers()) {
        state.SkipWithError("Xvfb is not installed or did not start");
        return nullptr;
    }
    auto desks = std::make_unique<Desks>(name);
    const char* problem = !desks->onA->get() || !desks->onB->get() ? "the X servers do not answer"
                          : !desks->ready()                        ? "the pair did not connect"
                          : !desks->crossOntoB() ? "the pointer did not cross onto B"
                                                 : nullptr;
    if (problem) {
        state.SkipWithError(problem);
        return nullptr;
    }
    desks->onB->listen();
    return desks;
}

void BM_X11PairKeyCaptureToInjection(benchmark::State& state) {
    auto paired = crossedOntoB(state, "x11-key");
    if (!paired) return;
    Desks& desks = *paired;

    std::mt19937 random(7);
    std::uniform_int_distribution<int> phase(0, 8000); // us: spread over the pump's period
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Steady::now();
        desks.onA->key(kKeyA, true);
        if (!desks.onB->waitFor(XI_RawKeyPress, kKeyA))
            return state.SkipWithError("the key press did not arrive on B");
        samples.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
        desks.onA->key(kKeyA, false);
        if (!desks.onB->waitFor(XI_RawKeyRelease, kKeyA))
            return state.SkipWithError("the key release did not arrive on B");
        std::this_thread::sleep_for(std::chrono::microseconds(phase(random)));
    }
    state.counters["p50_ms"] = percentile(samples, 0.5);
    state.counters["p99_ms"] = percentile(samples, 0.99);
    state.counters["pump_period_ms"] = static_cast<double>(MacSessionController::kPumpPeriodMs);
}
BENCHMARK(BM_X11PairKeyCaptureToInjection)
    ->Iterations(400)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

constexpr int kMoves = 10000;

// 10 s of a mouse reporting at 1000 Hz: a pixel right or left every millisecond, through XTest on
// A's server; `each` runs after every move. Answers the seconds it took.
template <class Each> double moveAt1000Hz(Client& onA, Each each) {
    const auto start = Steady::now();
    for (int i = 0; i < kMoves; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * i));
        onA.moveBy(i % 2 ? -1 : 1, 0);
        each();
    }
    return std::chrono::duration<double>(Steady::now() - start).count();
}

void BM_X11PairPointerMotion1000HzFor10s(benchmark::State& state) {
    auto paired = crossedOntoB(state, "x11-motion");
    if (!paired) return;
    Desks& desks = *paired;
    const auto anchor = desks.onA->pointer();

    std::vector<std::string> report;
    for (auto _ : state) {
        if (desks.b->ask("record") != "ok") return state.SkipWithError("B does not answer");
        const double aCpu = desks.a->cpuSeconds();
        const double bCpu = desks.b->cpuSeconds();
        const double xvfbA = cpuSecondsOf(servers()->a->pid());
        const double xvfbB = cpuSecondsOf(servers()->b->pid());
        const double seconds = moveAt1000Hz(*desks.onA, [&] { desks.onB->drain(); });
        const auto until = Steady::now() + 2s;
        while (Steady::now() < until) {
            std::istringstream line(desks.b->ask("report"));
            std::size_t frames = 0;
            if (line >> frames && frames >= static_cast<std::size_t>(kMoves)) break;
            std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(50ms);
        desks.onB->drain();
        state.counters["cpu_percent_a"] = (desks.a->cpuSeconds() - aCpu) / seconds * 100.0;
        state.counters["cpu_percent_b"] = (desks.b->cpuSeconds() - bCpu) / seconds * 100.0;
        state.counters["cpu_percent_xvfb_a"] =
            (cpuSecondsOf(servers()->a->pid()) - xvfbA) / seconds * 100.0;
        state.counters["cpu_percent_xvfb_b"] =
            (cpuSecondsOf(servers()->b->pid()) - xvfbB) / seconds * 100.0;
        state.counters["seconds"] = seconds;
        std::istringstream line(desks.b->ask("report"));
        report = {std::istream_iterator<std::string>(line), {}};
    }
    if (report.size() != 3) return state.SkipWithError("B gave no report");
    state.counters["frames_b"] = std::stod(report[0]);
    state.counters["injected_b"] = static_cast<double>(desks.onB->motions());
    const auto still = desks.onA->pointer();
    state.counters["a_pointer_moved_px"] =
        std::abs(still.first - anchor.first) + std::abs(still.second - anchor.second);
    if (report[0] != std::to_string(kMoves))
        return state.SkipWithError("pointer frames were lost or added");
    if (report[1] != "1") return state.SkipWithError("pointer frames arrived out of order");
    if (report[2] != "1") return state.SkipWithError("the pair lost its connection");
}
BENCHMARK(BM_X11PairPointerMotion1000HzFor10s)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The floor under side A's figure: a process that does, per motion, only what any capturing side
// built on the session's two threads must do, and nothing of ours. Its main thread sleeps in
// ppoll on the X connection (and a 0.1 s tick), reads each raw motion and hands it through an
// eventfd to a second thread; that one sleeps in ppoll on the eventfd (and an 8 ms pump) and sends
// the motion as one 42-byte record on a plain TLS 1.3 connection over loopback. No pointer query,
// no warp, no routing, no encoding, no statistics.
int runFloor(const std::string& display, SSL* sender, int quit, int ready) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return 2;
    const int opcode = x11_bench::selectRawEvents(d, {XI_RawMotion});
    (void)!::write(ready, "1\n", 2);
    const int handoff = ::eventfd(0, EFD_CLOEXEC);
    std::atomic<bool> stopping{false};
    std::thread transport([&] {
        const std::vector<std::uint8_t> frame(42, 0x2a);
        pollfd wake{handoff, POLLIN, 0};
        const timespec pump{0, 8'000'000};
        while (!stopping.load()) {
            if (::ppoll(&wake, 1, &pump, nullptr) <= 0) continue;
            std::uint64_t n = 0;
            if (::read(handoff, &n, sizeof n) != sizeof n || stopping.load()) continue;
            for (; n > 0; --n)
                plain_tls::PlainEnds::send(sender, frame);
        }
    });
    const std::uint64_t one = 1;
    const timespec tick{0, 100'000'000};
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {quit, POLLIN, 0}};
    for (;;) {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type != GenericEvent || e.xcookie.extension != opcode) continue;
            if (!XGetEventData(d, &e.xcookie)) continue;
            const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
            if (raw->evtype == XI_RawMotion) (void)!::write(handoff, &one, sizeof one);
            XFreeEventData(d, &e.xcookie);
        }
        if (::ppoll(fds, 2, &tick, nullptr) > 0 && fds[1].revents) break;
    }
    stopping = true;
    (void)!::write(handoff, &one, sizeof one);
    transport.join();
    XCloseDisplay(d);
    return 0;
}

void BM_X11MotionFloor1000HzFor10s(benchmark::State& state) {
    if (!servers()) return state.SkipWithError("Xvfb is not installed or did not start");
    plain_tls::PlainEnds ends;
    if (!ends.ok) return state.SkipWithError("no plain connection");
    int quit[2], ready[2];
    if (::pipe(quit) != 0) return state.SkipWithError("no pipe");
    if (::pipe(ready) != 0) {
        ::close(quit[0]);
        ::close(quit[1]);
        return state.SkipWithError("no pipe");
    }
    const pid_t floor = ::fork();
    if (floor < 0) {
        for (int fd : {quit[0], quit[1], ready[0], ready[1]})
            ::close(fd);
        return state.SkipWithError("no process for the floor");
    }
    if (floor == 0) {
        ::close(quit[1]);
        ::close(ready[0]);
        ::_exit(runFloor(servers()->a->display(), ends.sender, quit[0], ready[1]));
    }
    ::close(quit[0]);
    ::close(ready[1]);
    std::string pending;
    const bool selected = readLine(ready[0], pending, 5000) == "1";
    ::close(ready[0]);
    std::atomic<bool> stop{false};
    std::atomic<int> received{0};
    std::thread receiver([&] {
        plain_tls::Bytes buffer(64);
        while (!stop && plain_tls::PlainEnds::receive(ends.receiver, buffer, &stop) == 42)
            ++received;
    });
    Client onA(servers()->a->display());
    for (auto _ : state) {
        if (!selected) break;
        received = 0;
        const double cpu = cpuSecondsOf(floor);
        const double seconds = moveAt1000Hz(onA, [] {});
        const auto until = Steady::now() + 2s;
        while (received < kMoves && Steady::now() < until)
            std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(50ms);
        state.counters["cpu_percent_floor_a"] = (cpuSecondsOf(floor) - cpu) / seconds * 100.0;
        state.counters["seconds"] = seconds;
    }
    state.counters["frames"] = received.load();
    ::close(quit[1]);
    ::waitpid(floor, nullptr, 0);
    stop = true;
    receiver.join();
    if (!selected) return state.SkipWithError("the floor did not start");
    if (received != kMoves) state.SkipWithError("the floor lost or added motions");
}
BENCHMARK(BM_X11MotionFloor1000HzFor10s)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

} // namespace
