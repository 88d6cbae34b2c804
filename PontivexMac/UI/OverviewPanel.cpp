/*
 * Builds the overview page as two workspace cards: a connection card (status badge, direction
 * pill, two DeviceCards joined by an arrow) and a quick-actions card (arrange displays, emergency
 * return). The constructor only lays out widgets; every text and state comes from sync(). sync()
 * runs once at the end of construction and again on any model change through observeAll. It
 * derives each text through the static helpers, which read only their arguments, and hands each
 * computer's texts to its card through DeviceCard::setContent.
 */
#include "UI/OverviewPanel.hpp"

#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

#include "App/MacAppModel.hpp"
#include "AppAPI/L10n.hpp"
#include "UI/PageSupport.hpp"
#include "UI/Symbols.hpp"
#include "UI/WorkspaceControls.hpp"

namespace {

using namespace WorkspaceTheme;

constexpr int kPageSpacing = 16;
constexpr int kCardPadding = 20;
constexpr int kConnectionSpacing = 24;
constexpr int kActionsSpacing = 14;
constexpr int kDeviceSpacing = 10;
constexpr int kDevicePadding = 16;
constexpr int kDeviceLineSpacing = 12;
// The arrow column is kArrowWidth wide around a kArrowSide symbol; the rest is split as side
// margins, (30 − 22) / 2 = 4 on each side.
constexpr int kArrowWidth = 30;
constexpr int kArrowSide = 22;
// Each opacity multiplies the colour's own alpha in withOpacity, so 0.07 of an opaque colour gives
// alpha 0.07.
constexpr double kBadgeOpacity = 0.07;
constexpr double kPillOutlineOpacity = 0.1;
constexpr double kCardTintOpacity = 0.1;
constexpr double kCardOutlineOpacity = 0.12;
constexpr double kRoleOpacity = 0.08;

} // namespace

// ---- device card ----

DeviceCard::DeviceCard(const DynamicColor& tint, QWidget* parent) : QWidget(parent), tint_(&tint) {
    // tint_ keeps a pointer to the colour, so the DynamicColor passed in must outlive the card.
    setMinimumHeight(kMinimumHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kDevicePadding, kDevicePadding, kDevicePadding, kDevicePadding);
    column->setSpacing(kDeviceLineSpacing);

    const QFont captionFont = WorkspaceTheme::font(10, QFont::DemiBold);
    auto* captionRow = new QHBoxLayout;
    captionRow->setSpacing(5);
    // The symbol is as tall as one line of the caption font, so it matches the caption text beside
    // it.
    symbol_ = new SymbolView("laptopcomputer", QFontMetrics(captionFont).height(), secondary);
    captionRow->addWidget(symbol_);
    caption_ = new ThemedLabel({}, TextStyle::caption, secondary);
    caption_->setFont(captionFont);
    // Stretch 1 gives the caption the rest of the row while the symbol keeps its size.
    captionRow->addWidget(caption_, 1);
    column->addLayout(captionRow);

    name_ = new ElidedLabel(WorkspaceTheme::font(15, QFont::Bold), text);
    column->addWidget(name_);
    size_ = new ThemedLabel({}, TextStyle::caption, secondary);
    size_->setFont(WorkspaceTheme::font(11, QFont::Normal));
    column->addWidget(size_);

    // The role badge uses the card's own tint, faint at kRoleOpacity, so it matches the card's
    // gradient.
    Backdrop badge;
    badge.fill = tint_;
    badge.fillOpacity = kRoleOpacity;
    badge.padding = QMargins(8, 5, 8, 5);
    role_ = new BackdropLabel({}, WorkspaceTheme::font(10, QFont::DemiBold), text, badge);
    // AlignLeft keeps the badge at its text width instead of stretching it across the card.
    column->addWidget(role_, 0, Qt::AlignLeft);
    // The stretch keeps the lines at the top when the card is taller than its content, as with
    // kMinimumHeight.
    column->addStretch(1);
}

void DeviceCard::setContent(const Content& c) {
    symbol_->setSymbol(c.symbol);
    caption_->setText(c.caption);
    // setFullText lets the label keep the whole name and elide only what it shows, so name()
    // returns the unelided name.
    name_->setFullText(c.name);
    size_->setText(c.size);
    role_->setText(c.role);
}

