/*
 * Draws the draft layout of display placements as rounded tiles on a grid and turns left-button
 * gestures on them into tap and drag callbacks. setContent() stores copies of the draft, displays,
 * connection flag and selected key, then schedules a repaint. Painting, hit-testing and gestures
 * all rebuild the tiles through geometry() from the stored content and the widget's current size,
 * so they always share one scale. A press that lands on a tile is kept in press_ until release. It
 * turns into a drag only after it moves kDragMinimumDistance, and each move reports the total
 * offset from the press.
 */
#include "UI/LayoutCanvas.hpp"

#include <QLineF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "AppAPI/L10n.hpp"
#include "UI/WorkspaceTheme.hpp"

namespace {

using namespace WorkspaceTheme;

// Alpha of the grid lines, drawn in the text colour, so they stay faint in both appearances.
constexpr double kGridOpacity = 0.055;
constexpr double kSelectedOutline = 3;
constexpr double kOutline = 1;
constexpr double kOutlineOpacity = 0.4;
constexpr int kContentSpacing = 6;
constexpr int kSymbolSize = 22;

QRectF toQt(const LayoutGeometry::Rect& r) {
    return {r.x, r.y, r.width, r.height};
}

QPainterPath rounded(const QRectF& rect, double radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

// The tile's symbol: a laptop for this Mac, a display on a stand for the others.
void paintSymbol(QPainter& p, const QRectF& box, bool laptop, const QColor& ink) {
    p.save();
    p.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    const double w = box.width(), h = box.height();
    if (laptop) {
        const QRectF screen(box.left() + w * 0.15, box.top() + h * 0.12, w * 0.7, h * 0.6);
        p.drawRoundedRect(screen, 2, 2);
        p.drawLine(QPointF(box.left() + w * 0.02, box.top() + h * 0.86),
                   QPointF(box.right() - w * 0.02, box.top() + h * 0.86));
    } else {
        const QRectF screen(box.left() + w * 0.06, box.top() + h * 0.08, w * 0.88, h * 0.6);
        p.drawRoundedRect(screen, 2, 2);
        p.drawLine(QPointF(box.center().x(), screen.bottom()),
                   QPointF(box.center().x(), box.top() + h * 0.86));
        p.drawLine(QPointF(box.center().x() - w * 0.2, box.top() + h * 0.86),
                   QPointF(box.center().x() + w * 0.2, box.top() + h * 0.86));
    }
    p.restore();
}

} // namespace

LayoutCanvas::LayoutCanvas(Gestures gestures, QWidget* parent)
    : QWidget(parent), gestures_(std::move(gestures)) {
    // Fixed height and expanding width; a minimum width of zero lets a narrow page shrink it.
    // geometry() then scales to whatever width remains.
    setFixedHeight(int(LayoutGeometry::kCanvasHeight));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMinimumWidth(0);
}

void LayoutCanvas::setContent(const DeskModel& draft, const std::vector<SessionDisplay>& displays,
                              bool connected, const std::string& selected) {
    draft_ = draft;
    displays_ = displays;
    connected_ = connected;
    selected_ = selected;
    // Only a repaint is scheduled; tiles are recomputed when painted or hit.
    update();
}

LayoutGeometry::Canvas LayoutCanvas::geometry() const {
    const auto boxes = LayoutGeometry::deskBoxes(draft_, displays_);
    // Fits the draft's desk boxes into the widget's current pixel size, so resizing changes the
    // scale without new content.
    return LayoutGeometry::canvasFor(boxes, width(), height());
}

std::vector<LayoutCanvas::Tile> LayoutCanvas::tiles() const {
    std::vector<Tile> out;
    const auto canvas = geometry();
    // When the boxes cannot be fitted, no tiles exist: nothing is drawn and no press is taken.
    if (!canvas.usable()) return out;
    for (const PlacementModel& placement : draft_.placements) {
        const SessionDisplay* display = LayoutGeometry::sessionDisplayOf(placement, displays_);
        const LayoutGeometry::DeskBox box = LayoutGeometry::deskBox(placement, displays_);
        Tile tile;
        tile.key = placement.id();
        tile.rect = LayoutGeometry::tileRect(canvas, box);
        tile.name = display ? QString::fromStdString(display->name)
                            : QString::fromStdString(L10n::text("Monitor niedostępny"));
        // Whole desk units, truncated; a 1920 by 1080 box gives "1920 × 1080".
        tile.size = QString::asprintf("%lld × %lld", static_cast<long long>(box.width),
                                      static_cast<long long>(box.height));
        // The kind decides colour and platform text. A placement without a session display is
        // unavailable, a local display is this Mac, and any other display is a peer, shown as a
        // preview while disconnected.
        if (!display) {
            tile.kind = TileKind::unavailable;
            tile.platform = QString::fromStdString(L10n::text("Offline"));
        } else if (display->local) {
            tile.kind = TileKind::thisMac;
            tile.platform = QStringLiteral("Mac");
        } else if (connected_) {
            tile.kind = TileKind::peer;
            tile.platform = QStringLiteral("Windows");
        } else {
            tile.kind = TileKind::peerOffline;
            tile.platform = QString::fromStdString(L10n::text("Windows · podgląd"));
        }
        out.push_back(std::move(tile));
    }
    return out;
}

void LayoutCanvas::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds(rect());
    const QPainterPath frame = rounded(bounds, kCornerRadius);
    p.fillPath(frame, background.current());

