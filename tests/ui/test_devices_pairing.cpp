// The pairing sheet: what each stage shows, the answers and cancellation going to the model,
// dismissal cancelling a real pairing on a live model, and renderings.
#include <gtest/gtest.h>

#include "UI/PairingPanel.hpp"
#include "app_model_fixture.hpp"
#include "page_fixture.hpp"

namespace {

// A 64-character peer id; the stage test finds the label whose whole text equals it to check that
// the peer's id is shown and selectable.
const std::string kB(64, 'B');
// The exact waiting text for stage "listening", also compared against a real receiving-side
// pairing below.
const std::string kListening = "Na drugim Macu wybierz ten komputer w Urządzeniach i kliknij "
                               "Sparuj. Okno zamknie się po dwóch minutach.";
// Waiting text for every other stage that is not "compare", including the empty state the model
// resets to after a cancellation.
const std::string kWaiting = "Oczekiwanie na drugie urządzenie…";

// The sheet alone in a window of its own size, as the dashboard presents it.
struct Sheet {
    QWidget window;
    PairingPanel* panel;

    // Zero margins make the window's size follow the panel's sizeHint alone, so fit() can size it
    // exactly.
    explicit Sheet(MacAppModel& model) {
        WorkspaceTheme::apply(&window);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        panel = new PairingPanel(model);
        layout->addWidget(panel);
        window.show();
        fit();
    }
    // Settles twice: first so the panel's new content updates its sizeHint, then so the layout
    // finishes after the resize, before anything is checked.
    void fit() {
        ui_test::settle();
        window.resize(panel->sizeHint());
        ui_test::settle();
    }
    // Returns the first visible button with exactly this label; hidden ones are skipped, so
    // nullptr means the stage does not offer that answer.
    QAbstractButton* button(const std::string& label) const {
        for (auto* b : window.findChildren<QAbstractButton*>())
            if (b->text().toStdString() == label && b->isVisibleTo(&window)) return b;
        return nullptr;
    }
    // False both when no child is named "progress" and when it exists but is hidden.
    bool spinning() const {
        auto* indicator = window.findChild<QWidget*>(QStringLiteral("progress"));
        return indicator && indicator->isVisibleTo(&window);
    }
};

// Stages match exactly: "Compare" falls to the waiting view, and "12AB" gives four tiles.
TEST(PairingPanel, EachStageShowsItsContent) {
    auto model = ui_test::previewModel();
    Sheet sheet(*model);
    struct Case {
        PairViewState state;
        bool comparing;
        const char* waiting; // the text beside the progress indicator
        const char* code;    // the tiles, in order
    };
    const Case cases[] = {
        {{"compare", "123456", kB}, true, "", "123456"},
        {{"compare", "12AB", kB}, true, "", "12AB"}, // not validated here: one tile each
        {{"listening", "", ""}, false, kListening.c_str(), ""},
        {{"starting", "", ""}, false, kWaiting.c_str(), ""},
        {{"", "", ""}, false, kWaiting.c_str(), ""},
        {{"Compare", "123456", kB}, false, kWaiting.c_str(), ""}, // exact comparison
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state.stage + " " + c.state.code);
        model->setPairing(c.state);
        sheet.fit();
        EXPECT_EQ(sheet.panel->comparison()->isVisibleTo(&sheet.window), c.comparing);
        // The comparison and the progress indicator never show together in any case here.
        EXPECT_EQ(sheet.spinning(), !c.comparing);
        if (c.comparing) {
            EXPECT_EQ(sheet.panel->codeShown().toStdString(), c.code);
            EXPECT_NE(sheet.button("Kody są identyczne"), nullptr);
        } else {
            EXPECT_EQ(sheet.panel->waitingText().toStdString(), c.waiting);
            EXPECT_EQ(sheet.button("Kody są identyczne"), nullptr);
        }
        // Cancelling is offered in every stage, and no button is ever disabled.
        ASSERT_NE(sheet.button("Anuluj parowanie"), nullptr);
        for (auto* b : sheet.window.findChildren<QAbstractButton*>())
            EXPECT_TRUE(b->isEnabled());
        ui_test::expectTidy(sheet.window);
    }

