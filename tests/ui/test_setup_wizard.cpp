// The setup wizard over the app model: the step shown and its footer as the model decides them,
// the connection line, what preview disables, the progress row with its accessibility label, and
// renderings of the five steps.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "../app_model_fixture.hpp"
#include "UI/SetupControls.hpp"
#include "UI/SetupWizard.hpp"
#include "UI/Symbols.hpp"
#include "UI/WorkspaceControls.hpp"
#include "setup_support.hpp"

using setup_test::button;
using setup_test::click;
using setup_test::text;

namespace {

// A preview model on the given step with a running, unpaused session.
void onStep(MacAppModel& model, int step) {
    setup_test::change(model, [step](NativeSettings& s) {
        s.setup_step = std::uint8_t(step);
        s.paused = false;
    });
}

} // namespace

TEST(SetupWizard, PreviewShowsEveryStepWithItsLabelAndDisablesTheWizardsButtons) {
    auto model = setup_test::preview();
    auto* wizard = new SetupWizard(*model);
    setup_test::Window w(wizard);
    EXPECT_EQ(wizard->steps(), (std::array<QString, 5>{"Przygotowanie", "Parowanie", "Połączenie",
                                                       "Ekrany", "Sprawdzenie"}));

    struct Case {
        int step;
        const char* primary;
        const char* title;
    };
    const Case cases[] = {
        {0, "Dalej", "Przygotuj oba komputery"},
        {1, "Dalej", "Sparuj urządzenia"},
        {2, "Dalej", "Połącz urządzenia"},
        {3, "Układ jest poprawny — dalej", "Ustaw ekrany tak, jak stoją na biurku"},
        {4, "Zakończ konfigurację", "Sprawdź działanie w obu kierunkach"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        onStep(*model, c.step);
        EXPECT_EQ(wizard->shownStep(), c.step);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(wizard->stepPage(i)->isVisibleTo(wizard), i == c.step);
        EXPECT_EQ(text(wizard->primaryButton()->text()), c.primary);
        EXPECT_TRUE(setup_test::showsLabel(wizard->stepPage(c.step), c.title));
        // Every button of the wizard itself, and every button acting on the system, is disabled.
        EXPECT_FALSE(wizard->backButton()->isEnabled());
        EXPECT_FALSE(wizard->laterButton()->isEnabled());
        EXPECT_FALSE(wizard->primaryButton()->isEnabled());
        for (QAbstractButton* b : setup_test::visibleButtons(wizard->stepPage(c.step))) {
            // Check marks and the disclosure change only view state.
            if (b->isCheckable() || qobject_cast<QToolButton*>(b)) continue;
            // The layout editor's own editing stays usable: it only changes its draft in preview.
            if (text(b->text()) == "Edytuj układ") continue;
            EXPECT_FALSE(b->isEnabled()) << text(b->text());
        }
    }

    // The language picker still changes the in-memory settings.
    onStep(*model, 0);
    auto* picker = wizard->stepPage(0)->findChild<QComboBox*>();
    ASSERT_NE(picker, nullptr);
    EXPECT_TRUE(picker->isEnabled());
    picker->setCurrentIndex(2);
    EXPECT_EQ(model->settings().language, "en");
}

TEST(SetupWizard, CheckMarksStayUsableInPreviewAndFollowTheClipboardSetting) {
    auto model = setup_test::preview();
    auto* wizard = new SetupWizard(*model);
    setup_test::Window w(wizard);
    onStep(*model, 4);
    auto checks = [&] {
        std::vector<QCheckBox*> found;
        for (auto* box : wizard->stepPage(4)->findChildren<QCheckBox*>())
            if (box->isVisibleTo(wizard)) found.push_back(box);
        return found;
    };
    ASSERT_EQ(checks().size(), 3u);
    for (QCheckBox* box : checks())
        click(box);
    EXPECT_TRUE(model->setupPointerChecked() && model->setupKeyboardChecked() &&
                model->setupClipboardChecked());
    EXPECT_TRUE(model->canAdvanceSetup());
    EXPECT_FALSE(wizard->primaryButton()->isEnabled()) << "preview";

    model->setSetupClipboardChecked(false);
    EXPECT_FALSE(model->canAdvanceSetup());
    EXPECT_FALSE(checks()[2]->isChecked()) << "the model's value is written back";
    setup_test::change(*model, [](NativeSettings& s) { s.clipboard_enabled = false; });
    ASSERT_EQ(checks().size(), 2u);
    EXPECT_TRUE(model->canAdvanceSetup()) << "two check marks finish without clipboard sync";
    EXPECT_TRUE(setup_test::showsLabel(wizard, "Synchronizacja schowka jest wyłączona. Możesz ją "
                                               "włączyć później w Klawiatura i wskaźnik."));

    // Clicking the title of a check mark toggles it too.
    for (auto* label : wizard->stepPage(4)->findChildren<QLabel*>())
        if (label->text() == checks()[0]->accessibleName())
            QTest::mouseClick(label, Qt::LeftButton);
    ui_test::settle();
    EXPECT_FALSE(model->setupPointerChecked());
}

TEST(SetupWizard, ProgressRowMarksTheCurrentStepAndSpeaksIt) {
    auto model = setup_test::preview();
    auto* wizard = new SetupWizard(*model);
    setup_test::Window w(wizard);
    onStep(*model, 1);
    const SetupProgressRow* row = wizard->progressRow();
    EXPECT_EQ(text(row->accessibleName()), "Krok 2 z 5: Parowanie");
    EXPECT_TRUE(row->findChildren<QWidget*>().empty()) << "one element without children";
    QColor current = WorkspaceTheme::accent.current();
    current.setAlphaF(0.2f);
    QColor other = WorkspaceTheme::secondary.current();
    other.setAlphaF(0.08f);
    for (int i = 0; i < SetupProgressRow::kSteps; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(row->look(i).bold, i == 1);
        EXPECT_EQ(row->look(i).fill, i == 1 ? current : other);
    }
    onStep(*model, 4);
    EXPECT_EQ(text(row->accessibleName()), "Krok 5 z 5: Sprawdzenie");
}

// Outside preview: the footer, the connection line and the layout editor of the third step
// against a live model with a trusted peer and a stand-in session host.
TEST(SetupWizard, FooterAndConnectionLineFollowTheModel) {
    NativeSettings settings = app_fixture::settledSettings();
    settings.setup_completed = false;
    settings.setup_step = 0;
    app_fixture::ReadyModel r(settings);
    MacAppModel& m = *r.model;
    auto* wizard = new SetupWizard(m);
    setup_test::Window w(wizard);

    // Step 0: nothing to go back to.
    EXPECT_EQ(wizard->shownStep(), 0);
    EXPECT_FALSE(wizard->backButton()->isEnabled());
    EXPECT_TRUE(wizard->laterButton()->isEnabled());
    click(wizard->primaryButton());
    EXPECT_EQ(wizard->shownStep(), 1);
    click(wizard->backButton());
    EXPECT_EQ(wizard->shownStep(), 0);
    EXPECT_EQ(m.settings().setup_step, 0);
    click(wizard->primaryButton());
    click(wizard->primaryButton());

    // Step 2, not connected: the model's status, the clock and the connect button.
    ASSERT_EQ(wizard->shownStep(), 2);
    EXPECT_FALSE(wizard->primaryButton()->isEnabled());
    auto* page = wizard->stepPage(2);
    SetupConnectionRow* line = wizard->connectionRow(2);
    EXPECT_EQ(line->label()->symbol()->name(), "clock");
    EXPECT_EQ(text(line->label()->title()->text()), m.status());
    click(button(page, "Połącz urządzenia"));
    ASSERT_NE(r.h.lastHost(), nullptr);
    EXPECT_TRUE(m.sessionBusy());
    EXPECT_NE(button(page, "Oczekiwanie na połączenie…"), nullptr);

    r.h.lastHost()->snapshot(MacAppModel::previewSession(m.publicID(), r.peer));
    ui_test::settle();
    EXPECT_EQ(line->label()->symbol()->name(), "checkmark.circle");
    EXPECT_EQ(text(line->label()->title()->text()), "Połączono z zaufanym urządzeniem");
    EXPECT_FALSE(line->connectButton()->isVisibleTo(wizard));
    click(wizard->primaryButton());

    // Step 3: an edit in the embedded layout editor holds the primary button.
    ASSERT_EQ(wizard->shownStep(), 3);
    EXPECT_EQ(text(wizard->primaryButton()->text()), "Układ jest poprawny — dalej");
    EXPECT_TRUE(wizard->primaryButton()->isEnabled());
    click(button(wizard->stepPage(3), "Edytuj układ"));
    EXPECT_TRUE(m.setupLayoutEditing());
    EXPECT_EQ(wizard->shownStep(), 3) << "the paused session still counts while editing";
    EXPECT_FALSE(wizard->primaryButton()->isEnabled());
    click(button(wizard->stepPage(3), "Zakończ edycję"));
    EXPECT_FALSE(m.setupLayoutEditing());

    // The session is paused: the step goes back by itself, and the line offers to connect.
    ASSERT_TRUE(m.settings().paused);
    EXPECT_EQ(wizard->shownStep(), 2);
    EXPECT_EQ(line->label()->symbol()->name(), "clock");
    EXPECT_TRUE(line->connectButton()->isVisibleTo(wizard));

    // A running pairing holds "Wstecz" and the primary button, not "Dokończ później".
    m.allowIncomingPairing();
    ASSERT_TRUE(m.pairingBusy());
    ui_test::settle();
    EXPECT_FALSE(wizard->backButton()->isEnabled());
    EXPECT_FALSE(wizard->primaryButton()->isEnabled());
    EXPECT_TRUE(wizard->laterButton()->isEnabled());
    m.cancelPairing();
    r.h.lastHost()->finish();
    r.h.drain();

    // A parent's disabling wins over every later sync.
    wizard->setEnabled(false);
    m.setMessage("x");
    wizard->sync();
    for (QAbstractButton* b : wizard->findChildren<QAbstractButton*>())
        EXPECT_FALSE(b->isEnabled()) << text(b->text());
    wizard->setEnabled(true);

    m.openSetupWizard();
    ASSERT_TRUE(m.setupVisible());
    click(wizard->laterButton());
    EXPECT_FALSE(m.setupVisible());
}

TEST(SetupWizard, RendersEveryStepTidily) {
    for (int step = 0; step < 5; ++step) {
        setup_test::renderAll(
            "setup-wizard-step" + std::to_string(step),
            [step](MacAppModel& model) {
                onStep(model, step);
                if (step == 4) model.setSetupPointerChecked(true);
            },
            [](MacAppModel& model) { return new SetupWizard(model); });
    }
}
