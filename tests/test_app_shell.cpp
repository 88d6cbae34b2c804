// The shell's decisions without a window: command-line precedence, the dashboard at launch and its
// first page, the tray menu's enable rules; the single-instance socket and lease; the scratch
// directory's removal; the host's display name; the diagnostics export; and the app self-check
// with the trust-list cases of its environment.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <functional>
#include <csignal>
#include <sys/wait.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "App/AppSelfTest.hpp"
#include "App/AppShell.hpp"
#include "App/DiagnosticsExport.hpp"
#include "App/MacAppModel.hpp"
#include "App/SingleInstance.hpp"
#include "Platform/HostName.hpp"
#include "Platform/TemporaryDirectory.hpp"
#include "json.hpp"

namespace fs = std::filesystem;

namespace {

// Gives each test its own directory under the default parent, named with the prefix; the directory
// and everything in it go when the Scratch is destroyed, as the TemporaryDirectory test below
// checks.
struct Scratch {
    platform::TemporaryDirectory dir =
        std::move(*platform::TemporaryDirectory::create("px-shell-"));
    const fs::path& path() const { return dir.path(); }
};

// The model's background work runs inline on the calling thread, so whatever a call starts has
// finished by the time the call returns and the test can check it at once.
std::shared_ptr<MacAppModel> previewModel() {
    MacAppModelServices services;
    services.background = [](std::function<void()> work) { work(); };
    return MacAppModel::makePreview({}, std::move(services));
}

// Binary mode writes the text byte for byte with no newline translation; the stream is a
// temporary, so the file is flushed and closed by the end of the statement.
void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace

// The three self-check flags outrank preview, and among them the UI check beats the layout check,
// which beats the app check, whatever order they appear in; only exact whole arguments count.
TEST(LaunchMode, SelfChecksWinInTheirOwnOrderWhereverTheyStand) {
    struct Case {
        std::vector<std::string_view> args;
        LaunchMode mode;
    };
    // For example, {"--app-self-test", "--layout-self-test"} gives layoutSelfTest even though the
    // app flag comes first.
    const Case cases[] = {
        {{}, LaunchMode::normal},
        {{"--ui-preview"}, LaunchMode::preview},
        {{"--app-self-test", "--ui-self-test"}, LaunchMode::uiSelfTest},
        {{"--ui-preview", "--layout-self-test", "--ui-self-test"}, LaunchMode::uiSelfTest},
        {{"--app-self-test", "--layout-self-test"}, LaunchMode::layoutSelfTest},
        {{"--ui-preview", "--app-self-test"}, LaunchMode::appSelfTest},
        {{"--ui-self-test=1", "-ui-preview", "ui-self-test"}, LaunchMode::normal}, // whole words
    };
    for (const auto& c : cases)
        EXPECT_EQ(launchMode(c.args), c.mode) << c.args.size();
}

TEST(Launch, DashboardAtLaunchAndFirstPageFollowWhatNeedsTheUser) {
    // Unpausing leaves nothing needing the user: no dashboard at launch, and the first page is the
    // overview.
    auto model = previewModel(); // both permissions, a selected peer
    auto settings = model->settings();
    settings.paused = false;
    model->setSettings(settings);
    EXPECT_FALSE(showsDashboardAtLaunch(*model));
    EXPECT_TRUE(opensOnOverview(*model));

    // Each entry turns one condition that needs the user on (true) or off (false): setup shown,
    // paused, accessibility missing, input monitoring missing.
    const std::vector<std::function<void(MacAppModel&, bool)>> needs = {
        [](MacAppModel& m, bool on) { m.setSetupVisible(on); },
        [](MacAppModel& m, bool on) {
            auto s = m.settings();
            s.paused = on;
            m.setSettings(s);
        },
        [](MacAppModel& m, bool on) { m.setAccessibility(!on); },
        [](MacAppModel& m, bool on) { m.setInputMonitoring(!on); },
    };
    // Each condition is turned on alone and then back off, so each is shown to be enough by
    // itself; the check after the loop proves that turning them off restores the quiet state.
    for (std::size_t i = 0; i < needs.size(); ++i) {
        needs[i](*model, true);
        EXPECT_TRUE(showsDashboardAtLaunch(*model)) << i;
        needs[i](*model, false);
    }
    EXPECT_FALSE(showsDashboardAtLaunch(*model));

    // Missing accessibility alone moves the first page away from the overview.
    model->setAccessibility(false);
    EXPECT_FALSE(opensOnOverview(*model));
    model->setAccessibility(true);
    // Re-read so the copy holds the model's present settings rather than the copy taken before the
    // loop.
    settings = model->settings();
    // Without a selected peer, the dashboard shows and the first page is not the overview.
    settings.selected_peer.reset();
    model->setSettings(settings);
    EXPECT_TRUE(showsDashboardAtLaunch(*model));
    EXPECT_FALSE(opensOnOverview(*model));
    settings.selected_peer = ""; // present, though empty
    model->setSettings(settings);
    // Only whether the optional holds a value matters to the dashboard, not what the value is.
    EXPECT_FALSE(showsDashboardAtLaunch(*model));
    model->shutdown([] {});
}

TEST(TrayMenu, PreviewDisablesEveryControlEvenWhenASessionCouldStart) {
    auto model = previewModel();
    // Confirms that a session could start, so the three false flags come from preview mode and not
    // from the model being unready.
    ASSERT_TRUE(model->canStartSession());
    EXPECT_EQ(trayMenuState(*model), (TrayMenuState{model->status(), false, false, false}));
    model->shutdown([] {});
}

// ---- single instance ----

TEST(SingleInstance, ALaterCopyReachesTheRunningOneAndTheSocketIsPrivate) {
    Scratch scratch;
    // The socket sits two folders deep in folders that do not exist yet, so the claim has to
    // create them; the lease lives in a folder of its own.
    const single_instance::ClaimPlaces places{scratch.path() / "run" / "korvan" / "i.sock",
                                              scratch.path() / "leases"};
    // The first claim takes the lease and listens on the socket.
    auto first = single_instance::claim(places);
    ASSERT_EQ(first.outcome, single_instance::Claim::Outcome::first);
    ASSERT_TRUE(first.lease && first.listener);
    // lstat is used so that a link in place of the folder would be examined itself rather than
    // followed.
    struct stat folder {};
    ASSERT_EQ(::lstat(places.socket.parent_path().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    EXPECT_EQ(first.listener->takeRequests(), 0);
    // A second claim while the lease is held connects to the running copy. Together with the
    // direct ask on the next line, the running copy receives two requests.
    EXPECT_EQ(single_instance::claim(places).outcome,
              single_instance::Claim::Outcome::askedRunningCopy);
    EXPECT_TRUE(single_instance::askRunningCopy(places.socket));
    EXPECT_EQ(first.listener->takeRequests(), 2);

    // The running copy ends: its socket goes with it.
    first.listener.reset();
    EXPECT_FALSE(fs::exists(places.socket));
    EXPECT_FALSE(single_instance::askRunningCopy(places.socket));
}

TEST(SingleInstance, AStaleSocketIsRemovedOnlyByTheLeaseHolder) {
    Scratch scratch;
    const single_instance::ClaimPlaces places{scratch.path() / "korvan" / "i.sock",
                                              scratch.path() / "leases"};
    // A copy that crashed left its socket behind: the file is there, nobody listens.
    fs::create_directories(places.socket.parent_path());
    fs::permissions(places.socket.parent_path(), fs::perms::owner_all);
    {
        // Binding creates the socket file. Closing without ever calling listen leaves a file that
        // nobody answers.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, places.socket.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    ASSERT_TRUE(fs::exists(places.socket));

    // Someone else holds the lease: the socket is left alone.
    auto holder = MacInstanceLease::acquire(MacAppModel::kLeaseName, places.leaseDirectory);
    ASSERT_TRUE(holder);
    // The claim reports busy and leaves the stale socket in place: only the holder of the lease
    // may delete it.
    EXPECT_EQ(single_instance::claim(places).outcome, single_instance::Claim::Outcome::busy);
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(places.socket)));
    // Releasing the lease lets the next claim take it, replace the stale file and listen in its
    // place.
    holder->reset();

    auto next = single_instance::claim(places);
    EXPECT_EQ(next.outcome, single_instance::Claim::Outcome::first);
    ASSERT_TRUE(next.listener);
    EXPECT_TRUE(single_instance::askRunningCopy(places.socket));
    EXPECT_EQ(next.listener->takeRequests(), 1);
}

TEST(SingleInstance, RefusesLongPathsForeignFilesAndSharedFolders) {
    Scratch scratch;
    // A listener needs a held lease, which is passed by reference.
    auto lease = MacInstanceLease::acquire("app", scratch.path() / "leases");
    ASSERT_TRUE(lease);

    // The 120-character folder name makes the path longer than a socket address can hold, so both
    // listening and asking fail.
    const fs::path longPath = scratch.path() / std::string(120, 'x') / "i.sock";
    auto tooLong = single_instance::Listener::listen(longPath, **lease);
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error(), std::errc::filename_too_long);
    EXPECT_FALSE(single_instance::askRunningCopy(longPath));

    // A regular file at the socket path gives file_exists, and the file is left as it was.
    const fs::path folder = scratch.path() / "k";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0700));
    write(folder / "i.sock", "not a socket");
    auto occupied = single_instance::Listener::listen(folder / "i.sock", **lease);
    ASSERT_FALSE(occupied);
    EXPECT_EQ(occupied.error(), std::errc::file_exists);
    EXPECT_TRUE(fs::is_regular_file(folder / "i.sock"));

    // A folder anyone can write to gives permission_denied.
    const fs::path shared = scratch.path() / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(0777));
    auto open = single_instance::Listener::listen(shared / "i.sock", **lease);
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error(), std::errc::permission_denied);
}

