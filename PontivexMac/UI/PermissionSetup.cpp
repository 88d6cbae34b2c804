/*
 * Builds the permission block: a header, one PermissionRow per privacy permission, a footnote, and
 * a disclosure that shows or hides a section for revealing the running application. Each row's
 * button runs its request closure, which asks the model for that permission. The model's change
 * notifications call sync, which reads the two grant flags and the preview flag back into the
 * header and the rows. The disclosure's open state belongs only to the view, so it keeps working
 * while preview disables every button that would reach the model.
 */
#include "UI/PermissionSetup.hpp"

#include <functional>
#include <string>

#include <QHBoxLayout>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include "App/MacAppModel.hpp"
#include "AppAPI/L10n.hpp"
#include "UI/SetupControls.hpp"
#include "UI/Symbols.hpp"
#include "UI/WorkspaceControls.hpp"
#include "UI/WorkspaceTheme.hpp"

using namespace WorkspaceTheme;

namespace {

constexpr int kSpacing = 14;
constexpr int kRowPadding = 12;
constexpr int kRowSpacing = 12;
constexpr int kRowTextSpacing = 5;
constexpr int kRowMinimumGap = 8;
constexpr double kRowRadius = 10;
constexpr double kRowTint = 0.05;
constexpr int kStatusSymbolSide = 18;
constexpr int kFallbackSpacing = 10;
constexpr int kFallbackTopPadding = 8;

} // namespace

PermissionRow::PermissionRow(std::string_view name, const std::string& explanation,
                             std::string_view requestLabel, std::function<void()> request)
    : name_(name), requestLabel_(requestLabel) {
    // Padding on all four sides keeps the symbol, texts and button inside the tinted rounded
    // background that paintEvent fills over the whole rect.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kRowPadding, kRowPadding, kRowPadding, kRowPadding);
    row->setSpacing(kRowSpacing);

    symbol_ = new SymbolView("circle", kStatusSymbolSide, secondary);
    // The two-pixel top margin nudges the symbol down beside the title, and the stretch below
    // keeps it at the top when the explanation wraps to several lines.
    auto* symbolColumn = new QVBoxLayout;
    symbolColumn->setContentsMargins(0, 2, 0, 0);
    symbolColumn->addWidget(symbol_);
    symbolColumn->addStretch();
    row->addLayout(symbolColumn);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(kRowTextSpacing);
    auto* title = new ThemedLabel(localized(name), TextStyle::body);
    title->setFont(WorkspaceTheme::font(13, QFont::DemiBold));
    texts->addWidget(title);
    texts->addWidget(
        wrappedLabel(QString::fromStdString(explanation), TextStyle::caption, secondary));
    // Both state lines are built up front and sync only switches which one is visible, so a change
    // of grant never rebuilds the layout.
    granted_ = new ThemedLabel(localized("Włączone"), TextStyle::caption, success);
    missing_ = new ThemedLabel(localized("Wymaga Twojej zgody na tym pulpicie"), TextStyle::caption,
                               secondary);
    texts->addWidget(granted_);
    texts->addWidget(missing_);
    // Stretch factor 1 gives the texts all the spare width, so the button keeps its natural width
    // and the explanation wraps instead of squeezing it.
    row->addLayout(texts, 1);
    row->addSpacing(kRowMinimumGap);

    button_ = new WorkspaceButton(localized(requestLabel));
    // The request is moved into the slot's closure, so each click runs the caller's action; the
    // row itself never touches the model.
    connect(button_, &QPushButton::clicked, this, [request = std::move(request)] { request(); });
    auto* buttonColumn = new QVBoxLayout;
    buttonColumn->setContentsMargins(0, 1, 0, 0);
    buttonColumn->addWidget(button_);
    buttonColumn->addStretch();
    row->addLayout(buttonColumn);
}

void PermissionRow::sync(bool granted, bool preview) {
    symbol_->set(granted ? "checkmark.circle.fill" : "circle", granted ? success : secondary);
    granted_->setVisible(granted);
    missing_->setVisible(!granted);
    // Granted, the button only opens the permission's settings.
    const std::string_view label = granted ? L10n::key("Ustawienia") : requestLabel_;
    button_->setText(localized(label));
    button_->setAccessibleName(QString::fromStdString(
        L10n::format("Ustawienia: {0}", {L10n::text(granted ? name_ : requestLabel_)})));
    // In preview the button keeps its label but cannot be pressed, whether the permission is
    // granted or not.
    button_->setEnabled(!preview);
}

