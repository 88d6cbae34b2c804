/*
 * Builds the layout editor page and keeps its controls in step with one draft held as
 * `std::optional<DeskModel>`. Data enters from the model: `modelChanged` and `showEvent` call
 * `reloadDraft`, which decodes the session's desk document. Edits come from the canvas gestures,
 * the X/Y fields and the add buttons, and each changes `draft_` directly. Every path ends in
 * `sync`, the one place that writes buttons, canvas, selection block and add buttons.
 * `beginEditing`, `save` and `finishEditing` drive the `editing_`/`saving_` pair through
 * `setFlags`. `save` hands the encoded draft to the model together with the generations recorded
 * at the last load, and reloads once the model reports it stored.
 */
#include "UI/LayoutEditor.hpp"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPointer>
#include <QShowEvent>
#include <QVBoxLayout>

#include "App/LayoutGeometry.hpp"
#include "AppAPI/L10n.hpp"
#include "UI/LayoutCanvas.hpp"
#include "UI/WorkspaceControls.hpp"
#include "UI/WorkspaceTheme.hpp"

namespace {

using namespace WorkspaceTheme;

// Spacing and sizes in points shared by the page, the selection fields and the empty state.
constexpr int kPagePadding = 22;
constexpr int kPageSpacing = 16;
constexpr int kFieldWidth = 85;
constexpr int kEmptySpacing = 12;
constexpr int kEmptyMinimumHeight = 280;

// Converts model text through `QString::fromStdString`, which reads the bytes as UTF-8.
QString qt(const std::string& s) {
    return QString::fromStdString(s);
}
// Looks the key up in the interface language through `L10n::text`, then converts it to a
// `QString`.
QString localized(std::string_view key) {
    return qt(L10n::text(key));
}

// Two displays side by side: the symbol of the empty state.
class DisplaysSymbol : public QWidget {
public:
    // The fixed 56×34 covers the drawing: two 24-wide screens at x 2 and 30 reach x 54, and the
    // stand's base line at y 28 plus the 2-point pen stays under 34.
    explicit DisplaysSymbol(QWidget* parent = nullptr) : QWidget(parent) { setFixedSize(56, 34); }

protected:
    // Each screen is a 24×18 rounded rectangle from y 2 to 20, a stand from its centre (left + 12)
    // down to y 27, and a 12-wide base at y 28. The pen takes the theme's current text colour on
    // each paint, so it follows theme changes.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(text.current(), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        for (double left : {2.0, 30.0}) {
            p.drawRoundedRect(QRectF(left, 2, 24, 18), 2.5, 2.5);
            p.drawLine(QPointF(left + 12, 20), QPointF(left + 12, 27));
            p.drawLine(QPointF(left + 6, 28), QPointF(left + 18, 28));
        }
    }
};

// The editor's own empty state: symbol, title and a detail line, centred.
class ContentUnavailableViewCompat : public QWidget {
public:
    // The stretches above and below centre the symbol, title and detail vertically. The minimum
    // height keeps the empty state from collapsing when the page is short.
    ContentUnavailableViewCompat(const QString& title, const QString& detail,
                                 QWidget* parent = nullptr)
        : QWidget(parent) {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(kEmptySpacing);
        column->addStretch();
        column->addWidget(new DisplaysSymbol, 0, Qt::AlignHCenter);
        auto* heading = new ThemedLabel(title, TextStyle::headline);
        heading->setAlignment(Qt::AlignCenter);
        column->addWidget(heading);
        auto* details = new ThemedLabel(detail, TextStyle::body, secondary);
        details->setAlignment(Qt::AlignCenter);
        details->setWordWrap(true);
        column->addWidget(details);
        column->addStretch();
        setMinimumHeight(kEmptyMinimumHeight);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }
};

} // namespace

