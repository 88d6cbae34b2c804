/*
 * Implements the small helpers the pages share: names for this computer, cardAround, withOpacity,
 * and the Divider, FilledArea, ElidedLabel and BackdropLabel widgets. Colours are read through
 * DynamicColor::current() at paint time, so they follow the theme on each repaint. The widgets
 * keep pointers to their DynamicColor objects, which must outlive them. ElidedLabel keeps its full
 * text apart from what the label shows and recomputes the shown part on each text change and
 * resize. BackdropLabel paints its backdrop and symbol, then lets ThemedLabel draw the text inside
 * widened margins.
 */
#include "UI/PageSupport.hpp"

#include <QLayout>
#include <QPainter>
#include <QResizeEvent>
#include <QTextLayout>

#include "App/MacAppModel.hpp"
#include "AppAPI/L10n.hpp"
#include "UI/Symbols.hpp"

using namespace WorkspaceTheme;

QString thisMacName(const MacAppModel& model) {
    const QString host = QString::fromStdString(model.hostName());
    // An empty host name falls back to the localized "Ten Mac".
    return host.isEmpty() ? localized("Ten Mac") : host;
}

QString thisComputerKind(const MacAppModel& model) {
    return QString::fromStdString(L10n::format("{0} · To urządzenie", {model.systemName()}));
}

WorkspaceCard* cardAround(QLayout* content, int padding) {
    // Room the card look keeps around its content for its outline and shadow.
    constexpr QMargins kCardFrame(1, 1, 1, 4);
    auto* card = new WorkspaceCard;
    // Example: padding 20 gives contents margins 21, 21, 21, 24, with the extra bottom room for
    // the shadow.
    content->setContentsMargins(kCardFrame + QMargins(padding, padding, padding, padding));
    card->setLayout(content);
    return card;
}

QColor withOpacity(const DynamicColor& color, double opacity) {
    QColor c = color.current();
    // The alpha is scaled, not replaced: a colour at alpha 0.5 with opacity 0.1 ends at 0.05.
    c.setAlphaF(float(c.alphaF() * opacity));
    return c;
}

Divider::Divider(Qt::Orientation orientation, QWidget* parent) : QWidget(parent) {
    if (orientation == Qt::Horizontal) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        setFixedWidth(1);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    }
}

void Divider::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), border.current());
}

FilledArea::FilledArea(const DynamicColor& fill, QWidget* parent) : QWidget(parent), fill_(&fill) {}

void FilledArea::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), fill_->current());
}

ElidedLabel::ElidedLabel(const QFont& font, const DynamicColor& color, int lines, QWidget* parent)
    : ThemedLabel({}, TextStyle::body, color, parent), lines_(lines) {
    setFont(font);
    setWordWrap(lines_ > 1);
    // The Ignored horizontal policy stops the full text from widening the layout; refit() elides
    // to whatever width the label gets.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text) {
    // Skips refitting only when the text is unchanged and something is already shown.
    if (text == full_ && !this->text().isEmpty()) return;
    full_ = text;
    refit();
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    // The base handler runs first, then the text is refitted to the new width.
    ThemedLabel::resizeEvent(event);
    refit();
}

void ElidedLabel::refit() {
    const QFontMetrics metrics(font());
    const int width = contentsRect().width();
    QString shown = full_;
    if (width <= 0) {
        // Not laid out yet: the whole text, the layout fits it on the next resize.
    } else if (lines_ <= 1) {
        shown = metrics.elidedText(full_, Qt::ElideRight, width);
    } else {
        // Lay the text out as the label wraps it; the last allowed line takes the rest, elided.
        QTextLayout layout(full_, font());
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        QString fitted;
        for (int line = 0; line < lines_; ++line) {
            QTextLine row = layout.createLine();
            if (!row.isValid()) break;
            row.setLineWidth(width);
            const QString part = full_.mid(row.textStart(), row.textLength());
            if (line + 1 == lines_ && row.textStart() + row.textLength() < full_.size()) {
                fitted += metrics.elidedText(full_.mid(row.textStart()).simplified(),
                                             Qt::ElideRight, width);
            } else {
                fitted += part;
            }
        }
        layout.endLayout();
        shown = fitted;
    }
    // setText runs only when the shown text changes, avoiding needless relayouts.
    if (text() != shown) setText(shown);
}

BackdropLabel::BackdropLabel(const QString& text, const QFont& font, const DynamicColor& color,
                             Backdrop backdrop, QWidget* parent)
    : ThemedLabel(text, TextStyle::body, color, parent), backdrop_(backdrop) {
    setFont(font);
    QMargins margins = backdrop_.padding;
    // Example: padding left 10 and a font ascent of 11 give a left margin of 10 + 11 + 6 = 27, so
    // the text starts after the symbol.
    if (!backdrop_.symbol.empty()) margins.setLeft(margins.left() + symbolSide() + kSymbolSpacing);
    setContentsMargins(margins);
}

void BackdropLabel::setFill(const DynamicColor& fill) {
    backdrop_.fill = &fill;
    update();
}

int BackdropLabel::symbolSide() const {
    return QFontMetrics(font()).ascent();
}

void BackdropLabel::paintEvent(QPaintEvent* event) {
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        // A negative radius makes a capsule: a box 28 high gets radius 14.
        const double radius = backdrop_.radius < 0 ? box.height() / 2 : backdrop_.radius;
        p.setPen(backdrop_.outline
                     ? QPen(withOpacity(*backdrop_.outline, backdrop_.outlineOpacity), 1)
                     : QPen(Qt::NoPen));
        p.setBrush(backdrop_.fill ? QBrush(withOpacity(*backdrop_.fill, backdrop_.fillOpacity))
                                  : QBrush(Qt::NoBrush));
        p.drawRoundedRect(box, radius, radius);
        if (!backdrop_.symbol.empty()) {
            const int side = symbolSide();
            const QFontMetrics metrics(font());
            // Centred on the first line of text.
            const double middle = backdrop_.padding.top() + metrics.height() / 2.0;
            Symbols::paint(p, backdrop_.symbol,
                           QRectF(backdrop_.padding.left(), middle - side / 2.0, side, side),
                           color().current());
        }
    }
    ThemedLabel::paintEvent(event);
}
