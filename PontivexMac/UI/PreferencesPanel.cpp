/*
 * Builds the keyboard and pointer page: a Command and Option key map with a two-segment modifier
 * picker, a scroll-scale stepper, a clipboard checkbox with its status line, and a save button.
 * Every control edit goes through changeSettings, which copies the model's settings, changes one
 * field and writes the copy back. The model's settings or session notifications then call sync,
 * which redraws every control from the model with the controls' signals blocked, so reading the
 * model back never writes it again. Saving is left to the model's applyPreferences.
 */
#include "UI/PreferencesPanel.hpp"

#include <algorithm>
#include <string>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "AppAPI/L10n.hpp"
#include "UI/Localized.hpp"
#include "UI/WorkspaceControls.hpp"
#include "UI/WorkspaceTheme.hpp"

namespace {

using namespace WorkspaceTheme;

constexpr int kPagePadding = 22;
constexpr int kPageSpacing = 20;
constexpr int kKeyRowSpacing = 12;
constexpr int kSegmentGap = 2;
constexpr double kSegmentRadius = 6;

// These are the stored values of the modifier policy; the picker writes them, and sync and
// commandTarget compare against them.
constexpr const char* kMacShortcuts = "mac-shortcuts";
constexpr const char* kPhysical = "physical";

// A small rounded button of a segmented picker or a stepper: the accent fill while checked.
class SegmentButton : public QAbstractButton {
public:
    explicit SegmentButton(const QString& label, bool checkable) {
        setText(label);
        setCheckable(checkable);
        setFont(WorkspaceTheme::font(TextStyle::callout));
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    // The hint pads the label's width by 24 pixels and its line height by 10, and minimumSizeHint
    // returns the same, so with the fixed size policy a segment never shrinks below its text.
    QSize sizeHint() const override {
        const QFontMetrics metrics(font());
        return {metrics.horizontalAdvance(text()) + 24, metrics.height() + 10};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // A checked but disabled segment paints as unchecked; pressing an unchecked one darkens it
        // to the border colour.
        const bool on = isChecked() && isEnabled();
        p.setPen(QPen(on ? accent.current() : border.current(), 1));
        p.setBrush(on ? accent.current() : (isDown() ? border.current() : inset.current()));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kSegmentRadius,
                          kSegmentRadius);
        p.setPen(!isEnabled() ? muted.current()
                 : on         ? onAccent.current()
                              : WorkspaceTheme::text.current());
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

// Returns the row unparented for the caller's addLayout; the target tile is passed in so the
// caller can keep it, as the constructor does for the Command tile that sync rewrites.
QHBoxLayout* keyRow(const QString& from, KeyTile* to) {
    auto* row = new QHBoxLayout;
    row->setSpacing(kKeyRowSpacing);
    row->addWidget(new KeyTile(from));
    row->addWidget(new ThemedLabel(QStringLiteral("→"), TextStyle::body, secondary));
    row->addWidget(to);
    return row;
}

ThemedLabel* note(std::string_view key) {
    auto* label = new ThemedLabel(localized(key), TextStyle::caption, secondary);
    label->setWordWrap(true);
    return label;
}

} // namespace

PreferencesPanel::PreferencesPanel(MacAppModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(kPagePadding, kPagePadding, kPagePadding, kPagePadding);
    page->setSpacing(kPageSpacing);

    page->addWidget(new ThemedLabel(localized("Mapowanie klawiatury"), TextStyle::headline));
    page->addWidget(
        new ThemedLabel(QStringLiteral("Mac → Windows"), TextStyle::caption, secondary));
    commandTile_ = new KeyTile({});
    page->addLayout(keyRow(QStringLiteral("⌘ Command"), commandTile_));
    page->addLayout(keyRow(QStringLiteral("⌥ Option"), new KeyTile(QStringLiteral("Alt / AltGr"))));

    // The modifier picker: the segment's index is its place in this table.
    auto* picker = new QHBoxLayout;
    picker->setSpacing(kSegmentGap);
    picker->addWidget(new QLabel(localized("Mapowanie modyfikatorów")));
    picker->addSpacing(kKeyRowSpacing);
    // The group is exclusive so picking one segment unchecks the other; the ids 0 and 1 are the
    // indices sync uses to find the buttons.
    policies_ = new QButtonGroup(this);
    policies_->setExclusive(true);
    const std::pair<std::string_view, const char*> segments[] = {
        {L10n::key("Naturalne skróty"), kMacShortcuts},
        {L10n::key("Fizyczne / Raw"), kPhysical},
    };
    for (int i = 0; i < 2; ++i) {
        auto* segment = new SegmentButton(localized(segments[i].first), true);
        policies_->addButton(segment, i);
        picker->addWidget(segment);
        // Only the segment turning on writes the policy; the one turning off also emits toggled,
        // and ignoring it avoids a second write.
        connect(segment, &QAbstractButton::toggled, this,
                [this, policy = segments[i].second](bool on) {
                    if (on)
                        changeSettings([policy](NativeSettings& s) { s.modifier_policy = policy; });
                });
    }
    picker->addStretch();
    page->addLayout(picker);
    page->addWidget(note(L10n::key(
        "Naturalne: na klawiaturze Maca używaj ⌘C / ⌘V także na Windows. Na klawiaturze Windows "
        "używaj Ctrl+C / Ctrl+V także na Macu. Fizyczne / Raw przesyła modyfikatory bez zamiany. "
        "Znaki zależą od układu klawiatury komputera docelowego.")));
    page->addWidget(new WorkspaceDivider);

    page->addWidget(new ThemedLabel(localized("Wskaźnik i gładzik"), TextStyle::headline));
    auto* stepper = new QHBoxLayout;
    stepper->setSpacing(kSegmentGap);
    scrollLabel_ = new QLabel;
    stepper->addWidget(scrollLabel_);
    stepper->addSpacing(kKeyRowSpacing);
    scrollDown_ = new SegmentButton(QStringLiteral("−"), false);
    scrollUp_ = new SegmentButton(QStringLiteral("+"), false);
    stepper->addWidget(scrollDown_);
    stepper->addWidget(scrollUp_);
    stepper->addStretch();
    // Both stepper buttons share one slot: up true steps up and false steps down, each through
    // steppedScale applied to the model's current value.
    for (auto [button, up] : {std::pair{scrollDown_, false}, std::pair{scrollUp_, true}})
        connect(button, &QAbstractButton::clicked, this, [this, up] {
            changeSettings([up](NativeSettings& s) {
                s.scroll_scale_permille = steppedScale(s.scroll_scale_permille, up);
            });
        });
    page->addLayout(stepper);
    page->addWidget(note(L10n::key(
        "1000 to standardowa skala. Zachowujemy precyzyjne delty przewijania w obu osiach.")));
    page->addWidget(new WorkspaceDivider);

    // A user toggle writes clipboard_enabled at once; sync later sets the box with its signals
    // blocked, so that write is not repeated.
    clipboard_ = new WorkspaceCheckBox(localized("Synchronizuj schowek tekstowy Mac ↔ Windows"));
    connect(clipboard_, &QCheckBox::toggled, this, [this](bool on) {
        changeSettings([on](NativeSettings& s) { s.clipboard_enabled = on; });
    });
    page->addWidget(clipboard_);
    clipboardStatus_ = new ThemedLabel({}, TextStyle::callout);
    clipboardStatus_->setWordWrap(true);
    clipboardStatus_->setTextFormat(Qt::PlainText);
    page->addWidget(clipboardStatus_);
    page->addWidget(note(L10n::key(
        "Tekst do 1 MiB. Nowe kopiowanie jest przesyłane tylko podczas połączenia, gdy obie strony "
        "mają włączoną synchronizację. Pauza zatrzymuje wymianę.")));
    page->addWidget(note(L10n::key("Zapis ustawień zwalnia wejście przed zmianą mapowania.")));

    save_ = new WorkspaceButton(localized("Zapisz preferencje"), true);
    connect(save_, &QPushButton::clicked, this, [this] { model_.applyPreferences(); });
    page->addWidget(save_, 0, Qt::AlignLeft);
    page->addStretch();

    // Only settings and session changes affect this page, so other model properties do not resync
    // it; the direct sync fills the controls before any notification.
    observation_ = model_.observeAll([this](AppProperty property) {
        if (property == AppProperty::settings || property == AppProperty::session) sync();
    });
    sync();
}

// Example: 4950 up gives 5050, clamped to 5000; 150 down gives 50, clamped to 100; 100 down takes
// the zero branch and also clamps to 100. A stored value outside the bounds is pulled inside on
// the first step either way.
std::uint32_t PreferencesPanel::steppedScale(std::uint32_t value, bool up) {
    // In 64 bits, so a stored value near the top of the range cannot wrap.
    const std::uint64_t next =
        up ? std::uint64_t(value) + kScrollStep : (value > kScrollStep ? value - kScrollStep : 0);
    return std::uint32_t(std::clamp<std::uint64_t>(next, kScrollMinimum, kScrollMaximum));
}

std::string_view PreferencesPanel::commandTarget(const std::string& policy) {
    // Any policy other than the shortcuts one, including the physical one or an unknown stored
    // string, maps Command to Windows.
    return policy == kMacShortcuts ? "Control" : "Windows";
}

QAbstractButton* PreferencesPanel::policyButton(int index) const {
    return policies_->button(index);
}
QAbstractButton* PreferencesPanel::scrollDown() const {
    return scrollDown_;
}
QAbstractButton* PreferencesPanel::scrollUp() const {
    return scrollUp_;
}
QLabel* PreferencesPanel::scrollLabel() const {
    return scrollLabel_;
}
QLabel* PreferencesPanel::clipboardStatus() const {
    return clipboardStatus_;
}

// The change works on a copy, so each edit reaches the model as one setSettings call with a whole
// new settings value.
void PreferencesPanel::changeSettings(const std::function<void(NativeSettings&)>& change) {
    NativeSettings next = model_.settings();
    change(next);
    model_.setSettings(std::move(next));
}

void PreferencesPanel::sync() {
    const NativeSettings& s = model_.settings();
    commandTile_->setText(qtText(commandTarget(s.modifier_policy)));
    {
        // A stored policy that is neither choice leaves both segments unselected.
        const int index = s.modifier_policy == kMacShortcuts ? 0
                          : s.modifier_policy == kPhysical   ? 1
                                                             : -1;
        // An exclusive group will not let its checked button be cleared, so exclusivity is lifted
        // when neither segment should be checked and restored afterwards.
        policies_->setExclusive(index >= 0);
        for (int i = 0; i < 2; ++i) {
            // Blocking each button's signals keeps setChecked from reaching the toggled slot,
            // which would otherwise write the policy back into the settings.
            const QSignalBlocker button(policies_->button(i));
            policies_->button(i)->setChecked(i == index);
        }
        policies_->setExclusive(true);
    }
    // A plain decimal number: the scale does not follow the locale's grouping.
    const std::string scale = std::to_string(s.scroll_scale_permille);
    scrollLabel_->setText(qtText(L10n::format("Skala przewijania: {0}‰", {scale})));
    // At or below 100 the minus button is disabled, and at or above 5000 the plus button, so the
    // stepper offers no step that the clamp would undo.
    scrollDown_->setEnabled(s.scroll_scale_permille > kScrollMinimum);
    scrollUp_->setEnabled(s.scroll_scale_permille < kScrollMaximum);
    {
        const QSignalBlocker quiet(clipboard_);
        clipboard_->setChecked(s.clipboard_enabled);
    }
    clipboardStatus_->setText(localized(model_.session().clipboardStatus));
    // In preview the settings can still be edited in memory; only saving is disabled.
    save_->setEnabled(!model_.preview());
}
