// The dashboard and its overview and security pages on the preview model: the page list, the
// page switch, what preview mode disables, the connection footer, the overview's status, cards
// and actions, the security page's rows and links, and renderings of every page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QHBoxLayout>
#include <QLocale>
#include <QTest>

#include "AppAPI/L10n.hpp"
#include "UI/LayoutEditor.hpp"
#include "UI/OverviewPanel.hpp"
#include "UI/PageSupport.hpp"
#include "UI/PairingPanel.hpp"
#include "UI/SecurityPanel.hpp"
#include "UI/Symbols.hpp"
#include "dashboard_support.hpp"

namespace {

using ui_test::DashboardWindow;
using ui_test::previewModel;
using Side = OverviewPanel::Side;

// The peer's device ID, 64 'B' characters; the security test below expects the preview model's
// partner line to start with twelve of them, and the display test expects displays carrying it on
// the peer's card.
const std::string kPeer(64, 'B');

// Builds one display of either side, always 1440 × 900 logical. The ID and the name are the same
// string. scaleMilli is the scale in thousandths, so 1500 reads as 150% and 999 as 99% on the
// device cards. Local displays get a 64 'A' device ID.
SessionDisplay display(bool local, std::string name, std::uint32_t scaleMilli) {
    SessionDisplay d;
    d.deviceID = local ? std::string(64, 'A') : kPeer;
    d.displayID = name;
    d.name = name;
    d.logicalWidth = 1440;
    d.logicalHeight = 900;
    d.scaleMilli = scaleMilli;
    d.local = local;
    return d;
}

// Edits a copy of the model's session and feeds it back through applySessionSnapshot, so observers
// fire as they would for a session update. settle() then lets the widgets resync before the caller
// asserts. The auto parameter makes this a function template taking any callable.
void setSession(MacAppModel& model, auto change) {
    SessionSnapshot s = model.session();
    change(s);
    model.applySessionSnapshot(s);
    ui_test::settle();
}

// The settings counterpart of setSession: copy, edit, set through the model so every page is
// notified, then settle.
void setSettings(MacAppModel& model, auto change) {
    NativeSettings s = model.settings();
    change(s);
    model.setSettings(s);
    ui_test::settle();
}

// Indexes by the enum's integer value, so the six names must stay in the enum's order (overview
// first, security last). Each name ends up in trace text and in rendering file names.
const char* pageName(WorkspacePage page) {
    static const char* names[] = {"overview", "devices", "displays",
                                  "input",    "startup", "security"};
    return names[static_cast<int>(page)];
}

} // namespace

// The raw values are the Polish sidebar titles in allCases order. Each must map back to its page
// and name a symbol Symbols knows.
TEST(WorkspacePage, RawValuesAreTheSidebarTitlesInOrder) {
    const std::vector<std::string> titles{"Przegląd",     "Urządzenia",
                                          "Ekrany",       "Klawiatura i wskaźnik",
                                          "Uruchamianie", "Bezpieczeństwo"};
    ASSERT_EQ(WorkspacePages::allCases.size(), titles.size());
    for (std::size_t i = 0; i < titles.size(); ++i) {
        EXPECT_EQ(WorkspacePages::rawValue(WorkspacePages::allCases[i]), titles[i]);
        EXPECT_EQ(WorkspacePages::fromRawValue(titles[i]), WorkspacePages::allCases[i]);
        EXPECT_TRUE(Symbols::has(WorkspacePages::symbol(WorkspacePages::allCases[i])));
    }
    // fromRawValue needs an exact match: another case, the English title, an empty string, a
    // trailing blank or a missing diacritic all give an empty result.
    for (const char* other : {"przegląd", "Overview", "", "Ekrany ", "Bezpieczenstwo"})
        EXPECT_FALSE(WorkspacePages::fromRawValue(other)) << other;
}

