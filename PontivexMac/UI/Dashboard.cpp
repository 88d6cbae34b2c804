/*
 * Builds the workspace window's content and keeps it in step with the app model. The constructor
 * lays out the sidebar and the detail area once, then subscribes to every model property. Each
 * notification runs sync, which rewrites labels, visibility and enablement from the model,
 * rebuilds the page view only when the page or the setup wizard's visibility changed, and then
 * opens or hides the pairing sheet. Page metadata comes from one table indexed by the enum's
 * value. Clicks on sidebar rows or on the header button go back into the model or into setPage,
 * which syncs again.
 */
#include "UI/Dashboard.hpp"

#include <QHBoxLayout>
#include <QMessageBox> // DevicesPanel.hpp holds one in a QPointer
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include "App/AppBuildInformation.hpp"
#include "App/MacAppModel.hpp"
#include "AppAPI/L10n.hpp"
#include "UI/DevicesPanel.hpp"
#include "UI/LayoutEditor.hpp"
#include "UI/Onboarding.hpp"
#include "UI/OverviewPanel.hpp"
#include "UI/PageSupport.hpp"
#include "UI/PairingPanel.hpp"
#include "UI/PreferencesPanel.hpp"
#include "UI/SecurityPanel.hpp"
#include "UI/SetupWizard.hpp"
#include "UI/Symbols.hpp"
#include "UI/WorkspaceControls.hpp"
#include "UI/WorkspaceTheme.hpp"

namespace {

using namespace WorkspaceTheme;

constexpr int kSidebarPadding = 18;
constexpr int kSidebarSpacing = 22;
constexpr int kTitleTopPadding = 12;
constexpr int kLogoSide = 56;
constexpr double kLogoRadius = 12;
constexpr int kCardPadding = 12;
constexpr int kMacSymbolSide = 34;
constexpr double kMacSymbolRadius = 9;
constexpr double kMacSymbolOpacity = 0.09;
constexpr int kRowSpacing = 4;
constexpr double kDisabledOpacity = 0.45; // rows while the setup wizard shows
constexpr int kFooterDot = 8;
constexpr int kFooterBottomPadding = 10;
constexpr int kDetailPadding = 28;
constexpr int kDetailSpacing = 20;
constexpr int kHeaderTitleSize = 30;
constexpr int kHeaderSpacing = 6;
constexpr int kHeaderGap = 12;
constexpr double kBannerOpacity = 0.1;
constexpr double kTintOpacity = 0.06;
constexpr int kBannerPadding = 8;
constexpr int kMessagePadding = 14;
constexpr int kBlockerPadding = 14;
constexpr double kBlockerRadius = 10;

// One row of the page table: the enum value, the sidebar title key (also the page's raw value),
// the symbol name, the header's title and subtitle keys, and whether the page is wrapped in a
// workspace card.
struct PageInfo {
    WorkspacePage page;
    std::string_view rawValue;
    std::string_view symbol;
    std::string_view title;
    std::string_view subtitle;
    bool inCard;
};

// Entries must stay in the enum's declaration order, because info indexes this array by the enum's
// numeric value; the page field is what fromRawValue returns.
constexpr std::array<PageInfo, 6> kPages{{
    {WorkspacePage::overview, L10n::key("Przegląd"), "square.grid.2x2",
     L10n::key("Połączone miejsce pracy"), L10n::key("Wiele komputerów. Jedna klawiatura."), false},
    {WorkspacePage::devices, L10n::key("Urządzenia"), "desktopcomputer", L10n::key("Urządzenia"),
     L10n::key("Sparowane komputery i urządzenia dostępne w sieci lokalnej."), true},
    {WorkspacePage::displays, L10n::key("Ekrany"), "display.2", L10n::key("Ekrany"),
     L10n::key("Ustaw ekrany tak, jak stoją na Twoim biurku. Wspólne krawędzie wyznaczają "
               "przejścia."),
     true},
    {WorkspacePage::input, L10n::key("Klawiatura i wskaźnik"), "keyboard",
     L10n::key("Klawiatura i wskaźnik"),
     L10n::key("Dopasuj skróty i przewijanie w obu kierunkach."), true},
    {WorkspacePage::startup, L10n::key("Uruchamianie"), "power", L10n::key("Uruchamianie"),
     L10n::key("Przygotuj uprawnienia i połączenie po uruchomieniu aplikacji."), true},
    {WorkspacePage::security, L10n::key("Bezpieczeństwo"), "lock.shield",
     L10n::key("Bezpieczeństwo"),
     L10n::key("Dostęp wymaga parowania oraz uwierzytelnienia obu urządzeń."), false},
}};

// A direct index by the underlying value, e.g. displays is 2 and reads kPages[2]; there is no
// bounds check, so only the six enumerators are valid input.
const PageInfo& info(WorkspacePage page) {
    return kPages[static_cast<std::size_t>(page)];
}

// The footer's connection dot.
class Dot : public QWidget {
public:
    // Fixed at kFooterDot on both sides; the paint fills the whole rect as a circle.
    Dot() { setFixedSize(kFooterDot, kFooterDot); }
    // Only the address is kept, so the colour is read again at each paint and follows appearance
    // changes; update schedules that repaint.
    void setColor(const DynamicColor& color) {
        color_ = &color;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color_->current());
        p.drawEllipse(QRectF(rect()));
    }

private:
    // Starts as the secondary colour, the disconnected look, until the first sync sets it.
    const DynamicColor* color_ = &secondary;
};