QString DeviceCard::caption() const {
    return caption_->text();
}
QString DeviceCard::name() const {
    return name_->fullText();
}
QString DeviceCard::size() const {
    return size_->text();
}
QString DeviceCard::role() const {
    return role_->text();
}
const std::string& DeviceCard::symbol() const {
    return symbol_->name();
}

void DeviceCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the 1-pixel outline on pixel centres so it is not clipped at the
    // widget edge.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // A diagonal gradient from the tint at kCardTintOpacity in the top-left corner to plain
    // surface in the bottom-right; colours are read at paint time, so a theme change shows on the
    // next repaint.
    QLinearGradient fill(box.topLeft(), box.bottomRight());
    fill.setColorAt(0, withOpacity(*tint_, kCardTintOpacity));
    fill.setColorAt(1, surface.current());
    p.setBrush(fill);
    p.setPen(QPen(withOpacity(text, kCardOutlineOpacity), 1));
    p.drawRoundedRect(box, kRadius, kRadius);
}

// ---- page ----

OverviewPanel::OverviewPanel(MacAppModel& model, std::function<void()> showDisplays,
                             QWidget* parent)
    : QWidget(parent), model_(model), showDisplays_(std::move(showDisplays)) {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(kPageSpacing);

    // Connection: status and direction, then the two computers.
    auto* connection = new QVBoxLayout;
    connection->setSpacing(kConnectionSpacing);
    auto* statusRow = new QHBoxLayout;
    Backdrop badge;
    badge.fill = &success;
    badge.fillOpacity = kBadgeOpacity;
    badge.padding = QMargins(10, 7, 10, 7);
    badge.symbol = "circle.fill";
    // The badge fill stays success; sync() only switches the text and dot colour between success
    // and secondary.
    status_ = new BackdropLabel({}, WorkspaceTheme::font(11, QFont::DemiBold), secondary, badge);
    statusRow->addWidget(status_);
    statusRow->addStretch(1);
    Backdrop pill;
    pill.outline = &text;
    pill.outlineOpacity = kPillOutlineOpacity;
    pill.padding = QMargins(7, 7, 7, 7);
    direction_ = new BackdropLabel({}, WorkspaceTheme::font(11, QFont::Normal), secondary, pill);
    statusRow->addWidget(direction_);
    connection->addLayout(statusRow);

    auto* devices = new QHBoxLayout;
    devices->setSpacing(kDeviceSpacing);
    mac_ = new DeviceCard(accent);
    devices->addWidget(mac_, 1);
    auto* arrows = new SymbolView("arrow.left.arrow.right", kArrowSide, accent);
    auto* arrowColumn = new QHBoxLayout;
    arrowColumn->setContentsMargins((kArrowWidth - kArrowSide) / 2, 0,
                                    (kArrowWidth - kArrowSide) / 2, 0);
    arrowColumn->addWidget(arrows);
    devices->addLayout(arrowColumn);
    peer_ = new DeviceCard(peer);
    devices->addWidget(peer_, 1);
    connection->addLayout(devices);
    // cardAround adds padding plus the card frame to the layout's margins and installs it on the
    // card.
    page->addWidget(cardAround(connection, kCardPadding));

    // Quick actions.
    auto* actions = new QVBoxLayout;
    actions->setSpacing(kActionsSpacing);
    actions->addWidget(
        new ThemedLabel(localized("Szybkie działania"), TextStyle::headline, WorkspaceTheme::text));
    auto* hint = new ThemedLabel(localized("Ustaw biurko lub odzyskaj lokalne sterowanie."),
                                 TextStyle::caption, secondary);
    hint->setWordWrap(true);
    actions->addWidget(hint);
    arrange_ = new WorkspaceButton(localized("Rozmieść ekrany"));
    actions->addWidget(arrange_, 0, Qt::AlignLeft);
    connect(arrange_, &QPushButton::clicked, this, [this] {
        // An empty showDisplays function makes the button do nothing.
        if (showDisplays_) showDisplays_();
    });
    emergency_ = new WorkspaceButton(localized("Awaryjny powrót"));
    emergency_->setDestructive(true);
    actions->addWidget(emergency_, 0, Qt::AlignLeft);
    connect(emergency_, &QPushButton::clicked, this, [this] { model_.emergencyReturn(); });
    actions->addWidget(
        new ThemedLabel(localized("Awaryjnie: Escape × 3"), TextStyle::caption, secondary));
    page->addWidget(cardAround(actions, kCardPadding));

    // Every property change reruns the whole sync(), whichever property it was.
    observation_ = model_.observeAll([this](AppProperty) { sync(); });
    // The first sync fills every text before any change arrives.
    sync();
}

