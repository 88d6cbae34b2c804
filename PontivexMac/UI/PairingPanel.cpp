/*
 * A fixed-width pairing sheet that shows one of two blocks according to model_.pairing().stage.
 * The "compare" stage shows the code in tiles, the peer id and two answer buttons that call
 * approvePairing. Every other stage shows a spinning indicator and a waiting text. The cancel
 * button, Escape and dismiss() all call cancelPairing. The sheet resyncs only on
 * AppProperty::pairing changes, plus once at construction.
 */
#include "UI/PairingPanel.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "AppAPI/L10n.hpp"
#include "UI/Localized.hpp"
#include "UI/WorkspaceControls.hpp"
#include "UI/WorkspaceTheme.hpp"

namespace {

using namespace WorkspaceTheme;

constexpr int kPadding = 28;
constexpr int kSpacing = 20;
constexpr int kTileSpacing = 8;
constexpr int kTileWidth = 48;
constexpr int kTileHeight = 56;
constexpr int kCodeFontSize = 26;
constexpr int kBusySide = 28;
// Twelve spokes at 80 ms per step make one full turn every 960 ms.
constexpr int kBusySpokes = 12;
constexpr int kBusyStepMs = 80;

// One character of the code, centred in a card.
class CodeTile : public QLabel {
public:
    CodeTile() {
        setFont(WorkspaceTheme::font(kCodeFontSize, QFont::Bold, FontDesign::monospaced));
        setAlignment(Qt::AlignCenter);
        setFixedSize(kTileWidth, kTileHeight);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        {
            QPainter p(this);
            // The inset leaves room for the card's outline and shadow, the same 1, 1, 1, 4 frame
            // that cardAround keeps; the painter ends before QLabel draws the character.
            WorkspaceCard::paint(p, QRectF(rect()).adjusted(1, 1, -1, -4));
        }
        QLabel::paintEvent(event);
    }
};

// Returns the same label so it can be created, centred and added in one expression.
ThemedLabel* centred(ThemedLabel* label) {
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

// The indeterminate progress indicator: twelve spokes, the bright one turning while shown.
class BusyIndicator : public QWidget {
public:
    BusyIndicator() {
        setObjectName(QStringLiteral("progress"));
        setFixedSize(kBusySide, kBusySide);
        timer_.setInterval(kBusyStepMs);
        connect(&timer_, &QTimer::timeout, this, [this] {
            step_ = (step_ + 1) % kBusySpokes;
            update();
        });
    }

protected:
    // The timer runs only while the indicator is shown.
    void showEvent(QShowEvent*) override { timer_.start(); }
    void hideEvent(QHideEvent*) override { timer_.stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(rect().center() + QPointF(0.5, 0.5));
        for (int i = 0; i < kBusySpokes; ++i) {
            QColor color = secondary.current();
            // Spoke i gets alpha 0.2 + 0.8 × ((i − step) mod 12) / 11. With step 0, spoke 11 is
            // fully opaque and spoke 0 is at 0.2, so the bright spoke sits just behind the
            // faintest one.
            color.setAlphaF(
                float(0.2 + 0.8 * ((i - step_ + kBusySpokes) % kBusySpokes) / (kBusySpokes - 1)));
            p.setPen(QPen(color, 2.5, Qt::SolidLine, Qt::RoundCap));
            // Each spoke runs from 22% to 42% of the side out from the centre; the rotation then
            // turns 30° for the next.
            p.drawLine(QPointF(0, -kBusySide * 0.22), QPointF(0, -kBusySide * 0.42));
            p.rotate(360.0 / kBusySpokes);
        }
    }

private:
    QTimer timer_;
    int step_ = 0;
};

} // namespace

PairingPanel::PairingPanel(MacAppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setFixedWidth(kWidth);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Strong focus lets the sheet receive Escape in keyPressEvent.
    setFocusPolicy(Qt::StrongFocus);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    column->setSpacing(kSpacing);

    auto* title = new ThemedLabel(localized("Parowanie komputerów"), TextStyle::title2);
    title->setFont(WorkspaceTheme::font(17, QFont::Bold));
    column->addWidget(title, 0, Qt::AlignHCenter);

    // Stage "compare": the code, the instruction, the peer and the two answers.
    comparison_ = new QWidget;
    auto* compare = new QVBoxLayout(comparison_);
    compare->setContentsMargins(0, 0, 0, 0);
    compare->setSpacing(kSpacing);
    tiles_ = new QWidget;
    auto* tileRow = new QHBoxLayout(tiles_);
    tileRow->setContentsMargins(0, 0, 0, 0);
    tileRow->setSpacing(kTileSpacing);
    compare->addWidget(tiles_, 0, Qt::AlignHCenter);
    compare->addWidget(centred(new ThemedLabel(
        localized("Porównaj kod na obu komputerach. Zatwierdź tylko wtedy, gdy kody są "
                  "identyczne."),
        TextStyle::body)));
    peer_ = new QLabel;
    peer_->setTextFormat(Qt::PlainText); // the id the peer sent: never read as markup
    peer_->setFont(WorkspaceTheme::font(10, QFont::Normal, FontDesign::monospaced));
    peer_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    peer_->setAlignment(Qt::AlignCenter);
    peer_->setWordWrap(true);
    compare->addWidget(peer_);
    auto* answers = new QHBoxLayout;
    auto* differ = new WorkspaceButton(localized("Kody różnią się"));
    auto* same = new WorkspaceButton(localized("Kody są identyczne"), true);
    answers->addStretch();
    answers->addWidget(differ);
    answers->addWidget(same);
    answers->addStretch();
    compare->addLayout(answers);
    connect(differ, &QPushButton::clicked, this, [this] { model_.approvePairing(false); });
    connect(same, &QPushButton::clicked, this, [this] { model_.approvePairing(true); });
    column->addWidget(comparison_);

    // Every other stage: progress and what to do meanwhile.
    waiting_ = new QWidget;
    auto* wait = new QVBoxLayout(waiting_);
    wait->setContentsMargins(0, 0, 0, 0);
    wait->setSpacing(kSpacing);
    wait->addWidget(new BusyIndicator, 0, Qt::AlignHCenter);
    waitingLabel_ = centred(new ThemedLabel({}, TextStyle::body));
    wait->addWidget(waitingLabel_);
    column->addWidget(waiting_);

    auto* cancel = new WorkspaceButton(localized("Anuluj parowanie"));
    connect(cancel, &QPushButton::clicked, this, [this] { model_.cancelPairing(); });
    column->addWidget(cancel, 0, Qt::AlignHCenter);

    observation_ = model_.observeAll([this](AppProperty property) {
        // Other properties are ignored; only pairing changes touch this sheet.
        if (property == AppProperty::pairing) sync();
    });
    sync();
}

void PairingPanel::sync() {
    const PairViewState& pairing = model_.pairing();
    // Any stage other than "compare", including an empty one, shows the waiting block.
    const bool comparing = pairing.stage == "compare";
    comparison_->setVisible(comparing);
    waiting_->setVisible(!comparing);

    // One tile per character of the code as published; the sheet does not judge it.
    const std::u32string characters = QString::fromStdString(pairing.code).toStdU32String();
    auto* row = static_cast<QHBoxLayout*>(tiles_->layout());
    // Tiles are only added, never deleted, so the row keeps as many as the longest code seen.
    while (codeTiles_.size() < std::size_t(characters.size())) {
        codeTiles_.push_back(new CodeTile);
        row->addWidget(codeTiles_.back());
    }
    // Tiles beyond the current code are hidden and cleared.
    for (std::size_t i = 0; i < codeTiles_.size(); ++i) {
        const bool used = i < std::size_t(characters.size());
        codeTiles_[i]->setVisible(used);
        codeTiles_[i]->setText(used ? QString::fromUcs4(&characters[i], 1) : QString());
    }
    peer_->setText(QString::fromStdString(pairing.peer));

    waitingLabel_->setText(
        pairing.stage == "listening"
            ? localized("Na drugim Macu wybierz ten komputer w Urządzeniach i kliknij Sparuj. "
                        "Okno zamknie się po dwóch minutach.")
            : localized("Oczekiwanie na drugie urządzenie…"));
    // The tile count and the wrapped texts change the needed height, so the layout must ask
    // sizeHint again.
    updateGeometry();
}

QSize PairingPanel::sizeHint() const {
    // The height is measured at the fixed width, so wrapped labels count with their real line
    // count.
    return {kWidth, layout()->heightForWidth(kWidth)};
}

void PairingPanel::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), surface.current());
}

QString PairingPanel::waitingText() const {
    return waitingLabel_->text();
}

QString PairingPanel::codeShown() const {
    QString shown;
    // isHidden reflects explicit hiding, so this works even before the sheet itself is shown.
    for (auto* tile : codeTiles_)
        if (!tile->isHidden()) shown += tile->text();
    return shown;
}

void PairingPanel::dismiss() {
    model_.cancelPairing();
}

void PairingPanel::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        dismiss();
        return;
    }
    // Keys other than Escape go on to QWidget's default handling.
    QWidget::keyPressEvent(event);
}
