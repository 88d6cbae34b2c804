// The diagnostics panel: its rows on an idle, a controlling and a receiving session, the metric
// tiles, and the export through the save dialog (opened without blocking).
#include <gtest/gtest.h>

#include <QFileDialog>
#include <QPushButton>
#include <QVBoxLayout>

#include "App/DiagnosticsExport.hpp"
#include "Platform/TemporaryDirectory.hpp"
#include "UI/DiagnosticsPanel.hpp"
#include "UI/WorkspaceTheme.hpp"
#include "app_model_fixture.hpp"
#include "ui_support.hpp"

namespace fs = std::filesystem;
using app_fixture::Harness;

namespace {

// Fixture that hosts one DiagnosticsPanel over a preview model in a themed 640 x 900 window, and
// settles pending events so each test starts from a laid-out panel.
struct Panel {
    Harness h;
    // Declared after the harness so that h is already constructed when its services are handed to
    // the preview model.
    std::shared_ptr<MacAppModel> model = MacAppModel::makePreview({}, h.services());
    QWidget window;
    DiagnosticsPanel* panel;

    Panel() {
        window.resize(640, 900);
        WorkspaceTheme::apply(&window);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        // The panel has no parent until addWidget, which reparents it to the window, so the window
        // deletes it.
        panel = new DiagnosticsPanel(model);
        layout->addWidget(panel);
        window.show();
        ui_test::settle();
    }
    ~Panel() {
        // Shuts the model down with an empty completion, then drains the harness so its queued
        // work runs while every member is still alive.
        model->shutdown([] {});
        h.drain();
    }
};

} // namespace

TEST(DiagnosticsPanel, IdleSessionShowsNoConnectionAndDashes) {
    Panel p;
    // A default-constructed snapshot: the rows below read it as no connection, local routing, no
    // display, no error and zero reconnections.
    p.model->applySessionSnapshot(SessionSnapshot{});
    ui_test::settle();
    const auto v = [&](std::string_view label) { return p.panel->value(label).toStdString(); };
    EXPECT_EQ(v("Produkt"), "Korvan by Brennholt");
    EXPECT_EQ(v("TLS"), "Brak połączenia");
    EXPECT_EQ(v("Protokół"), "1");
    EXPECT_EQ(v("Routing"), "Lokalnie");
    EXPECT_EQ(v("Wybrany monitor"), "Brak");
    EXPECT_EQ(v("Ostatni błąd"), "Brak");
    EXPECT_EQ(v("Ponowne połączenia"), "0");
    // RTT shows two decimals and the pipeline stages three; with receiving false the sending
    // stages show numbers and Receive → inject shows a dash.
    EXPECT_EQ(v("RTT"), "0.00 ms");
    EXPECT_EQ(v("Capture → queue"), "0.000 ms");
    EXPECT_EQ(v("Receive → inject"), "—");
    // The version row must begin with the exact build version followed by " (build ": the first
    // match of that text has to sit at the version's length.
    EXPECT_EQ(v("Wersja aplikacji").find(" (build "),
              AppBuildInformation::current().version.size());
    // forceAppearance is process-wide, so it is reset after the loop and later tests see the
    // system appearance again.
    for (const bool dark : {false, true}) {
        WorkspaceTheme::forceAppearance(dark ? WorkspaceTheme::Appearance::dark
                                             : WorkspaceTheme::Appearance::light);
        WorkspaceTheme::apply(&p.window);
        ui_test::render(p.window, dark ? "diagnostics-idle-dark" : "diagnostics-idle-light");
        ui_test::expectTidy(p.window);
    }
    WorkspaceTheme::forceAppearance(std::nullopt);
}

TEST(DiagnosticsPanel, ControllingAndReceivingSidesShowTheirOwnLatencies) {
    Panel p;
    // Starts from the model's own snapshot so only the fields set below differ from it.
    SessionSnapshot s = p.model->session();
    s.connected = true;
    s.remote = true;
    s.receiving = false;
    s.rttMs = 1.234;
    s.captureToQueueMs = 0.0421;
    s.queueToSendMs = 0.5;
    s.receiveToInjectMs = 0.25;
    s.selectedDisplay = "S24R35x";
    s.lastError = "timed out";
    s.eventsPerSecond = 118.26;
    s.eventRates = {100.04, 2, 3.25, 12};
    p.model->applySessionSnapshot(s);
    // Values are read without settling, so these expectations hold only if the panel updates
    // inside applySessionSnapshot.
    const auto v = [&](std::string_view label) { return p.panel->value(label).toStdString(); };
    EXPECT_EQ(v("TLS"), "Uwierzytelniono sparowane urządzenie");
    EXPECT_EQ(v("Routing"), "Mac → Windows");
    // 1.234 rounds to "1.23" at two decimals, and 0.0421 to "0.042" at three.
    EXPECT_EQ(v("RTT"), "1.23 ms");
    EXPECT_EQ(v("Capture → queue"), "0.042 ms");
    EXPECT_EQ(v("Queue → send"), "0.500 ms");
    EXPECT_EQ(v("Receive → inject"), "—");
    EXPECT_EQ(v("Wybrany monitor"), "S24R35x");
    EXPECT_EQ(v("Ostatni błąd"), "timed out");
    // Compared through the default QLocale with one decimal, so 118.26 becomes "118.3" with that
    // locale's decimal separator.
    EXPECT_EQ(p.panel->value("Zdarzenia / s"), QLocale().toString(118.26, 'f', 1));
    ui_test::render(p.window, "diagnostics-controlling");
    ui_test::expectTidy(p.window);

    // Switching to the receiving side reverses the routing row and swaps which latency rows show
    // numbers and which show a dash.
    s.remote = false;
    s.receiving = true;
    p.model->applySessionSnapshot(s);
    EXPECT_EQ(v("Routing"), "Windows → Mac");
    EXPECT_EQ(v("Capture → queue"), "—");
    EXPECT_EQ(v("Queue → send"), "—");
    EXPECT_EQ(v("Receive → inject"), "0.250 ms");
}

TEST(DiagnosticsPanel, ExportGoesThroughTheSaveDialog) {
    Panel p;
    // Created empty, so any file the export writes, or a cancel fails to avoid writing, shows up
    // in fs::is_empty.
    auto scratch = platform::TemporaryDirectory::create("px-diag-");
    ASSERT_TRUE(scratch);
    p.panel->exportButton()->click();
    QFileDialog* dialog = p.panel->saveDialog();
    // The dialog is already reachable right after the click, before any event processing.
    ASSERT_NE(dialog, nullptr); // open() returned at once
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_TRUE(dialog->isVisible());

    // Cancelling writes nothing and leaves the message alone.
    p.model->setMessage("earlier");
    dialog->reject();
    ui_test::settle();
    EXPECT_EQ(p.model->message(), "earlier");
    EXPECT_TRUE(fs::is_empty(scratch->path()));

    p.panel->exportButton()->click();
    dialog = p.panel->saveDialog();
    ASSERT_NE(dialog, nullptr);
    const fs::path target = scratch->path() / diagnostics::kProposedFileName;
    // Emitting fileSelected by hand drives the panel's export path without interacting with the
    // dialog itself.
    emit dialog->fileSelected(QString::fromStdString(target.string()));
    EXPECT_EQ(p.model->message(), "Diagnostyka wyeksportowana.");
    EXPECT_TRUE(fs::is_regular_file(target));
    // The dialog is still open after the manual emit, so it is closed here before the fixture is
    // torn down.
    dialog->close();
}
