// The pairing control: cancel and finish are final, a cancel shows on the control's descriptor,
// and the 120-second window from its creation.
#include <gtest/gtest.h>
#include <poll.h>

#include "pairing.hpp"

namespace {

using namespace std::chrono_literals;

// Tests the pairing control's lifecycle. Cancel and finish each settle it for good, a cancel makes
// its descriptor readable, and its window closes 120 seconds after creation. FakeClock gives the
// control a clock that reads a shared time point, so advance moves the control's idea of now
// without sleeping. The returned lambda holds the shared_ptr, so the clock stays valid even after
// the FakeClock goes away. signalled polls the descriptor with a zero timeout, so it reports the
// current state and never blocks.
struct FakeClock {
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>();
    pairing::PairControl::Clock clock() const {
        return [n = now] { return *n; };
    }
    void advance(std::chrono::seconds s) const { *now += s; }
};

// Whether a run waiting in poll on the control's cancel descriptor would wake.
bool signalled(const pairing::PairControl& control) {
    // A zero timeout makes poll answer at once; a readable descriptor is exactly what a run
    // blocked in poll on it would wake for.
    pollfd p{control.cancel_descriptor(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(PairControl, CancelBeforeFinishTakesEffectAndIsFinal) {
    auto control = pairing::PairControl::create();
    ASSERT_GE(control->cancel_descriptor(), 0);
    EXPECT_TRUE(control->check());
    EXPECT_FALSE(signalled(*control));
    EXPECT_TRUE(control->cancel());
    EXPECT_TRUE(signalled(*control));
    EXPECT_TRUE(signalled(*control)) << "the descriptor stays readable: the cancel is final";
    // Cancelling the control also cancels its attempt, the object the shown tests use to see
    // whether a run was cancelled.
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
    // Finish has already settled the control, so cancel answers false and neither the attempt nor
    // the descriptor changes.
    EXPECT_FALSE(control->cancel());
    EXPECT_FALSE(control->attempt()->cancelled());
    EXPECT_FALSE(signalled(*control));
}

TEST(PairControl, FinishWhenOnlyTheAttemptWasCancelledIsInterrupted) {
    // A pairing connection that is released cancels its attempt without cancelling the control.
    auto control = pairing::PairControl::create();
    control->attempt()->cancel();
    auto finished = control->finish();
    ASSERT_FALSE(finished);
    // Only the attempt was cancelled, so finish reports Interrupted, unlike the PermissionDenied
    // that a control cancel gives.
    EXPECT_EQ(finished.error().kind, px::ErrorKind::Interrupted);
    EXPECT_FALSE(control->check());
}

TEST(PairControl, WindowOfOneHundredTwentySecondsFromCreation) {
    FakeClock clock;
    auto control = pairing::PairControl::create(clock.clock());
    // At 119 seconds one second is left; at 120 none is, and the boundary itself already counts as
    // past the window.
    clock.advance(119s);
    EXPECT_TRUE(control->check());
    EXPECT_EQ(control->window_left(), 1s);
    clock.advance(1s);
    EXPECT_EQ(control->window_left(), 0s);
    EXPECT_FALSE(control->check());
    EXPECT_TRUE(control->attempt()->cancelled()) << "a check past the window cancels";
    EXPECT_TRUE(signalled(*control));

    auto late = pairing::PairControl::create(clock.clock());
    clock.advance(120s);
    EXPECT_FALSE(late->finish()) << "finish after the window fails even if every stage passed";
}

TEST(PairControl, SecondsLeftIsAtLeastOne) {
    // The result is the positive difference, or 1 when there is none: (100, 40) gives 60, while
    // (100, 100) and (100, 500) both give 1, so the answer here never reaches zero.
    EXPECT_EQ(pairing::seconds_left(100, 40), 60u);
    EXPECT_EQ(pairing::seconds_left(100, 99), 1u);
    EXPECT_EQ(pairing::seconds_left(100, 100), 1u);
    EXPECT_EQ(pairing::seconds_left(100, 500), 1u);
}

} // namespace
