/*
 * Builds the five-step first-run guide and keeps it in line with the app model. The constructor
 * localises the step titles, builds every page up front in step order, wires the footer buttons
 * and check boxes straight to model calls, then subscribes to all model changes and syncs once.
 * Each sync reads the model's step, readiness, session and check states and rewrites the whole
 * view; a change reported during a sync makes that sync run again instead of nesting.
 * SetupProgressRow paints its circles itself, and three SetupConnectionRow instances each read the
 * session on their own sync.
 */
#include "UI/SetupWizard.hpp"

#include <algorithm>
#include <string>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QMessageBox> // DevicesPanel keeps a pointer to its alert
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "App/MacAppModel.hpp"
#include "AppAPI/L10n.hpp"
#include "UI/DevicesPanel.hpp"
#include "UI/LayoutEditor.hpp"
#include "UI/Onboarding.hpp"
#include "UI/PermissionSetup.hpp"
#include "UI/SetupControls.hpp"
#include "UI/WorkspaceControls.hpp"
#include "UI/WorkspaceTheme.hpp"

using namespace WorkspaceTheme;

namespace {

constexpr int kPageSpacing = 22;
constexpr int kCardPadding = 20;
constexpr int kCardSpacing = 16;
constexpr int kConnectionSpacing = 10;
constexpr int kCheckSpacing = 8;
constexpr int kTitleSize = 27;
constexpr double kCurrentFill = 0.2;
constexpr double kOtherFill = 0.08;
// Index of the last step (4); sync shows it for any step the model reports outside 0 to 3.
constexpr int kLastStep = SetupProgressRow::kSteps - 1;

// The product line under the title is a name, never translated.
constexpr const char* kSubtitle = "Korvan by Brennholt · Mac ↔ Mac / Windows";

// Kept as untranslated keys; the wizard constructor passes each through localized, in this order,
// which is also the page order.
constexpr std::array<std::string_view, SetupProgressRow::kSteps> kStepTitles{
    L10n::key("Przygotowanie"), L10n::key("Parowanie"),   L10n::key("Połączenie"),
    L10n::key("Ekrany"),        L10n::key("Sprawdzenie"),
};

ThemedLabel* stepTitle(const QString& text) {
    auto* title = wrappedLabel(text, TextStyle::title2);
    // Overrides the title2 style's font with a fixed 17-pixel bold face.
    title->setFont(WorkspaceTheme::font(17, QFont::Bold));
    return title;
}

// A check box whose long title wraps: the box, and beside it a label that clicks it.
class CheckTitle : public ThemedLabel {
public:
    // Keeps only a pointer to the box; the box and this label sit in the same row created by
    // addCheck.
    CheckTitle(const QString& text, QCheckBox* box)
        : ThemedLabel(text, TextStyle::body), box_(box) {
        setWordWrap(true);
    }

protected:
    // The base handler runs first, then a click on the text toggles the box as a click on the box
    // itself would, emitting toggled.
    void mouseReleaseEvent(QMouseEvent* event) override {
        ThemedLabel::mouseReleaseEvent(event);
        // A disabled box is left alone, so clicking its text cannot change it either.
        if (box_->isEnabled()) box_->click();
    }

private:
    QCheckBox* box_;
};

QCheckBox* addCheck(QVBoxLayout* column, const QString& text) {
    auto* row = new QHBoxLayout;
    row->setSpacing(kCheckSpacing);
    auto* box = new WorkspaceCheckBox;
    // The box's accessible name is the full title text, since the title sits in a separate label.
    box->setAccessibleName(text);
    // Top alignment keeps the box beside the first line when the title wraps.
    row->addWidget(box, 0, Qt::AlignTop);
    row->addWidget(new CheckTitle(text, box), 1);
    column->addLayout(row);
    return box;
}

// A page of the step card: a column with the card's spacing.
QVBoxLayout* stepColumn(QWidget* page) {
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(kCardSpacing);
    return column;
}

// A step page that opens with its title and description.
QVBoxLayout* describedStep(QWidget* page, const QString& title, const QString& description) {
    auto* column = stepColumn(page);
    column->addWidget(stepTitle(title));
    column->addWidget(wrappedLabel(description, TextStyle::body));
    return column;
}

} // namespace

// ---- progress row ----

