// Cursor hiding: the visibility switch, and the presentation that activates this application
// before hiding, driven over the simulated workspace on a manual main queue and a fake clock.
#include <gtest/gtest.h>

#include "Adapters/MacCursorVisibility.hpp"

using platform::SimulatedWorkspace;

TEST(MacCursorVisibility, SwitchCallsHideAndShowOnlyOnChange) {
    int hides = 0, shows = 0;
    bool accept = true;
    {
        MacCursorVisibility cursor(
            [&] {
                ++hides;
                return accept;
            },
            [&] {
                ++shows;
                return accept;
            },
            [] { return false; });
        EXPECT_TRUE(cursor.setRemote(false)); // not hidden: nothing called
        EXPECT_EQ(shows, 0);
        EXPECT_TRUE(cursor.setRemote(true));
        EXPECT_TRUE(cursor.setRemote(true));
        EXPECT_EQ(hides, 1);
        accept = false;
        EXPECT_FALSE(cursor.setRemote(false)); // refused: still hidden
        EXPECT_TRUE(cursor.isHidden());
        accept = true;
    }
    EXPECT_EQ(shows, 2); // the refused show, then once on destruction
}

TEST(MacCursorVisibility, OutsideABundleHidesDirectlyAndNeverFails) {
    SimulatedWorkspace workspace;
    platform::SimulatedCursor cursor;
    auto main = platform::SerialQueue::manual();
    int failures = 0;
    auto visibility = MacCursorVisibility::live([&] { ++failures; }, workspace, cursor, *main);
    EXPECT_TRUE(visibility->setRemote(true));
    EXPECT_FALSE(cursor.visible()); // synchronously, nothing queued
    cursor.failShow = true;
    EXPECT_FALSE(visibility->setRemote(false));
    EXPECT_FALSE(visibility->failed());
    cursor.failShow = false;
    EXPECT_TRUE(visibility->setRemote(false));
    EXPECT_TRUE(cursor.visible());
    EXPECT_EQ(main->loop().runUntilIdle(), 0u);
    EXPECT_EQ(failures, 0);
}

namespace {

struct PresentationTest : ::testing::Test {
    platform::FakeClock clock;
    std::unique_ptr<platform::SerialQueue> main = platform::SerialQueue::manual(clock);
    SimulatedWorkspace workspace{main.get()};
    platform::SimulatedCursor cursor;
    int failures = 0;
    std::unique_ptr<MacCursorVisibility> visibility;

    void SetUp() override {
        workspace.appBundle = true;
        visibility = MacCursorVisibility::live([this] { ++failures; }, workspace, cursor, *main);
    }
    void runMain() { main->loop().runUntilIdle(); }
    void afterSeconds(double seconds) {
        clock.advanceSeconds(seconds);
        runMain();
    }
};

} // namespace

TEST_F(PresentationTest, ActivatesThenHidesAfterTheCheckAndShowUndoesEverything) {
    EXPECT_TRUE(visibility->setRemote(true));
    EXPECT_TRUE(cursor.visible()); // steps run on the main queue
    runMain();
    EXPECT_TRUE(workspace.isActive());
    EXPECT_TRUE(workspace.panelVisible());
    // The notice of this application's own activation re-runs the step, which now hides.
    EXPECT_FALSE(cursor.visible());
    afterSeconds(1.0); // the check finds nothing left to do
    EXPECT_FALSE(cursor.visible());
    EXPECT_EQ(cursor.hideCalls(), 1);
    EXPECT_EQ(workspace.observerCount(), 1u);

    // The user switches away while control is remote: the step activates this application again.
    workspace.userActivates(SimulatedWorkspace::kOther);
    runMain();
    EXPECT_TRUE(workspace.isActive());
    EXPECT_EQ(workspace.activationRequests(), 2);

    EXPECT_TRUE(visibility->setRemote(false));
    EXPECT_TRUE(cursor.visible()); // the clean-up runs on the calling thread
    EXPECT_EQ(workspace.observerCount(), 0u);
    EXPECT_EQ(workspace.activeApplication(), SimulatedWorkspace::kOther); // focus given back
    runMain();
    EXPECT_FALSE(workspace.panelVisible());
    EXPECT_FALSE(visibility->failed());
    EXPECT_EQ(failures, 0);

    // Released while hidden: shown at once, the panel removed later on the main queue.
    visibility->setRemote(true);
    runMain();
    EXPECT_FALSE(cursor.visible());
    visibility.reset();
    EXPECT_TRUE(cursor.visible());
    runMain();
    EXPECT_FALSE(workspace.panelVisible());
    EXPECT_EQ(workspace.observerCount(), 0u);
}

TEST_F(PresentationTest, ShowBeforeTheStepRunsLeavesEverythingAlone) {
    visibility->setRemote(true);
    visibility->setRemote(false);
    afterSeconds(2.0);
    EXPECT_TRUE(cursor.visible());
    EXPECT_EQ(cursor.hideCalls(), 0);
    EXPECT_EQ(workspace.panelsShown(), 0);
    EXPECT_EQ(workspace.activationRequests(), 0);
}

TEST_F(PresentationTest, AlreadyActiveHidesAtOnceWithoutActivation) {
    workspace.userActivates(SimulatedWorkspace::kSelf);
    runMain();
    visibility->setRemote(true);
    runMain();
    EXPECT_FALSE(cursor.visible());
    EXPECT_EQ(workspace.activationRequests(), 0);
    EXPECT_EQ(main->loop().timerCount(), 0u); // no 1.0 s check
}

TEST_F(PresentationTest, WindowOnAnotherSpaceHidesWithoutActivating) {
    workspace.windowOnOtherSpace = true;
    visibility->setRemote(true);
    runMain();
    EXPECT_FALSE(cursor.visible());
    EXPECT_EQ(workspace.panelsShown(), 0);
    EXPECT_FALSE(visibility->failed());
}

TEST_F(PresentationTest, ActivationThatNeverHappensFailsOnceAndGivesTheFocusBack) {
    workspace.activation = SimulatedWorkspace::Activation::Never;
    visibility->setRemote(true);
    runMain();
    EXPECT_EQ(workspace.activationRequests(), 1);
    workspace.userActivates(SimulatedWorkspace::kSelf + 1); // someone else comes to the front
    runMain();
    EXPECT_EQ(workspace.activationRequests(), 1); // an activation is already pending
    afterSeconds(1.0);
    EXPECT_TRUE(visibility->failed());
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(cursor.visible());
    EXPECT_EQ(workspace.activeApplication(), SimulatedWorkspace::kOther); // forced back
    EXPECT_FALSE(workspace.panelVisible());
    afterSeconds(5.0);
    EXPECT_EQ(failures, 1);
    // The next request clears the failure.
    workspace.activation = SimulatedWorkspace::Activation::Immediate;
    visibility->setRemote(false);
    EXPECT_FALSE(visibility->failed());
}

TEST_F(PresentationTest, RefusedActivationAndRefusedHideFail) {
    workspace.activation = SimulatedWorkspace::Activation::Refused;
    visibility->setRemote(true);
    runMain();
    EXPECT_TRUE(visibility->failed());
    EXPECT_EQ(failures, 1);

    visibility->setRemote(false);
    workspace.activation = SimulatedWorkspace::Activation::Immediate;
    cursor.failHide = true;
    visibility->setRemote(true);
    afterSeconds(1.0);
    EXPECT_TRUE(visibility->failed());
    EXPECT_EQ(failures, 2);
}