// The product's logo, drawn for the appearance in force.
class Logo : public QWidget {
public:
    Logo() { setFixedSize(kLogoSide, kLogoSide); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // The image is rendered at the physical pixel size (56 at ratio 1, 112 at ratio 2) and
        // tagged with the ratio, so drawImage maps it onto the 56-point rect at full density; the
        // appearance is read again on every paint.
        const double ratio = devicePixelRatioF();
        QImage image = korvanLogo(int(kLogoSide * ratio), appearance());
        image.setDevicePixelRatio(ratio);
        // Clipping to a rounded rectangle of radius kLogoRadius gives the logo its rounded corners
        // whatever the image holds.
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), kLogoRadius, kLogoRadius);
        p.setClipPath(clip);
        p.drawImage(rect(), image);
    }
};

// Wraps a page in a one-widget column and hands it to cardAround; in showContent the returned
// card, not the page itself, becomes pageView_.
QWidget* inWorkspaceCard(QWidget* content) {
    auto* layout = new QVBoxLayout;
    layout->addWidget(content);
    return cardAround(layout);
}

} // namespace

// ---- pages ----

namespace WorkspacePages {

std::string_view rawValue(WorkspacePage page) {
    return info(page).rawValue;
}

// A linear search over the six entries comparing whole strings; the first match wins.
std::optional<WorkspacePage> fromRawValue(std::string_view text) {
    for (const PageInfo& p : kPages)
        if (p.rawValue == text) return p.page;
    return std::nullopt;
}

std::string_view symbol(WorkspacePage page) {
    return info(page).symbol;
}
std::string_view headerTitle(WorkspacePage page) {
    return info(page).title;
}
std::string_view headerSubtitle(WorkspacePage page) {
    return info(page).subtitle;
}
// In the table only devices, displays, input and startup are true; overview and security go into
// the page slot unwrapped.
bool inCard(WorkspacePage page) {
    return info(page).inCard;
}

} // namespace WorkspacePages

// ---- sidebar rows ----

SidebarRow::SidebarRow(WorkspacePage page, QWidget* parent) : QAbstractButton(parent), page_(page) {
    // The raw value doubles as the localisation key, so the row's text, used for sizing, eliding
    // and accessibility, is the localised title.
    setText(localized(WorkspacePages::rawValue(page)));
    // Starts in the regular weight; setSelected switches between that and demi-bold.
    setFont(titleFont(false));
    // Checked is how the selected row reads to accessibility; the dashboard sets it on every sync.
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    // Expanding horizontally lets the row fill the sidebar's width; fixed vertically keeps every
    // row at its size-hint height.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QFont SidebarRow::titleFont(bool selected) const {
    return WorkspaceTheme::font(kFontSize, selected ? QFont::DemiBold : QFont::Normal);
}