    p.save();
    // The clip keeps the grid lines inside the rounded corners; restore() removes it before the
    // tiles.
    p.setClipPath(frame);
    QColor gridColor = text.current();
    gridColor.setAlphaF(float(kGridOpacity));
    p.setPen(QPen(gridColor, 1));
    QPainterPath grid;
    for (double x : LayoutGeometry::gridLines(bounds.width())) {
        grid.moveTo(x, 0);
        grid.lineTo(x, bounds.height());
    }
    for (double y : LayoutGeometry::gridLines(bounds.height())) {
        grid.moveTo(0, y);
        grid.lineTo(bounds.width(), y);
    }
    p.drawPath(grid);
    p.restore();

    for (const Tile& tile : tiles())
        paintTile(p, tile);
}

void LayoutCanvas::paintTile(QPainter& p, const Tile& tile) const {
    const QRectF box = toQt(tile.rect);
    const QPainterPath shape = rounded(box, kTileRadius);
    p.save();
    p.setClipPath(shape);

    QColor fill;
    switch (tile.kind) {
    case TileKind::thisMac:
        fill = accent.current();
        break;
    case TileKind::peer:
        fill = peer.current();
        break;
    case TileKind::peerOffline:
    case TileKind::unavailable:
        fill = systemGray.current();
        break;
    }
    // Offline and unavailable tiles share the gray fill and differ only in their platform text.
    fill.setAlphaF(float(kFillOpacity));
    p.fillPath(shape, fill);

    // Content: symbol, name, size and platform, centred as one column.
    const QColor ink = text.current();
    const QFont nameFont = WorkspaceTheme::font(TextStyle::headline);
    const QFont captionFont = WorkspaceTheme::font(TextStyle::caption);
    const QFontMetricsF nameMetrics(nameFont), captionMetrics(captionFont);
    // Stacks the symbol, the name and two caption lines with three gaps. With a 17 px name and 13
    // px captions the column is 22 + 17 + 26 + 18 = 83 px high and starts 41.5 px above the tile
    // centre.
    const double columnHeight =
        kSymbolSize + nameMetrics.height() + 2 * captionMetrics.height() + 3 * kContentSpacing;
    double y = box.center().y() - columnHeight / 2;
    paintSymbol(p, QRectF(box.center().x() - kSymbolSize / 2.0, y, kSymbolSize, kSymbolSize),
                tile.kind == TileKind::thisMac, ink);
    y += kSymbolSize + kContentSpacing;
    p.setPen(ink);
    p.setFont(nameFont);
    // Elided to leave 4 px on each side.
    const QString name = nameMetrics.elidedText(tile.name, Qt::ElideRight, box.width() - 8);
    p.drawText(QRectF(box.left(), y, box.width(), nameMetrics.height()), Qt::AlignCenter, name);
    y += nameMetrics.height() + kContentSpacing;
    p.setFont(captionFont);
    p.drawText(QRectF(box.left(), y, box.width(), captionMetrics.height()), Qt::AlignCenter,
               tile.size);
    y += captionMetrics.height() + kContentSpacing;
    p.drawText(QRectF(box.left(), y, box.width(), captionMetrics.height()), Qt::AlignCenter,
               tile.platform);

    const bool selected = tile.key == selected_;
    QColor outline = selected ? accent.current() : systemGray.current();
    if (!selected) outline.setAlphaF(float(kOutlineOpacity));
    // The stroke is drawn while the tile clip is still set, so only its inner half shows: about
    // 1.5 px when selected and 0.5 px otherwise.
    QPen pen(outline, selected ? kSelectedOutline : kOutline);
    pen.setJoinStyle(Qt::MiterJoin);
    pen.setMiterLimit(10);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(shape);
    p.restore();
}

std::optional<std::string> LayoutCanvas::tileAt(QPointF point) const {
    const auto all = tiles();
    for (auto it = all.rbegin(); it != all.rend(); ++it) // later tiles lie on top
        if (rounded(toQt(it->rect), kTileRadius).contains(point)) return it->key;
    return std::nullopt;
}

void LayoutCanvas::mousePressEvent(QMouseEvent* event) {
    // Any earlier press is dropped first, so a non-left press or a miss leaves no gesture in
    // progress.
    press_.reset();
    if (event->button() != Qt::LeftButton) return;
    const auto canvas = geometry();
    if (!canvas.usable()) return; // nothing is drawn, so nothing can be grabbed
    if (auto key = tileAt(event->position())) press_ = Press{*key, event->position()};
}

void LayoutCanvas::mouseMoveEvent(QMouseEvent* event) {
    if (!press_) return;
    const QPointF translation = event->position() - press_->start;
    // Until the offset reaches the threshold, movement is ignored and the release counts as a tap.
    // Once dragging has begun it stays on even if the pointer comes back near the start.
    if (!press_->dragging && QLineF(QPointF(), translation).length() < kDragMinimumDistance) return;
    const auto canvas = geometry(); // the scale the tiles are drawn with now
    if (!canvas.usable()) return;
    press_->dragging = true;
    const std::string key = press_->key; // the handler may change what the canvas shows
    // The translation is measured from the press point, not from the previous move. The scale lets
    // the handler turn pixels into desk units.
    if (gestures_.dragChanged) gestures_.dragChanged(key, translation, canvas.scale);
}

void LayoutCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (!press_ || event->button() != Qt::LeftButton) return;
    const Press press = *press_;
    // Cleared before any callback, so a handler that triggers new mouse events sees no stale
    // press.
    press_.reset();
    if (press.dragging) {
        const auto canvas = geometry();
        // A drag ends silently when the canvas can no longer be fitted; a press that never moved
        // far enough is reported as a tap.
        if (canvas.usable() && gestures_.dragEnded) gestures_.dragEnded(press.key, canvas.scale);
    } else if (gestures_.tap) {
        gestures_.tap(press.key);
    }
}
