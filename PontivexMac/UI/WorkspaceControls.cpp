/*
 * Workspace widgets that paint themselves with QPainter, reading each WorkspaceTheme colour
 * through current() at paint time, so a theme change shows on the next repaint. A static card
 * painter draws shadow, surface and border, and KeyTile reuses it. Buttons and checkboxes pick
 * their colours through small functions of their state, which their paint events then apply.
 * MonospacedDigits places every digit in a cell of equal width so figures do not shift as they
 * change, and FigureLabel paints from that layout. ThemedLabel keeps its text colour in its
 * palette and applies it again after a palette change.
 */
#include "UI/WorkspaceControls.hpp"

#include <algorithm>
#include <cmath>

#include <QEnterEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOption>
#include <QStylePainter>
#include <QVBoxLayout>

namespace {

using namespace WorkspaceTheme;

// The inner margin shared by KeyTile's size hint and MetricTile's layout.
constexpr int kTilePadding = 12;
constexpr double kMetricRadius = 10;
constexpr double kCheckRadius = 3;
constexpr double kCheckMarkWidth = 2;
// The card's shadow: black at 2.5 % opacity, 8 points of blur, 3 points down.
constexpr double kShadowOpacity = 0.025;
constexpr double kShadowBlur = 8;
constexpr double kShadowOffsetY = 3;

// The rectangle shrinks by half a pixel so the 1-pixel pen falls on pixel centres inside it. For a
// 100×40 rectangle at the origin, the stroke runs from 0.5 to 99.5.
void strokeRounded(QPainter& p, const QRectF& rect, double radius, const QColor& color) {
    p.setPen(QPen(color, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

} // namespace

WorkspaceCard::WorkspaceCard(QWidget* parent) : QFrame(parent) {}

// Four passes widen the shape by 1, 2, 3 and 4 points, with alpha 0.025, 0.0125, about 0.0083 and
// 0.00625. The overlaps are darkest near the card's edge. The surface is drawn last and covers the
// middle. save and restore leave the caller's painter state as it was.
void WorkspaceCard::paint(QPainter& p, const QRectF& rect) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // A soft shadow approximated by a few widening translucent outlines.
    p.setPen(Qt::NoPen);
    for (int i = 1; i <= 4; ++i) {
        const double grow = kShadowBlur * i / 8.0;
        QColor shade(0, 0, 0);
        shade.setAlphaF(float(kShadowOpacity / i));
        p.setBrush(shade);
        p.drawRoundedRect(rect.translated(0, kShadowOffsetY).adjusted(-grow, -grow, grow, grow),
                          kRadius + grow, kRadius + grow);
    }
    p.setBrush(surface.current());
    p.drawRoundedRect(rect, kRadius, kRadius);
    strokeRounded(p, rect, kRadius, border.current());
    p.restore();
}

void WorkspaceCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paint(p, QRectF(rect()).adjusted(1, 1, -1, -4)); // room for the shadow
}

// Disabled takes precedence over primary, hover and destructive. For primary buttons, destructive
// has no effect, and hover or press both switch to accentHover. For the others, pressing changes
// nothing: hover only colours the outline, and destructive only the text. The pointers refer to
// the theme's colour objects, which are not copied.
WorkspaceButtonStyle::Colors WorkspaceButtonStyle::colors(const State& s) const {
    if (!s.enabled) return {&muted, &inset, &border};
    if (primary) {
        if (s.hovering || s.pressed) return {&onAccent, &accentHover, &accent};
        return {&onAccent, &accent, &accent};
    }
    const DynamicColor* outline = s.hovering ? &accent : &border;
    return {s.destructive ? &error : &text, &surface, outline};
}

WorkspaceButton::WorkspaceButton(const QString& label, bool primary, QWidget* parent)
    : QPushButton(label, parent) {
    style_.primary = primary;
    setFont(
        WorkspaceTheme::font(WorkspaceButtonStyle::kFontSize, QFont::Bold, FontDesign::monospaced));
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
}

void WorkspaceButton::setDestructive(bool destructive) {
    destructive_ = destructive;
    update();
}

WorkspaceButtonStyle::State WorkspaceButton::state() const {
    return {isEnabled(), hovering_, isDown(), destructive_};
}

// The text's advance plus the padding on both sides. With a 60-point label and a horizontal
// padding of 12, the hint is 84 wide.
QSize WorkspaceButton::sizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + 2 * WorkspaceButtonStyle::kHorizontalPadding,
            metrics.height() + 2 * WorkspaceButtonStyle::kVerticalPadding};
}