// Starts on the security page, where the footer's primary button is hidden.
TEST(Dashboard, TheSidebarAndTheOverviewSwitchPagesAndEachPageIsBuiltAgain) {
    auto model = previewModel();
    DashboardWindow w(*model, WorkspacePage::security);
    EXPECT_NE(dynamic_cast<SecurityPanel*>(w.dashboard->pageView()), nullptr);
    EXPECT_TRUE(w.dashboard->row(WorkspacePage::security)->selected());
    EXPECT_FALSE(w.dashboard->primaryButton()->isVisibleTo(&w.window)); // overview only
    EXPECT_TRUE(w.showsText("Bezpieczeństwo"));
    EXPECT_TRUE(w.showsText("Dostęp wymaga parowania oraz uwierzytelnienia obu urządzeń."));

    // A click on a sidebar row switches the page and moves the selection.
    QTest::mouseClick(w.dashboard->row(WorkspacePage::overview), Qt::LeftButton);
    ui_test::settle();
    auto* overview = dynamic_cast<OverviewPanel*>(w.dashboard->pageView());
    ASSERT_NE(overview, nullptr);
    EXPECT_EQ(w.dashboard->page(), WorkspacePage::overview);
    EXPECT_TRUE(w.dashboard->row(WorkspacePage::overview)->selected());
    EXPECT_FALSE(w.dashboard->row(WorkspacePage::security)->selected());
    // A second click on the already selected row must not rebuild the page; the pointer check
    // below proves the same view survived.
    QTest::mouseClick(w.dashboard->row(WorkspacePage::overview), Qt::LeftButton); // again
    ui_test::settle();
    for (WorkspacePage page : WorkspacePages::allCases) // checked: selected, for accessibility
        EXPECT_EQ(w.dashboard->row(page)->isChecked(), page == WorkspacePage::overview);
    EXPECT_EQ(w.dashboard->pageView(), overview);
    EXPECT_TRUE(w.dashboard->primaryButton()->isVisibleTo(&w.window));
    EXPECT_TRUE(w.showsText("Połączone miejsce pracy"));

    // The overview's arrange action leads to the displays page, which holds a LayoutEditor.
    QTest::mouseClick(overview->arrangeButton(), Qt::LeftButton); // "Rozmieść ekrany"
    ui_test::settle();
    EXPECT_EQ(w.dashboard->page(), WorkspacePage::displays);
    EXPECT_FALSE(w.dashboard->pageView()->findChildren<LayoutEditor*>().isEmpty());

    // Returning by setPage builds a fresh overview, so the old pointer must no longer match.
    w.dashboard->setPage(WorkspacePage::overview);
    ui_test::settle();
    EXPECT_NE(w.dashboard->pageView(), overview); // no page is kept across a switch
}

// Preview mode: what acts on the system, on trust or on the settings file is disabled; moving
// between pages is not. A disabled parent keeps its buttons disabled through every sync.
TEST(Dashboard, PreviewDisablesEveryControlThatActsAndAParentsDisablingWins) {
    // The model is paused before the window is built, so the primary button starts as the resume
    // action.
    auto model = previewModel();
    setSettings(*model, [](NativeSettings& s) { s.paused = true; });
    DashboardWindow w(*model, WorkspacePage::overview);
    EXPECT_TRUE(w.showsText("PODGLĄD · dane demonstracyjne · sterowanie wyłączone"));
    EXPECT_FALSE(w.dashboard->primaryButton()->isEnabled());
    EXPECT_EQ(w.dashboard->primaryButton()->text(), "Wznów połączenie");
    EXPECT_FALSE(w.dashboard->blockerLine()->isVisibleTo(&w.window)); // hidden in preview
    auto* overview = dynamic_cast<OverviewPanel*>(w.dashboard->pageView());
    ASSERT_NE(overview, nullptr);
    EXPECT_FALSE(overview->emergencyButton()->isEnabled());
    EXPECT_TRUE(overview->arrangeButton()->isEnabled());
    for (WorkspacePage page : WorkspacePages::allCases)
        EXPECT_TRUE(w.dashboard->row(page)->isEnabled());
    // The message text is a proxy for an action: clicks on disabled controls must leave it as it
    // was.
    const int messages = int(model->message().size());
    QTest::mouseClick(overview->emergencyButton(), Qt::LeftButton);
    QTest::mouseClick(w.dashboard->primaryButton(), Qt::LeftButton);
    EXPECT_EQ(int(model->message().size()), messages);

    // Unpausing and pausing again while the dashboard is disabled makes every page resync with its
    // parent disabled. Those syncs must not re-enable child buttons.
    setSettings(*model, [](NativeSettings& s) { s.paused = false; });
    w.dashboard->setEnabled(false);
    setSettings(*model, [](NativeSettings& s) { s.paused = true; }); // every page syncs
    EXPECT_FALSE(overview->arrangeButton()->isEnabled());
    EXPECT_FALSE(w.dashboard->row(WorkspacePage::devices)->isEnabled());
    // Re-enabling the parent brings back buttons that preview allows (arrange) but not ones
    // preview itself disables (emergency).
    w.dashboard->setEnabled(true);
    EXPECT_TRUE(overview->arrangeButton()->isEnabled());
    EXPECT_FALSE(overview->emergencyButton()->isEnabled()); // its own disabling stays
}