// Connected is checked first, so a connected session reads "Połączono" even when settings say
// paused.
QString OverviewPanel::statusText(const MacAppModel& model) {
    if (model.session().connected) return localized("Połączono");
    if (model.settings().paused) return localized("Wstrzymano");
    return localized("Łączenie…");
}

// thisMac takes the first display whose local flag is true, peer the first whose local flag is
// false; nullptr when none exists yet. The pointer points into session.displays.
const SessionDisplay* OverviewPanel::displayOf(const SessionSnapshot& session, Side side) {
    for (const SessionDisplay& d : session.displays)
        if (d.local == (side == Side::thisMac)) return &d;
    return nullptr;
}

// Example: 1512 × 982 at scaleMilli 2000 gives "1512 × 982 · 200%"; integer division turns 1255
// into 125%.
QString OverviewPanel::sizeLine(const SessionDisplay* d) {
    if (!d) return localized("Oczekiwanie na topologię");
    // Plain decimal numbers, whatever the locale.
    return QString::number(d->logicalWidth) + QStringLiteral(" × ") +
           QString::number(d->logicalHeight) + QStringLiteral(" · ") +
           QString::number(d->scaleMilli / 10) + QStringLiteral("%");
}

// When receiving, this Mac holds the cursor and the peer supplies mouse and keyboard; when remote,
// the roles swap. Receiving is checked first, and with neither both cards read local control.
QString OverviewPanel::roleText(const SessionSnapshot& s, Side side) {
    const bool mac = side == Side::thisMac;
    if (s.receiving)
        return mac ? localized("Tu jest kursor") : localized("Twoja mysz i klawiatura");
    if (s.remote) return mac ? localized("Twoja mysz i klawiatura") : localized("Tu jest kursor");
    return localized("Sterowanie lokalne");
}

// Example: a bidirectional session with a platform "Linux" gives "Mac ↔ Linux", otherwise "Mac →
// Linux".
QString OverviewPanel::directionText(const MacAppModel& model) {
    return QStringLiteral("Mac ") +
           (model.session().bidirectional ? QStringLiteral("↔") : QStringLiteral("→")) +
           QStringLiteral(" ") + qtText(model.selectedPeerPlatform());
}

void OverviewPanel::sync() {
    const SessionSnapshot& s = model_.session();
    status_->setText(statusText(model_));
    status_->setColor(s.connected ? success : secondary);
    direction_->setText(directionText(model_));

    // The platform is read once and used for the peer card's caption and its name fallback.
    const std::string platform = model_.selectedPeerPlatform();
    const SessionDisplay* local = displayOf(s, Side::thisMac);
    mac_->setContent({thisComputerKind(model_), "laptopcomputer", thisMacName(model_),
                      sizeLine(local), roleText(s, Side::thisMac)});

    const SessionDisplay* remote = displayOf(s, Side::peer);
    // Name fallback order: the remote display's own name, then the platform when
    // settings().selected_peer tests true, else a prompt to pick a computer.
    QString peerName;
    if (remote)
        peerName = qtText(remote->name);
    else if (model_.settings().selected_peer)
        peerName = qtText(platform);
    else
        peerName = localized("Wybierz komputer");
    peer_->setContent({qtText(L10n::format("{0} · Sparowane urządzenie", {platform})),
                       model_.selectedPeerIsMac() ? "laptopcomputer" : "desktopcomputer", peerName,
                       sizeLine(remote), roleText(s, Side::peer)});

    // The emergency button is disabled while the model is in preview mode.
    emergency_->setEnabled(!model_.preview());
}
