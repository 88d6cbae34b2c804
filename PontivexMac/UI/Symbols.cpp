/*
 * Draws a fixed set of named line symbols with QPainter and shows them in a widget. Each symbol is
 * a function that draws on a 24 × 24 grid; Symbols::paint looks the name up, centres the largest
 * square that fits in the target box and scales the grid onto it, so one drawing serves any size.
 * pixmap renders a symbol into a transparent image at a given device pixel ratio, and SymbolView
 * repaints one symbol, with an optional rounded backdrop, in theme colours read at paint time.
 */
#include "UI/Symbols.hpp"

#include <array>
#include <cmath>
#include <utility>

#include <QPainter>
#include <QPainterPath>

namespace {

// Every drawing is made on a 24 x 24 grid; the painter is scaled to the box.
constexpr double kGrid = 24;
// Stroke width in grid units, so it grows and shrinks with the symbol.
constexpr double kLine = 1.8;

using Draw = void (*)(QPainter&, const QColor&);

// Sets a round-capped outline pen with no fill; drawings switch between this and filled as they
// go.
void noFill(QPainter& p, const QColor& color) {
    p.setPen(QPen(color, kLine, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
}

// Fills shapes with no outline, for dots and solid parts.
void filled(QPainter& p, const QColor& color) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
}

// A rounded screen with a stand 3.5 units tall ending in a foot 8 units wide.
void monitor(QPainter& p, const QRectF& screen) {
    p.drawRoundedRect(screen, 2, 2);
    const double x = screen.center().x();
    const double foot = screen.bottom() + 3.5;
    p.drawLine(QPointF(x, screen.bottom()), QPointF(x, foot));
    p.drawLine(QPointF(x - 4, foot), QPointF(x + 4, foot));
}

// The barbs point back toward the tail: arrow(p, 16, 4, 20) runs right, so its barbs go to (16.5,
// 12.5) and (16.5, 19.5).
void arrow(QPainter& p, double y, double from, double to) {
    const double head = to > from ? -3.5 : 3.5;
    p.drawLine(QPointF(from, y), QPointF(to, y));
    p.drawLine(QPointF(to, y), QPointF(to + head, y - 3.5));
    p.drawLine(QPointF(to, y), QPointF(to + head, y + 3.5));
}

// Four 7-unit squares at 3.5 and 13.5 on each axis, leaving a 3-unit gap between them.
void gridSquares(QPainter& p, const QColor& c) {
    noFill(p, c);
    for (double x : {3.5, 13.5})
        for (double y : {3.5, 13.5})
            p.drawRoundedRect(QRectF(x, y, 7, 7), 1.8, 1.8);
}

void desktopComputer(QPainter& p, const QColor& c) {
    noFill(p, c);
    monitor(p, QRectF(2.5, 3.5, 19, 13));
}

void laptopComputer(QPainter& p, const QColor& c) {
    noFill(p, c);
    p.drawRoundedRect(QRectF(4.5, 5, 15, 10.5), 1.5, 1.5);
    p.drawLine(QPointF(1.5, 18.5), QPointF(22.5, 18.5));
}

void twoDisplays(QPainter& p, const QColor& c) {
    noFill(p, c);
    const QRectF front(9, 8.5, 13, 9);
    QPainterPath back;
    back.addRoundedRect(QRectF(2, 3.5, 13, 9), 2, 2);
    QPainterPath hole;
    // The front display's frame grown by 2.5 units on every side; cutting it out leaves a gap
    // between the two outlines.
    hole.addRect(front.adjusted(-2.5, -2.5, 2.5, 2.5));
    // The back display's outline only where the front one leaves it visible.
    QPainterPath visible;
    visible.addRect(0, 0, kGrid, kGrid);
    p.save();
    // The clip is the whole grid minus that frame, and save and restore drop it again before the
    // front display is drawn.
    p.setClipPath(visible.subtracted(hole));
    p.drawPath(back);
    p.restore();
    monitor(p, front);
}

void keyboard(QPainter& p, const QColor& c) {
    noFill(p, c);
    p.drawRoundedRect(QRectF(2, 6, 20, 12.5), 2.2, 2.2);
    filled(p, c);
    for (double y : {9.2, 12.2})
        for (int i = 0; i < 5; ++i)
            p.drawEllipse(QPointF(5.6 + i * 3.2, y), 0.95, 0.95);
    noFill(p, c);
    p.drawLine(QPointF(8, 15.4), QPointF(16, 15.4));
}

void power(QPainter& p, const QColor& c) {
    noFill(p, c);
    // An open circle (gap at the top) and the bar through the gap.
    p.drawArc(QRectF(4.5, 5, 15, 15), 120 * 16, 300 * 16);
    p.drawLine(QPointF(12, 3), QPointF(12, 11.5));
}

void lockShield(QPainter& p, const QColor& c) {
    noFill(p, c);
    QPainterPath shield(QPointF(12, 2.5));
    shield.lineTo(19.5, 5.2);
    shield.lineTo(19.5, 11);
    shield.cubicTo(19.5, 15.8, 16.3, 19.2, 12, 21.5);
    shield.cubicTo(7.7, 19.2, 4.5, 15.8, 4.5, 11);
    shield.lineTo(4.5, 5.2);
    shield.closeSubpath();
    p.drawPath(shield);
    // A thinner pen for the padlock's shackle inside the shield.
    p.setPen(QPen(c, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // The upper half of a small ellipse, with two short legs that meet the padlock body.
    p.drawArc(QRectF(9.8, 7.6, 4.4, 5.4), 0, 180 * 16);
    p.drawLine(QPointF(9.8, 10.3), QPointF(9.8, 11.2));
    p.drawLine(QPointF(14.2, 10.3), QPointF(14.2, 11.2));
    filled(p, c);
    p.drawRoundedRect(QRectF(8.6, 11, 6.8, 5.2), 1, 1);
}

void infoCircle(QPainter& p, const QColor& c) {
    noFill(p, c);
    p.drawEllipse(QRectF(3, 3, 18, 18));
    p.drawLine(QPointF(12, 11), QPointF(12, 16.5));
    filled(p, c);
    p.drawEllipse(QPointF(12, 7.8), 1.2, 1.2);
}

void circleFill(QPainter& p, const QColor& c) {
    filled(p, c);
    p.drawEllipse(QRectF(5, 5, 14, 14));
}

void leftRightArrows(QPainter& p, const QColor& c) {
    noFill(p, c);
    arrow(p, 8, 20, 4);
    arrow(p, 16, 4, 20);
}

// The status symbols of the setup views are read at text size, so their lines are a little heavier.
constexpr double kStatusLine = 2;
// Inset by 1.7 so the 2-unit status line stays 0.7 units inside the grid's edge.
const QRectF kRing(1.7, 1.7, 20.6, 20.6);

void statusLine(QPainter& p, const QColor& color) {
    p.setPen(QPen(color, kStatusLine, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
}

// One tick path shared by the outlined and filled check marks.
QPainterPath tick() {
    QPainterPath path(QPointF(6.96, 12.48));
    path.lineTo(10.56, 16.08);
    path.lineTo(17.28, 8.64);
    return path;
}

void circle(QPainter& p, const QColor& c) {
    statusLine(p, c);
    p.drawEllipse(kRing);
}

void checkmarkCircle(QPainter& p, const QColor& c) {
    circle(p, c);
    p.drawPath(tick());
}

void checkmarkCircleFill(QPainter& p, const QColor& c) {
    // The tick is cut out of the disc, so whatever lies beneath shows through it.
    QPainterPathStroker cut;
    // The cut is 2.4 units wide, a little wider than the status line, so the tick reads clearly
    // against the disc.
    cut.setWidth(kStatusLine * 1.2);
    cut.setCapStyle(Qt::RoundCap);
    cut.setJoinStyle(Qt::RoundJoin);
    QPainterPath disc;
    // The disc spans 0.7 to 23.3, the outer edge of the ring's 2-unit line, so filled and outlined
    // circles are the same size.
    disc.addEllipse(QRectF(0.7, 0.7, 22.6, 22.6));
    filled(p, c);
    p.drawPath(disc.subtracted(cut.createStroke(tick())));
}

void clock(QPainter& p, const QColor& c) {
    circle(p, c);
    // Clock hands from the centre, one pointing up and one to the right.
    p.drawLine(QPointF(12, 12), QPointF(12, 5.76));
    p.drawLine(QPointF(12, 12), QPointF(16.8, 12));
}

// Names are looked up exactly as written; the table holds 14 entries, and a name that is not here
// draws nothing.
constexpr std::array<std::pair<std::string_view, Draw>, 14> kSymbols{{
    {"square.grid.2x2", gridSquares},
    {"desktopcomputer", desktopComputer},
    {"laptopcomputer", laptopComputer},
    {"display.2", twoDisplays},
    {"keyboard", keyboard},
    {"power", power},
    {"lock.shield", lockShield},
    {"info.circle", infoCircle},
    {"circle.fill", circleFill},
    {"arrow.left.arrow.right", leftRightArrows},
    {"circle", circle},
    {"checkmark.circle", checkmarkCircle},
    {"checkmark.circle.fill", checkmarkCircleFill},
    {"clock", clock},
}};

// A linear search over the table; an unknown name gives a null drawing.
Draw find(std::string_view name) {
    for (const auto& [symbol, draw] : kSymbols)
        if (symbol == name) return draw;
    return nullptr;
}

} // namespace

namespace Symbols {

bool has(std::string_view name) {
    return find(name) != nullptr;
}

void paint(QPainter& p, std::string_view name, const QRectF& box, const QColor& color) {
    const Draw draw = find(name);
    // An unknown name leaves the painter untouched.
    if (!draw) return;
    // Symbols stay square: a 100 × 40 box gives a 40-unit side centred in the box, scaled by 40 /
    // 24 ≈ 1.67.
    const double side = std::min(box.width(), box.height());
    // save and restore keep the caller's transform and render hints intact after drawing.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(box.center().x() - side / 2, box.center().y() - side / 2);
    p.scale(side / kGrid, side / kGrid);
    draw(p, color);
    p.restore();
}

QPixmap pixmap(std::string_view name, int side, const QColor& color, double ratio) {
    // The image has physical pixels for the ratio and is drawn in logical units: side 16 at ratio
    // 2 is 32 × 32, side 15 at ratio 1.5 rounds up to 23 × 23.
    QPixmap image(int(std::ceil(side * ratio)), int(std::ceil(side * ratio)));
    image.setDevicePixelRatio(ratio);
    // Starts transparent so only the symbol's strokes and fills are opaque.
    image.fill(Qt::transparent);
    QPainter p(&image);
    paint(p, name, QRectF(0, 0, side, side), color);
    return image;
}

} // namespace Symbols

SymbolView::SymbolView(std::string_view name, int side, const WorkspaceTheme::DynamicColor& color,
                       QWidget* parent)
    : QWidget(parent), name_(name), color_(&color) {
    // A fixed square of the given side; the symbol fills it less any inset.
    setFixedSize(side, side);
}

void SymbolView::setSymbol(std::string_view name) {
    // Skips the repaint when the name is unchanged.
    if (name_ == name) return;
    name_ = std::string(name);
    update();
}

void SymbolView::setColor(const WorkspaceTheme::DynamicColor& color) {
    color_ = &color;
    update();
}

void SymbolView::set(std::string_view name, const WorkspaceTheme::DynamicColor& color) {
    // Colours are compared by address, so only switching to another DynamicColor object counts as
    // a change.
    if (name_ == name && color_ == &color) return;
    name_ = std::string(name);
    color_ = &color;
    update();
}

void SymbolView::setBackdrop(const WorkspaceTheme::DynamicColor& color, double opacity,
                             double radius) {
    backdrop_ = &color;
    backdropOpacity_ = opacity;
    backdropRadius_ = radius;
    update();
}

void SymbolView::setInset(int inset) {
    inset_ = inset;
    update();
}

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (backdrop_) {
        QColor fill = backdrop_->current();
        // The opacity scales the colour's own alpha: 0.8 alpha at 0.5 opacity paints at 0.4.
        fill.setAlphaF(float(fill.alphaF() * backdropOpacity_));
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(rect()), backdropRadius_, backdropRadius_);
    }
    // The inset shrinks the box on every side before the symbol is centred in it, and the colour
    // is read now, so a theme change shows on the next repaint.
    Symbols::paint(p, name_, QRectF(rect()).adjusted(inset_, inset_, -inset_, -inset_),
                   color_->current());
}
