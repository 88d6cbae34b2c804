/*
 * Tests MacInstanceLease, which grants one holder per name through a lock file inside a directory
 * it creates when needed. acquire returns a result that holds either a lease or an error, and the
 * error is either a LeaseError such as occupied or unavailable, or a std::error_code; lease_error
 * picks out only the LeaseError. The tests cover a second holder in the same process, in another
 * process and in an exec'd child, the permissions of what is created, the refusal of symbolic
 * links and bad names, and the default directory.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>

#include "Adapters/MacInstanceLease.hpp"
#include "platform_fixtures.hpp"

extern char** environ;

namespace {

using LeaseError = MacInstanceLease::LeaseError;

// Gives nullopt both on success and when the error is a std::error_code, so a comparison with any
// LeaseError fails in either case.
std::optional<LeaseError> lease_error(const auto& result) {
    if (result) return std::nullopt;
    if (auto* e = std::get_if<LeaseError>(&result.error())) return *e;
    return std::nullopt;
}

TEST(InstanceLease, OneHolderPerNameEvenWithinOneProcess) {
    fixtures::TempDir dir;
    auto first = MacInstanceLease::acquire("app", dir.path());
    ASSERT_TRUE(first);
    EXPECT_EQ(lease_error(MacInstanceLease::acquire("app", dir.path())), LeaseError::occupied);

    auto sender = MacInstanceLease::acquire("sender", dir.path());
    EXPECT_TRUE(sender) << "app and sender coexist";

    // Resetting the value inside the result drops the lease, while the result object itself stays
    // in scope.
    first->reset();
    EXPECT_TRUE(MacInstanceLease::acquire("app", dir.path())) << "released on destruction";
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "app.lock")) << "the file itself stays";
}

TEST(InstanceLease, CreatesPrivateDirectoryAndLockFile) {
    fixtures::TempDir dir;
    auto folder = dir.path() / "Tandemdesk" / "runtime";
    auto lease = MacInstanceLease::acquire("app", folder);
    ASSERT_TRUE(lease);
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits: the directory must be owner-only, and the
    // lock file below it owner read and write.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat((folder / "app.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(InstanceLease, HeldByAnotherProcessUntilItDies) {
    fixtures::TempDir dir;
    fixtures::LockInOtherProcess holder(dir.path() / "sender.lock");
    ASSERT_TRUE(holder.locked());
    EXPECT_EQ(lease_error(MacInstanceLease::acquire("sender", dir.path())), LeaseError::occupied);
    holder.crash(); // killed: no clean-up ran, the lock file stays behind
    // The lock ended with the process that held it, so the leftover file does not stop a new
    // holder.
    EXPECT_TRUE(MacInstanceLease::acquire("sender", dir.path()));
}

TEST(InstanceLease, ChildStartedWithExecHoldsNothing) {
    fixtures::TempDir dir;
    auto lease = MacInstanceLease::acquire("app", dir.path());
    ASSERT_TRUE(lease);
    pid_t child = -1;
    // These are writable arrays because posix_spawn takes a non-const argv.
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_path, seconds, nullptr};
    ASSERT_EQ(posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
    lease->reset(); // the parent lets go while the child still runs
    // This succeeds only if the child, still sleeping, did not keep the lock across exec.
    EXPECT_TRUE(MacInstanceLease::acquire("app", dir.path()));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(InstanceLease, RefusesWhatIsNotAPlainLockFile) {
    fixtures::TempDir dir;
    std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "app.lock");
    EXPECT_EQ(lease_error(MacInstanceLease::acquire("app", dir.path())), LeaseError::unavailable);
    // elsewhere would exist had the lock file been opened through the link.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere")) << "the link was not followed";
    // A name with a parent step is refused with the same error.
    EXPECT_EQ(lease_error(MacInstanceLease::acquire("../app", dir.path())),
              LeaseError::unavailable);

    std::filesystem::create_directory(dir.path() / "target");
    std::filesystem::create_directory_symlink(dir.path() / "target", dir.path() / "linked");
    auto linked = MacInstanceLease::acquire("app", dir.path() / "linked");
    ASSERT_FALSE(linked);
    EXPECT_TRUE(std::holds_alternative<std::error_code>(linked.error()))
        << "a symbolic link in place of the directory is not a directory";
}

// setenv overwrites any existing value, and unsetenv at the end removes it so later code sees no
// XDG_DATA_HOME.
TEST(InstanceLease, DefaultDirectoryFollowsXdgDataHome) {
    fixtures::TempDir dir;
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    EXPECT_EQ(MacInstanceLease::defaultDirectory(), dir.path() / "Tandemdesk" / "runtime");
    auto lease = MacInstanceLease::acquire("app");
    EXPECT_TRUE(lease);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "Tandemdesk" / "runtime" / "app.lock"));
    ::unsetenv("XDG_DATA_HOME");
}

} // namespace