// "LIVE" and the RTT footer keep their form under a Polish locale; the footer falls back to the
// model's status when not connected.
TEST(Dashboard, LiveBadgeAndFooterUnderAPolishLocale) {
    // Under a Polish default locale the decimal separator would be a comma, yet the cases expect
    // "3.0" and "12.4". The footer therefore must not format with the default locale. The old
    // default is restored at the end.
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::Polish, QLocale::Poland));
    auto model = previewModel();
    DashboardWindow w(*model, WorkspacePage::security);
    EXPECT_TRUE(w.showsText("Linux · To urządzenie")); // this computer's card names its system
    struct Case {
        const char* why;
        bool connected;
        double rtt;
        const char* title;
        const char* detail;
    };
    const Case cases[] = {
        {"3 ms reads with one decimal", true, 3, "Windows · Połączono", "RTT 3.0 ms"},
        {"rounded to one decimal", true, 12.36, "Windows · Połączono", "RTT 12.4 ms"},
        {"not connected: the model's status", false, 3, "Sterowanie lokalne", ""},
    };
    // Each case overwrites connected and rttMs in the same session, so cases do not depend on
    // their order. 12.36 ms rounds to one decimal, 12.4.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        setSession(*model, [&](SessionSnapshot& s) {
            s.connected = c.connected;
            s.rttMs = c.rtt;
        });
        // The LIVE badge sits only on the overview row, and only while connected.
        for (WorkspacePage page : WorkspacePages::allCases)
            EXPECT_EQ(w.dashboard->row(page)->live(),
                      c.connected && page == WorkspacePage::overview);
        EXPECT_TRUE(w.showsText(c.title));
        auto labels = w.window.findChildren<QLabel*>();
        // The footer detail is an ElidedLabel; fullText is compared so the check holds even when
        // the shown text is cut. With an empty detail the expected text is the model's status.
        EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [&](QLabel* l) {
            auto* elided = dynamic_cast<ElidedLabel*>(l);
            return elided &&
                   elided->fullText() == (*c.detail ? QString(c.detail) : qtText(model->status()));
        }));
    }
    QLocale::setDefault(before);
}

TEST(Dashboard, MessageBannerShowsOnlyWithAMessage) {
    auto model = previewModel();
    DashboardWindow w(*model, WorkspacePage::overview);
    // No visible label may be empty before a message is set.
    EXPECT_FALSE(w.showsText(""));
    // Twelve repetitions make a message several lines long, so expectTidy checks that it wraps
    // inside the banner.
    std::string message;
    for (int i = 0; i < 12; ++i)
        message += "Komunikat dłuższy niż jeden wiersz zawija się w obrębie paska. ";
    model->setMessage(message);
    ui_test::settle();
    EXPECT_TRUE(w.showsText(qtText(message)));
    ui_test::expectTidy(w.window);
    model->setMessage("");
    ui_test::settle();
    // After the message is cleared, exactly two dividers may remain visible.
    auto widgets = w.window.findChildren<QWidget*>();
    // The sidebar's separator and the window's divider stay; the message separator goes.
    EXPECT_EQ(std::count_if(widgets.begin(), widgets.end(),
                            [&](QWidget* d) {
                                return dynamic_cast<Divider*>(d) && d->isVisibleTo(&w.window);
                            }),
              2);
}

// ---- overview ----