// Builds the widgets first, because `sync` writes into all of them. Only then does it register
// with the model and sync once.
LayoutEditor::LayoutEditor(LayoutEditorModel& model, std::function<void()> onDraftLoaded,
                           std::function<void(bool)> onEditingChanged, QWidget* parent)
    : QWidget(parent), model_(model), onDraftLoaded_(std::move(onDraftLoaded)),
      onEditingChanged_(std::move(onEditingChanged)) {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(kPagePadding, kPagePadding, kPagePadding, kPagePadding);
    page->setSpacing(kPageSpacing);

    // Header: title and subtitle, then the three actions.
    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    // The page title overrides the style's font with 17-point bold, matching the other pages'
    // titles.
    auto* title = new ThemedLabel(localized("Rozmieszczenie ekranów"), TextStyle::title2);
    title->setFont(WorkspaceTheme::font(17, QFont::Bold));
    titles->addWidget(title);
    titles->addWidget(new ThemedLabel(localized("Przeciągnij ekrany, aby połączyć ich krawędzie."),
                                      TextStyle::body, secondary));
    header->addLayout(titles);
    header->addStretch();
    editButton_ = new WorkspaceButton(localized("Edytuj układ"));
    saveButton_ = new WorkspaceButton(localized("Zapisz"), true);
    finishButton_ = new WorkspaceButton(localized("Zakończ edycję"));
    for (auto* button : {editButton_, saveButton_, finishButton_})
        header->addWidget(button);
    page->addLayout(header);
    // The buttons only request the transitions; each handler checks the flags itself, so a stale
    // click does nothing.
    connect(editButton_, &QPushButton::clicked, this, [this] { beginEditing(); });
    connect(saveButton_, &QPushButton::clicked, this, [this] { save(); });
    connect(finishButton_, &QPushButton::clicked, this, [this] { finishEditing(); });

    // Draft area: canvas, selection block, add buttons.
    draftArea_ = new QWidget;
    auto* area = new QVBoxLayout(draftArea_);
    area->setContentsMargins(0, 0, 0, 0);
    area->setSpacing(kPageSpacing);
    // The canvas reports tile keys and its drawing scale. The editor alone changes the draft and
    // then pushes the result back through `sync` → `setContent`.
    canvas_ = new LayoutCanvas({
        [this](const std::string& key) { tap(key); },
        [this](const std::string& key, QPointF t, double scale) { dragChanged(key, t, scale); },
        [this](const std::string& key, double scale) { dragEnded(key, scale); },
    });
    area->addWidget(canvas_);

    selection_ = new QWidget;
    auto* block = new QVBoxLayout(selection_);
    block->setContentsMargins(0, 0, 0, 0);
    block->setSpacing(4);
    auto* row = new QHBoxLayout;
    selectionName_ = new ThemedLabel({}, TextStyle::headline);
    row->addWidget(selectionName_);
    row->addStretch();
    // The two fields edit the selected placement's desk coordinates as locale-formatted integers.
    xField_ = new QLineEdit;
    yField_ = new QLineEdit;
    for (auto [label, field] : {std::pair{"X", xField_}, std::pair{"Y", yField_}}) {
        row->addWidget(new QLabel(QString::fromLatin1(label)));
        field->setFixedWidth(kFieldWidth);
        field->setAlignment(Qt::AlignRight);
        row->addWidget(field);
    }
    // `editingFinished` fires on Return and on focus loss. In both cases the field's text is
    // parsed and committed to the placement at `fieldIndex_`.
    connect(xField_, &QLineEdit::editingFinished, this, [this] { commitCoordinate(true); });
    connect(yField_, &QLineEdit::editingFinished, this, [this] { commitCoordinate(false); });
    block->addLayout(row);
    sizeCaption_ = new ThemedLabel({}, TextStyle::caption, secondary);
    block->addWidget(sizeCaption_);
    area->addWidget(selection_);

    // The add rows are rebuilt by `syncAddButtons` whenever the set of unplaced displays changes.
    addArea_ = new QWidget;
    addRows_ = new QVBoxLayout(addArea_);
    addRows_->setContentsMargins(0, 0, 0, 0);
    addRows_->setSpacing(kPageSpacing);
    area->addWidget(addArea_);
    page->addWidget(draftArea_);

    // Empty state.
    emptyState_ = new QWidget;
    // Shown instead of the draft area whenever there is no decodable desk document.
    auto* empty = new QVBoxLayout(emptyState_);
    empty->setContentsMargins(0, 0, 0, 0);
    empty->setSpacing(kEmptySpacing);
    empty->addWidget(new ContentUnavailableViewCompat(
        localized("Pobierz ekrany drugiego komputera"),
        localized(
            "Otwórz Korvan na obu komputerach i włącz wspólną przestrzeń, aby pobrać monitory. "
            "Edycja układu wstrzymuje sterowanie.")));
    // Its text and enabled state are set in `sync` from whether a session can start or is busy.
    connectButton_ = new WorkspaceButton({}, true);
    empty->addWidget(connectButton_, 0, Qt::AlignHCenter);
    connect(connectButton_, &QPushButton::clicked, this, [this] { model_.startSession(); });
    blocker_ = new ThemedLabel({}, TextStyle::callout, secondary);
    blocker_->setAlignment(Qt::AlignCenter);
    blocker_->setWordWrap(true);
    empty->addWidget(blocker_);
    page->addWidget(emptyState_);

    // A footer caption whose text switches between the editing notice and the colour legend in
    // `sync`.
    caption_ = new ThemedLabel({}, TextStyle::caption, secondary);
    caption_->setWordWrap(true);
    page->addWidget(caption_);
    page->addStretch();

    // Records the current desk document and peer before observing, so `modelChanged` reacts only
    // to values that differ from these.
    seenDeskJSON_ = model_.session().deskJSON;
    seenPeer_ = model_.settings().selected_peer;
    observation_ = model_.observeAll([this](AppProperty property) { modelChanged(property); });
    // `draft_` is still empty here, so the empty state shows until `showEvent` loads the draft.
    sync();
}

