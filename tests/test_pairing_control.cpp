// The pairing control: cancel and finish are final, and the 120-second window from its creation.
#include <gtest/gtest.h>

#include "pairing.hpp"

namespace {

using namespace std::chrono_literals;

struct FakeClock {
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>();
    pairing::PairControl::Clock clock() const {
        return [n = now] { return *n; };
    }
    void advance(std::chrono::seconds s) const { *now += s; }
};

TEST(PairControl, CancelBeforeFinishTakesEffectAndIsFinal) {
    auto control = pairing::PairControl::create();
    EXPECT_TRUE(control->check());
    EXPECT_TRUE(control->cancel());
    EXPECT_TRUE(control->attempt()->cancelled());
    auto checked = control->check();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, px::ErrorKind::PermissionDenied);
    auto finished = control->finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().kind, px::ErrorKind::PermissionDenied);
}

TEST(PairControl, CancelAfterFinishAnswersFalseAndChangesNothing) {
    auto control = pairing::PairControl::create();
    EXPECT_TRUE(control->finish());
    EXPECT_FALSE(control->cancel());
    EXPECT_FALSE(control->attempt()->cancelled());
}

TEST(PairControl, FinishWhenOnlyTheAttemptWasCancelledIsInterrupted) {
    // A pairing connection that is released cancels its attempt without cancelling the control.
    auto control = pairing::PairControl::create();
    control->attempt()->cancel();
    auto finished = control->finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().kind, px::ErrorKind::Interrupted);
    EXPECT_FALSE(control->check());
}

TEST(PairControl, WindowOfOneHundredTwentySecondsFromCreation) {
    FakeClock clock;
    auto control = pairing::PairControl::create(clock.clock());
    clock.advance(119s);
    EXPECT_TRUE(control->check());
    clock.advance(1s);
    EXPECT_FALSE(control->check());
    EXPECT_TRUE(control->attempt()->cancelled()) << "a check past the window cancels";

    auto late = pairing::PairControl::create(clock.clock());
    clock.advance(120s);
    EXPECT_FALSE(late->finish()) << "finish after the window fails even if every stage passed";
}

TEST(PairControl, SecondsLeftIsAtLeastOne) {
    EXPECT_EQ(pairing::seconds_left(100, 40), 60u);
    EXPECT_EQ(pairing::seconds_left(100, 99), 1u);
    EXPECT_EQ(pairing::seconds_left(100, 100), 1u);
    EXPECT_EQ(pairing::seconds_left(100, 500), 1u);
}

} // namespace