TEST(OverviewPanel, StatusBadgeDirectionPillAndRoles) {
    // One panel lives through all cases. Each case sets both settings and session, so nothing
    // carries over from the previous case.
    auto model = previewModel();
    OverviewPanel panel(*model, {});
    struct Case {
        const char* why;
        bool connected, paused, receiving, remote, bidirectional, macPeer;
        const char* status;
        const char* direction;
        const char* macRole;
        const char* peerRole;
    };
    const Case cases[] = {
        {"connected wins over paused", true, true, false, false, false, false, "Połączono",
         "Mac → Windows", "Sterowanie lokalne", "Sterowanie lokalne"},
        {"paused", false, true, false, true, true, true, "Wstrzymano", "Mac ↔ Mac",
         "Twoja mysz i klawiatura", "Tu jest kursor"},
        {"connecting; receiving wins over remote", false, false, true, true, false, false,
         "Łączenie…", "Mac → Windows", "Tu jest kursor", "Twoja mysz i klawiatura"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        setSettings(*model, [&](NativeSettings& s) {
            s.paused = c.paused;
            // Listing the peer in mac_peers makes it a Mac: the direction pill then reads "Mac",
            // and the peer card gets the laptop symbol and a Mac caption.
            if (c.macPeer)
                s.mac_peers = std::vector<std::string>{kPeer};
            else
                s.mac_peers.reset();
        });
        setSession(*model, [&](SessionSnapshot& s) {
            s.connected = c.connected;
            s.receiving = c.receiving;
            s.remote = c.remote;
            s.bidirectional = c.bidirectional;
        });
        EXPECT_EQ(panel.statusBadge()->text(), c.status);
        // Theme colours are compared by address, since the badge must hold a reference to the
        // shared theme object.
        EXPECT_EQ(&panel.statusBadge()->color(),
                  c.connected ? &WorkspaceTheme::success : &WorkspaceTheme::secondary);
        EXPECT_EQ(panel.statusBadge()->backdrop().fill, &WorkspaceTheme::success); // always
        EXPECT_EQ(panel.directionPill()->text(), c.direction);
        EXPECT_EQ(panel.card(Side::thisMac)->role(), c.macRole);
        EXPECT_EQ(panel.card(Side::peer)->role(), c.peerRole);
        EXPECT_EQ(panel.card(Side::peer)->symbol(),
                  c.macPeer ? "laptopcomputer" : "desktopcomputer");
        EXPECT_EQ(panel.card(Side::peer)->caption(),
                  QString(c.macPeer ? "Mac" : "Windows") + " · Sparowane urządzenie");
    }
}

TEST(OverviewPanel, DeviceCardsDescribeTheFirstDisplayOfEachSide) {
    auto model = previewModel();
    OverviewPanel panel(*model, {});
    // The name comes from the preview data. The caption names the system actually running, which
    // these tests expect to be Linux.
    EXPECT_EQ(panel.card(Side::thisMac)->name(), "MacBook Pro");              // preview
    EXPECT_EQ(panel.card(Side::thisMac)->caption(), "Linux · To urządzenie"); // the true system

    // Only the first display of each side is described. The peer's is Dell at 999 → 99%, so
    // fractions are dropped rather than rounded. Local "Built-in" at 1500 → 150% wins over
    // "Second".
    setSession(*model, [](SessionSnapshot& s) {
        s.displays = {display(false, "Dell U2720Q", 999), display(true, "Built-in", 1500),
                      display(true, "Second", 1000)};
    });
    EXPECT_EQ(panel.card(Side::thisMac)->size(), "1440 × 900 · 150%");
    EXPECT_EQ(panel.card(Side::peer)->name(), "Dell U2720Q");
    EXPECT_EQ(panel.card(Side::peer)->size(), "1440 × 900 · 99%");

    // Without displays both sizes show the waiting text, and the peer falls back to its platform
    // name. With no selected peer at all, the card asks to choose a computer.
    setSession(*model, [](SessionSnapshot& s) { s.displays.clear(); });
    EXPECT_EQ(panel.card(Side::thisMac)->size(), "Oczekiwanie na topologię");
    EXPECT_EQ(panel.card(Side::peer)->size(), "Oczekiwanie na topologię");
    EXPECT_EQ(panel.card(Side::peer)->name(), "Windows");
    setSettings(*model, [](NativeSettings& s) { s.selected_peer.reset(); });
    EXPECT_EQ(panel.card(Side::peer)->name(), "Wybierz komputer");
}

// ---- security ----

TEST(SecurityPanel, PartnerLineTakesTheFirstTwelveCharacters) {
    // partnerLine keeps the first twelve characters as a reader sees them, not bytes or code
    // units. Polish letters take two UTF-8 bytes each. Each "e" with a combining acute counts
    // once, so of thirteen such characters the "X" and one accented e are dropped.
    struct Case {
        const char* why;
        std::optional<std::string> peer;
        const char* line;
    };
    const Case cases[] = {
        {"no peer", std::nullopt, "Brak wybranego partnera"},
        {"64 hexadecimal digits", std::string(60, 'C') + "DDDD", "Zaufany partner: CCCCCCCCCCCC"},
        {"shorter than 12: whole", "AB12F", "Zaufany partner: AB12F"},
        {"by characters, not bytes", "ąęółżźćńśĄĘÓŁŻ", "Zaufany partner: ąęółżźćńśĄĘÓ"},
        {"a combining accent stays with its letter",
         "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301"
         "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301X",
         "Zaufany partner: e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301"
         "e\u0301e\u0301"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The expectations are UTF-8 literals, hence fromUtf8.
        EXPECT_EQ(SecurityPanel::partnerLine(c.peer), QString::fromUtf8(c.line));
    }
}

TEST(SecurityPanel, SessionRowsFollowTheConnectionAndOnlyThePartnerLineIsSelectable) {
    auto model = previewModel();
    SecurityPanel panel(*model);
    // The preview partner ID is cut to twelve 'B's.
    EXPECT_EQ(panel.partner()->text(), "Zaufany partner: BBBBBBBBBBBB");
    for (bool connected : {false, true}) {
        SCOPED_TRACE(connected);
        setSession(*model, [&](SessionSnapshot& s) { s.connected = connected; });
        const char* session = connected ? "Aktywne" : "Brak sesji";
        const auto* sessionColor =
            connected ? &WorkspaceTheme::success : &WorkspaceTheme::secondary;
        // Five value rows: the first two follow the connection in text and colour; the last three
        // are fixed and always in the success colour.
        const std::vector<std::pair<QString, const WorkspaceTheme::DynamicColor*>> want{
            {session, sessionColor},
            {session, sessionColor},
            {"Wbudowane", &WorkspaceTheme::success},
            {"Tak", &WorkspaceTheme::success},
            {"Wyłączone", &WorkspaceTheme::success},
        };
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(panel.value(i)->text(), want[i].first) << i;
            EXPECT_EQ(&panel.value(i)->color(), want[i].second) << i;
        }
    }
    // Of all labels on the page, only the partner line may be selected with the mouse, so the ID
    // can be copied.
    for (QLabel* label : panel.findChildren<QLabel*>()) {
        const bool selectable = label->textInteractionFlags() & Qt::TextSelectableByMouse;
        EXPECT_EQ(selectable, label == panel.partner()) << label->text().toStdString();
    }
}

// The links lead to the product's site only when its address is https with a host and nothing
// else; any other address leaves them shown but disabled.
TEST(SecurityPanel, LinksNeedAnHttpsSiteAddressWithAHost) {
    struct Case {
        const char* why;
        const char* site;
        const char* terms; // empty: no address
    };
    // A valid site is normalised: scheme and host are lowercased, and a port is kept. The path is
    // appended after a single slash, so a trailing slash on the site does not double it.
    const Case cases[] = {
        {"scheme and host", "https://brennholt.example", "https://brennholt.example/korvan/terms/"},
        {"a trailing slash", "https://brennholt.example/",
         "https://brennholt.example/korvan/terms/"},
        {"a port", "https://brennholt.example:8443",
         "https://brennholt.example:8443/korvan/terms/"},
        {"upper case", "HTTPS://Brennholt.Example", "https://brennholt.example/korvan/terms/"},
        {"plain http", "http://brennholt.example", ""},
        {"no host", "https://", ""},
        {"no scheme", "brennholt.example", ""},
        {"empty", "", ""},
        {"another scheme", "javascript:alert(1)", ""},
        {"a file", "file:///etc/passwd", ""},
        {"user information", "https://user@brennholt.example", ""},
        {"a path of its own", "https://brennholt.example/other", ""},
        {"a query", "https://brennholt.example?x=1", ""},
        {"blanks", "https://brennholt example", ""},
    };
    auto model = previewModel();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // linkAddress is checked on its own first; an empty optional becomes the empty string the
        // rejecting cases expect.
        const auto address = SecurityPanel::linkAddress(c.site, SecurityPanel::kTermsPath);
        EXPECT_EQ(address ? address->toString().toStdString() : std::string(), c.terms);
        // The panel takes the site as a constructor argument, so each case builds its own panel.
        SecurityPanel panel(*model, c.site);
        for (QLabel* link : {panel.termsLink(), panel.privacyLink()}) {
            // A non-empty expected address means both links are enabled and carry an href.
            // Otherwise they are shown but disabled and inert.
            EXPECT_EQ(link->isEnabled(), *c.terms != '\0');
            EXPECT_EQ(link->text().contains("href"), *c.terms != '\0');
        }
        if (*c.terms) {
            EXPECT_TRUE(panel.privacyLink()->text().contains("/korvan/privacy/"));
        }
    }
    // The site address built into the program must itself pass the same check.
    EXPECT_TRUE(
        SecurityPanel::linkAddress(SecurityPanel::siteAddress(), SecurityPanel::kTermsPath));
}

