/*
 * Builds the security page from two cards: connection security with the trusted partner's id
 * prefix and three facts, and privacy with two facts, terms and privacy links, and a pointer to
 * device trust. The five value labels reach values_ through row's output parameter; the last three
 * hold fixed text set once, while sync rewrites the partner line and the first two from the
 * model's selected peer and session on every model change. Link addresses come from a configured
 * site that linkAddress checks before any link is made.
 */
#include "UI/SecurityPanel.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include "App/MacAppModel.hpp"
#include "AppAPI/L10n.hpp"
#include "UI/PageSupport.hpp"
#include "UI/WorkspaceControls.hpp"

#ifndef KORVAN_PRODUCT_SITE
#define KORVAN_PRODUCT_SITE "https://brennholt.example"
#endif

namespace {

using namespace WorkspaceTheme;

constexpr int kCardSpacing = 16;
constexpr int kCardPadding = 22;
constexpr int kRowSpacing = 20;
constexpr int kRowTextSpacing = 5;
// A count of grapheme clusters, so a shorter id is shown whole.
constexpr int kPartnerPrefix = 12; // characters of the device id shown

// One fact: title and description on the left, its value on the right.
QWidget* row(std::string_view title, std::string_view detail, ThemedLabel*& value) {
    auto* w = new QWidget;
    auto* line = new QHBoxLayout(w);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(kRowSpacing);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(kRowTextSpacing);
    auto* heading = new ThemedLabel(localized(title), TextStyle::body);
    heading->setFont(WorkspaceTheme::font(12, QFont::DemiBold));
    texts->addWidget(heading);
    auto* description = new ThemedLabel(localized(detail), TextStyle::caption, secondary);
    description->setWordWrap(true);
    texts->addWidget(description);
    line->addLayout(texts, 1);
    // The value label goes back through the reference, so the caller decides which values_ slot it
    // fills; it starts empty in the success colour.
    value = new ThemedLabel({}, TextStyle::body, success);
    value->setFont(WorkspaceTheme::font(11, QFont::DemiBold));
    line->addWidget(value);
    return w;
}

QVBoxLayout* cardIn(QVBoxLayout* page) {
    auto* column = new QVBoxLayout;
    column->setSpacing(kCardSpacing);
    // The column is wrapped in a padded card and added to the page; the caller fills the returned
    // column.
    page->addWidget(cardAround(column, kCardPadding));
    return column;
}

// A link in the accent colour (rich text takes its link colour when the text is set, so the
// text is set again when the appearance changes), or, without an address, inert plain text.
class LinkLabel : public QLabel {
public:
    LinkLabel(QString title, std::optional<QUrl> address)
        : title_(std::move(title)), address_(std::move(address)) {
        // With an address the label opens the link externally by mouse or keyboard; without one it
        // is disabled plain text, so the title shows but does nothing.
        if (address_) {
            setTextFormat(Qt::RichText);
            setOpenExternalLinks(true);
            setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
            setCursor(Qt::PointingHandCursor);
        } else {
            setTextFormat(Qt::PlainText);
            setEnabled(false);
        }
        refresh();
    }

protected:
    void changeEvent(QEvent* event) override {
        QLabel::changeEvent(event);
        // The link colour is written into the HTML, so a palette change, such as an appearance
        // switch, rebuilds the text with the new accent.
        if (event->type() == QEvent::PaletteChange) refresh();
    }

private:
    void refresh() {
        if (!address_) {
            setText(title_);
            return;
        }
        // Address and title are both escaped before going into the HTML, so a quote or angle
        // bracket in either cannot break the markup.
        const QString html = QStringLiteral("<a href=\"%1\" style=\"color:%2\">%3</a>")
                                 .arg(address_->toString(QUrl::FullyEncoded).toHtmlEscaped(),
                                      accent.current().name(), title_.toHtmlEscaped());
        // Skipping an unchanged text avoids resetting the label when a palette change leaves the
        // accent as it was.
        if (text() != html) setText(html);
    }

    QString title_;
    std::optional<QUrl> address_;
};

QLabel* link(std::string_view title, std::string_view site, std::string_view path) {
    return new LinkLabel(localized(title), SecurityPanel::linkAddress(site, path));
}

} // namespace

std::string_view SecurityPanel::siteAddress() {
    return KORVAN_PRODUCT_SITE;
}

std::optional<QUrl> SecurityPanel::linkAddress(std::string_view site, std::string_view path) {
    const QUrl base(qtText(site), QUrl::StrictMode);
    // Accepted only when strict parsing succeeds, the scheme is https and a host is present; any
    // other site gives no address, and the link shows as inert text.
    if (!base.isValid() || base.scheme() != QLatin1String("https") || base.host().isEmpty())
        return std::nullopt;
    // The configured value is scheme and host only; anything more would change where the
    // links lead.
    if (!base.userInfo().isEmpty() || base.hasQuery() || base.hasFragment() ||
        !(base.path().isEmpty() || base.path() == QLatin1String("/")))
        return std::nullopt;
    // The path is replaced, not appended to, so a site of scheme and host with an empty or root
    // path yields that host with exactly the given path.
    QUrl address = base;
    address.setPath(qtText(path));
    return address;
}

