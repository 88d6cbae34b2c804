/*
 * Builds the shared setup pieces: a wrapping themed label, a one-pixel rule painted in the border
 * colour current at each repaint, and a row that puts a SymbolView as tall as one text line beside
 * a wrapping title.
 */
#include "UI/SetupControls.hpp"

#include <QHBoxLayout>
#include <QPainter>

#include "AppAPI/L10n.hpp"
#include "UI/Symbols.hpp"
#include "UI/WorkspaceControls.hpp"

namespace {

constexpr int kLabelSpacing = 6;

} // namespace

ThemedLabel* wrappedLabel(const QString& text, WorkspaceTheme::TextStyle style,
                          const WorkspaceTheme::DynamicColor& color) {
    auto* label = new ThemedLabel(text, style, color);
    label->setWordWrap(true);
    return label;
}

SetupDivider::SetupDivider(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SetupDivider::paintEvent(QPaintEvent*) {
    // The colour is read at every paint, so a theme change shows on the next repaint without
    // rebuilding the divider.
    QPainter(this).fillRect(rect(), WorkspaceTheme::border.current());
}

SymbolLabel::SymbolLabel(std::string_view symbol, const QString& title,
                         WorkspaceTheme::TextStyle style, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(kLabelSpacing);
    const QFont font = WorkspaceTheme::font(style);
    // The symbol's side is the font's line height, so it matches exactly one line of the title.
    symbol_ = new SymbolView(symbol, QFontMetrics(font).height(), WorkspaceTheme::text);
    title_ = new ThemedLabel(title, style);
    title_->setWordWrap(true);
    // Top alignment with stretch 0 keeps the symbol beside the first line when the title wraps;
    // the title's stretch of 1 takes all spare width.
    row->addWidget(symbol_, 0, Qt::AlignTop);
    row->addWidget(title_, 1);
}

// Both parts are replaced together, so a status change never leaves an old symbol beside a new
// title.
void SymbolLabel::set(std::string_view symbol, const QString& title) {
    symbol_->setSymbol(symbol);
    title_->setText(title);
}