// A spontaneous show comes from the window system, for example a restore. Only a programmatic show
// reloads, so each time the page is opened it starts from the document in force.
void LayoutEditor::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous()) reloadDraft();
}

// A spontaneous hide, for example a minimise, keeps the edit going. Otherwise the embedding view
// is told editing is off, and an edit without a pending save is ended with the model.
void LayoutEditor::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (event->spontaneous()) return;
    if (onEditingChanged_) onEditingChanged_(false);
    // While saving, the flags are left alone: the save callback clears them when the model
    // answers.
    if (editing_ && !saving_) {
        setFlags(false, false);
        model_.layoutEditingEnded();
    }
}

// Session notifications also carry statistics, so only a different desk document text reloads. A
// peer change abandons any edit or save state and the drag in progress, then loads that peer's
// document. Every notification ends in `sync`, because button states depend on other model state
// too.
void LayoutEditor::modelChanged(AppProperty property) {
    if (property == AppProperty::session) {
        const auto& desk = model_.session().deskJSON;
        if (desk != seenDeskJSON_) {
            seenDeskJSON_ = desk;
            // While editing the user's draft is kept, whatever the session publishes.
            if (!editing_) reloadDraft();
        }
    } else if (property == AppProperty::settings) {
        const auto& peer = model_.settings().selected_peer;
        if (peer != seenPeer_) {
            seenPeer_ = peer;
            setFlags(false, false);
            dragOrigin_.reset();
            reloadDraft();
        }
    }
    sync();
}

// With no document, or with one `DeskModel::decode` rejects, the draft, selection and generations
// are cleared, and `sync` shows the empty state.
void LayoutEditor::reloadDraft() {
    const auto& desk = model_.session().deskJSON;
    std::optional<DeskModel> decoded;
    if (desk) {
        if (auto read = DeskModel::decode(*desk)) decoded = std::move(*read);
    }
    if (decoded) {
        draft_ = std::move(decoded);
        // Each load selects the first placement, or nothing when the document has none.
        selected_ = draft_->placements.empty() ? std::string() : draft_->placements.front().id();
        if (onDraftLoaded_) onDraftLoaded_();
        // These generations are what `save` passes to `saveLayout`, so a save refers to the
        // document as last loaded.
        localGeneration_ = model_.session().localGeneration;
        remoteGeneration_ = model_.session().remoteGeneration;
    } else {
        draft_.reset();
        selected_.clear();
        localGeneration_ = remoteGeneration_ = 0;
    }
    sync();
}