void SidebarRow::setSelected(bool selected) {
    setChecked(selected); // a click on the selected row toggles it; this puts it back
    // Only a real change swaps the font and repaints, which matters because sync calls this for
    // every row on every model notification.
    if (selected_ == selected) return;
    selected_ = selected;
    setFont(titleFont(selected));
    update();
}

// Only a real change is applied; updateGeometry is needed because the badge changes the size hint.
void SidebarRow::setLive(bool live) {
    if (live_ == live) return;
    live_ = live;
    updateGeometry();
    update();
}

QSize SidebarRow::sizeHint() const {
    // Measured in the heavier weight, so selecting a row never widens it.
    const QFontMetrics metrics(titleFont(true));
    // Worked example: a title 70 px wide in the demi-bold font gives 2*10 + 18 + 8 + 70 = 116;
    // with the badge, 8 more plus the width of the badge word in the 9-point bold font.
    int width =
        2 * kHorizontalPadding + kSymbolWidth + kSpacing + metrics.horizontalAdvance(text());
    if (live_)
        width += kSpacing + QFontMetrics(WorkspaceTheme::font(kBadgeFontSize, QFont::Bold))
                                .horizontalAdvance(QStringLiteral("LIVE"));
    // The height is the line height plus 11 above and 11 below, the same for every row.
    return {width, metrics.height() + 2 * kVerticalPadding};
}

void SidebarRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Disabled rows are drawn at reduced opacity rather than in a different colour.
    if (!isEnabled()) p.setOpacity(kDisabledOpacity);
    // Only the selected row gets the accent-subtle rounded background over its whole rect.
    if (selected_) {
        p.setPen(Qt::NoPen);
        p.setBrush(accentSubtle.current());
        p.drawRoundedRect(QRectF(rect()), kRadius, kRadius);
    }
    const QColor ink = (selected_ ? accent : secondary).current();
    const QRect inner = rect().adjusted(kHorizontalPadding, 0, -kHorizontalPadding, 0);
    // Uses the row's current font, so the elision below matches the weight that is actually drawn.
    const QFontMetrics metrics(font());
    // The symbol box is 18 wide and two pixels taller than the font's ascent, centred vertically
    // on the row.
    const int symbolSide = metrics.ascent() + 2;
    Symbols::paint(
        p, WorkspacePages::symbol(page_),
        QRectF(inner.left(), inner.center().y() - symbolSide / 2.0, kSymbolWidth, symbolSide), ink);
    // The title starts after the symbol column and the spacing; the badge, when present, narrows
    // it from the right.
    QRect textBox = inner.adjusted(kSymbolWidth + kSpacing, 0, 0, 0);
    if (live_) {
        // The badge keeps its English word in every language.
        const QFont badgeFont = WorkspaceTheme::font(kBadgeFontSize, QFont::Bold);
        const QString badge = QStringLiteral("LIVE");
        const int badgeWidth = QFontMetrics(badgeFont).horizontalAdvance(badge);
        p.setFont(badgeFont);
        p.setPen(success.current());
        // The box spans from inner.right() - badgeWidth + 1 for badgeWidth pixels, so it ends
        // exactly at inner.right() and the badge sits flush with the padded edge.
        p.drawText(QRect(inner.right() - badgeWidth + 1, inner.top(), badgeWidth, inner.height()),
                   Qt::AlignVCenter | Qt::AlignRight, badge);
        // The title box stops kSpacing before the badge, so a long title is elided instead of
        // running under it.
        textBox.setRight(inner.right() - badgeWidth - kSpacing);
    }
    p.setFont(font());
    p.setPen(ink);
    // A title too wide for the remaining box is cut with a trailing ellipsis.
    p.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft,
               metrics.elidedText(text(), Qt::ElideRight, textBox.width()));
}

// ---- pairing sheet ----

