// The layout editor's canvas: the gridded background and one tile per placed display, painted
// from the layout geometry, and the tap and drag gestures on the tiles. It holds a copy of what it
// shows; the editor owns the draft and answers the gestures.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QPointF>
#include <QWidget>

#include "App/LayoutGeometry.hpp"
#include "AppAPI/DeskModel.hpp"
#include "AppAPI/SessionDisplay.hpp"

class LayoutCanvas : public QWidget {
public:
    static constexpr double kCornerRadius = 12;
    static constexpr double kTileRadius = 8;
    static constexpr double kDragMinimumDistance = 10; // points before a press becomes a drag
    static constexpr double kFillOpacity = 0.15;

    enum class TileKind { thisMac, peer, peerOffline, unavailable };
    struct Tile {
        std::string key;
        TileKind kind = TileKind::unavailable;
        LayoutGeometry::Rect rect;
        QString name;
        QString size;
        QString platform;
    };

    // The gestures, in canvas points; scale is the one the tiles are drawn with.
    struct Gestures {
        std::function<void(const std::string& key)> tap;
        std::function<void(const std::string& key, QPointF translation, double scale)> dragChanged;
        std::function<void(const std::string& key, double scale)> dragEnded;
    };

    explicit LayoutCanvas(Gestures gestures, QWidget* parent = nullptr);

    void setContent(const DeskModel& draft, const std::vector<SessionDisplay>& displays,
                    bool connected, const std::string& selected);

    // What would be drawn at the current size: none when the canvas is too small for a scale.
    std::vector<Tile> tiles() const;
    LayoutGeometry::Canvas geometry() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void paintTile(QPainter& painter, const Tile& tile) const;
    std::optional<std::string> tileAt(QPointF point) const;

    Gestures gestures_;
    DeskModel draft_;
    std::vector<SessionDisplay> displays_;
    bool connected_ = false;
    std::string selected_;

    struct Press {
        std::string key;
        QPointF start;
        bool dragging = false;
    };
    std::optional<Press> press_;
};