// A listening Unix socket at path; the process that listens is this one unless `as` names another
// user (then a child made that user listens, and is ended with the returned guard).
struct ListeningSocket {
    int fd = -1;
    pid_t child = -1;
    ListeningSocket(const fs::path& path, std::optional<uid_t> as = std::nullopt) {
        // Non-blocking, so reached() returns at once when nobody has connected instead of waiting.
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        // If binding fails, the constructor stops there with no listener and no child.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        if (!as) {
            ::listen(fd, 8);
            return;
        }
        // The pipe makes the parent wait until the child has switched user and is listening, so no
        // claim can reach the socket before then.
        int ready[2];
        if (::pipe(ready) != 0) return;
        child = ::fork();
        if (child == 0) { // the credentials a peer sees are the listener's at listen()
            if (::setuid(*as) == 0 && ::listen(fd, 8) == 0) (void)!::write(ready[1], "x", 1);
            ::pause();
            ::_exit(0);
        }
        // Blocks until the child writes its byte.
        char c;
        (void)!::read(ready[0], &c, 1);
        ::close(ready[0]);
        ::close(ready[1]);
    }
    // Kills and reaps the child before closing the descriptor. The socket file itself is left for
    // the scratch directory's removal.
    ~ListeningSocket() {
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        ::close(fd);
    }
    // Whether anyone connected (only for a socket this process listens on).
    bool reached() const { return ::accept(fd, nullptr, nullptr) >= 0; }
};

