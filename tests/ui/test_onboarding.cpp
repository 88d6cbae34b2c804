// The startup page and the language preferences over the app model: what preview disables and
// what it still lets change in memory, saving preferences and the language through the model, the
// wizard button, the login item's states and errors, and renderings.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QTest>

#include "../app_model_fixture.hpp"
#include "Platform/Urls.hpp"
#include "UI/Onboarding.hpp"
#include "UI/WorkspaceControls.hpp"
#include "setup_support.hpp"

using setup_test::button;
using setup_test::click;
using setup_test::text;

namespace {

// Finds the checkbox with the given label through the shared button lookup.
QCheckBox* check(QWidget* root, const std::string& label) {
    return button<QCheckBox>(root, label);
}

constexpr const char* kLaunchAtLogin = "Uruchamiaj Korvan przy logowaniu";
constexpr const char* kAutoConnect = "Łącz automatycznie po uruchomieniu";
// Text of the line shown only when the login item needs approval.
constexpr const char* kApproval =
    "W ustawieniach pulpitu wyłączono wpis autostartu Korvan. Włącz go tam ponownie.";

// A live model whose login item reads and changes a scripted state.
struct LiveModel {
    app_fixture::Harness h;
    LoginItem::State login = LoginItem::State::disabled;
    bool loginChangeFails = false;
    std::vector<bool> loginChanges;
    // Declared after the login fields because the service lambdas reach them through this.
    std::shared_ptr<MacAppModel> model;

    explicit LiveModel(NativeSettings settings = app_fixture::settledSettings()) {
        // The settings file is written before the model is made, so the live model starts from
        // these values.
        h.writeSettings(settings);
        MacAppModelServices services = h.services();
        services.loginRead = [this] { return login; };
        services.loginChange = [this](bool on) -> px::Status {
            loginChanges.push_back(on);
            if (loginChangeFails)
                return px::unexpected(px::Error{px::ErrorKind::PermissionDenied, "read-only"});
            login = on ? LoginItem::State::enabled : LoginItem::State::disabled;
            return {};
        };
        model = MacAppModel::makeLive(std::move(services));
        // Drained so the model's startup work has finished before a test touches it.
        h.drain();
    }
    // Reads the settings file on disk, as opposed to the model's in-memory settings.
    NativeSettings stored() const { return *NativeSettings::read(h.settingsPath()); }
};

} // namespace

TEST(Onboarding, PreviewDisablesWhatActsOnTheSystemButStillEditsTheSettingsInMemory) {
    int saves = 0;
    // The comma expression increments saves and then returns true, so every call counts as a
    // stored save.
    auto model = setup_test::preview([&](const NativeSettings&) { return ++saves, true; });
    model->applyPermissions({false, false}); // so the permission rows show their buttons
    auto* page = new Onboarding(*model);
    setup_test::Window w(page);

    for (const char* label :
         {"Dokończ pierwszą konfigurację", kLaunchAtLogin, "Zapisz preferencje", "Zapisz język",
          "Włącz Dostępność", "Włącz Monitorowanie wprowadzania"}) {
        SCOPED_TRACE(label);
        auto* b = button(page, label);
        ASSERT_NE(b, nullptr);
        EXPECT_FALSE(b->isEnabled());
    }

    ASSERT_TRUE(model->settings().auto_connect);
    click(check(page, kAutoConnect));
    EXPECT_FALSE(model->settings().auto_connect);
    auto* picker = page->findChild<QComboBox*>();
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->currentData().toString(), "auto");
    picker->setCurrentIndex(picker->findData("pl"));
    EXPECT_EQ(model->settings().language, "pl");
    EXPECT_EQ(saves, 0) << "nothing is stored before a save button";

    // The model's values come back into the controls without acting again.
    setup_test::change(*model, [](NativeSettings& s) {
        s.auto_connect = true;
        s.language = "en";
    });
    EXPECT_TRUE(check(page, kAutoConnect)->isChecked());
    EXPECT_EQ(picker->currentData().toString(), "en");
    EXPECT_EQ(saves, 0);

    // A parent's disabling wins over the controls preview leaves enabled.
    page->setEnabled(false);
    setup_test::change(*model, [](NativeSettings& s) { s.auto_connect = false; });
    EXPECT_FALSE(check(page, kAutoConnect)->isEnabled());
    EXPECT_FALSE(picker->isEnabled());
}

