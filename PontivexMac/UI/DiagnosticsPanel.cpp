/*
 * Shows the connection state, the build and the session's performance figures as a grid of
 * labelled values above four per-category rate tiles, and exports them as JSON through a save
 * dialog. The constructor builds one value label per kRows entry and keeps it in rows_ in the same
 * order. sync() then fills rows_ by index from a parallel array read from the model. It runs once
 * at the end of the constructor and again on every model property change. value() finds a row by
 * its untranslated label, and exportDiagnostics() keeps at most one save dialog open at a time.
 */
#include "UI/DiagnosticsPanel.hpp"

#include <cstdio>

#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>

#include "App/AppBuildInformation.hpp"
#include "App/DiagnosticsExport.hpp"
#include "App/MacAppModel.hpp"
#include "AppAPI/L10n.hpp"
#include "UI/Localized.hpp"
#include "UI/PageSupport.hpp"
#include "UI/WorkspaceControls.hpp"

namespace {

using WorkspaceTheme::TextStyle;

// Shown in the latency rows that do not apply to the current direction.
constexpr const char* kNoValue = "—";

QString oneDigit(double value) {
    return QLocale().toString(value, 'f', 1);
}

// Formats with snprintf rather than QLocale, so the printf-style format sets the digits; "%.2f ms"
// with 3.456 gives "3.46 ms". Output longer than 63 bytes is cut off.
QString milliseconds(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof(text), format, value);
    return QString::fromUtf8(text);
}

// The rows in order; labels written as they are are not localised.
struct RowLabel {
    std::string_view text;
    // False for the technical labels, which are shown through qtText as written instead of going
    // through localized.
    bool localised;
};
// The order here is the order of the grid and of the values array in sync(): entry i is filled
// from values[i], so a row added here needs its value at the same index there.
constexpr RowLabel kRows[] = {
    {L10n::key("Produkt"), true},
    {L10n::key("Wersja aplikacji"), true},
    {L10n::key("Data kompilacji (UTC)"), true},
    {"TLS", false},
    {L10n::key("Stan sesji"), true},
    {L10n::key("Ponowne połączenia"), true},
    {L10n::key("Protokół"), true},
    {L10n::key("Schowek"), true},
    {L10n::key("Routing"), true},
    {L10n::key("Wybrany monitor"), true},
    {L10n::key("Zdarzenia / s"), true},
    {"RTT", false},
    {"Capture → queue", false},
    {"Queue → send", false},
    {"Receive → inject", false},
    {L10n::key("Ostatni błąd"), true},
};

// Same order as the rates array in sync(): pointer, buttons, scrolling, keyboard.
constexpr std::string_view kTileTitles[] = {L10n::key("Wskaźnik"), L10n::key("Przyciski"),
                                            L10n::key("Przewijanie"), L10n::key("Klawiatura")};

} // namespace

DiagnosticsPanel::DiagnosticsPanel(std::shared_ptr<MacAppModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(26, 26, 26, 26);
    column->setSpacing(16);

    auto* title = new ThemedLabel(localized("Stan połączenia"), TextStyle::title2);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    column->addWidget(title);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(30);
    grid->setVerticalSpacing(12);
    int line = 0;
    // Each row keeps its key (row.text) and its value label, so value() can look a row up by the
    // Polish key whatever language is shown.
    for (const RowLabel& row : kRows) {
        auto* label = new ThemedLabel(row.localised ? localized(row.text) : qtText(row.text),
                                      TextStyle::body, WorkspaceTheme::secondary);
        auto* value = new ThemedLabel(QString(), TextStyle::body);
        grid->addWidget(label, line, 0, Qt::AlignLeft);
        grid->addWidget(value, line, 1, Qt::AlignLeft);
        rows_.push_back({row.text, value});
        ++line;
    }
    // An empty third column takes all the spare width, so the label and value columns keep their
    // natural widths and stay packed to the left.
    grid->setColumnStretch(2, 1);
    column->addLayout(grid);

    column->addWidget(new Divider(Qt::Horizontal));

    column->addWidget(
        new ThemedLabel(localized("Kategorie zdarzeń / s · bieżąca sesja"), TextStyle::headline));
    auto* tiles = new QHBoxLayout;
    for (int i = 0; i < 4; ++i) {
        tiles_[i] = new MetricTile(QString(), localized(kTileTitles[i]));
        tiles->addWidget(tiles_[i]);
    }
    column->addLayout(tiles);

    auto caption = [](std::string_view text) {
        auto* label =
            new ThemedLabel(localized(text), TextStyle::caption, WorkspaceTheme::secondary);
        label->setWordWrap(true);
        return label;
    };
    column->addWidget(caption(
        L10n::key("Agregaty przekazywanego wejścia; odświeżane co 5 sekund, zerowane przy nowym "
                  "uruchomieniu sesji. Bez wartości klawiszy i historii.")));
    exportButton_ = new WorkspaceButton(localized("Eksportuj diagnostykę…"));
    connect(exportButton_, &QPushButton::clicked, this, [this] { exportDiagnostics(); });
    column->addWidget(exportButton_, 0, Qt::AlignLeft);
    column->addWidget(caption(L10n::key(
        "Eksport zawiera stan i agregaty wydajności. Kody parowania, klucze oraz treść wejścia "
        "są wyłączone z diagnostyki.")));
    column->addStretch(1);

    // Every model property change triggers a full re-read, and the call after it fills the labels
    // before any change arrives.
    observer_ = model_->observeAll([this](AppProperty) { sync(); });
    sync();
}