PairingSheet::PairingSheet(MacAppModel& model, QWidget* parent) : QDialog(parent), model_(model) {
    // Window-modal: it blocks input only to the dashboard's window, not to other windows of the
    // application.
    setWindowModality(Qt::WindowModal);
    WorkspaceTheme::apply(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The sheet is as large as the panel needs for the stage it shows, never larger.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // The panel is the sheet's only content and reads the same model as the dashboard.
    layout->addWidget(new PairingPanel(model_));
}

// ---- dashboard ----

Dashboard::Dashboard(MacAppModel& model, WorkspacePage first, QWidget* parent)
    : Dashboard(model, nullptr, first, parent) {}

// The model must not be null: it is dereferenced for the reference the dashboard works through,
// while the copy in keep_ keeps it alive.
Dashboard::Dashboard(std::shared_ptr<MacAppModel> model, WorkspacePage first, QWidget* parent)
    : Dashboard(*model, model, first, parent) {}

// Shared by both public constructors; keep is null when the caller owns the model.
Dashboard::Dashboard(MacAppModel& model, std::shared_ptr<MacAppModel> keep, WorkspacePage first,
                     QWidget* parent)
    : QWidget(parent), keep_(std::move(keep)), model_(model), page_(first) {
    WorkspaceTheme::apply(this);
    // The sidebar, a vertical divider and the detail area sit side by side; only the detail area
    // takes the stretch (factor 1), so the sidebar stays at its fixed width.
    auto* window = new QHBoxLayout(this);
    window->setContentsMargins(0, 0, 0, 0);
    window->setSpacing(0);
    window->addWidget(buildSidebar());
    window->addWidget(new Divider(Qt::Vertical));
    window->addWidget(buildDetail(), 1);

    // The sheet must exist before the first sync, since syncSheet reads it; it is parented to the
    // dashboard so that it is modal over the dashboard's window.
    sheet_ = new PairingSheet(model_, this);
    connect(sheet_, &QDialog::rejected, this, [this] {
        // Closed from the user's side: the pairing ends with it.
        sheetDismissed_ = true;
        // Cancels only while the model still pairs; the flag set above stops syncSheet from
        // reopening the sheet until that pairing ends.
        if (model_.pairingBusy()) model_.cancelPairing();
    });

    // Any property change runs a full sync, and the token is held for the dashboard's lifetime;
    // the sync below fills in the widgets, which are built with empty texts.
    observation_ = model_.observeAll([this](AppProperty) { sync(); });
    sync();
}

Dashboard::~Dashboard() = default;

QWidget* Dashboard::buildSidebar() {
    auto* sidebar = new FilledArea(WorkspaceTheme::sidebar);
    // The fixed width makes long texts elide or wrap instead of widening the sidebar.
    sidebar->setFixedWidth(kSidebarWidth);
    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(kSidebarPadding, kSidebarPadding, kSidebarPadding, kSidebarPadding);
    column->setSpacing(kSidebarSpacing);

    // Product.
    auto* title = new QHBoxLayout;
    title->setContentsMargins(0, kTitleTopPadding, 0, 0);
    title->setSpacing(10);
    title->addWidget(new Logo);
    auto* names = new QVBoxLayout;
    names->setSpacing(3);
    // The product and maker names are set once here; sync never changes them.
    auto* product = new ThemedLabel(qtText(ProductBrand::productName), TextStyle::body);
    product->setFont(WorkspaceTheme::font(20, QFont::Bold));
    names->addWidget(product);
    auto* maker = new ThemedLabel(QStringLiteral("by ") + qtText(ProductBrand::makerName),
                                  TextStyle::body, secondary);
    maker->setFont(WorkspaceTheme::font(11, QFont::Normal));
    names->addWidget(maker);
    title->addLayout(names, 1);
    column->addLayout(title);

    // This Mac.
    auto* cardRow = new QHBoxLayout;
    cardRow->setSpacing(10);
    auto* symbol = new SymbolView("laptopcomputer", kMacSymbolSide, accent);
    symbol->setBackdrop(accent, kMacSymbolOpacity, kMacSymbolRadius);
    symbol->setInset(7);
    cardRow->addWidget(symbol);
    auto* macLines = new QVBoxLayout;
    macLines->setSpacing(4);
    macName_ = new ElidedLabel(WorkspaceTheme::font(12, QFont::DemiBold), text);
    macLines->addWidget(macName_);
    // The computer kind is read once at build time, unlike the Mac's name, which sync refreshes.
    auto* kind = new ThemedLabel(thisComputerKind(model_), TextStyle::caption, secondary);
    kind->setFont(WorkspaceTheme::font(10, QFont::Normal));
    macLines->addWidget(kind);
    cardRow->addLayout(macLines, 1);
    column->addWidget(cardAround(cardRow, kCardPadding));

    // Pages.
    auto* list = new QVBoxLayout;
    list->setSpacing(kRowSpacing);
    // rows_[i] is filled in allCases order while row() looks rows up by the enum's value, so
    // allCases must list the pages in declaration order.
    for (std::size_t i = 0; i < WorkspacePages::allCases.size(); ++i) {
        const WorkspacePage page = WorkspacePages::allCases[i];
        rows_[i] = new SidebarRow(page);
        // The page is captured by value; any click, even on the row already selected, goes through
        // setPage and so runs a full sync.
        connect(rows_[i], &QAbstractButton::clicked, this, [this, page] { setPage(page); });
        list->addWidget(rows_[i]);
    }
    column->addLayout(list);
    // The stretch pushes the divider and the footer to the bottom of the sidebar.
    column->addStretch(1);
    column->addWidget(new Divider(Qt::Horizontal));

    // Connection footer.
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(0, 0, 0, kFooterBottomPadding);
    footer->setSpacing(10);
    auto* dot = new Dot;
    // Kept as a plain QWidget pointer and cast back to Dot in sync, the only place its colour
    // changes.
    footerDot_ = dot;
    footer->addWidget(dot, 0, Qt::AlignVCenter);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(4);
    // The title and the detail start empty; sync fills them either with the peer platform and the
    // round-trip time or with the local-control status.
    footerTitle_ = new ThemedLabel({}, TextStyle::body);
    footerTitle_->setFont(WorkspaceTheme::font(11, QFont::DemiBold));
    lines->addWidget(footerTitle_);
    footerDetail_ = new ElidedLabel(WorkspaceTheme::font(10, QFont::Normal), secondary, 2);
    lines->addWidget(footerDetail_);
    footer->addLayout(lines, 1);
    column->addLayout(footer);
    return sidebar;
}

QWidget* Dashboard::buildDetail() {
    auto* detail = new FilledArea(background);
    auto* column = new QVBoxLayout(detail);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The preview banner sits above the scroll area, so it stays visible while the page scrolls;
    // sync shows it only in preview mode.
    Backdrop banner;
    banner.fill = &warning;
    banner.fillOpacity = kBannerOpacity;
    banner.radius = 0;
    banner.padding = QMargins(kBannerPadding, kBannerPadding, kBannerPadding, kBannerPadding);
    previewBanner_ =
        new BackdropLabel(localized("PODGLĄD · dane demonstracyjne · sterowanie wyłączone"),
                          WorkspaceTheme::font(TextStyle::caption), text, banner);
    previewBanner_->setAlignment(Qt::AlignCenter);
    previewBanner_->setWordWrap(true);
    column->addWidget(previewBanner_);

    scroll_ = new QScrollArea;
    scroll_->setFrameShape(QFrame::NoFrame);
    // Resizable content with no horizontal scroll bar: the page always takes the viewport's width
    // and scrolls only vertically.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new FilledArea(background);
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(kDetailPadding, kDetailPadding, kDetailPadding, kDetailPadding);
    stack->setSpacing(kDetailSpacing);

    // The header holds the title, the subtitle and the primary button; sync hides it while the
    // setup wizard shows.
    header_ = new QWidget;
    auto* header = new QHBoxLayout(header_);
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(kHeaderGap);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(kHeaderSpacing);
    title_ = new ThemedLabel({}, TextStyle::largeTitle);
    title_->setFont(WorkspaceTheme::font(kHeaderTitleSize, QFont::Bold));
    title_->setWordWrap(true);
    titles->addWidget(title_);
    subtitle_ = new ThemedLabel({}, TextStyle::body, secondary);
    subtitle_->setFont(WorkspaceTheme::font(12, QFont::Normal));
    subtitle_->setWordWrap(true);
    titles->addWidget(subtitle_);
    header->addLayout(titles, 1);
    primaryButton_ = new WorkspaceButton({}, true);
    // Top-aligned, so a title that wraps onto several lines does not push the button down.
    header->addWidget(primaryButton_, 0, Qt::AlignTop);
    connect(primaryButton_, &QPushButton::clicked, this, [this] { primaryAction(); });
    stack->addWidget(header_);

    // An empty slot between the header and the blocker line; showContent adds the current view
    // here.
    pageSlot_ = new QVBoxLayout;
    pageSlot_->setContentsMargins(0, 0, 0, 0);
    stack->addLayout(pageSlot_);

    Backdrop line;
    line.fill = &accent;
    line.fillOpacity = kTintOpacity;
    line.radius = kBlockerRadius;
    line.padding = QMargins(kBlockerPadding, kBlockerPadding, kBlockerPadding, kBlockerPadding);
    line.symbol = "info.circle";
    blocker_ = new BackdropLabel({}, WorkspaceTheme::font(TextStyle::callout), text, line);
    blocker_->setWordWrap(true);
    blocker_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The start-blocker line sits under the page, and sync sets its text and visibility.
    stack->addWidget(blocker_);
    // The trailing stretch keeps short pages at the top of the scroll area.
    stack->addStretch(1);
    scroll_->setWidget(content);
    column->addWidget(scroll_, 1);

    // The separator and the message banner sit below the scroll area, so a model message stays on
    // screen at any scroll position; sync shows both only for a non-empty message.
    messageSeparator_ = new Divider(Qt::Horizontal);
    column->addWidget(messageSeparator_);
    Backdrop message;
    message.fill = &accent;
    message.fillOpacity = kTintOpacity;
    message.radius = 0;
    message.padding = QMargins(kMessagePadding, kMessagePadding, kMessagePadding, kMessagePadding);
    messageBanner_ = new BackdropLabel({}, WorkspaceTheme::font(TextStyle::callout), text, message);
    messageBanner_->setWordWrap(true);
    column->addWidget(messageBanner_);
    return detail;
}

// Indexes rows_ by the enum's value, matching the order in which buildSidebar filled it.
SidebarRow* Dashboard::row(WorkspacePage page) const {
    return rows_[static_cast<std::size_t>(page)];
}

// Sets the page and syncs at once; the view is rebuilt only if the page differs from the one shown
// or the wizard state changed.
void Dashboard::setPage(WorkspacePage page) {
    page_ = page;
    sync();
}

QWidget* Dashboard::makePage(WorkspacePage page) {
    switch (page) {
    case WorkspacePage::overview:
        // The overview's callback switches the dashboard to the displays page through setPage.
        return new OverviewPanel(model_, [this] { setPage(WorkspacePage::displays); });
    case WorkspacePage::devices:
        return new DevicesPanel(model_);
    case WorkspacePage::displays:
        // Both callbacks given to the layout editor do nothing here.
        return new LayoutEditor(
            model_, [] {}, [](bool) {});
    case WorkspacePage::input:
        return new PreferencesPanel(model_);
    case WorkspacePage::startup:
        return new Onboarding(model_);
    case WorkspacePage::security:
        return new SecurityPanel(model_);
    }
    // Reached only for a value outside the six enumerators.
    return nullptr;
}

QWidget* Dashboard::makeSetupWizard() {
    return new SetupWizard(model_);
}

void Dashboard::showContent() {
    // The pair of page and wizard visibility decides the view; while the wizard is due, the wizard
    // is built whatever page_ holds.
    const std::pair<WorkspacePage, bool> wanted{page_, model_.setupVisible()};
    // With the same pair as last time the view stays, so state inside a page survives the many
    // syncs caused by model notifications. On the first call shown_ is empty, the comparison
    // fails, and a view is built.
    if (shown_ == wanted) return;
    shown_ = wanted;
    if (pageView_) {
        // Hidden first, so a page hears that it left the screen; deleted once its own
        // handlers (which may be what switched the page) have returned.
        pageView_->hide();
        pageView_->deleteLater();
        pageView_ = nullptr;
    }
    // Example: with the wizard hidden and page_ set to devices, a DevicesPanel is built and
    // wrapped in a card; with the wizard visible, a bare SetupWizard is built.
    QWidget* view = wanted.second ? makeSetupWizard() : makePage(page_);
    if (!wanted.second && WorkspacePages::inCard(page_)) view = inWorkspaceCard(view);
    pageView_ = view;
    // pageView_ is the widget that actually sits in the slot, which is the card when the page is
    // wrapped.
    pageSlot_->addWidget(view);
}

// A paused session is started; a running one is paused. The same button therefore resumes and
// stops, and sync sets its label to match.
void Dashboard::primaryAction() {
    if (model_.settings().paused)
        model_.startSession();
    else
        model_.pause(false);
}

void Dashboard::syncSheet() {
    // With no pairing in progress the dismissal flag is reset, so the next pairing opens the sheet
    // again.
    if (!model_.pairingBusy()) {
        sheetDismissed_ = false;
        // hide() rather than reject() emits no rejected signal, so the handler that cancels
        // pairing does not run.
        if (sheet_->isVisible()) sheet_->hide(); // closed by the model: nothing to cancel
        return;
    }
    // Opens only if the sheet is not shown already and the user has not dismissed it during this
    // pairing; open() is window-modal and returns at once.
    if (!sheet_->isVisible() && !sheetDismissed_) sheet_->open();
}

void Dashboard::sync() {
    // All model values are read up front, and the rest of the sync works from these locals.
    const SessionSnapshot& session = model_.session();
    const bool setup = model_.setupVisible();
    const bool preview = model_.preview();
    const bool paused = model_.settings().paused;
    const bool canStart = model_.canStartSession();
    const std::string blocker = model_.sessionStartBlocker();

    // Sidebar.
    macName_->setFullText(thisMacName(model_));
    // Every row is refreshed on every sync: selection follows page_, the badge shows only on the
    // overview row while connected, and all rows are disabled while the setup wizard shows.
    for (SidebarRow* r : rows_) {
        r->setSelected(r->page() == page_);
        r->setLive(r->page() == WorkspacePage::overview && session.connected);
        r->setEnabled(!setup);
    }
    static_cast<Dot*>(footerDot_)->setColor(session.connected ? success : secondary);
    if (session.connected) {
        // Connected: the peer's platform is formatted into the title, and the round-trip time gets
        // one decimal, e.g. 12.345 gives "RTT 12.3 ms".
        footerTitle_->setText(
            qtText(L10n::format("{0} · Połączono", {model_.selectedPeerPlatform()})));
        // A fixed format: the decimal point whatever the locale.
        footerDetail_->setFullText(QStringLiteral("RTT ") + QString::number(session.rttMs, 'f', 1) +
                                   QStringLiteral(" ms"));
    } else {
        // Disconnected: a fixed title, with the model's status text as the detail.
        footerTitle_->setText(localized("Sterowanie lokalne"));
        footerDetail_->setFullText(qtText(model_.status()));
    }

    // Detail area.
    previewBanner_->setVisible(preview);
    header_->setVisible(!setup);
    // The title and the subtitle are updated even while the header is hidden, so they are already
    // right when the wizard goes away.
    title_->setText(localized(WorkspacePages::headerTitle(page_)));
    subtitle_->setText(localized(WorkspacePages::headerSubtitle(page_)));
    // The pause/resume button appears on the overview page only.
    primaryButton_->setVisible(page_ == WorkspacePage::overview);
    primaryButton_->setText(paused ? localized("Wznów połączenie")
                                   : localized("Zatrzymaj połączenie"));
    // Example: paused with starting blocked gives a disabled button, while running with canStart
    // false leaves it enabled, so pausing stays possible; preview disables it in every case.
    primaryButton_->setEnabled(!preview && !(paused && !canStart));
    // The tooltip always carries the blocker text, which is empty when nothing blocks.
    primaryButton_->setToolTip(qtText(blocker));
    blocker_->setText(qtText(blocker));
    // Shown only on real pages (not the wizard), outside preview, and only while paused with
    // starting blocked.
    blocker_->setVisible(!setup && paused && !canStart && !preview);
    const std::string& message = model_.message();
    messageSeparator_->setVisible(!message.empty());
    messageBanner_->setText(qtText(message));
    messageBanner_->setVisible(!message.empty());

    // The content is rebuilt after the header and banners are set, and the sheet is handled last,
    // so it opens over an up-to-date window.
    showContent();
    syncSheet();
}
