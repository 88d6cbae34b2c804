// The application self-check (korvan --app-self-test): the application layer's logic exercised on
// its own objects, a private scratch directory and an in-memory pasteboard, without opening the
// identity store, the network or any input facility. Answers the process status (0 passed, 1
// failed); prints the success line, or on an error of a file or data operation the failure line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

struct AppSelfTestInput {
    // TANDEMDESK_APP_TRUST_TEST_JSON: a trust list of exactly one row to decide a start from.
    std::optional<std::filesystem::path> trustList;
    // TANDEMDESK_APP_TRUST_EXPECT_ACTIVE: "1" (exactly) when that row must allow a start.
    std::optional<std::string> expectActive;
    // Where the scratch directory is made; the system's temporary directory by default.
    std::optional<std::filesystem::path> temporaryParent;

    static AppSelfTestInput fromEnvironment();
};

inline constexpr const char* kAppSelfTestPassed =
    "Mac app ABI passed: settings, trust JSON and permission gates, stale UI intent, single "
    "instance and rejected layout save; no identity, network or input opened.\n";
inline constexpr const char* kAppSelfTestFailed = "Mac app self-test failed.\n";
inline constexpr std::size_t kMaxTrustListBytes = 32768;

// The lines go to out and err instead of the standard streams.
int runAppSelfTest(const AppSelfTestInput& input, std::string& out, std::string& err);
int runAppSelfTest();