// `onEditingChanged_` fires only when "editing or saving" flips. For example, `save` going from
// (true, false) to (true, true) fires nothing, while a stored save going to (false, false) fires
// false.
void LayoutEditor::setFlags(bool editing, bool saving) {
    const bool before = editing_ || saving_;
    editing_ = editing;
    saving_ = saving;
    if ((editing_ || saving_) != before && onEditingChanged_)
        onEditingChanged_(editing_ || saving_);
    sync();
}

void LayoutEditor::beginEditing() {
    // Refused without a desk document and while already editing or saving.
    if (!model_.session().deskJSON || editing_ || saving_) return;
    reloadDraft(); // the edit starts from the document in force
    if (onEditingChanged_) onEditingChanged_(true);
    // The embedding view is told directly before `setFlags`; `setFlags` notifies again only if the
    // combined flag changes.
    setFlags(true, saving_);
    // Control is paused for the edit. In preview the model is left unpaused.
    if (!model_.preview()) model_.pause(true);
}

// Refused during a save, so the flags stay set until the save callback clears them.
void LayoutEditor::finishEditing() {
    if (!editing_ || saving_) return;
    setFlags(false, false);
    model_.layoutEditingEnded();
}

// Builds a fresh document from the draft's version and placements plus the current settings.
// Nothing happens when encoding fails. In preview only a message is shown, and `saving_` is never
// set.
void LayoutEditor::save() {
    if (!draft_ || !editing_ || saving_) return;
    const NativeSettings& settings = model_.settings();
    DeskModel document;
    document.version = draft_->version;
    document.placements = draft_->placements;
    // The keyboard and scroll preferences in force travel with every saved layout.
    document.modifier_policy = model_.selectedPeerIsMac() ? "physical" : settings.modifier_policy;
    document.scroll_scale_permille = settings.scroll_scale_permille;
    const auto text = document.encode();
    if (!text) return;
    if (model_.preview()) {
        model_.setMessage(L10n::text("Podgląd: układ nie jest zapisywany."));
        return;
    }
    // `saving_` is set before the call, which disables editing controls until the callback runs.
    setFlags(editing_, true);
    // The callback may run after the editor is gone; the `QPointer` turns null then, and the
    // callback returns.
    QPointer<LayoutEditor> self(this);
    model_.saveLayout(*text, localGeneration_, remoteGeneration_, [self](bool stored) {
        if (!self) return;
        // Stored: both flags clear and the draft reloads from the session. Not stored: editing
        // stays on with the draft kept, so the user can try again.
        self->setFlags(stored ? false : self->editing_, false);
        if (stored) self->reloadDraft();
    });
}

// Appends a placement for the display at the desk's right edge with y 0, then lets the user move
// it. Like the other edits, it needs a draft and an edit without a pending save.
void LayoutEditor::addDisplay(const SessionDisplay& display) {
    if (!draft_ || !editing_ || saving_) return;
    const auto boxes = LayoutGeometry::deskBoxes(*draft_, model_.session().displays);
    draft_->placements.push_back(
        {{display.deviceID, display.displayID}, LayoutGeometry::rightEdge(boxes), 0});
    sync();
}

// A linear search by placement id. It returns nullopt when there is no draft or no placement
// matches.
std::optional<std::size_t> LayoutEditor::indexOf(const std::string& key) const {
    if (!draft_) return std::nullopt;
    for (std::size_t i = 0; i < draft_->placements.size(); ++i)
        if (draft_->placements[i].id() == key) return i;
    return std::nullopt;
}

// Selection works outside editing too. An unknown key just hides the selection block in
// `syncSelection`.
void LayoutEditor::tap(const std::string& key) {
    selected_ = key;
    sync();
}