// ---- renderings ----

// Every page in both appearances and both languages at the window's default size, to look at;
// tidiness is checked at the minimum width with room for the whole page.
TEST(Dashboard, RendersEveryPageTidilyInLightAndDarkPolishAndEnglish) {
    for (const char* language : {"pl", "en"}) {
        L10n::set_language(language);
        for (auto appearance :
             {WorkspaceTheme::Appearance::light, WorkspaceTheme::Appearance::dark}) {
            const std::string scheme =
                appearance == WorkspaceTheme::Appearance::light ? "light" : "dark";
            WorkspaceTheme::forceAppearance(appearance);
            for (WorkspacePage page : WorkspacePages::allCases) {
                SCOPED_TRACE(std::string(language) + " " + scheme + " " + pageName(page));
                // Each page gets a fresh preview model, so no page sees state left by another.
                auto model = previewModel();
                {
                    DashboardWindow w(*model, page);
                    ui_test::render(w.window, std::string("dashboard-") + pageName(page) + "-" +
                                                  scheme + "-" + language);
                }
                DashboardWindow tall(*model, page, {1000, 1400});
                ui_test::expectTidy(tall.window);
                ui_test::expectWorkspaceButtons(tall.window);
            }
        }
    }
    // The appearance and language overrides are process-wide, so they are reset for the tests that
    // follow.
    WorkspaceTheme::forceAppearance(std::nullopt);
    L10n::set_language("pl");
}

