#include "UI/SetupControls.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include "AppAPI/L10n.hpp"
#include "UI/WorkspaceControls.hpp"

namespace {

constexpr int kLabelSpacing = 6;

QPen stroke(const QColor& color, double width) {
    return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// The tick of a check mark inside a circle of the given rectangle.
QPainterPath tick(const QRectF& r) {
    QPainterPath path;
    path.moveTo(r.left() + r.width() * 0.29, r.top() + r.height() * 0.52);
    path.lineTo(r.left() + r.width() * 0.44, r.top() + r.height() * 0.67);
    path.lineTo(r.left() + r.width() * 0.72, r.top() + r.height() * 0.36);
    return path;
}

} // namespace

ThemedLabel* wrappedLabel(const QString& text, WorkspaceTheme::TextStyle style,
                          const WorkspaceTheme::DynamicColor& color) {
    auto* label = new ThemedLabel(text, style, color);
    label->setWordWrap(true);
    return label;
}

bool SetupSymbol::draw(QPainter& p, std::string_view name, const QRectF& rect,
                       const QColor& color) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(rect.width(), rect.height());
    const double line = std::max(1.2, side / 12);
    const QRectF r(rect.center().x() - side / 2, rect.center().y() - side / 2, side, side);
    const QRectF ring =
        r.adjusted(line / 2 + 0.5, line / 2 + 0.5, -line / 2 - 0.5, -line / 2 - 0.5);
    bool known = true;
    if (name == "circle" || name == "checkmark.circle") {
        p.setPen(stroke(color, line));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(ring);
        if (name == "checkmark.circle") p.drawPath(tick(r));
    } else if (name == "checkmark.circle.fill") {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(r.adjusted(0.5, 0.5, -0.5, -0.5));
        // The tick is cut out of the disc.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setPen(stroke(Qt::black, line * 1.2));
        p.setBrush(Qt::NoBrush);
        p.drawPath(tick(r));
    } else if (name == "clock") {
        p.setPen(stroke(color, line));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(ring);
        const QPointF c = r.center();
        p.drawLine(c, QPointF(c.x(), r.top() + side * 0.24));
        p.drawLine(c, QPointF(c.x() + side * 0.2, c.y()));
    } else if (name == "lock.shield") {
        p.setPen(stroke(color, line));
        p.setBrush(Qt::NoBrush);
        QPainterPath shield;
        const double l = r.left() + side * 0.16, w = side * 0.68, t = r.top() + side * 0.06;
        shield.moveTo(l + w / 2, t);
        shield.cubicTo(l + w * 0.7, t + side * 0.1, l + w * 0.85, t + side * 0.12, l + w,
                       t + side * 0.12);
        shield.lineTo(l + w, t + side * 0.45);
        shield.cubicTo(l + w, t + side * 0.7, l + w * 0.75, t + side * 0.8, l + w / 2,
                       t + side * 0.88);
        shield.cubicTo(l + w * 0.25, t + side * 0.8, l, t + side * 0.7, l, t + side * 0.45);
        shield.lineTo(l, t + side * 0.12);
        shield.cubicTo(l + w * 0.15, t + side * 0.12, l + w * 0.3, t + side * 0.1, l + w / 2, t);
        p.drawPath(shield);
        // The lock: a filled body under a shackle.
        const QRectF body(r.center().x() - side * 0.15, r.top() + side * 0.44, side * 0.3,
                          side * 0.22);
        p.setPen(stroke(color, line * 0.8));
        p.drawArc(QRectF(body.center().x() - side * 0.09, body.top() - side * 0.14, side * 0.18,
                         side * 0.26),
                  0, 180 * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawRoundedRect(body, line * 0.6, line * 0.6);
    } else {
        known = false;
    }
    p.restore();
    return known;
}

SetupSymbol::SetupSymbol(std::string_view name, const WorkspaceTheme::DynamicColor& color, int side,
                         QWidget* parent)
    : QWidget(parent), name_(name), color_(&color) {
    setFixedSize(side, side);
}

void SetupSymbol::setSymbol(std::string_view name, const WorkspaceTheme::DynamicColor& color) {
    if (name_ == name && color_ == &color) return;
    name_ = std::string(name);
    color_ = &color;
    update();
}

void SetupSymbol::paintEvent(QPaintEvent*) {
    // Drawn into a layer of its own, so a cut-out shows the background and not a hole.
    QImage layer(size() * devicePixelRatio(), QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(devicePixelRatio());
    layer.fill(Qt::transparent);
    {
        QPainter p(&layer);
        draw(p, name_, QRectF(rect()), color_->current());
    }
    QPainter(this).drawImage(0, 0, layer);
}

SetupDivider::SetupDivider(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SetupDivider::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), WorkspaceTheme::border.current());
}

SymbolLabel::SymbolLabel(std::string_view symbol, const QString& title,
                         WorkspaceTheme::TextStyle style, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(kLabelSpacing);
    const QFont font = WorkspaceTheme::font(style);
    symbol_ = new SetupSymbol(symbol, WorkspaceTheme::text, QFontMetrics(font).height());
    title_ = new ThemedLabel(title, style);
    title_->setWordWrap(true);
    row->addWidget(symbol_, 0, Qt::AlignTop);
    row->addWidget(title_, 1);
}

void SymbolLabel::set(std::string_view symbol, const QString& title) {
    symbol_->setSymbol(symbol, WorkspaceTheme::text);
    title_->setText(title);
}
