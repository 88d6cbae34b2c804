// The dashboard over the app model's live mode on stand-ins: the header's pause/resume button and
// the blocker line, the setup wizard taking the detail area, the emergency return, and the
// pairing sheet following the model and cancelling the pairing when the user dismisses it.
#include <gtest/gtest.h>

#include <QTest>

#include "UI/OverviewPanel.hpp"
#include "UI/PageSupport.hpp"
#include "app_model_fixture.hpp"
#include "dashboard_support.hpp"

namespace {

using app_fixture::Harness;
using ui_test::DashboardWindow;

NativeSettings settled(bool paused) {
    NativeSettings s;
    s.setup_completed = true;
    s.setup_step = 4;
    s.paused = paused;
    return s;
}

// A started live model with a selected peer that has active trust.
struct LiveModel {
    explicit LiveModel(bool paused) {
        h.writeSettings(settled(paused));
        model = h.start();
        model->refresh();
    }
    Harness h;
    std::shared_ptr<MacAppModel> model;
};

} // namespace

TEST(DashboardLive, HeaderButtonAndBlockerLineFollowPauseAndTheStartBlocker) {
    struct Case {
        const char* why;
        bool paused;
        bool permissions;
        const char* title;
        bool enabled;
        bool blockerLine;
    };
    const Case cases[] = {
        {"paused with a reason: disabled, the reason shown twice", true, false, "Wznów połączenie",
         false, true},
        {"running: pausing is always possible", false, false, "Zatrzymaj połączenie", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        LiveModel live(c.paused);
        live.model->applyPermissions({c.permissions, true});
        DashboardWindow w(*live.model, WorkspacePage::overview);
        WorkspaceButton* button = w.dashboard->primaryButton();
        const QString blocker = qtText(live.model->sessionStartBlocker());
        ASSERT_FALSE(blocker.isEmpty());
        EXPECT_EQ(button->text(), c.title);
        EXPECT_EQ(button->isEnabled(), c.enabled);
        EXPECT_EQ(button->toolTip(), blocker);
        EXPECT_EQ(w.dashboard->blockerLine()->isVisibleTo(&w.window), c.blockerLine);
        EXPECT_EQ(w.dashboard->blockerLine()->text(), blocker);
        EXPECT_FALSE(w.showsText("PODGLĄD · dane demonstracyjne · sterowanie wyłączone"));
        ui_test::expectTidy(w.window);
        if (c.blockerLine) ui_test::render(w.window, "dashboard-blocker-line");
        if (c.enabled) {
            QTest::mouseClick(button, Qt::LeftButton);
            ui_test::settle();
            EXPECT_TRUE(live.model->settings().paused); // through the model
            EXPECT_EQ(button->text(), "Wznów połączenie");
        }
    }
}

TEST(DashboardLive, ResumingWithNothingBlockingStartsTheSession) {
    LiveModel live(true);
    DashboardWindow w(*live.model, WorkspacePage::overview);
    // Without a trusted peer a start is blocked: the button waits for it.
    EXPECT_FALSE(w.dashboard->primaryButton()->isEnabled());
    EXPECT_TRUE(w.dashboard->blockerLine()->isVisibleTo(&w.window));

    // The session host's stand-in is what a start creates.
    platform::MemoryKeychain peerKeychain;
    auto peerVault = app_fixture::openVault(peerKeychain, live.h.dir.path / "peer-identity");
    ASSERT_TRUE(app_fixture::pairVaults(*peerVault, *live.h.vault));
    live.model->refresh();
    live.h.drain(); // the changed list is read off the main queue
    NativeSettings s = live.model->settings();
    s.selected_peer = peerVault->deviceID();
    live.model->setSettings(s);
    ui_test::settle();
    ASSERT_TRUE(live.model->canStartSession()) << live.model->sessionStartBlocker();
    EXPECT_TRUE(w.dashboard->primaryButton()->isEnabled());
    EXPECT_TRUE(w.dashboard->primaryButton()->toolTip().isEmpty());
    EXPECT_FALSE(w.dashboard->blockerLine()->isVisibleTo(&w.window));
    QTest::mouseClick(w.dashboard->primaryButton(), Qt::LeftButton);
    EXPECT_EQ(live.h.hosts.size(), 1u);
    EXPECT_FALSE(live.model->settings().paused);
}

TEST(DashboardLive, TheSetupWizardTakesTheDetailAreaAndLocksThePageList) {
    LiveModel live(false);
    DashboardWindow w(*live.model, WorkspacePage::security);
    QWidget* before = w.dashboard->pageView();
    live.model->openSetupWizard();
    live.model->setMessage("Komunikat aplikacji.");
    ui_test::settle();
    EXPECT_NE(w.dashboard->pageView(), before);
    EXPECT_FALSE(w.dashboard->primaryButton()->isVisibleTo(&w.window));
    EXPECT_FALSE(w.showsText("Bezpieczeństwo połączenia"));
    EXPECT_FALSE(w.showsText("Dostęp wymaga parowania oraz uwierzytelnienia obu urządzeń."));
    EXPECT_FALSE(w.dashboard->blockerLine()->isVisibleTo(&w.window));
    EXPECT_TRUE(w.showsText("Komunikat aplikacji.")); // banners still show
    for (WorkspacePage page : WorkspacePages::allCases)
        EXPECT_FALSE(w.dashboard->row(page)->isEnabled());
    ui_test::expectTidy(w.window);
    ui_test::render(w.window, "dashboard-setup-wizard");
    QTest::mouseClick(w.dashboard->row(WorkspacePage::devices), Qt::LeftButton);
    ui_test::settle();
    EXPECT_EQ(w.dashboard->page(), WorkspacePage::security);

    live.model->finishSetupLater();
    ui_test::settle();
    EXPECT_TRUE(w.showsText("Bezpieczeństwo połączenia")); // the page it showed before
    EXPECT_TRUE(w.dashboard->row(WorkspacePage::devices)->isEnabled());
}

TEST(DashboardLive, EmergencyReturnGoesThroughTheModel) {
    LiveModel live(false);
    DashboardWindow w(*live.model, WorkspacePage::overview);
    auto* overview = dynamic_cast<OverviewPanel*>(w.dashboard->pageView());
    ASSERT_NE(overview, nullptr);
    ASSERT_TRUE(overview->emergencyButton()->isEnabled());
    QTest::mouseClick(overview->emergencyButton(), Qt::LeftButton);
    ui_test::settle();
    EXPECT_TRUE(live.model->settings().paused);
    EXPECT_TRUE(w.showsText(qtText(live.model->message())));
    EXPECT_FALSE(live.model->message().empty());
}

// The sheet opens when the model pairs, and closes when the model stops; the user's dismissal
// cancels the pairing, and the sheet does not come back while that pairing winds down.
TEST(DashboardLive, PairingSheetFollowsTheModelAndItsDismissalCancels) {
    LiveModel live(false);
    DashboardWindow w(*live.model, WorkspacePage::devices);
    PairingSheet* sheet = w.dashboard->pairingSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_FALSE(sheet->isVisible());

    ASSERT_TRUE(live.model->canPair());
    live.model->allowIncomingPairing();
    ui_test::settle();
    ASSERT_TRUE(live.model->pairingBusy());
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);

    live.model->cancelPairing(); // the model ends it: the sheet closes, nothing else happens
    ASSERT_TRUE(app_fixture::waitFor([&] { return !live.model->pairingBusy(); }, {&live.h}));
    ui_test::settle();
    EXPECT_FALSE(sheet->isVisible());

    live.model->allowIncomingPairing();
    ui_test::settle();
    ASSERT_TRUE(sheet->isVisible());
    QTest::keyClick(sheet, Qt::Key_Escape); // the user dismisses it
    ui_test::settle();
    EXPECT_FALSE(sheet->isVisible());
    ASSERT_TRUE(app_fixture::waitFor(
        [&] {
            ui_test::settle();
            EXPECT_FALSE(sheet->isVisible());
            return !live.model->pairingBusy();
        },
        {&live.h}));
    EXPECT_FALSE(live.model->pairingBusy());

    live.model->allowIncomingPairing(); // a new pairing shows the sheet again
    ui_test::settle();
    EXPECT_TRUE(sheet->isVisible());
    live.model->cancelPairing();
    ASSERT_TRUE(app_fixture::waitFor([&] { return !live.model->pairingBusy(); }, {&live.h}));
}
