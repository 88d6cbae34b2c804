// Pieces the dashboard and its pages share: this Mac's name and a few small themed widgets
// (dividers, filled areas, labels that elide to a line limit, labels on a tinted backdrop with an
// optional symbol).
#pragma once

#include <string>
#include <string_view>

#include <QMargins>
#include <QString>
#include <QWidget>

#include "UI/Localized.hpp"
#include "UI/WorkspaceControls.hpp"
#include "UI/WorkspaceTheme.hpp"

class MacAppModel;
class QLayout;

// "MacBook Pro" in preview mode, else the pretty host name (else the host name), else "Ten Mac"
// (localised).
QString thisMacName(const MacAppModel& model);
// The line under it: the system this computer runs and that it is this device ("Linux · To
// urządzenie", localised).
QString thisComputerKind(const MacAppModel& model);

// A one-point line in the border colour, across (horizontal) or along (vertical) its layout.
class Divider : public QWidget {
public:
    explicit Divider(Qt::Orientation orientation, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// An area filled with a theme colour.
class FilledArea : public QWidget {
public:
    explicit FilledArea(const WorkspaceTheme::DynamicColor& fill, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const WorkspaceTheme::DynamicColor* fill_;
};

// A label that shows its text in at most `lines` lines of its width, the end elided.
class ElidedLabel : public ThemedLabel {
public:
    ElidedLabel(const QFont& font, const WorkspaceTheme::DynamicColor& color, int lines = 1,
                QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void refit();
    QString full_;
    int lines_;
};

// A label on a tinted backdrop: the fill colour at an opacity, an optional outline, a corner
// radius (a capsule when negative), padding, and an optional symbol before the text in the
// label's own colour.
struct Backdrop {
    const WorkspaceTheme::DynamicColor* fill = nullptr;
    double fillOpacity = 1;
    const WorkspaceTheme::DynamicColor* outline = nullptr;
    double outlineOpacity = 1;
    double radius = -1;
    QMargins padding;
    std::string_view symbol;
};

class BackdropLabel : public ThemedLabel {
public:
    static constexpr int kSymbolSpacing = 6;
    BackdropLabel(const QString& text, const QFont& font, const WorkspaceTheme::DynamicColor& color,
                  Backdrop backdrop, QWidget* parent = nullptr);
    const Backdrop& backdrop() const { return backdrop_; }
    void setFill(const WorkspaceTheme::DynamicColor& fill);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int symbolSide() const;
    Backdrop backdrop_;
};

// A workspace card around the layout, which gets the padding on every edge inside the card's
// outline and shadow.
WorkspaceCard* cardAround(QLayout* content, int padding = 0);

// The colour at a fraction of its own opacity.
QColor withOpacity(const WorkspaceTheme::DynamicColor& color, double opacity);