SetupProgressRow::SetupProgressRow(std::array<QString, kSteps> titles, QWidget* parent)
    : QWidget(parent), titles_(std::move(titles)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // current_ starts at 0 while the accessible name is still empty, so this call does not return
    // early: it sets the name to "Krok 1 z 5: " with the first title and requests a paint.
    setCurrent(0);
}

void SetupProgressRow::setCurrent(int step) {
    // Out-of-range steps are pinned to the ends: 7 becomes 4 and reads as step 5 of 5, -2 becomes
    // 0.
    step = std::clamp(step, 0, kSteps - 1);
    const QString name = QString::fromStdString(L10n::format(
        "Krok {0} z 5: {1}", {std::to_string(step + 1), titles_[std::size_t(step)].toStdString()}));
    // Skips the repaint only when both the step and its spoken name are unchanged.
    if (step == current_ && accessibleName() == name) return;
    current_ = step;
    setAccessibleName(name);
    update();
}

SetupProgressRow::ItemLook SetupProgressRow::look(int index) const {
    const bool current = index == current_;
    // The current step's circle uses the accent colour at 0.2 opacity; every other circle uses the
    // secondary colour at 0.08.
    QColor fill = current ? accent.current() : secondary.current();
    fill.setAlphaF(float(current ? kCurrentFill : kOtherFill));
    return {fill, current};
}

QFont SetupProgressRow::titleFont(bool bold) const {
    // Caption-sized text, switched between bold and normal weight by the caller.
    return WorkspaceTheme::font(WorkspaceTheme::font(TextStyle::caption).pixelSize(),
                                bold ? QFont::Bold : QFont::Normal);
}

// Asks for no more than the minimum, so the row is laid out only as wide as its widest title
// needs.
QSize SetupProgressRow::sizeHint() const {
    return minimumSizeHint();
}

QSize SetupProgressRow::minimumSizeHint() const {
    const QFontMetrics bold(titleFont(true));
    // Columns are equal width, sized by the widest bold title but never narrower than a circle:
    // with a widest title of 80 px the hint is 5 × 80 + 4 × 12 = 448 px wide, and 30 + 6 + line
    // height tall.
    int widest = kCircle;
    for (const QString& title : titles_)
        widest = std::max(widest, bold.horizontalAdvance(title));
    return {kSteps * widest + (kSteps - 1) * kSpacing, kCircle + kItemSpacing + bold.height()};
}

void SetupProgressRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Spare width is split evenly: at 500 px each column is (500 − 48) / 5 = 90.4 px, so step 3
    // starts at 2 × 102.4 = 204.8 and its circle at 204.8 + 30.2 = 235.
    const double column = (width() - (kSteps - 1) * kSpacing) / double(kSteps);
    for (int i = 0; i < kSteps; ++i) {
        const ItemLook item = look(i);
        const double left = i * (column + kSpacing);
        const QRectF circle(left + (column - kCircle) / 2, 0, kCircle, kCircle);
        p.setPen(Qt::NoPen);
        p.setBrush(item.fill);
        p.drawEllipse(circle);
        // The step number is drawn in the text colour over the translucent circle.
        p.setPen(text.current());
        p.setFont(WorkspaceTheme::font(TextStyle::headline));
        p.drawText(circle, Qt::AlignCenter, QString::number(i + 1));
        const QFont font = titleFont(item.bold);
        p.setFont(font);
        // The title sits just below the circle, centred in its column, bold only for the current
        // step.
        p.drawText(QRectF(left, kCircle + kItemSpacing, column, QFontMetrics(font).height()),
                   Qt::AlignHCenter | Qt::AlignTop, titles_[std::size_t(i)]);
    }
}

// ---- connection line ----

SetupConnectionRow::SetupConnectionRow(MacAppModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(kConnectionSpacing);
    label_ = new SymbolLabel("clock", {}, TextStyle::body);
    column->addWidget(label_);
    connect_ = new WorkspaceButton({}, true);
    // The button only asks the model to start a session; the label and button change when the
    // owner next calls sync.
    connect(connect_, &QPushButton::clicked, this, [this] { model_.startSession(); });
    column->addWidget(connect_, 0, Qt::AlignLeft);
}

bool SetupConnectionRow::linked() const {
    // A connected session that is paused in settings does not count as linked.
    return model_.session().connected && !model_.settings().paused;
}

