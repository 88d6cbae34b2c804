// The one set of line icons the workspace and the setup views show, drawn by us with QPainter and
// named as the interface names them ("lock.shield", "display.2", ...). A name without a drawing
// paints nothing, so adding a symbol is one entry in the table of Symbols.cpp.
#pragma once

#include <string>
#include <string_view>

#include <QColor>
#include <QPixmap>
#include <QRectF>
#include <QWidget>

#include "UI/WorkspaceTheme.hpp"

class QPainter;

namespace Symbols {

bool has(std::string_view name);
// Draws the symbol centred in the box, its lines in the colour.
void paint(QPainter& painter, std::string_view name, const QRectF& box, const QColor& color);
QPixmap pixmap(std::string_view name, int side, const QColor& color, double devicePixelRatio = 1);

} // namespace Symbols

// One symbol in a theme colour, on an optional rounded background.
class SymbolView : public QWidget {
public:
    SymbolView(std::string_view name, int side, const WorkspaceTheme::DynamicColor& color,
               QWidget* parent = nullptr);
    void setSymbol(std::string_view name);
    void setColor(const WorkspaceTheme::DynamicColor& color);
    void set(std::string_view name, const WorkspaceTheme::DynamicColor& color);
    // A fill under the symbol: the colour at the opacity, on a rounded rectangle of the radius.
    void setBackdrop(const WorkspaceTheme::DynamicColor& color, double opacity, double radius);
    // The symbol's drawing within the widget (the rest is margin or backdrop).
    void setInset(int inset);
    const std::string& name() const { return name_; }
    const WorkspaceTheme::DynamicColor& color() const { return *color_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string name_;
    const WorkspaceTheme::DynamicColor* color_;
    const WorkspaceTheme::DynamicColor* backdrop_ = nullptr;
    double backdropOpacity_ = 0;
    double backdropRadius_ = 0;
    int inset_ = 0;
};