    // Only the confirming answer takes the primary look.
    model->setPairing({"compare", "123456", kB});
    sheet.fit();
    // All three answers must exist as WorkspaceButton in the compare stage; the cast fails the
    // test otherwise.
    for (const char* label : {"Kody różnią się", "Kody są identyczne", "Anuluj parowanie"}) {
        auto* button = dynamic_cast<WorkspaceButton*>(sheet.button(label));
        ASSERT_NE(button, nullptr) << label;
        EXPECT_EQ(button->primary(), std::string(label) == "Kody są identyczne") << label;
    }
    bool peerShown = false;
    // Only the last label whose text is the peer id decides the result.
    for (auto* label : sheet.window.findChildren<QLabel*>())
        if (label->text().toStdString() == kB)
            peerShown = label->textInteractionFlags() & Qt::TextSelectableByMouse;
    EXPECT_TRUE(peerShown) << "the peer's id, selectable";
}

// Both paths must reset the model's pairing to a default PairViewState, which the panel then shows
// as kWaiting.
TEST(PairingPanel, CancelAndEscapeCancelPairingThroughTheModel) {
    auto model = ui_test::previewModel();
    Sheet sheet(*model);
    for (const char* how : {"button", "escape"}) {
        SCOPED_TRACE(how);
        // Set again on each pass because the previous cancellation cleared it.
        model->setPairing({"compare", "123456", kB});
        if (std::string(how) == "button") {
            QTest::mouseClick(sheet.button("Anuluj parowanie"), Qt::LeftButton);
        } else {
            sheet.panel->setFocus();
            QTest::keyClick(sheet.panel, Qt::Key_Escape);
        }
        ui_test::settle();
        EXPECT_EQ(model->pairing(), PairViewState{}); // the model's cancellation resets it
        EXPECT_EQ(sheet.panel->waitingText().toStdString(), kWaiting);
    }
}

// A real receiving-side pairing: the sheet follows it to "listening", and dismissing the sheet
// ends the attempt without granting anything.
TEST(PairingPanel, DismissingCancelsARunningPairing) {
    // A real model: allowIncomingPairing proceeds asynchronously, so waitFor drives the harness
    // until the stage reaches "listening".
    app_fixture::ReadyModel ready;
    auto& model = *ready.model;
    Sheet sheet(model);
    model.allowIncomingPairing();
    ASSERT_TRUE(model.pairingBusy());
    ASSERT_TRUE(
        app_fixture::waitFor([&] { return model.pairing().stage == "listening"; }, {&ready.h}));
    ui_test::settle();
    EXPECT_EQ(sheet.panel->waitingText().toStdString(), kListening);

    // After dismissing, the message must say no access was granted and the peer list keeps only
    // the one peer it had.
    sheet.panel->dismiss();
    EXPECT_TRUE(app_fixture::waitFor([&] { return !model.pairingBusy(); }, {&ready.h}));
    EXPECT_EQ(model.message(),
              "Parowanie anulowane, odrzucone, wygasło lub nie powiodło się. Nie nadano dostępu.");
    EXPECT_EQ(model.peers().size(), 1u);
}

// A fresh Sheet per state, made after setPairing so it is sized for that state from the start;
// each rendering is named by stage and look.
TEST(PairingPanel, EveryLookIsTidy) {
    ui_test::forEachLook([](const std::string& look) {
        auto model = ui_test::previewModel();
        for (const PairViewState& state :
             {PairViewState{"compare", "123456", kB}, PairViewState{"listening", "", ""},
              PairViewState{"starting", "", ""}}) {
            model->setPairing(state);
            Sheet sheet(*model);
            ui_test::render(sheet.window, "pairing-" + state.stage + "-" + look);
            ui_test::expectTidy(sheet.window);
        }
    });
}

} // namespace
