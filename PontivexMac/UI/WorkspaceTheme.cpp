/*
 * Resolves the theme's named colours for light or dark, decides which appearance is in force, and
 * builds the palette and fonts that windows take, then paints the two application images.
 * appearance() checks the process-wide override set by forceAppearance first and otherwise reads
 * the lightness of the application palette's window colour; palette(), apply() and
 * DynamicColor::current() all go through it. apply() gives each window at most one follower, found
 * again by object name, which reapplies the palette when the desktop's palette changes. Both
 * images draw their displays with one shared outline helper.
 */
#include "UI/WorkspaceTheme.hpp"

#include <algorithm>
#include <atomic>

#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>

namespace WorkspaceTheme {

namespace {

// 0: follow the desktop; 1 + Appearance otherwise.
std::atomic<int> forcedAppearance{0};

// QColor lightness runs 0 to 255, so a window colour of lightness 127 or less counts as dark and
// 128 or more as light.
constexpr int kDarkLightness = 128; // below: a dark window colour

// Takes each byte of 0xRRGGBB and scales it to 0..1; for example 0x808080 gives 128/255, about
// 0.502, on every channel.
QColor srgb(std::uint32_t value, double alpha) {
    return QColor::fromRgbF(float(((value >> 16) & 0xFF) / 255.0),
                            float(((value >> 8) & 0xFF) / 255.0), float((value & 0xFF) / 255.0),
                            float(alpha));
}

void drawDisplay(QPainter& p, const QRectF& screen, const QColor& color, double line) {
    p.setPen(QPen(color, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(screen, line * 1.5, line * 1.5);
    const double foot = screen.width() * 0.3;
    const QPointF base(screen.center().x(), screen.bottom());
    p.drawLine(base, base + QPointF(0, line * 2.5));
    p.drawLine(base + QPointF(-foot / 2, line * 2.5), base + QPointF(foot / 2, line * 2.5));
}

// Gives its window the theme again when the desktop's palette (light or dark) changes.
class AppearanceFollower : public QObject {
public:
    // Found by name: without a meta-object of its own, a lookup by type would take any child.
    static constexpr const char* kName = "appearance-follower";

    // The window is the parent, so the follower is deleted with it; the name set here is what
    // apply() searches for.
    explicit AppearanceFollower(QWidget* window) : QObject(window), window_(window) {
        setObjectName(QLatin1String(kName));
    }

protected:
    // Returns false, so every event still reaches the window. The palette is rebuilt from
    // appearance(), so a forced appearance still wins over the desktop's change.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ && event->type() == QEvent::ApplicationPaletteChange)
            window_->setPalette(palette(appearance()));
        return false;
    }

private:
    QWidget* window_;
};

} // namespace

QColor DynamicColor::resolve(Appearance a) const {
    return a == Appearance::dark ? srgb(dark, darkAlpha) : srgb(light, lightAlpha);
}

QColor DynamicColor::current() const {
    return resolve(appearance());
}

// The stored value is 0 for none and 1 + enum otherwise; forceAppearance(dark) stores 2, which
// turns back into Appearance 1, dark.
Appearance appearance() {
    const int forced = forcedAppearance.load();
    if (forced != 0) return static_cast<Appearance>(forced - 1);
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    return window.lightness() < kDarkLightness ? Appearance::dark : Appearance::light;
}

void forceAppearance(std::optional<Appearance> forced) {
    forcedAppearance.store(forced ? int(*forced) + 1 : 0);
}

// set() writes the role for every colour group. The four Disabled colours are written after it,
// because a later call with QPalette::All would overwrite them.
QPalette palette(Appearance a) {
    QPalette p;
    const auto set = [&](QPalette::ColorRole role, const DynamicColor& c) {
        p.setColor(QPalette::All, role, c.resolve(a));
    };
    set(QPalette::Window, background);
    set(QPalette::WindowText, text);
    set(QPalette::Base, surface);
    set(QPalette::AlternateBase, inset);
    set(QPalette::Text, text);
    set(QPalette::Button, surface);
    set(QPalette::ButtonText, text);
    set(QPalette::Highlight, accent);
    set(QPalette::Link, accent); // the tint of links
    set(QPalette::LinkVisited, accent);
    set(QPalette::HighlightedText, onAccent);
    set(QPalette::PlaceholderText, secondary);
    set(QPalette::Mid, border);
    p.setColor(QPalette::Disabled, QPalette::WindowText, muted.resolve(a));
    p.setColor(QPalette::Disabled, QPalette::Text, muted.resolve(a));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, muted.resolve(a));
    p.setColor(QPalette::Disabled, QPalette::Base, inset.resolve(a));
    return p;
}

// The search covers only direct children, which is where the follower is created, so a second
// apply() on the same window adds no second filter. Auto-fill makes the window paint its Window
// colour.
void apply(QWidget* window) {
    if (!window->findChild<QObject*>(QLatin1String(AppearanceFollower::kName),
                                     Qt::FindDirectChildrenOnly))
        window->installEventFilter(new AppearanceFollower(window));
    window->setPalette(palette(appearance()));
    window->setFont(font(TextStyle::body));
    window->setAutoFillBackground(true);
}

// Sizes are pixel sizes. The monospaced design asks for the generic "monospace" family with a
// Monospace hint and fixed pitch.
QFont font(int pixelSize, QFont::Weight weight, FontDesign design) {
    QFont f;
    if (design == FontDesign::monospaced) {
        f.setFamily(QStringLiteral("monospace"));
        f.setStyleHint(QFont::Monospace);
        f.setFixedPitch(true);
    }
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    return f;
}

QFont font(TextStyle style) {
    switch (style) {
    case TextStyle::largeTitle:
        return font(26, QFont::Normal);
    case TextStyle::title2:
        return font(17, QFont::Normal);
    case TextStyle::headline:
        return font(13, QFont::DemiBold);
    case TextStyle::body:
        return font(13, QFont::Normal);
    case TextStyle::callout:
        return font(12, QFont::Normal);
    case TextStyle::caption:
        return font(10, QFont::Normal);
    }
    // Reached only for a value outside the six enumerators, each of which returns above; it falls
    // back to the body font.
    return font(13, QFont::Normal);
}

QImage korvanLogo(int side, Appearance a) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = side;
    p.setPen(Qt::NoPen);
    p.setBrush(accent.resolve(a));
    p.drawRoundedRect(QRectF(0, 0, s, s), s * 0.22, s * 0.22);
    // Two overlapping displays: one shared desk.
    const QColor ink = onAccent.resolve(a);
    const double line = std::max(1.0, s * 0.055);
    drawDisplay(p, QRectF(s * 0.14, s * 0.24, s * 0.44, s * 0.32), ink, line);
    drawDisplay(p, QRectF(s * 0.42, s * 0.38, s * 0.44, s * 0.32), ink, line);
    return image;
}

// Uses plain white or black instead of theme colours. The arrow is a line from x 19.5 to 24.5 at y
// 7, with two strokes meeting at its right tip.
QImage korvanStatus(Appearance a) {
    constexpr int kWidth = 44, kHeight = 18;
    QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink = a == Appearance::dark ? QColor(Qt::white) : QColor(Qt::black);
    drawDisplay(p, QRectF(3.5, 2.5, 14, 9), ink, 1.4);
    drawDisplay(p, QRectF(26.5, 2.5, 14, 9), ink, 1.4);
    // The pointer crossing between them.
    p.setPen(QPen(ink, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(19.5, 7), QPointF(24.5, 7));
    p.drawLine(QPointF(22.5, 5), QPointF(24.5, 7));
    p.drawLine(QPointF(22.5, 9), QPointF(24.5, 7));
    return image;
}

} // namespace WorkspaceTheme
