// The permission block over the app model: header, rows and buttons by the permissions the
// desktop reports, requests and the file viewer going through the model, what preview disables,
// and renderings collapsed, expanded and with both permissions missing.
#include <gtest/gtest.h>

#include <QTest>
#include <QToolButton>

#include "../app_model_fixture.hpp"
#include "UI/PermissionSetup.hpp"
#include "UI/SetupControls.hpp"
#include "UI/Symbols.hpp"
#include "UI/WorkspaceControls.hpp"
#include "setup_support.hpp"

using setup_test::text;

namespace {

// A live model whose permission requests and file-viewer calls are recorded.
struct LiveModel {
    // Supplies the services and the fake permission state in h.permissions, which the model reads
    // whenever it refreshes permissions.
    app_fixture::Harness h;
    // URLs passed to revealURL and openURL, kept in call order so tests can compare whole vectors.
    std::vector<std::string> revealed;
    std::vector<std::string> opened;
    // Counted so a test can prove that a click after the grant does not prompt a second time.
    int accessibilityPrompts = 0;
    std::shared_ptr<MacAppModel> model;

    LiveModel() {
        // Written before makeLive so the model starts from settled settings rather than an empty
        // file.
        h.writeSettings(app_fixture::settledSettings());
        MacAppModelServices services = h.services();
        // Grants accessibility in the harness as well, so the model's next permission read reports
        // it as granted.
        services.permissions->promptAccessibility = [this] {
            ++accessibilityPrompts;
            h.permissions.accessibility = true; // the user agrees
            return true;
        };
        services.permissions->openURL = [this](const std::string& url) {
            opened.push_back(url);
            return true;
        };
        services.permissions->revealURL = [this](const std::string& url) {
            revealed.push_back(url);
        };
        // The location the reveal button is expected to pass on unchanged.
        services.permissions->applicationURL = "file:///opt/korvan/";
        model = MacAppModel::makeLive(std::move(services));
        // Runs the work queued while the model started, so tests see a settled model.
        h.drain();
    }
};

} // namespace

TEST(PermissionSetup, RowsAndHeaderFollowThePermissionsTheDesktopReports) {
    LiveModel live;
    MacAppModel& m = *live.model;
    // The false argument starts the block collapsed, so the fallback section stays hidden until
    // the disclosure is clicked.
    auto* block = new PermissionSetup(m, false);
    setup_test::Window w(block);

    struct Case {
        const char* why;
        MacPermissionStatus status;
        const char* header;
    };
    // The header reads as ready only when both permissions are granted; one granted permission
    // still shows the request header.
    const Case cases[] = {
        {"neither", {false, false}, "Zezwól Korvan na sterowanie"},
        {"only accessibility", {true, false}, "Zezwól Korvan na sterowanie"},
        {"both", {true, true}, "Uprawnienia gotowe"},
    };
    struct Row {
        PermissionRow* row;
        const char* name;
        const char* request;
    };
    // Listed in the same order as granted[] below: index 0 is accessibility, index 1 is input
    // monitoring.
    const Row named[] = {
        {block->accessibilityRow(), "Dostępność", "Włącz Dostępność"},
        {block->inputMonitoringRow(), "Monitorowanie wprowadzania",
         "Włącz Monitorowanie wprowadzania"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The fake status is set first, then refreshed through the model, then settled so the
        // queued updates reach the widgets.
        live.h.permissions = c.status;
        m.refreshPermissions();
        ui_test::settle();
        EXPECT_EQ(text(block->header()->title()->text()), c.header);
        EXPECT_EQ(block->header()->symbol()->name(), "lock.shield");
        const bool granted[] = {c.status.accessibility, c.status.inputMonitoring};
        for (int i = 0; i < 2; ++i) {
            PermissionRow* row = named[i].row;
            SCOPED_TRACE(named[i].name);
            EXPECT_EQ(row->symbol()->name(), granted[i] ? "checkmark.circle.fill" : "circle");
            EXPECT_EQ(&row->symbol()->color(),
                      granted[i] ? &WorkspaceTheme::success : &WorkspaceTheme::secondary);
            EXPECT_EQ(text(row->state()),
                      granted[i] ? "Włączone" : "Wymaga Twojej zgody na tym pulpicie");
            // Granted, the button leads to the permission's settings.
            EXPECT_TRUE(row->button()->isVisibleTo(block));
            EXPECT_TRUE(row->button()->isEnabled());
            // For accessibility, granted gives "Ustawienia" and the name "Ustawienia: Dostępność";
            // not granted gives "Włącz Dostępność" and "Ustawienia: Włącz Dostępność".
            EXPECT_EQ(text(row->button()->text()), granted[i] ? "Ustawienia" : named[i].request);
            EXPECT_EQ(text(row->button()->accessibleName()),
                      std::string("Ustawienia: ") +
                          (granted[i] ? named[i].name : named[i].request));
        }
    }

    // Reset to nothing granted, so the click below takes the request path rather than the settings
    // path.
    live.h.permissions = {false, false};
    m.refreshPermissions();
    ui_test::settle();

    // A request goes through the model, which applies what the desktop reports afterwards.
    QTest::mouseClick(block->accessibilityRow()->button(), Qt::LeftButton);
    ui_test::settle();
    EXPECT_EQ(live.accessibilityPrompts, 1);
    // True only because the prompt hook set the harness value and the model read it back
    // afterwards.
    EXPECT_TRUE(m.accessibility());
    EXPECT_EQ(text(block->accessibilityRow()->state()), "Włączone");
    EXPECT_EQ(text(block->accessibilityRow()->button()->text()), "Ustawienia");
    // Once granted the same button only opens the settings: no second prompt.
    live.opened.clear();
    QTest::mouseClick(block->accessibilityRow()->button(), Qt::LeftButton);
    ui_test::settle();
    EXPECT_EQ(live.accessibilityPrompts, 1);
    EXPECT_EQ(live.opened,
              (std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?"
                                        "Privacy_Accessibility"}));

    // The running copy shown in the file viewer, also through the model.
    EXPECT_FALSE(block->fallback()->isVisibleTo(block));
    // Expands the block so the fallback section with the reveal button is visible.
    QTest::mouseClick(block->disclosure(), Qt::LeftButton);
    ui_test::settle();
    ASSERT_TRUE(block->fallback()->isVisibleTo(block));
    QTest::mouseClick(setup_test::button(block, "Pokaż Korvan w menedżerze plików"),
                      Qt::LeftButton);
    EXPECT_EQ(live.revealed, (std::vector<std::string>{"file:///opt/korvan/"}));
}

