// korvan started as a user starts it, on the simulated desktop with a private home and no session
// bus, with a named pipe where it keeps one of its files (nobody writing to it, or a writer that
// holds it and never writes): it runs without waiting on the pipe (its event loop takes a later
// copy's request at the instance socket), SIGTERM ends it with status 0, and the pipe is still
// there. Should korvan wait on the pipe, a guard releases it after a bound, so the test fails
// instead of hanging.
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "platform_fixtures.hpp"
#include "polling.hpp"
#include "special_files.hpp"

#include "Adapters/MacIdentityStore.hpp"
#include "App/AppShell.hpp"
#include "App/MacAppModel.hpp"
#include "App/SingleInstance.hpp"
#include "Platform/Files.hpp"
#include "Platform/Keychain.hpp"
#include "files.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: the suite runs with every core busy, and under the sanitizers. The guard's bound is
// far shorter, so a korvan that waits on the pipe fails the test long before this.
constexpr auto kStartWithin = 60s;
// Past the program's own grace period for a quit that does not finish (which ends it with 143).
constexpr auto kEndWithin = 20s;

// A private home: the variables korvan reads for its folders, and how it finds them.
class Home {
public:
    explicit Home(fs::path root) : root_(std::move(root)) {
        for (const char* sub : {"", "data", "config", "cache", "state", "run"}) {
            fs::create_directories(root_ / sub);
            fs::permissions(root_ / sub, fs::perms::owner_all);
        }
    }
    const fs::path& root() const { return root_; }
    fs::path log() const { return root_ / "korvan.log"; }

    std::map<std::string, std::string> variables() const {
        return {
            {"HOME", root_.string()},
            {"XDG_DATA_HOME", (root_ / "data").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"XDG_CACHE_HOME", (root_ / "cache").string()},
            {"XDG_STATE_HOME", (root_ / "state").string()},
            {"XDG_RUNTIME_DIR", (root_ / "run").string()},
        };
    }

    // No DISPLAY: the simulated desktop. No session bus: the keychain's file store at once.
    std::vector<std::string> environment() const {
        std::vector<std::string> env = {
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root_ / "no-system-bus").string(),
            "QT_QPA_PLATFORM=offscreen",
            "QT_ACCESSIBILITY=0",
            "NO_AT_BRIDGE=1",
            "LANG=C.UTF-8",
        };
        for (const auto& [name, value] : variables())
            env.push_back(name + "=" + value);
        for (const char* pass : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(pass))
                env.push_back(std::string(pass) + "=" + value);
        return env;
    }

    // A path as korvan computes it in this home (the variables set while `where` runs).
    fs::path resolve(fs::path (*where)()) const {
        std::map<std::string, std::optional<std::string>> saved;
        for (const auto& [name, value] : variables()) {
            const char* before = std::getenv(name.c_str());
            saved[name] = before ? std::optional<std::string>(before) : std::nullopt;
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        fs::path path = where();
        for (const auto& [name, before] : saved) {
            if (before)
                ::setenv(name.c_str(), before->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        return path;
    }

private:
    fs::path root_;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether korvan's event loop runs: a request at its instance socket, as a later copy makes it, is
// taken (accepted and closed), which the asking end reads as the end of the stream.
bool takesARequest(const fs::path& socketPath, fixtures::Child& korvan) {
    const auto end = Clock::now() + kStartWithin;
    struct stat st {};
    if (!test_support::eventually(
            [&] {
                return !korvan.running() ||
                       (::lstat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode));
            },
            kStartWithin, 20ms) ||
        !korvan.running())
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.native().size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.native().size());
    files::Fd asking(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!asking ||
        ::connect(asking.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return false;
    while (Clock::now() < end && korvan.running()) {
        pollfd p{asking.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char byte;
            return ::read(asking.get(), &byte, 1) == 0;
        }
    }
    return false;
}

struct Place {
    const char* what;
    fs::path (*where)();
    const char* saysOnStandardError; // nullptr: nothing asked of its output
};

const Place kPlaces[] = {
    {"the settings file",
     [] { return platform::dataHome() / MacAppModel::kDirectory / MacAppModel::kSettingsFile; },
     nullptr},
    {"the identity's item in the keychain's file store",
     [] {
         return platform::fileKeychainItem(platform::defaultFileKeychainDirectory(),
                                           MacIdentityStore::itemQuery());
     },
     nullptr},
    {"the window's frame file", &shellFrameSettingsPath, "is not a regular file"},
};

const struct {
    const char* why;
    special_files::Writer writer;
} kWriters[] = {
    {"nobody writes to the pipe", special_files::Writer::absent},
    {"a writer holds the pipe and never writes", special_files::Writer::silent},
};

TEST(KorvanStart, ANamedPipeAtOneOfItsFilesIsNeitherWaitedOnNorReplaced) {
    fixtures::TempDir dir;
    int row = 0;
    for (const auto& place : kPlaces) {
        for (const auto& writer : kWriters) {
            SCOPED_TRACE(std::string(place.what) + ", " + writer.why);
            const Home home(dir.path() / std::to_string(row++));
            const fs::path pipe = home.resolve(place.where);
            const fs::path socket = home.resolve(&single_instance::defaultSocketPath);
            // The folders korvan would make: private, so only the file itself stands in the way.
            for (fs::path folder = pipe.parent_path(); folder != home.root();
                 folder = folder.parent_path()) {
                fs::create_directories(folder);
                fs::permissions(folder, fs::perms::owner_all);
            }
            if (!special_files::place(special_files::Kind::fifo, pipe))
                GTEST_SKIP() << "no named pipe can be made in " << dir.path() << ": "
                             << std::strerror(errno);

            bool answered = false, fired = false;
            std::optional<int> status;
            {
                special_files::Unblocker guard(pipe, writer.writer);
                ASSERT_TRUE(guard.ready()) << "the pipe's writer end could not be held";
                const int out =
                    ::open(home.log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
                fixtures::Spawn spawn;
                spawn.argv = {std::string(PX_BINARY_DIR) + "/korvan"};
                spawn.environment = home.environment();
                spawn.outFd = out;
                fixtures::Child korvan(spawn);
                ::close(out);
                ASSERT_TRUE(korvan.started()) << "korvan did not start";

                answered = takesARequest(socket, korvan);
                if (answered) {
                    ::kill(korvan.pid(), SIGTERM);
                    status = korvan.wait_until(Clock::now() + kEndWithin);
                }
                fired = guard.fired();
            }
            const std::string log = readFile(home.log());
            EXPECT_TRUE(answered) << "korvan did not run: " << log;
            EXPECT_FALSE(fired) << "korvan waited on the pipe at " << pipe << ": " << log;
            EXPECT_EQ(status, 0) << "SIGTERM did not end korvan's quit on its own: " << log;
            EXPECT_TRUE(special_files::unchanged(special_files::Kind::fifo, pipe))
                << pipe << " was replaced";
            if (place.saysOnStandardError) {
                EXPECT_NE(log.find(pipe.string() + " " + place.saysOnStandardError),
                          std::string::npos)
                    << log;
            }
        }
    }
}

} // namespace