// The pairing sheet is exactly as large as its panel needs for the stage it shows: no band of
// the window's background above or below it, as it grows and shrinks between stages.
TEST(Dashboard, PairingSheetFitsItsContentInEveryStage) {
    auto model = previewModel();
    DashboardWindow w(*model, WorkspacePage::devices);
    // Marking pairing as busy is what makes the dashboard show the pairing sheet.
    model->setPairingBusy(true);
    ui_test::settle();
    PairingSheet* sheet = w.dashboard->pairingSheet();
    ASSERT_TRUE(sheet->isVisible());
    auto* panel = sheet->findChild<PairingPanel*>();
    ASSERT_NE(panel, nullptr);
    for (auto appearance : {WorkspaceTheme::Appearance::light, WorkspaceTheme::Appearance::dark}) {
        const std::string scheme =
            appearance == WorkspaceTheme::Appearance::light ? "light" : "dark";
        WorkspaceTheme::forceAppearance(appearance);
        // The theme is applied to the sheet again so it takes the appearance just forced.
        WorkspaceTheme::apply(sheet);
        // The four stages run from starting through listening and code comparison to the empty
        // default state. The empty state is written to the rendering file as "idle".
        for (const PairViewState& state :
             {PairViewState{"starting", "", ""}, PairViewState{"listening", "", ""},
              PairViewState{"compare", "123456", kPeer}, PairViewState{}}) {
            SCOPED_TRACE(scheme + " " + state.stage);
            model->setPairing(state);
            ui_test::settle();
            // The sheet must match the panel's size hint for this stage, and the panel must fill
            // the sheet exactly.
            EXPECT_EQ(sheet->size(), panel->sizeHint());
            EXPECT_EQ(panel->geometry(), sheet->rect());
            ui_test::expectTidy(*sheet);
            ui_test::expectWorkspaceButtons(*sheet);
            ui_test::render(*sheet, "pairing-sheet-" +
                                        (state.stage.empty() ? "idle" : state.stage) + "-" +
                                        scheme);
        }
    }
    WorkspaceTheme::forceAppearance(std::nullopt);
    model->setPairingBusy(false);
}