QString SecurityPanel::partnerLine(const std::optional<std::string>& peer) {
    if (!peer) return localized("Brak wybranego partnera");
    // By characters (grapheme clusters), not bytes or code units.
    const QString id = qtText(*peer);
    // toNextBoundary returns -1 past the end, which stops the loop, so end is the offset after at
    // most twelve clusters; a combined emoji counts once though it spans several code units, so
    // the cut never splits it.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, id);
    qsizetype end = 0;
    for (int i = 0; i < kPartnerPrefix; ++i) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0) break;
        end = next;
    }
    const QString prefix = id.left(end);
    return localized("Zaufany partner: ") + prefix;
}

// This constructor uses the configured site; the other takes any site string and still passes it
// through linkAddress.
SecurityPanel::SecurityPanel(MacAppModel& model, QWidget* parent)
    : SecurityPanel(model, std::string(siteAddress()), parent) {}

SecurityPanel::SecurityPanel(MacAppModel& model, std::string site, QWidget* parent)
    : QWidget(parent), model_(model) {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(kCardSpacing);

    auto* connection = cardIn(page);
    connection->addWidget(
        new ThemedLabel(localized("Bezpieczeństwo połączenia"), TextStyle::headline));
    partner_ = new ThemedLabel({}, TextStyle::caption);
    partner_->setFont(WorkspaceTheme::font(10, QFont::Normal, FontDesign::monospaced));
    partner_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    connection->addWidget(partner_);
    connection->addWidget(row(L10n::key("Wzajemne uwierzytelnienie"),
                              L10n::key("Oba komputery weryfikują sparowaną tożsamość."),
                              values_[0]));
    connection->addWidget(new Divider(Qt::Horizontal));
    connection->addWidget(row(L10n::key("Szyfrowanie TLS"),
                              L10n::key("Zdarzenia wejścia są szyfrowane w sieci lokalnej."),
                              values_[1]));
    connection->addWidget(new Divider(Qt::Horizontal));
    connection->addWidget(row(L10n::key("Zwalnianie wejścia"),
                              L10n::key("Rozłączenie zwalnia przytrzymane klawisze i przyciski."),
                              values_[2]));

    auto* privacy = cardIn(page);
    privacy->addWidget(new ThemedLabel(localized("Prywatność"), TextStyle::headline));
    privacy->addWidget(
        row(L10n::key("Sieć lokalna"),
            L10n::key("Sterowanie i schowek działają bezpośrednio w sieci lokalnej."), values_[3]));
    privacy->addWidget(new Divider(Qt::Horizontal));
    privacy->addWidget(row(L10n::key("Zapisywanie wejścia"),
                           L10n::key("Kody klawiszy, znaki i surowe sekwencje nie są zapisywane."),
                           values_[4]));
    auto* links = new QHBoxLayout;
    terms_ = link(L10n::key("Regulamin"), site, kTermsPath);
    links->addWidget(terms_);
    privacy_ = link(L10n::key("Polityka prywatności"), site, kPrivacyPath);
    links->addWidget(privacy_);
    links->addStretch(1);
    privacy->addLayout(links);
    auto* trust = new ThemedLabel(localized("Zaufaniem zarządzasz w zakładce Urządzenia."),
                                  TextStyle::caption, secondary);
    trust->setWordWrap(true);
    privacy->addWidget(trust);

    // These three facts do not depend on the session, so they are set once; sync only recolours
    // them.
    values_[2]->setText(localized("Wbudowane"));
    values_[3]->setText(localized("Tak"));
    values_[4]->setText(localized("Wyłączone"));
    observation_ = model_.observeAll([this](AppProperty) { sync(); });
    sync();
}

void SecurityPanel::sync() {
    partner_->setText(partnerLine(model_.settings().selected_peer));
    const QString noSession = localized("Brak sesji");
    // Mutual authentication and TLS read as active only while the session is connected.
    const QString state = model_.session().connected ? localized("Aktywne") : noSession;
    // Only the first two texts change here, but the colour pass below runs over all five on each
    // call, so a value that turns active again after a disconnect regains the success colour.
    for (ThemedLabel* value : {values_[0], values_[1]})
        value->setText(state);
    // Only the no-session value is secondary; every other value reads as a good state.
    for (ThemedLabel* value : values_)
        value->setColor(value->text() == noSession ? secondary : success);
}
