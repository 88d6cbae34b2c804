// What the setup views share: the symbol-with-title line, a divider and their localised, wrapping
// text lines. Their symbols (check marks, an empty circle, a clock, the shield) come from Symbols.
#pragma once

#include <string>
#include <string_view>

#include <QWidget>

#include "UI/Localized.hpp"
#include "UI/WorkspaceTheme.hpp"

class SymbolView;
class ThemedLabel;

// A label in a theme colour whose text wraps.
ThemedLabel* wrappedLabel(const QString& text, WorkspaceTheme::TextStyle style,
                          const WorkspaceTheme::DynamicColor& color = WorkspaceTheme::text);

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
    SymbolView* symbol() const { return symbol_; }
    ThemedLabel* title() const { return title_; }

private:
    SymbolView* symbol_;
    ThemedLabel* title_;
};