void LayoutEditor::dragChanged(const std::string& key, QPointF translation, double scale) {
    if (!editing_ || saving_ || !draft_) return;
    const auto i = indexOf(key);
    if (!i) return;
    selected_ = key;
    PlacementModel& placement = draft_->placements[*i];
    // The origin is taken at the first change of a drag and kept until `dragEnded`. Each
    // translation is applied to that origin, not to the position already moved, so repeated calls
    // do not add up.
    if (!dragOrigin_) dragOrigin_ = QPointF(placement.x, placement.y);
    // When `draggedCoordinate` gives no value, that axis keeps its current position.
    if (auto x = LayoutGeometry::draggedCoordinate(dragOrigin_->x(), translation.x(), scale))
        placement.x = *x;
    if (auto y = LayoutGeometry::draggedCoordinate(dragOrigin_->y(), translation.y(), scale))
        placement.y = *y;
    sync();
}

void LayoutEditor::dragEnded(const std::string& key, double scale) {
    // Also outside an edit: the tile did not move, but a release near an edge still snaps it.
    if (const auto i = indexOf(key)) {
        // Finding the key implies a draft exists. The tile's box is snapped at the canvas scale
        // against the boxes of all other placements.
        const auto& displays = model_.session().displays;
        std::vector<LayoutGeometry::DeskBox> others;
        for (const PlacementModel& p : draft_->placements)
            if (p.id() != key) others.push_back(LayoutGeometry::deskBox(p, displays));
        PlacementModel& current = draft_->placements[*i];
        const auto point =
            LayoutGeometry::snapped(LayoutGeometry::deskBox(current, displays), others, scale);
        current.x = point.x;
        current.y = point.y;
    }
    // Cleared even when the key is unknown, so the next drag takes a new origin.
    dragOrigin_.reset();
    sync();
}

void LayoutEditor::commitCoordinate(bool horizontal) {
    if (!draft_ || !editing_ || saving_) return;
    if (fieldIndex_ >= draft_->placements.size()) return; // the draft changed under the field
    QLineEdit* field = horizontal ? xField_ : yField_;
    bool ok = false;
    // Parses with the default locale, matching how `syncSelection` formats the fields. For
    // example, "-20" sets the coordinate to -20, while text that fails to parse leaves the
    // placement unchanged.
    const int value = QLocale().toInt(field->text().trimmed(), &ok);
    if (ok) {
        PlacementModel& placement = draft_->placements[fieldIndex_];
        (horizontal ? placement.x : placement.y) = value;
    }
    // `syncSelection` never overwrites a focused field, so focus is dropped first to let `sync`
    // rewrite the text.
    field->clearFocus();
    sync(); // shows the value in force, also after text that does not parse
}

void LayoutEditor::sync() {
    const bool canEdit = editing_ && !saving_;
    // Edit needs a document and no edit or save in progress. Save needs an edit with a draft and
    // no save pending.
    editButton_->setEnabled(model_.session().deskJSON && !editing_ && !saving_);
    saveButton_->setText(saving_ ? localized("Zapisywanie…") : localized("Zapisz"));
    saveButton_->setEnabled(editing_ && draft_ && !saving_);
    finishButton_->setEnabled(canEdit);

    // The draft area and the empty state are mutually exclusive, chosen by whether a draft loaded.
    draftArea_->setVisible(draft_.has_value());
    emptyState_->setVisible(!draft_.has_value());
    if (draft_) {
        canvas_->setContent(*draft_, model_.session().displays, model_.session().connected,
                            selected_);
        syncSelection();
        syncAddButtons();
    } else {
        const bool canStart = model_.canStartSession();
        connectButton_->setText(model_.sessionBusy() ? localized("Łączenie…")
                                                     : localized("Połącz z drugim komputerem"));
        // In preview the connect button is disabled, and the blocker text stays hidden even when
        // the session cannot start.
        connectButton_->setEnabled(canStart && !model_.preview());
        blocker_->setText(qt(model_.sessionStartBlocker()));
        blocker_->setVisible(!canStart && !model_.preview());
    }
    caption_->setText(
        editing_
            ? localized("Sterowanie jest wstrzymane. Rdzeń sprawdzi układ przy zapisie, a następna "
                        "sesja użyje bieżącej topologii ekranów.")
            : localized("Pomarańczowy: ten Mac · grafitowy: drugi komputer · szary: ekran bez "
                        "połączenia lub niedostępny"));
}