TEST(PermissionSetup, PreviewDisablesEveryButtonButTheSectionStillOpens) {
    auto model = setup_test::preview();
    model->applyPermissions({false, false});
    auto* block = new PermissionSetup(*model, false);
    setup_test::Window w(block);
    // In preview both request buttons stay disabled even though both permissions are missing.
    EXPECT_FALSE(block->accessibilityRow()->button()->isEnabled());
    EXPECT_FALSE(block->inputMonitoringRow()->button()->isEnabled());

    // The disclosure only changes what is shown, so preview leaves it usable.
    ASSERT_TRUE(block->disclosure()->isEnabled());
    QTest::mouseClick(block->disclosure(), Qt::LeftButton);
    ui_test::settle();
    EXPECT_TRUE(block->fallbackShown());
    auto* reveal = setup_test::button(block, "Pokaż Korvan w menedżerze plików");
    ASSERT_NE(reveal, nullptr);
    EXPECT_FALSE(reveal->isEnabled());
    // A second click collapses the section again, hiding the fallback.
    QTest::mouseClick(block->disclosure(), Qt::LeftButton);
    ui_test::settle();
    EXPECT_FALSE(block->fallbackShown());
    EXPECT_FALSE(block->fallback()->isVisibleTo(block));
}

TEST(PermissionSetup, RendersTidily) {
    const std::pair<const char*, bool> forms[] = {{"collapsed", false}, {"expanded", true}};
    // Renders the block once collapsed and once expanded, each with default permissions.
    for (auto [name, expanded] : forms)
        setup_test::renderAll(
            std::string("permission-setup-") + name, {},
            [expanded](MacAppModel& model) { return new PermissionSetup(model, expanded); }, 640);
    setup_test::renderAll(
        "permission-setup-missing",
        [](MacAppModel& model) {
            // Accessibility missing while input monitoring is granted, so one row asks for consent
            // and the other shows the settings button.
            model.applyPermissions({false, true});
        },
        [](MacAppModel& model) { return new PermissionSetup(model, false); }, 640);
}