void WorkspaceButton::paintEvent(QPaintEvent*) {
    const auto colors = style_.colors(state());
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(colors.outline->current(), 1));
    p.setBrush(colors.fill->current());
    p.drawRoundedRect(box, WorkspaceButtonStyle::kRadius, WorkspaceButtonStyle::kRadius);
    p.setPen(colors.text->current());
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, text());
}

void WorkspaceButton::enterEvent(QEnterEvent* event) {
    hovering_ = true;
    update();
    QPushButton::enterEvent(event);
}

void WorkspaceButton::leaveEvent(QEvent* event) {
    hovering_ = false;
    update();
    QPushButton::leaveEvent(event);
}

KeyTile::KeyTile(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
    setFont(WorkspaceTheme::font(12, QFont::DemiBold));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void KeyTile::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

QSize KeyTile::sizeHint() const {
    const QFontMetrics metrics(font());
    // The extra 4 matches the strip that paintEvent keeps below the card for its shadow.
    return {metrics.horizontalAdvance(text_) + 2 * kTilePadding,
            metrics.height() + 2 * kTilePadding + 4};
}

void KeyTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRectF card = QRectF(rect()).adjusted(1, 1, -1, -4);
    WorkspaceCard::paint(p, card);
    p.setPen(WorkspaceTheme::text.current());
    p.setFont(font());
    p.drawText(card, Qt::AlignCenter, text_);
}

// The cell is the widest advance among '0' to '9'. Each digit is its own run, centred in a cell.
// Non-digit stretches keep their natural width. If the digits advance 7 but '1' advances 5 and ':'
// 3, then "1:05" gives '1' at 1, ':' at 7, '0' at 10 and '5' at 17, for a width of 24. Empty text
// gives no runs and a width of 0.
MonospacedDigits MonospacedDigits::layOut(const QString& text,
                                          const std::function<qreal(const QString&)>& advance) {
    const auto isDigit = [](QChar c) { return c >= u'0' && c <= u'9'; };
    qreal cell = 0;
    for (char16_t d = u'0'; d <= u'9'; ++d)
        cell = std::max(cell, advance(QString(QChar(d))));
    MonospacedDigits laid;
    for (qsizetype at = 0; at < text.size();) {
        if (isDigit(text[at])) {
            const QString digit(text[at]);
            laid.runs.push_back({digit, laid.width + (cell - advance(digit)) / 2});
            laid.width += cell;
            ++at;
            continue;
        }
        qsizetype end = at;
        while (end < text.size() && !isDigit(text[end]))
            ++end;
        const QString run = text.mid(at, end - at);
        laid.runs.push_back({run, laid.width});
        laid.width += advance(run);
        at = end;
    }
    return laid;
}

FigureLabel::FigureLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setTextFormat(Qt::PlainText);
}

// The layout is recomputed on each call, both from sizeHint and from paintEvent.
MonospacedDigits FigureLabel::laidOut() const {
    const QFontMetricsF metrics(font());
    return MonospacedDigits::layOut(
        text(), [&metrics](const QString& run) { return metrics.horizontalAdvance(run); });
}

QSize FigureLabel::sizeHint() const {
    const QMargins margins = contentsMargins();
    return {int(std::ceil(laidOut().width)) + margins.left() + margins.right(),
            QFontMetrics(font()).height() + margins.top() + margins.bottom()};
}

void FigureLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setFont(font());
    p.setPen(palette().color(foregroundRole()));
    const QFontMetricsF metrics(font());
    const QRectF box = contentsRect();
    // The line's height is centred in the contents rectangle, and the ascent is then added to
    // reach the baseline.
    const qreal baseline = box.top() + (box.height() - metrics.height()) / 2 + metrics.ascent();
    for (const auto& run : laidOut().runs)
        p.drawText(QPointF(box.left() + run.x, baseline), run.text);
}

