// Controls every page shares: the card look of a page block, the workspace button in its primary
// (filled accent) and secondary (surface) looks, and the key and metric tiles.
#pragma once

#include <functional>
#include <vector>

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include "UI/WorkspaceTheme.hpp"

class QPainter;

// The card look: surface fill, a 1-point border and a faint shadow on a rounded rectangle of
// radius 20. Adds no padding of its own.
class WorkspaceCard : public QFrame {
public:
    static constexpr double kRadius = 20;
    explicit WorkspaceCard(QWidget* parent = nullptr);
    static void paint(QPainter& painter, const QRectF& rect);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The colours of a workspace button by state; rows are tested from the top.
struct WorkspaceButtonStyle {
    struct State {
        bool enabled = true;
        bool hovering = false;
        bool pressed = false;
        bool destructive = false;
    };
    struct Colors {
        const WorkspaceTheme::DynamicColor* text;
        const WorkspaceTheme::DynamicColor* fill;
        const WorkspaceTheme::DynamicColor* outline;
    };
    static constexpr double kRadius = 6;
    static constexpr int kHorizontalPadding = 14;
    static constexpr int kVerticalPadding = 10;
    static constexpr int kFontSize = 12;

    bool primary = false;
    Colors colors(const State& state) const;
};

class WorkspaceButton : public QPushButton {
public:
    explicit WorkspaceButton(const QString& text, bool primary = false, QWidget* parent = nullptr);
    void setDestructive(bool destructive);
    bool primary() const { return style_.primary; }
    bool hovering() const { return hovering_; }
    WorkspaceButtonStyle::State state() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    WorkspaceButtonStyle style_;
    bool destructive_ = false;
    bool hovering_ = false;
};

// A key's caption as a tile in the card look (keyboard and pointer page).
class KeyTile : public QWidget {
public:
    explicit KeyTile(const QString& text, QWidget* parent = nullptr);
    const QString& text() const { return text_; }
    void setText(const QString& text);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
};

// A text laid out with every digit 0-9 in a cell as wide as the font's widest digit, centred in
// it, so that a figure keeps its width as it changes; other text keeps its own advance. `advance`
// measures a run of text.
struct MonospacedDigits {
    struct Run {
        QString text;
        qreal x = 0;
        bool operator==(const Run&) const = default;
    };
    std::vector<Run> runs;
    qreal width = 0;

    static MonospacedDigits layOut(const QString& text,
                                   const std::function<qreal(const QString&)>& advance);
};

// A one-line label whose figures have monospaced digits.
class FigureLabel : public QLabel {
public:
    explicit FigureLabel(const QString& text = {}, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    MonospacedDigits laidOut() const;
};

// One figure with its caption on the inset background (diagnostics).
class MetricTile : public QWidget {
public:
    MetricTile(const QString& value, const QString& title, QWidget* parent = nullptr);
    void setValue(const QString& value);
    FigureLabel* value() const { return value_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    FigureLabel* value_;
    QLabel* title_;
};

// A check box whose box reads clearly in both appearances: outlined like the theme's secondary
// texts, filled with the accent and ticked in its text colour when checked, muted when disabled,
// the outline turning to the accent under the pointer as a secondary button's does.
class WorkspaceCheckBox : public QCheckBox {
public:
    explicit WorkspaceCheckBox(const QString& text = {}, QWidget* parent = nullptr);

    struct Colors {
        const WorkspaceTheme::DynamicColor* fill;
        const WorkspaceTheme::DynamicColor* outline;
        const WorkspaceTheme::DynamicColor* mark; // null: no check mark
    };
    static Colors colors(bool enabled, bool checked, bool hovering);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A 1-point horizontal line in the border colour between blocks of a page.
class WorkspaceDivider : public QWidget {
public:
    explicit WorkspaceDivider(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A label whose text takes a theme colour (secondary texts, captions) and keeps it in step when
// the window's appearance changes.
class ThemedLabel : public QLabel {
public:
    ThemedLabel(const QString& text, WorkspaceTheme::TextStyle style,
                const WorkspaceTheme::DynamicColor& color = WorkspaceTheme::text,
                QWidget* parent = nullptr);
    void setColor(const WorkspaceTheme::DynamicColor& color);
    const WorkspaceTheme::DynamicColor& color() const { return *color_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyColor();
    const WorkspaceTheme::DynamicColor* color_;
};
