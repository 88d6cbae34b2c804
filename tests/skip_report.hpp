// Skipped tests, told apart from passed ones: each skip prints one line with its reason
// ("px-skipped: Suite.Name: reason"), also appended to the file PX_SKIP_LOG names (where
// scripts/test.sh gathers them), and a program whose every test that ran was skipped exits with
// kSkippedStatus, which CTest reports as skipped.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace skip_report {

inline constexpr int kSkippedStatus = 77;

class Listener : public ::testing::EmptyTestEventListener {
public:
    explicit Listener(std::string program) : program_(std::move(program)) {}

private:
    void OnTestEnd(const ::testing::TestInfo& info) override {
        const auto* result = info.result();
        if (!result->Skipped()) return;
        std::string reason;
        for (int i = 0; i < result->total_part_count(); ++i) {
            const auto& part = result->GetTestPartResult(i);
            if (part.skipped() && part.message()) reason = part.message();
        }
        for (auto& c : reason)
            if (c == '\n') c = ' ';
        if (reason.empty()) reason = "no reason given";
        std::printf("px-skipped: %s.%s: %s\n", info.test_suite_name(), info.name(), reason.c_str());
        std::fflush(stdout);
        if (const char* path = std::getenv("PX_SKIP_LOG"); path && *path) {
            if (std::FILE* log = std::fopen(path, "a")) {
                std::fprintf(log, "%s: %s.%s: %s\n", program_.c_str(), info.test_suite_name(),
                             info.name(), reason.c_str());
                std::fclose(log);
            }
        }
    }

    std::string program_;
};

// Call after InitGoogleTest, with argv[0].
inline void install(const char* argv0) {
    std::string program = argv0 ? argv0 : "";
    program = program.substr(program.find_last_of('/') + 1);
    ::testing::UnitTest::GetInstance()->listeners().Append(new Listener(std::move(program)));
}

// RUN_ALL_TESTS' status, or kSkippedStatus when every test that ran was skipped.
inline int status(int run_status) {
    const auto* unit = ::testing::UnitTest::GetInstance();
    if (run_status == 0 && unit->skipped_test_count() > 0 &&
        unit->skipped_test_count() == unit->test_to_run_count())
        return kSkippedStatus;
    return run_status;
}

} // namespace skip_report