// While the lease is held, a later copy asks only a socket of this user, in a private folder of
// this user, listened on by this user; otherwise it says why and ends with a failure, having sent
// nothing.
TEST(SingleInstance, ALaterCopyRefusesASocketItCannotTrust) {
    struct Case {
        const char* why;
        std::function<void(const fs::path& folder, const fs::path& socket,
                           const fs::path& elsewhere)> plant;
    };
    // The three plantings are a link to a live listener, the live socket moved into a folder
    // opened to 0755, and a regular file.
    const Case cases[] = {
        {"a link to a socket elsewhere",
         [](const fs::path&, const fs::path& socket, const fs::path& elsewhere) {
             fs::create_symlink(elsewhere, socket);
         }},
        {"a folder others can read",
         [](const fs::path& folder, const fs::path& socket, const fs::path& elsewhere) {
             fs::permissions(folder, fs::perms(0755));
             // Renaming moves the listener's socket file to the socket path, and the listener
             // still answers through it.
             fs::rename(elsewhere, socket);
         }},
        {"a regular file", [](const fs::path&, const fs::path& socket,
                              const fs::path&) { write(socket, "not a socket"); }},
    };
    // Each case gets a fresh scratch directory, lease and listener.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Scratch scratch;
        const single_instance::ClaimPlaces places{scratch.path() / "run" / "i.sock",
                                                  scratch.path() / "leases"};
        fs::create_directories(places.socket.parent_path());
        fs::permissions(places.socket.parent_path(), fs::perms::owner_all);
        // A real listener stands elsewhere, so a copy that followed the link or accepted the
        // readable folder would connect, and reached() would catch it.
        const fs::path elsewhere = scratch.path() / "other.sock";
        ListeningSocket other(elsewhere);
        // With the lease held, the claim cannot become the first copy and must decide whether to
        // ask the socket.
        auto holder = MacInstanceLease::acquire(MacAppModel::kLeaseName, places.leaseDirectory);
        ASSERT_TRUE(holder);
        c.plant(places.socket.parent_path(), places.socket, elsewhere);
        auto later = single_instance::claim(places);
        // Refused with a reason given, and nothing sent to the planted listener.
        EXPECT_EQ(later.outcome, single_instance::Claim::Outcome::refused);
        EXPECT_FALSE(later.problem.empty());
        EXPECT_FALSE(other.reached());
    }

    // A path too long for a socket address.
    Scratch scratch;
    // A path too long for a socket address is refused even while the lease is held.
    const single_instance::ClaimPlaces tooLong{scratch.path() / std::string(120, 'x') / "i.sock",
                                               scratch.path() / "leases"};
    auto holder = MacInstanceLease::acquire(MacAppModel::kLeaseName, tooLong.leaseDirectory);
    ASSERT_TRUE(holder);
    EXPECT_EQ(single_instance::claim(tooLong).outcome, single_instance::Claim::Outcome::refused);
}

