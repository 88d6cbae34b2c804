// What the setup views share: the few symbols they draw (check marks, an empty circle, a clock and
// a shield with a lock), painted from paths in a theme colour; the symbol-with-title line; and
// their localised, wrapping text lines.
#pragma once

#include <string>
#include <string_view>

#include <QWidget>

#include "UI/Localized.hpp"
#include "UI/WorkspaceTheme.hpp"

class ThemedLabel;

// A label in a theme colour whose text wraps.
ThemedLabel* wrappedLabel(const QString& text, WorkspaceTheme::TextStyle style,
                          const WorkspaceTheme::DynamicColor& color = WorkspaceTheme::text);

// One symbol in a square; its colour follows the window's appearance.
class SetupSymbol : public QWidget {
public:
    SetupSymbol(std::string_view name, const WorkspaceTheme::DynamicColor& color, int side,
                QWidget* parent = nullptr);
    void setSymbol(std::string_view name, const WorkspaceTheme::DynamicColor& color);
    const std::string& name() const { return name_; }
    const WorkspaceTheme::DynamicColor& color() const { return *color_; }

    // Draws a named symbol into the rectangle; false for a name it does not know.
    static bool draw(QPainter& painter, std::string_view name, const QRectF& rect,
                     const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string name_;
    const WorkspaceTheme::DynamicColor* color_;
};

// A thin horizontal rule in the border colour.
class SetupDivider : public QWidget {
public:
    explicit SetupDivider(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A symbol followed by its title, like a label of the system's interface.
class SymbolLabel : public QWidget {
public:
    SymbolLabel(std::string_view symbol, const QString& title, WorkspaceTheme::TextStyle style,
                QWidget* parent = nullptr);
    void set(std::string_view symbol, const QString& title);
    SetupSymbol* symbol() const { return symbol_; }
    ThemedLabel* title() const { return title_; }

private:
    SetupSymbol* symbol_;
    ThemedLabel* title_;
};