// Fills the selection block from the selected placement. When the selection is not in the draft,
// the block hides and `fieldIndex_` keeps its old value.
void LayoutEditor::syncSelection() {
    const auto i = indexOf(selected_);
    selection_->setVisible(i.has_value());
    if (!i) return;
    // `commitCoordinate` writes to this index, so it must follow the placement the fields were
    // filled from.
    fieldIndex_ = *i;
    const PlacementModel& placement = draft_->placements[*i];
    const SessionDisplay* display =
        LayoutGeometry::sessionDisplayOf(placement, model_.session().displays);
    selectionName_->setText(display ? qt(display->name) : localized("Monitor offline"));
    const QLocale locale;
    // A focused field is skipped so that a model notification arriving mid-typing does not replace
    // the user's text.
    if (!xField_->hasFocus()) xField_->setText(locale.toString(placement.x));
    if (!yField_->hasFocus()) yField_->setText(locale.toString(placement.y));
    // The block stays visible outside editing but is disabled, so its values can be read but not
    // changed.
    selection_->setEnabled(editing_ && !saving_);
    sizeCaption_->setVisible(display != nullptr);
    if (display) {
        const auto n = [](std::uint32_t v) { return std::to_string(v); };
        // `scaleMilli / 10` is integer division: 2000 shows as 200%, and 1255 shows as 125%.
        sizeCaption_->setText(qt(L10n::format("Logiczne: {0}×{1} · Natywne: {2}×{3} · Skala: {4}%",
                                              {n(display->logicalWidth), n(display->logicalHeight),
                                               n(display->nativeWidth), n(display->nativeHeight),
                                               n(display->scaleMilli / 10)})));
    }
}

// Lists session displays that have no placement yet, in session order, and offers one add button
// each.
void LayoutEditor::syncAddButtons() {
    std::vector<const SessionDisplay*> unplaced;
    std::vector<std::string> keys;
    for (const SessionDisplay& d : model_.session().displays) {
        if (indexOf(d.id())) continue;
        unplaced.push_back(&d);
        // The key joins id and name, so a renamed display also rebuilds its button's label.
        keys.push_back(d.id() + "\n" + d.name);
    }
    // Rebuilds only when the list changes, so the frequent `sync` calls keep the same buttons.
    if (keys != addKeys_) {
        addKeys_ = keys;
        while (QLayoutItem* item = addRows_->takeAt(0)) {
            if (QWidget* old = item->widget()) { // its click may be what runs this
                // Hiding takes the button off screen at once; `deleteLater` defers deletion until
                // control returns to the event loop.
                old->hide();
                old->deleteLater();
            }
            delete item;
        }
        for (const SessionDisplay* d : unplaced) {
            auto* button = new WorkspaceButton(qt(L10n::format("Dodaj monitor: {0}", {d->name})));
            const std::string id = d->id();
            // The lambda captures the id, not a pointer. At click time it finds the display in the
            // session's current list, and does nothing if the display is gone.
            connect(button, &QPushButton::clicked, this, [this, id] {
                for (const SessionDisplay& display : model_.session().displays)
                    if (display.id() == id) return addDisplay(display);
            });
            addRows_->addWidget(button, 0, Qt::AlignLeft);
        }
    }
    // Hidden when every display is placed. The buttons are enabled only during an edit with no
    // save pending.
    addArea_->setVisible(!unplaced.empty());
    for (int i = 0; i < addRows_->count(); ++i)
        if (QWidget* w = addRows_->itemAt(i)->widget()) w->setEnabled(editing_ && !saving_);
}