TEST(Onboarding, SavingPreferencesAndLanguageGoesThroughTheModel) {
    NativeSettings settings = app_fixture::settledSettings();
    // An unfinished first start, so the wizard button carries the "Dokończ" label.
    settings.setup_completed = false;
    LiveModel live(settings);
    MacAppModel& m = *live.model;
    auto* page = new Onboarding(m);
    setup_test::Window w(page);

    click(check(page, kAutoConnect));
    EXPECT_FALSE(m.settings().auto_connect);
    EXPECT_TRUE(live.stored().auto_connect) << "a toggle alone stores nothing";
    click(button(page, "Zapisz preferencje"));
    EXPECT_FALSE(live.stored().auto_connect);
    EXPECT_EQ(m.message(), "Ustawienia zapisane. Zmiany obowiązują w nowej sesji.");

    auto* picker = page->findChild<QComboBox*>();
    picker->setCurrentIndex(picker->findData("en"));
    EXPECT_EQ(live.stored().language, "auto");
    click(button(page, "Zapisz język"));
    EXPECT_EQ(live.stored().language, "en");
    EXPECT_EQ(m.message(),
              "Zmiana języka zostanie zastosowana po ponownym uruchomieniu aplikacji.");
    // The model stored English, but the interface language stays Polish until the next start.
    EXPECT_EQ(L10n::language(), "pl") << "the interface changes language only at the next start";

    // The wizard button reopens the wizard; its label follows the completed first start.
    click(button(page, "Dokończ pierwszą konfigurację"));
    EXPECT_TRUE(m.setupVisible());
    setup_test::change(m, [](NativeSettings& s) { s.setup_completed = true; });
    EXPECT_NE(button(page, "Otwórz kreator ponownie"), nullptr);
}

TEST(Onboarding, LaunchAtLoginFollowsTheLoginItem) {
    LiveModel live;
    MacAppModel& m = *live.model;
    auto* page = new Onboarding(m);
    setup_test::Window w(page);
    QCheckBox* toggle = check(page, kLaunchAtLogin);
    ASSERT_NE(toggle, nullptr);

    using State = LoginItem::State;
    struct Case {
        State state;
        bool on;
        bool approval;
    };
    // Only enabled and needsApproval check the toggle, and only needsApproval shows the approval
    // line and its button.
    const Case cases[] = {
        {State::enabled, true, false},
        {State::needsApproval, true, true},
        {State::disabled, false, false},
        {State::unavailable, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.state));
        live.login = c.state;
        // Each case re-reads the scripted state through refresh and never calls loginChange.
        m.loginItem().refresh();
        ui_test::settle();
        EXPECT_EQ(toggle->isChecked(), c.on);
        EXPECT_EQ(setup_test::showsLabel(page, kApproval), c.approval);
        EXPECT_EQ(button(page, "Pokaż wpis autostartu") != nullptr, c.approval);
    }
    EXPECT_TRUE(live.loginChanges.empty()) << "reading the item changes nothing";

    // The approval line shows the autostart entry in the file viewer.
    live.login = State::needsApproval;
    m.loginItem().refresh();
    ui_test::settle();
    // Reset so revealed() holds only the path opened by the click below.
    platform::simulatedUrlOpener().reset();
    click(button(page, "Pokaż wpis autostartu"));
    ASSERT_EQ(platform::simulatedUrlOpener().revealed().size(), 1u);
    EXPECT_TRUE(
        platform::simulatedUrlOpener().revealed()[0].ends_with("/autostart/korvan.desktop"));

    // A failed change shows the item's error below the toggle, in the warning colour; the next
    // successful change clears it.
    live.login = State::disabled;
    // The next change request fails, so the toggle must fall back to the state read back,
    // disabled.
    live.loginChangeFails = true;
    m.loginItem().refresh();
    ui_test::settle();
    click(toggle);
    EXPECT_EQ(live.loginChanges, (std::vector<bool>{true}));
    EXPECT_FALSE(toggle->isChecked()) << "the state read back, not the click";
    const std::string failure(LoginItem::kChangeFailed);
    ASSERT_TRUE(setup_test::showsLabel(page, failure));
    for (auto* label : page->findChildren<ThemedLabel*>()) {
        if (text(label->text()) == failure) {
            EXPECT_EQ(label->palette().color(QPalette::WindowText),
                      WorkspaceTheme::warning.current());
        }
    }
    live.login = State::needsApproval; // the approval line and the error together
    m.loginItem().refresh();
    // Fitted so that both the approval line and the error line are inside the rendering.
    w.fit();
    ui_test::render(w.window, "onboarding-login-pl");
    ui_test::expectTidy(w.window);

    live.login = State::disabled;
    live.loginChangeFails = false;
    m.loginItem().refresh();
    ui_test::settle();
    // A successful change enables the item and removes the earlier error line.
    click(toggle);
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_FALSE(setup_test::showsLabel(page, failure));
}

TEST(Onboarding, RendersTidily) {
    // Renders the page through the shared setup helper under the name "onboarding".
    setup_test::renderAll("onboarding", {},
                          [](MacAppModel& model) { return new Onboarding(model); });
}