void DiagnosticsPanel::sync() {
    const MacAppModel& m = *model_;
    const SessionSnapshot& s = m.session();
    const AppBuildInformation& build = AppBuildInformation::current();
    const auto orNone = [](const std::string& text) {
        return text.empty() ? localized("Brak") : QString::fromStdString(text);
    };
    // One entry per kRows row, in the same order. The connection flag fills the "TLS" row, and the
    // phase title fills "Stan sesji".
    const QString values[] = {
        qtText(ProductBrand::attribution),
        QString::fromStdString(build.summary()),
        QString::fromStdString(build.buildDateUtc),
        s.connected ? localized("Uwierzytelniono sparowane urządzenie")
                    : localized("Brak połączenia"),
        QString::fromStdString(title(m.connectionPhase())),
        QString::number(s.reconnectCount),
        QStringLiteral("1"),
        localized(s.clipboardStatus),
        s.receiving ? QStringLiteral("Windows → Mac")
                    : (s.remote ? QStringLiteral("Mac → Windows") : localized("Lokalnie")),
        orNone(s.selectedDisplay),
        oneDigit(s.eventsPerSecond),
        milliseconds("%.2f ms", s.rttMs),
        s.receiving ? QString(kNoValue) : milliseconds("%.3f ms", s.captureToQueueMs),
        s.receiving ? QString(kNoValue) : milliseconds("%.3f ms", s.queueToSendMs),
        s.receiving ? milliseconds("%.3f ms", s.receiveToInjectMs) : QString(kNoValue),
        orNone(s.lastError),
    };
    // Relies on values having at least as many entries as rows_, which both lists give by having
    // one entry per kRows item.
    for (std::size_t i = 0; i < rows_.size(); ++i)
        rows_[i].value->setText(values[i]);
    const double rates[] = {s.eventRates.pointer, s.eventRates.buttons, s.eventRates.scrolling,
                            s.eventRates.keyboard};
    for (int i = 0; i < 4; ++i)
        tiles_[i]->setValue(oneDigit(rates[i]));
}

// Compares string contents, so any view with the same text as the key matches. An unknown label
// gives an empty QString.
QString DiagnosticsPanel::value(std::string_view label) const {
    for (const Row& row : rows_)
        if (row.label == label) return row.value->text();
    return {};
}

void DiagnosticsPanel::exportDiagnostics() {
    // While a dialog is still open it is only brought to the front. QPointer clears itself once
    // WA_DeleteOnClose deletes the dialog, so the next call opens a new one.
    if (saveDialog_) return saveDialog_->raise();
    auto* dialog = new QFileDialog(this);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setNameFilter(QStringLiteral("JSON (*.json)"));
    dialog->setDefaultSuffix(QStringLiteral("json"));
    dialog->selectFile(QString::fromUtf8(diagnostics::kProposedFileName));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& file) {
        // An empty selection writes nothing.
        if (!file.isEmpty()) diagnostics::exportTo(*model_, file.toStdString());
    });
    saveDialog_ = dialog;
    // open() shows the dialog window-modal and returns at once; the export happens later in the
    // fileSelected handler.
    dialog->open();
}