void SetupConnectionRow::sync() {
    const bool isLinked = linked();
    // When linked the row shows a fixed confirmation; otherwise it shows the model's status text
    // as given.
    if (isLinked)
        label_->set("checkmark.circle", localized("Połączono z zaufanym urządzeniem"));
    else
        label_->set("clock", QString::fromStdString(model_.status()));
    // The connect button is hidden once linked and shown whenever the row is not.
    connect_->setVisible(!isLinked);
    connect_->setText(model_.sessionBusy() ? localized("Oczekiwanie na połączenie…")
                                           : localized("Połącz urządzenia"));
    // Never enabled in preview, whatever canStartSession reports.
    connect_->setEnabled(!model_.preview() && model_.canStartSession());
}

// ---- wizard ----

SetupWizard::SetupWizard(MacAppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    // Titles are localised once here and never refreshed afterwards.
    for (std::size_t i = 0; i < steps_.size(); ++i)
        steps_[i] = localized(kStepTitles[i]);

    auto* body = new QVBoxLayout(this);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(kPageSpacing);

    auto* title = new ThemedLabel(localized("Pierwsza konfiguracja"), TextStyle::largeTitle);
    title->setFont(WorkspaceTheme::font(kTitleSize, QFont::Bold));
    body->addWidget(title);
    // The product line is passed through unchanged, unlike every other text here.
    body->addWidget(new ThemedLabel(QString::fromUtf8(kSubtitle), TextStyle::body, secondary));

    // The progress row gets its own copy of the localised titles.
    progress_ = new SetupProgressRow(steps_);
    body->addWidget(progress_);

    auto* card = new WorkspaceCard;
    auto* cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(kCardPadding, kCardPadding, kCardPadding, kCardPadding);
    cardColumn->setSpacing(kCardSpacing);
    // Braced list elements are evaluated left to right, so pages are built in step order:
    // pages_[i] is step i, and the three connection rows are created for steps 2, 3 and 4 in turn.
    pages_ = {buildPreparation(), buildPairing(), buildConnection(), buildArrangement(),
              buildCheck()};
    for (QWidget* page : pages_)
        cardColumn->addWidget(page);
    body->addWidget(card);

    auto* footer = new QHBoxLayout;
    back_ = new WorkspaceButton(localized("Wstecz"));
    later_ = new WorkspaceButton(localized("Dokończ później"));
    primary_ = new WorkspaceButton({}, true);
    // The footer buttons change nothing in the view themselves; the model's change notification
    // brings the new step on screen through sync.
    connect(back_, &QPushButton::clicked, this, [this] { model_.previousSetupStep(); });
    connect(later_, &QPushButton::clicked, this, [this] { model_.finishSetupLater(); });
    connect(primary_, &QPushButton::clicked, this, [this] { model_.nextSetupStep(); });
    footer->addWidget(back_);
    footer->addWidget(later_);
    footer->addStretch();
    footer->addWidget(primary_);
    body->addLayout(footer);

    body->addWidget(wrappedLabel(localized("Postęp jest zapisywany. Dokończ później wstrzymuje "
                                           "sterowanie; nieukończony kreator wróci po uruchomieniu "
                                           "aplikacji. Awaryjny powrót: Esc × 3."),
                                 TextStyle::caption, secondary));
    body->addStretch();

    // The token kept in observation_ holds the subscription; it is taken before the first sync so
    // no change is missed.
    observation_ = model_.observeAll([this](AppProperty) { modelChanged(); });
    // Shows the model's current step at once instead of waiting for the first change.
    sync();
}

SetupConnectionRow* SetupWizard::makeConnectionRow() {
    auto* row = new SetupConnectionRow(model_);
    // Rows are stored in creation order, so the calls from steps 2, 3 and 4 land at indexes 0, 1
    // and 2, which connectionRow(step) reads as step − 2.
    connectionRows_[connectionRowCount_++] = row;
    return row;
}