QString PermissionRow::state() const {
    // isVisibleTo(this) asks about visibility relative to the row, so the answer follows sync's
    // last call even while the row or its window is hidden.
    return granted_->isVisibleTo(this) ? granted_->text() : missing_->text();
}

void PermissionRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The background is the accent colour at five percent opacity, read on each repaint, so the
    // row follows the current theme's accent.
    QColor tint = accent.current();
    tint.setAlphaF(float(kRowTint));
    p.setPen(Qt::NoPen);
    p.setBrush(tint);
    p.drawRoundedRect(QRectF(rect()), kRowRadius, kRowRadius);
}

PermissionSetup::PermissionSetup(MacAppModel& model, bool showFallback, QWidget* parent)
    : QWidget(parent), model_(model) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(kSpacing);

    header_ = new SymbolLabel("lock.shield", {}, TextStyle::headline);
    column->addWidget(header_);
    column->addWidget(wrappedLabel(
        localized("Stan uprawnień zgłasza pulpit. Przycisk prosi pulpit o brakującą zgodę."),
        TextStyle::callout, secondary));

    // Each request closure captures this and goes through model_, so a click asks the model rather
    // than the system directly.
    accessibility_ =
        new PermissionRow(L10n::key("Dostępność"), PermissionGuide::accessibility(),
                          L10n::key("Włącz Dostępność"), [this] { model_.requestAccessibility(); });
    inputMonitoring_ = new PermissionRow(
        L10n::key("Monitorowanie wprowadzania"), PermissionGuide::inputMonitoring(),
        L10n::key("Włącz Monitorowanie wprowadzania"), [this] { model_.requestInputMonitoring(); });
    column->addWidget(accessibility_);
    column->addWidget(inputMonitoring_);
    column->addWidget(wrappedLabel(QString::fromStdString(PermissionGuide::footnote()),
                                   TextStyle::caption, secondary));

    disclosure_ = new QToolButton;
    disclosure_->setText(localized("Gdzie jest uruchomiona kopia Korvan?"));
    disclosure_->setFont(WorkspaceTheme::font(TextStyle::callout));
    disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    disclosure_->setAutoRaise(true);
    column->addWidget(disclosure_, 0, Qt::AlignLeft);

    fallback_ = new QWidget;
    auto* fallback = new QVBoxLayout(fallback_);
    fallback->setContentsMargins(0, kFallbackTopPadding, 0, 0);
    fallback->setSpacing(kFallbackSpacing);
    fallback->addWidget(wrappedLabel(localized("Pokażemy folder uruchomionej kopii aplikacji w "
                                               "menedżerze plików. Autostart uruchamia właśnie tę "
                                               "kopię."),
                                     TextStyle::callout));
    reveal_ = new WorkspaceButton(localized("Pokaż Korvan w menedżerze plików"));
    connect(reveal_, &QPushButton::clicked, this, [this] { model_.revealApplication(); });
    fallback->addWidget(reveal_, 0, Qt::AlignLeft);
    fallback->addWidget(wrappedLabel(localized("Uruchamiaj Korvan zawsze z tego samego miejsca."),
                                     TextStyle::caption, secondary));
    column->addWidget(fallback_);
    // Only the view's own state: the section opens and closes also in preview.
    connect(disclosure_, &QToolButton::clicked, this,
            [this] { setFallbackShown(!fallbackShown()); });
    // Called after the disclosure is connected, this sets the arrow and the section's visibility
    // from the constructor's argument before the first paint.
    setFallbackShown(showFallback);

    // Any model property change resyncs the whole block; the direct sync after it fills the
    // controls before the first notification arrives.
    observation_ = model_.observeAll([this](AppProperty) { sync(); });
    sync();
}

bool PermissionSetup::fallbackShown() const {
    return fallbackShown_;
}

// The flag, the arrow and the section's visibility are changed only here and together, so
// fallbackShown matches what the disclosure shows.
void PermissionSetup::setFallbackShown(bool shown) {
    fallbackShown_ = shown;
    disclosure_->setArrowType(shown ? Qt::DownArrow : Qt::RightArrow);
    fallback_->setVisible(shown);
}

void PermissionSetup::sync() {
    // The header reads ready only when both permissions are granted; either one missing keeps the
    // request title.
    const bool ready = model_.accessibility() && model_.inputMonitoring();
    header_->set("lock.shield", ready ? localized("Uprawnienia gotowe")
                                      : localized("Zezwól Korvan na sterowanie"));
    accessibility_->sync(model_.accessibility(), model_.preview());
    inputMonitoring_->sync(model_.inputMonitoring(), model_.preview());
    reveal_->setEnabled(!model_.preview());
}