// The value is a FigureLabel so that digits keep their cells. The layout re-parents both children
// to the tile.
MetricTile::MetricTile(const QString& value, const QString& title, QWidget* parent)
    : QWidget(parent), value_(new FigureLabel(value)),
      title_(new ThemedLabel(title, TextStyle::caption, secondary)) {
    value_->setFont(WorkspaceTheme::font(18, QFont::Bold));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kTilePadding, kTilePadding, kTilePadding, kTilePadding);
    column->setSpacing(5);
    column->addWidget(value_);
    column->addWidget(title_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void MetricTile::setValue(const QString& value) {
    value_->setText(value);
}

// Only the rounded inset background and its border are drawn here. The child labels paint over
// them.
void MetricTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(inset.current());
    const QRectF box(rect());
    p.drawRoundedRect(box, kMetricRadius, kMetricRadius);
    strokeRounded(p, box, kMetricRadius, border.current());
}

WorkspaceCheckBox::WorkspaceCheckBox(const QString& text, QWidget* parent)
    : QCheckBox(text, parent) {
    setAttribute(Qt::WA_Hover);
}

// Partially checked counts as checked. A null mark means none is drawn: when unchecked, or when
// disabled and unchecked.
WorkspaceCheckBox::Colors WorkspaceCheckBox::colors(bool enabled, bool checked, bool hovering) {
    if (!enabled) return {&inset, &border, checked ? &muted : nullptr};
    if (checked) return {&accent, &accent, &onAccent};
    return {&surface, hovering ? &accent : &secondary, nullptr};
}

// The label and focus frame are left to the style. The indicator is drawn here in the theme's
// colours in place of the style's own.
void WorkspaceCheckBox::paintEvent(QPaintEvent*) {
    QStyleOptionButton option;
    initStyleOption(&option);
    QStylePainter p(this);
    QStyleOptionButton label = option;
    label.rect = style()->subElementRect(QStyle::SE_CheckBoxContents, &option, this);
    p.drawControl(QStyle::CE_CheckBoxLabel, label);
    if (option.state & QStyle::State_HasFocus) {
        QStyleOptionFocusRect focus;
        // Copies the base option fields, such as state, palette and direction, into the focus
        // option before its rectangle is set.
        focus.QStyleOption::operator=(option);
        focus.rect = style()->subElementRect(QStyle::SE_CheckBoxFocusRect, &option, this);
        p.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }

    const auto c = colors(isEnabled(), checkState() != Qt::Unchecked, underMouse());
    const QRectF box = QRectF(style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this))
                           .adjusted(0.5, 0.5, -0.5, -0.5);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(c.outline->current(), 1));
    p.setBrush(c.fill->current());
    p.drawRoundedRect(box, kCheckRadius, kCheckRadius);
    if (!c.mark) return;
    p.setPen(QPen(c.mark->current(), kCheckMarkWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    const qreal w = box.width();
    const qreal h = box.height();
    // The partial state is a dash across the middle half of the box.
    if (checkState() == Qt::PartiallyChecked) {
        p.drawLine(QPointF(box.left() + w * 0.25, box.center().y()),
                   QPointF(box.right() - w * 0.25, box.center().y()));
        return;
    }
    // Fractions of the box. For a 15-point box at the origin, the tick runs through (3.6, 7.8),
    // (6.45, 10.8) and (11.55, 4.5).
    const QPointF tick[] = {{box.left() + w * 0.24, box.top() + h * 0.52},
                            {box.left() + w * 0.43, box.top() + h * 0.72},
                            {box.left() + w * 0.77, box.top() + h * 0.30}};
    p.drawPolyline(tick, 3);
}

WorkspaceDivider::WorkspaceDivider(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void WorkspaceDivider::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), border.current());
}

// Only a pointer to the colour is kept, so the colour object must outlive the label.
ThemedLabel::ThemedLabel(const QString& text, TextStyle style, const DynamicColor& color,
                         QWidget* parent)
    : QLabel(text, parent), color_(&color) {
    setFont(WorkspaceTheme::font(style));
    applyColor();
}

void ThemedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // A palette change, such as a new application palette, would reset the text colour, so the
    // themed one is set again.
    if (event->type() == QEvent::PaletteChange) applyColor();
}

void ThemedLabel::setColor(const DynamicColor& color) {
    color_ = &color;
    applyColor();
}

void ThemedLabel::applyColor() {
    const QColor wanted = color_->current();
    if (palette().color(QPalette::WindowText) == wanted) return; // also ends the change event
    QPalette p = palette();
    p.setColor(QPalette::WindowText, wanted);
    setPalette(p);
}