// The socket is this user's, but the program listening on it runs as another user.
TEST(SingleInstance, ALaterCopyRefusesAListenerOfAnotherUser) {
    // Switching the child to another user id needs root.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    Scratch scratch;
    const fs::path socket = scratch.path() / "run" / "i.sock";
    fs::create_directories(socket.parent_path());
    fs::permissions(socket.parent_path(), fs::perms::owner_all);
    ListeningSocket stranger(socket, 65534);
    // The asking side checks who runs the listener, not only who owns the file, and names the
    // mismatch in its reason.
    const auto asked = single_instance::askRunningCopy(socket);
    EXPECT_EQ(asked.kind, single_instance::Asked::Kind::refused);
    EXPECT_NE(asked.problem.find("not run by this user"), std::string::npos);
}

TEST(SingleInstance, SocketDirectoryIsTheUsersRuntimeDirectory) {
    // The value is copied before setenv changes it, since the pointer getenv returned may not stay
    // valid.
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string restore = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    // An absolute runtime directory holds the application's folder, and the socket goes inside
    // that folder.
    EXPECT_EQ(single_instance::defaultSocketPath(), "/run/user/4242/korvan/instance.sock");
    ::setenv("XDG_RUNTIME_DIR", "relative", 1);
    EXPECT_EQ(single_instance::socketDirectory(), MacInstanceLease::defaultDirectory());
    if (saved)
        ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

// ---- scratch directories ----

TEST(TemporaryDirectory, PrivateAndRemovedWithoutFollowingLinks) {
    // Files outside the scratch tree that its removal must leave untouched.
    Scratch outside;
    write(outside.path() / "keep.txt", "kept");
    fs::create_directories(outside.path() / "tree");
    write(outside.path() / "tree" / "inner.txt", "kept too");

    fs::path made;
    {
        auto dir = platform::TemporaryDirectory::create("px-scratch-", outside.path());
        ASSERT_TRUE(dir);
        made = dir->path();
        // rfind with position 0 is true only when the name starts with the prefix.
        EXPECT_EQ(made.filename().string().rfind("px-scratch-", 0), 0u);
        // Created with mode 0700.
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
        fs::create_directories(made / "a" / "b");
        write(made / "a" / "b" / "f", "x");
        // A link to a file and a link to a directory, the second nested two levels down, both
        // pointing outside.
        fs::create_symlink(outside.path() / "keep.txt", made / "link-to-file");
        fs::create_directory_symlink(outside.path() / "tree", made / "a" / "link-to-tree");
    }
    // symlink_status, so that even a dangling entry left at that path would count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(made)));
    // Both link targets survive: removal deletes the links themselves and never descends through
    // them.
    EXPECT_TRUE(fs::exists(outside.path() / "keep.txt"));
    EXPECT_TRUE(fs::exists(outside.path() / "tree" / "inner.txt"));

    // A link given as the tree itself goes as a link.
    fs::create_directory_symlink(outside.path() / "tree", outside.path() / "alias");
    // Given a link as the root, only the link goes; the call reports no error, because its result
    // tests false.
    EXPECT_FALSE(platform::removeTreeNoFollow(outside.path() / "alias"));
    EXPECT_TRUE(fs::exists(outside.path() / "tree" / "inner.txt"));
}

// ---- host name ----

TEST(HostName, PrettyHostNameFromMachineInfo) {
    struct Case {
        const char* text;
        std::optional<std::string> name;
    };
    // Double and single quotes are both stripped, backslash escapes work inside double quotes, and
    // a trailing CR is dropped. An empty value, a commented line, a value of raw bytes and empty
    // text all give no name.
    const Case cases[] = {
        {"PRETTY_HOSTNAME=\"Biurko Ani\"\n", "Biurko Ani"},
        {"CHASSIS=laptop\nPRETTY_HOSTNAME='Łódź \"studio\"'\n", "Łódź \"studio\""},
        {"PRETTY_HOSTNAME=\"say \\\"hi\\\"\"", "say \"hi\""},
        {"PRETTY_HOSTNAME=plain\r\n", "plain"},
        {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
        {"# PRETTY_HOSTNAME=commented\n", std::nullopt},
        {"PRETTY_HOSTNAME=\xff\xfe\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::prettyHostName(c.text), c.name) << c.text;

    // hostDisplayName reads the named machine-info file and prefers its pretty name.
    Scratch scratch;
    write(scratch.path() / "machine-info", "PRETTY_HOSTNAME=\"Stół\"\n");
    EXPECT_EQ(platform::hostDisplayName(scratch.path() / "machine-info"), "Stół");
    // If the file is absent, the kernel host name is used. The buffer is zeroed and gethostname is
    // given one byte less, so the result always ends in a terminator.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(platform::hostDisplayName(scratch.path() / "absent"), host);
}

// ---- diagnostics export ----

TEST(DiagnosticsExport, TwentySevenSortedMembersWithoutIdentifiers) {
    auto model = previewModel();
    // The snapshot is filled with non-default values, including a display id, so the test can see
    // which fields come out and that the id does not.
    SessionSnapshot s;
    s.connected = true;
    s.receiving = true;
    s.eventsPerSecond = 12.5;
    s.reconnectCount = 3;
    s.eventRates = {1.5, 2, 0, 4};
    s.localGeneration = 7;
    s.lastError = "timed out";
    s.selectedDisplay = "peer-display-1";
    model->applySessionSnapshot(s);
    const AppBuildInformation build{"1.2.3", "45", "2026-12-16T10:00:00Z"};

    const std::string text = diagnostics::encode(*model, build);
    auto doc = json::parse(text, 65536);
    ASSERT_TRUE(doc && doc->is_object());
    // The keys are listed in byte order, capitals sorting before lower case ("rttMs" before
    // "receiveToInjectMs" would be wrong; "receiving" sorts before "reconnectCount").
    const std::vector<std::string> keys = {"accessibility",
                                           "appVersion",
                                           "bidirectional",
                                           "buildDateUtc",
                                           "buildNumber",
                                           "captureToQueueMs",
                                           "connected",
                                           "connectionPhase",
                                           "eventCategoryRates",
                                           "eventsPerSecond",
                                           "inputMonitoring",
                                           "lastError",
                                           "localGeneration",
                                           "nearbyDeviceCount",
                                           "platform",
                                           "product",
                                           "publisher",
                                           "queueToSendMs",
                                           "receiveToInjectMs",
                                           "receiving",
                                           "reconnectCount",
                                           "remote",
                                           "remoteGeneration",
                                           "rttMs",
                                           "sendDelayMs",
                                           "status",
                                           "version"};
    // Sorted in the text itself, at both levels.
    std::size_t at = 0;
    // Each key is searched for from where the previous one was found, so a key written out of
    // order is not found and the test fails.
    for (const auto& key : keys) {
        const auto found = text.find("\"" + key + "\":", at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
        EXPECT_TRUE(doc->find(key)) << key;
    }
    // The nested rate keys are sorted here too, unlike EventCategoryRates::toJson, which writes
    // pointer, buttons, scrolling, keyboard.
    EXPECT_LT(text.find("\"buttons\""), text.find("\"keyboard\""));
    EXPECT_LT(text.find("\"keyboard\""), text.find("\"pointer\""));
    EXPECT_LT(text.find("\"pointer\""), text.find("\"scrolling\""));
    // Pretty form: a two-space indent and a space after the colon.
    EXPECT_NE(text.find("\n  \"accessibility\": true"), std::string::npos); // pretty-printed

    EXPECT_EQ(doc->find("version")->integer<int>(), 1);
    EXPECT_EQ(doc->find("product")->string(), "Korvan");
    EXPECT_EQ(doc->find("publisher")->string(), "Brennholt");
    EXPECT_EQ(doc->find("platform")->string(), "macOS");
    EXPECT_EQ(doc->find("appVersion")->string(), "1.2.3");
    EXPECT_EQ(doc->find("buildNumber")->string(), "45");
    // The phase comes from the snapshot's phase field, which was left at offline, and not from
    // connected being true.
    EXPECT_EQ(doc->find("connectionPhase")->string(), "offline");
    EXPECT_EQ(doc->find("reconnectCount")->integer<std::uint64_t>(), 3u);
    EXPECT_EQ(doc->find("lastError")->string(), "timed out");
    EXPECT_EQ(doc->find("nearbyDeviceCount")->integer<int>(), 0);
    // No device ids: neither this Mac's, the peer's nor a display's.
    EXPECT_EQ(text.find(std::string(64, 'A')), std::string::npos);
    EXPECT_EQ(text.find(std::string(64, 'B')), std::string::npos);
    EXPECT_EQ(text.find("peer-display-1"), std::string::npos);
    model->shutdown([] {});
}

TEST(DiagnosticsExport, WrittenAtomicallyAndAFailureKeepsTheOldFile) {
    Scratch scratch;
    auto model = previewModel();
    const fs::path target = scratch.path() / "Korvan-diagnostics.json";
    // An existing file that the export must replace.
    write(target, "old");
    ASSERT_TRUE(diagnostics::exportTo(*model, target));
    EXPECT_EQ(model->message(), "Diagnostyka wyeksportowana.");
    std::ifstream written(target);
    EXPECT_TRUE(json::parse(std::string(std::istreambuf_iterator<char>(written), {}), 65536));
    // The new file can be read and written by its owner only (0600).
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A directory stands where the file would go: nothing is replaced, nothing left beside it.
    fs::create_directories(scratch.path() / "taken");
    // Exporting onto a directory fails and reports the failure in the model's message.
    EXPECT_FALSE(diagnostics::exportTo(*model, scratch.path() / "taken"));
    EXPECT_EQ(model->message(), "Nie można zapisać diagnostyki.");
    EXPECT_TRUE(fs::is_directory(scratch.path() / "taken"));
    // Exactly two entries remain, the earlier export and the directory, so no temporary file was
    // left beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 2);
    model->shutdown([] {});
}

// ---- app self-check ----

TEST(AppSelfTest, PassesAndLeavesNothingBehind) {
    Scratch scratch;
    std::string out, err;
    AppSelfTestInput input;
    input.temporaryParent = scratch.path();
    // With default input the self-check passes, prints only the passed line, and empties its
    // temporary parent afterwards.
    EXPECT_EQ(runAppSelfTest(input, out, err), 0);
    EXPECT_EQ(out, kAppSelfTestPassed);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(fs::is_empty(scratch.path()));
}

TEST(AppSelfTest, TrustListCases) {
    Scratch scratch;
    const std::string a(64, 'A');
    // One trust-list row for the all-A device id in the given state.
    const auto row = [&](const std::string& state) {
        return R"({"device_id":")" + a + R"(","state":")" + state + R"("})";
    };
    // Rows are added until the text is longer than kMaxTrustListBytes, so the list is valid JSON
    // but over the limit.
    std::string huge = "[" + row("active");
    while (huge.size() <= kMaxTrustListBytes)
        huge += "," + row("pending");
    huge += "]";
    struct Case {
        const char* name;
        std::optional<std::string> list; // none: no file at the named path
        std::optional<std::string> expect;
        int status;
        bool failureLine;
    };
    // Only "1" with one active row and "0" with one pending row pass. Most failures exit with 1
    // and print nothing on either stream; only unreadable or absent files print the failure line.
    const Case cases[] = {
        {"active, expected", "[" + row("active") + "]", "1", 0, false},
        {"active, not expected", "[" + row("active") + "]", std::nullopt, 1, false},
        {"active, expectation true", "[" + row("active") + "]", "true", 1, false},
        {"pending, not expected", "[" + row("pending") + "]", "0", 0, false},
        {"pending, expected", "[" + row("pending") + "]", "1", 1, false},
        {"two rows", "[" + row("active") + "," + row("active") + "]", "1", 1, false},
        {"too large", huge, "1", 1, false},
        {"not JSON", "[{", "1", 1, true},
        {"missing file", std::nullopt, "1", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same path is reused, so it is removed first to make the missing-file case really
        // have no file.
        const fs::path list = scratch.path() / "trust.json";
        fs::remove(list);
        if (c.list) write(list, *c.list);
        AppSelfTestInput input;
        input.trustList = list;
        input.expectActive = c.expect;
        input.temporaryParent = scratch.path();
        std::string out, err;
        EXPECT_EQ(runAppSelfTest(input, out, err), c.status);
        EXPECT_EQ(out, c.status == 0 ? kAppSelfTestPassed : "");
        EXPECT_EQ(err, c.failureLine ? kAppSelfTestFailed : "");
    }
}