QWidget* SetupWizard::buildPreparation() {
    auto* page = new QWidget;
    auto* column = stepColumn(page);
    column->addWidget(new LanguagePreferences(model_));
    column->addWidget(stepTitle(localized("Przygotuj oba komputery")));
    column->addWidget(
        wrappedLabel(localized("Otwórz Korvan na obu komputerach Mac lub Mac i Windows. "
                               "Połącz je z tą samą siecią lokalną; pozostaw obie "
                               "aplikacje otwarte."),
                     TextStyle::body));
    column->addWidget(new PermissionSetup(model_, false));
    // This desktop grants no per-application access to the local network, so there is no
    // settings pane to open: only the firewall can stand in the way.
    column->addWidget(
        wrappedLabel(localized("Ten pulpit nie wymaga zgody na dostęp do sieci lokalnej. "
                               "Sprawdź tylko, czy zapora przepuszcza Korvan."),
                     TextStyle::callout, secondary));
    // Starts as a clock with no text; sync sets it from model_.ready().
    readiness_ = new SymbolLabel("clock", {}, TextStyle::body);
    column->addWidget(readiness_);
    return page;
}

QWidget* SetupWizard::buildPairing() {
    auto* page = new QWidget;
    auto* column = describedStep(
        page, localized("Sparuj urządzenia"),
        localized("Na drugim Macu w Urządzeniach wybierz Zezwól na parowanie albo otwórz "
                  "parowanie na Windows. Tutaj wybierz komputer, porównaj kod na obu ekranach i "
                  "potwierdź zgodność w obu aplikacjach."));
    column->addWidget(new DevicesPanel(model_));
    return page;
}

QWidget* SetupWizard::buildConnection() {
    auto* page = new QWidget;
    auto* column =
        describedStep(page, localized("Połącz urządzenia"),
                      localized("Kliknij Połącz urządzenia w obu aplikacjach. Poczekaj na "
                                "uwierzytelnienie i pobranie ekranów. Parowanie samo nie "
                                "uruchamia sterowania."));
    column->addWidget(makeConnectionRow());
    column->addWidget(
        wrappedLabel(localized("Jeśli druga aplikacja oczekuje: sprawdź wybrane "
                               "urządzenie, wspólną sieć i dostęp Korvan przez zaporę "
                               "drugiego komputera."),
                     TextStyle::callout, secondary));
    return page;
}

QWidget* SetupWizard::buildArrangement() {
    auto* page = new QWidget;
    auto* column =
        describedStep(page, localized("Ustaw ekrany tak, jak stoją na biurku"),
                      localized("Sprawdź wspólne krawędzie. Jeśli zmieniasz układ, zapisz go i "
                                "zakończ edycję, a następnie połącz ponownie. Układ jest "
                                "przypisany do tej pary urządzeń."));
    column->addWidget(makeConnectionRow());
    column->addWidget(new LayoutEditor(
        model_, [] {}, [this](bool editing) { model_.setSetupLayoutEditing(editing); }));
    return page;
}

QWidget* SetupWizard::buildCheck() {
    auto* page = new QWidget;
    auto* column = stepColumn(page);
    column->addWidget(stepTitle(localized("Sprawdź działanie w obu kierunkach")));
    column->addWidget(makeConnectionRow());

    // The check marks are the user's own account of the trial: never disabled, also in preview.
    pointerChecked_ = addCheck(column, localized("Przeszedłem kursorem na drugi komputer i "
                                                 "wróciłem, używając naprzemiennie myszy i "
                                                 "touchpada."));
    keyboardChecked_ = addCheck(column, localized("Sprawdziłem kopiowanie i wklejanie: ⌘C / ⌘V "
                                                  "na Macu i Ctrl+C / Ctrl+V na Windows."));
    connect(pointerChecked_, &QCheckBox::toggled, this,
            [this](bool on) { model_.setSetupPointerChecked(on); });
    connect(keyboardChecked_, &QCheckBox::toggled, this,
            [this](bool on) { model_.setSetupKeyboardChecked(on); });

    // The clipboard check and its status sit in one container so sync can show or hide them
    // together.
    clipboardEnabled_ = new QWidget;
    auto* clipboard = stepColumn(clipboardEnabled_);
    clipboardChecked_ = addCheck(clipboard, localized("Skopiowałem nowy, przykładowy tekst i "
                                                      "wkleiłem go na drugim komputerze — w obu "
                                                      "kierunkach."));
    connect(clipboardChecked_, &QCheckBox::toggled, this,
            [this](bool on) { model_.setSetupClipboardChecked(on); });
    // Empty until sync fills in the clipboard state from the session.
    clipboardStatus_ = wrappedLabel({}, TextStyle::caption, secondary);
    clipboard->addWidget(clipboardStatus_);
    column->addWidget(clipboardEnabled_);
    // Shown instead of the clipboard container when clipboard sync is off in settings.
    clipboardDisabled_ = wrappedLabel(localized("Synchronizacja schowka jest wyłączona. Możesz ją "
                                                "włączyć później w Klawiatura i wskaźnik."),
                                      TextStyle::caption);
    column->addWidget(clipboardDisabled_);

    column->addWidget(
        wrappedLabel(localized("Potwierdzenia dotyczą Twojej próby. Kreator nie odczytuje "
                               "jej treści. Jeśli próba nie działa, pozostaw pole "
                               "odznaczone; możesz wrócić do ekranów lub dokończyć "
                               "później."),
                     TextStyle::caption, secondary));
    return page;
}