// The footer's second line and the names keep to their line limits: the end is elided, the text
// given is kept.
TEST(ElidedLabel, KeepsToItsLineLimit) {
    const QString longText =
        "Szukanie sparowanego komputera w sieci lokalnej trwa dłużej niż zwykle, sprawdź zaporę "
        "oraz dostęp do sieci lokalnej na obu komputerach.";
    for (int lines : {1, 2}) {
        SCOPED_TRACE(lines);
        QWidget window;
        // At 176 pixels wide the long text cannot fit in one or two lines, so it must be elided.
        window.resize(176, 200);
        auto* layout = new QVBoxLayout(&window);
        auto* label = new ElidedLabel(WorkspaceTheme::font(10, QFont::Normal),
                                      WorkspaceTheme::secondary, lines);
        layout->addWidget(label);
        layout->addStretch();
        label->setFullText(longText);
        window.show();
        ui_test::settle();
        EXPECT_EQ(label->fullText(), longText);
        // Elision ends the shown text with U+2026, while fullText keeps the original.
        EXPECT_TRUE(label->text().endsWith(QChar(0x2026)));
        const int lineHeight = QFontMetrics(label->font()).lineSpacing();
        // A one-line label is measured by its size hint, a two-line one by its height for the
        // current width. Either must stay within its lines, with two pixels of slack.
        const int needed =
            lines == 1 ? label->sizeHint().height() : label->heightForWidth(label->width());
        EXPECT_LE(needed, lines * lineHeight + 2);
        ui_test::expectTidy(window);

        // A text that fits is shown unchanged, with no ellipsis.
        label->setFullText("Krótko");
        ui_test::settle();
        EXPECT_EQ(label->text(), "Krótko");
    }
}

// Every symbol the pages name, large enough to look at; an unknown name paints nothing.
TEST(Symbols, DrawEveryNamedSymbolAndNothingForAnUnknownName) {
    const std::vector<std::string_view> names{"square.grid.2x2",
                                              "desktopcomputer",
                                              "laptopcomputer",
                                              "display.2",
                                              "keyboard",
                                              "power",
                                              "lock.shield",
                                              "info.circle",
                                              "circle.fill",
                                              "arrow.left.arrow.right",
                                              "circle",
                                              "checkmark.circle",
                                              "checkmark.circle.fill",
                                              "clock"};
    QWidget window;
    WorkspaceTheme::apply(&window);
    auto* row = new QHBoxLayout(&window);
    // Each symbol is drawn at 48 × 48, 2304 pixels. More than 40 of them must have any alpha, so
    // the symbol visibly paints something.
    for (std::string_view name : names) {
        EXPECT_TRUE(Symbols::has(name)) << name;
        const QImage drawn = Symbols::pixmap(name, 48, Qt::black).toImage();
        int inked = 0;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x)
                inked += qAlpha(drawn.pixel(x, y)) > 0;
        EXPECT_GT(inked, 40) << name;
        // The same symbols are also placed as SymbolViews in the accent colour for the rendering.
        row->addWidget(new SymbolView(name, 48, WorkspaceTheme::accent));
    }
    EXPECT_FALSE(Symbols::has("no.such.symbol"));
    // An unknown name must give an image of the same size and format that is fully transparent,
    // built by the lambda below for the comparison.
    const QImage blank = Symbols::pixmap("no.such.symbol", 16, Qt::black).toImage();
    EXPECT_EQ(blank, [&] {
        QImage empty(blank.size(), blank.format());
        empty.fill(Qt::transparent);
        return empty;
    }());
    window.show();
    ui_test::render(window, "dashboard-symbols");
}
