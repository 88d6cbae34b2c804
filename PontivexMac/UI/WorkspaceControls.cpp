#include "UI/WorkspaceControls.hpp"

#include <QEnterEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace {

using namespace WorkspaceTheme;

constexpr int kTilePadding = 12;
constexpr double kMetricRadius = 10;
// The card's shadow: black at 2.5 % opacity, 8 points of blur, 3 points down.
constexpr double kShadowOpacity = 0.025;
constexpr double kShadowBlur = 8;
constexpr double kShadowOffsetY = 3;

void strokeRounded(QPainter& p, const QRectF& rect, double radius, const QColor& color) {
    p.setPen(QPen(color, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

} // namespace

WorkspaceCard::WorkspaceCard(QWidget* parent) : QFrame(parent) {}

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

MetricTile::MetricTile(const QString& value, const QString& title, QWidget* parent)
    : QWidget(parent), value_(new QLabel(value)),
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

void MetricTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(inset.current());
    const QRectF box(rect());
    p.drawRoundedRect(box, kMetricRadius, kMetricRadius);
    strokeRounded(p, box, kMetricRadius, border.current());
}

WorkspaceDivider::WorkspaceDivider(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void WorkspaceDivider::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), border.current());
}

ThemedLabel::ThemedLabel(const QString& text, TextStyle style, const DynamicColor& color,
                         QWidget* parent)
    : QLabel(text, parent), color_(&color) {
    setFont(WorkspaceTheme::font(style));
    applyColor();
}

void ThemedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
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