// Called for every model change through the observation taken in the constructor.
void SetupWizard::modelChanged() {
    // Showing a page can make an embedded view report back to the model, which notifies again.
    if (syncing_) {
        // The running sync sees this flag when its pass ends and runs another pass, so this change
        // is still shown without a nested sync.
        changedWhileSyncing_ = true;
        return;
    }
    sync();
}

void SetupWizard::sync() {
    // Marks the sync as running so modelChanged only records changes instead of re-entering.
    syncing_ = true;
    // Repeats until a whole pass finishes without a new model notification, so the view ends on
    // the latest state.
    do {
        changedWhileSyncing_ = false;
        const int step = model_.setupStep();
        // A step of 0 to 3 is shown as is; anything else, such as -1 or 5, shows step 4.
        const int shown = step >= 0 && step < kLastStep ? step : kLastStep;
        shown_ = shown;
        progress_->setCurrent(shown);
        // Every other page is hidden before the chosen one is made visible, leaving exactly one
        // page in the card.
        for (int i = 0; i < SetupProgressRow::kSteps; ++i)
            if (i != shown) pages_[std::size_t(i)]->setVisible(false);
        pages_[std::size_t(shown)]->setVisible(true);

        const bool preview = model_.preview();
        const bool pairing = model_.pairingBusy();
        // Going back is blocked on the first step, in preview and while pairing is busy.
        back_->setEnabled(shown != 0 && !preview && !pairing);
        later_->setEnabled(!preview);
        // The last step reads as finishing, step 3 as confirming the arrangement, every other step
        // as a plain next.
        primary_->setText(shown == kLastStep ? localized("Zakończ konfigurację")
                          : shown == 3       ? localized("Układ jest poprawny — dalej")
                                             : localized("Dalej"));
        // Going on needs the model's consent and is blocked in preview and while pairing is busy.
        primary_->setEnabled(model_.canAdvanceSetup() && !preview && !pairing);

        // Only as many rows as were created are synced.
        for (std::size_t i = 0; i < connectionRowCount_; ++i)
            connectionRows_[i]->sync();
        if (model_.ready())
            readiness_->set("checkmark.circle", localized("Tożsamość i wykrywanie gotowe"));
        else
            readiness_->set("clock", localized("Przygotowywanie tożsamości i wykrywania…"));

        // The check boxes always mirror the model, including after a reset or a change made
        // elsewhere.
        const std::pair<QCheckBox*, bool> checks[] = {
            {pointerChecked_, model_.setupPointerChecked()},
            {keyboardChecked_, model_.setupKeyboardChecked()},
            {clipboardChecked_, model_.setupClipboardChecked()},
        };
        for (auto [box, checked] : checks) {
            // Blocking signals keeps setChecked from emitting toggled, which would send the same
            // value back to the model and cause another notification.
            const QSignalBlocker blocker(box);
            box->setChecked(checked);
        }
        // Exactly one of the two clipboard parts is visible, following the clipboard setting.
        const bool clipboard = model_.settings().clipboard_enabled;
        clipboardEnabled_->setVisible(clipboard);
        clipboardDisabled_->setVisible(!clipboard);
        // The session's clipboard status is localised and put into the template's {0} slot.
        clipboardStatus_->setText(QString::fromStdString(
            L10n::format("Synchronizacja tekstu musi być włączona na obu urządzeniach. Stan "
                         "schowka: {0}",
                         {L10n::text(model_.session().clipboardStatus)})));
    } while (changedWhileSyncing_);
    // Cleared only after the final pass, so later changes take the normal path through
    // modelChanged.
    syncing_ = false;
}
