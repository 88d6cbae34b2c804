/*
 * Tests the C run gate and the setup-step table functions. The run gate decides whether the app
 * may run and hands out tickets that stay valid for one run only. Action 1 starts a run with a
 * nonzero ticket. Actions 0, 2 and 3 stop it and reset the ticket to 0, action 4 swaps the ticket
 * while the run goes on, and action 5 is refused. Suspend reasons block starts until they are
 * restored, a suspend may ask for a resume, and resume_pending stays set until the next start.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "pontivex.h"

namespace {

// Lets unique_ptr free gates through the C API, so each test releases its gate even when an assert
// ends it early.
struct Free {
    void operator()(PxRunGate* g) const { px_app_gate_free(g); }
};
using Gate = std::unique_ptr<PxRunGate, Free>;

TEST(RunGate, NewGate) {
    Gate g(px_app_gate_new());
    ASSERT_TRUE(g);
    EXPECT_EQ(px_app_gate_ticket(g.get()), 0u);
    // A fresh gate has ticket 0, and no ticket, 0 included, is valid before a start.
    EXPECT_FALSE(px_app_gate_valid(g.get(), 0));
    EXPECT_FALSE(px_app_gate_valid(g.get(), 1));
    EXPECT_TRUE(px_app_gate_available(g.get()));
    EXPECT_FALSE(px_app_gate_resume_pending(g.get()));
}

TEST(RunGate, TicketsEndWithEveryStop) {
    Gate g(px_app_gate_new());
    ASSERT_TRUE(px_app_gate_action(g.get(), 1));
    const auto t = px_app_gate_ticket(g.get());
    EXPECT_NE(t, 0u);
    EXPECT_TRUE(px_app_gate_valid(g.get(), t));
    // Each stop code is tried on a freshly started run, and the ticket taken just before the stop
    // must be dead afterwards.
    for (uint8_t stop : {0, 2, 3}) {
        SCOPED_TRACE(int(stop));
        ASSERT_TRUE(px_app_gate_action(g.get(), 1));
        const auto ticket = px_app_gate_ticket(g.get());
        ASSERT_TRUE(px_app_gate_action(g.get(), stop));
        EXPECT_FALSE(px_app_gate_valid(g.get(), ticket));
        EXPECT_EQ(px_app_gate_ticket(g.get()), 0u);
    }
    ASSERT_TRUE(px_app_gate_action(g.get(), 1));
    // A restart issues a ticket that differs from the first run's, so an old ticket cannot pass
    // for a new run.
    EXPECT_NE(px_app_gate_ticket(g.get()), t);
    EXPECT_FALSE(px_app_gate_valid(g.get(), t));

    const auto before = px_app_gate_ticket(g.get());
    // Action 4 retires the current ticket and issues a new one without stopping the run.
    ASSERT_TRUE(px_app_gate_action(g.get(), 4)) << "layout changed";
    EXPECT_FALSE(px_app_gate_valid(g.get(), before));
    EXPECT_TRUE(px_app_gate_valid(g.get(), px_app_gate_ticket(g.get()))) << "still running";
}

TEST(RunGate, RefusedCallsChangeNothing) {
    Gate g(px_app_gate_new());
    ASSERT_TRUE(px_app_gate_action(g.get(), 1));
    const auto t = px_app_gate_ticket(g.get());
    // Action 5, suspend reasons 3 and 0, and restoring reason 4 are all refused, and the running
    // ticket survives each of them.
    EXPECT_FALSE(px_app_gate_action(g.get(), 5));
    EXPECT_FALSE(px_app_gate_suspend(g.get(), 3, true));
    EXPECT_FALSE(px_app_gate_suspend(g.get(), 0, true));
    EXPECT_FALSE(px_app_gate_restore(g.get(), 4));
    EXPECT_TRUE(px_app_gate_valid(g.get(), t));
}

TEST(RunGate, SleepAndWake) {
    Gate g(px_app_gate_new());
    ASSERT_TRUE(px_app_gate_action(g.get(), 1));
    ASSERT_TRUE(px_app_gate_suspend(g.get(), 1, true));
    // Suspending ends the current run: the ticket drops to 0 and the gate reports itself
    // unavailable.
    EXPECT_EQ(px_app_gate_ticket(g.get()), 0u);
    EXPECT_FALSE(px_app_gate_available(g.get()));
    EXPECT_FALSE(px_app_gate_action(g.get(), 1)) << "start refused while asleep";
    EXPECT_FALSE(px_app_gate_resume_pending(g.get()));
    // restore returns true once no blocking reason is left, and the resume asked for at suspend
    // then shows as pending.
    EXPECT_TRUE(px_app_gate_restore(g.get(), 1));
    EXPECT_TRUE(px_app_gate_resume_pending(g.get()));
    EXPECT_TRUE(px_app_gate_resume_pending(g.get())) << "stays until the start";
    ASSERT_TRUE(px_app_gate_action(g.get(), 1));
    EXPECT_FALSE(px_app_gate_resume_pending(g.get()));
}

TEST(RunGate, FirstReasonKeepsTheResumeRequest) {
    Gate g(px_app_gate_new());
    ASSERT_TRUE(px_app_gate_suspend(g.get(), 1, true));
    // This second suspend asks for no resume.
    ASSERT_TRUE(px_app_gate_suspend(g.get(), 2, false));
    EXPECT_FALSE(px_app_gate_restore(g.get(), 1)) << "reason 2 is left";
    EXPECT_TRUE(px_app_gate_restore(g.get(), 2));
    EXPECT_TRUE(px_app_gate_restore(g.get(), 2)) << "removing an unset reason is harmless";
}

TEST(RunGate, ReasonFourDoesNotBlock) {
    Gate g(px_app_gate_new());
    // Reason 4 is recorded but leaves the gate available, and it drops any resume request.
    ASSERT_TRUE(px_app_gate_suspend(g.get(), 4, true));
    EXPECT_TRUE(px_app_gate_available(g.get()));
    EXPECT_FALSE(px_app_gate_resume_pending(g.get())) << "reason 4 clears the request";
    ASSERT_TRUE(px_app_gate_action(g.get(), 1));
    const auto t = px_app_gate_ticket(g.get());
    // Even after the start, restoring reason 4 reports false, while the ticket from that start
    // stays valid.
    EXPECT_FALSE(px_app_gate_restore(g.get(), 4));
    EXPECT_TRUE(px_app_gate_valid(g.get(), t));

    // Reason 4 set after a restorable one: the request goes, and only a start clears reason 4.
    Gate h(px_app_gate_new());
    ASSERT_TRUE(px_app_gate_suspend(h.get(), 1, true));
    ASSERT_TRUE(px_app_gate_suspend(h.get(), 4, false));
    // Reason 4 is still set, so restoring reason 1 reports false, and the resume asked for by the
    // first suspend is gone.
    EXPECT_FALSE(px_app_gate_restore(h.get(), 1));
    EXPECT_FALSE(px_app_gate_resume_pending(h.get()));
}

TEST(RunGate, NullHandle) {
    EXPECT_FALSE(px_app_gate_action(nullptr, 1));
    EXPECT_FALSE(px_app_gate_suspend(nullptr, 1, true));
    EXPECT_FALSE(px_app_gate_restore(nullptr, 1));
    EXPECT_FALSE(px_app_gate_resume_pending(nullptr));
    EXPECT_FALSE(px_app_gate_available(nullptr));
    EXPECT_EQ(px_app_gate_ticket(nullptr), 0u);
    EXPECT_FALSE(px_app_gate_valid(nullptr, 1));
    px_app_gate_free(nullptr);
}

TEST(RunGate, TicketChecksFromOtherThreadsSeeWholeChanges) {
    Gate g(px_app_gate_new());
    ASSERT_TRUE(px_app_gate_action(g.get(), 1));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> checkers;
    // Three readers poll the ticket while the main thread alternates starts and layout changes;
    // reading 0 would mean a reader saw a change half done.
    for (int i = 0; i < 3; ++i)
        checkers.emplace_back([&] {
            while (!stop) {
                // Starts and layout changes keep the gate running: a reader never sees it
                // stopped half-way through a change.
                if (px_app_gate_ticket(g.get()) == 0) ++bad;
            }
        });
    // Odd i picks 1 and even i picks 4, so the loop opens with a layout change on a gate that is
    // already running.
    for (int i = 0; i < 2000; ++i)
        px_app_gate_action(g.get(), static_cast<uint8_t>(i % 2 ? 1 : 4));
    stop = true;
    for (auto& t : checkers)
        t.join();
    EXPECT_EQ(bad, 0);
}

TEST(SetupSteps, Table) {
    struct Case {
        uint8_t step, mask, shown;
        bool advance;
    };
    // Every row fits one reading. For steps 0 to 4 and masks below 32, the shown step is the
    // smaller of the step and the count of consecutive set bits from bit 0, and advancing needs
    // that count to exceed the step. For example, step 4 with mask 23 (binary 10111) has three
    // such bits, so step 3 shows and there is no advance. Step 5 and masks 32 or 255 give 0 and
    // false.
    const Case cases[] = {
        {0, 0, 0, false},  {0, 1, 0, true},   {3, 1, 1, false},  {3, 7, 3, false},
        {3, 15, 3, true},  {4, 15, 4, false}, {4, 31, 4, true},  {2, 5, 1, false},
        {5, 31, 0, false}, {5, 0, 0, false},  {2, 32, 0, false}, {4, 255, 0, false},
        {1, 2, 0, false},  {4, 23, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.step) << "/" << int(c.mask));
        EXPECT_EQ(px_app_setup_step(c.step, c.mask), c.shown);
        EXPECT_EQ(px_app_setup_can_advance(c.step, c.mask), c.advance);
    }
}

} // namespace
