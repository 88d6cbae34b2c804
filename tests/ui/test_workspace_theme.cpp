// The workspace theme: colours by appearance, the button state table, the metric tiles' digits,
// the check boxes' contrast, and a rendering of the shared controls and the two images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QVBoxLayout>

#include "UI/WorkspaceControls.hpp"
#include "UI/WorkspaceTheme.hpp"
#include "ui_support.hpp"

using namespace WorkspaceTheme;

namespace {

// Uppercase #RRGGBB without alpha, so colours compare as plain strings and alpha is checked on its
// own.
QString hex(const QColor& c) {
    return c.name(QColor::HexRgb).toUpper();
}

} // namespace

TEST(WorkspaceTheme, ColoursResolveByAppearance) {
    EXPECT_EQ(hex(accent.resolve(Appearance::dark)), "#FF7A1A");
    EXPECT_EQ(hex(accent.resolve(Appearance::light)), "#B54700");
    EXPECT_EQ(hex(background.resolve(Appearance::dark)), "#0E1014");
    EXPECT_EQ(accent.resolve(Appearance::light).alphaF(), 1.0f);
    // The subtle accent keeps its hue and changes only its alpha.
    EXPECT_EQ(hex(accentSubtle.resolve(Appearance::dark)), "#FF7A1A");
    EXPECT_EQ(hex(accentSubtle.resolve(Appearance::light)), "#FF7A1A");
    EXPECT_NEAR(accentSubtle.resolve(Appearance::dark).alphaF(), 0.12, 1e-3);
    EXPECT_NEAR(accentSubtle.resolve(Appearance::light).alphaF(), 0.10, 1e-3);
    // These compare addresses: sidebar and surface are the same object, as are peer and secondary,
    // not merely equal colours.
    EXPECT_EQ(&sidebar, &surface);
    EXPECT_EQ(&peer, &secondary);
}

TEST(WorkspaceTheme, AppearanceFollowsTheDesktopUnlessForced) {
    const QPalette original = QGuiApplication::palette();
    QPalette dark = original;
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x24));
    QWidget window;
    new QLabel(QStringLiteral("a child before the theme"), &window); // as a message box has
    apply(&window);
    // A dark Window colour in the application palette makes appearance() report dark. The window
    // themed earlier takes the theme's dark background, not the palette's own #202024.
    QApplication::setPalette(dark);
    ui_test::settle();
    EXPECT_EQ(appearance(), Appearance::dark);
    EXPECT_EQ(hex(window.palette().color(QPalette::Window)), "#0E1014") << "the window follows";
    EXPECT_EQ(hex(accent.current()), "#FF7A1A");
    // A forced appearance overrides the desktop until it is reset with std::nullopt.
    forceAppearance(Appearance::light);
    EXPECT_EQ(appearance(), Appearance::light);
    forceAppearance(std::nullopt);
    QPalette light = original;
    light.setColor(QPalette::Window, QColor(0xEE, 0xEE, 0xEE));
    // Nothing is forced now, so a light Window colour switches the answer back to light.
    QGuiApplication::setPalette(light);
    EXPECT_EQ(appearance(), Appearance::light);
    forceAppearance(Appearance::dark);
    EXPECT_EQ(appearance(), Appearance::dark);
    forceAppearance(std::nullopt);
    // Restores the desktop palette so later tests start from it.
    QGuiApplication::setPalette(original);
}

TEST(WorkspaceButtonStyle, StateTable) {
    using State = WorkspaceButtonStyle::State;
    struct Case {
        const char* why;
        bool primary;
        State state;
        const DynamicColor* text;
        const DynamicColor* fill;
        const DynamicColor* outline;
    };
    // The disabled rows also set other flags, yet they still get muted, inset and border. Being
    // disabled outweighs hover, press and destructive, for primary and secondary buttons alike.
    const Case cases[] = {
        {"disabled primary", true, {false, true, true, false}, &muted, &inset, &border},
        {"disabled secondary looks the same",
         false,
         {false, false, false, true},
         &muted,
         &inset,
         &border},
        {"primary hovered", true, {true, true, false, false}, &onAccent, &accentHover, &accent},
        {"primary pressed", true, {true, false, true, false}, &onAccent, &accentHover, &accent},
        {"primary at rest", true, {true, false, false, false}, &onAccent, &accent, &accent},
        {"primary destructive has no error colour",
         true,
         {true, false, false, true},
         &onAccent,
         &accent,
         &accent},
        {"secondary destructive", false, {true, false, false, true}, &error, &surface, &border},
        {"secondary hovered: only the outline",
         false,
         {true, true, false, false},
         &text,
         &surface,
         &accent},
        {"secondary pressed changes nothing",
         false,
         {true, false, true, false},
         &text,
         &surface,
         &border},
        {"secondary destructive hovered",
         false,
         {true, true, false, true},
         &error,
         &surface,
         &accent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Colours are compared as DynamicColor pointers, so a row passes only when the style
        // answers that very theme entry.
        const auto colors = WorkspaceButtonStyle{c.primary}.colors(c.state);
        EXPECT_EQ(colors.text, c.text);
        EXPECT_EQ(colors.fill, c.fill);
        EXPECT_EQ(colors.outline, c.outline);
    }
}

TEST(WorkspaceButton, HoverComesFromPointerEvents) {
    QWidget window;
    window.resize(300, 100);
    auto* button = new WorkspaceButton("Zapisz", false, &window);
    button->move(10, 10);
    window.show();
    ui_test::settle();
    EXPECT_FALSE(button->hovering());
    // The enter event is sent straight to the button, with no real pointer. hovering() follows it,
    // and the leave event clears it.
    QEnterEvent enter(QPointF(5, 5), QPointF(15, 15), QPointF(15, 15));
    QApplication::sendEvent(button, &enter);
    EXPECT_TRUE(button->hovering());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(button, &leave);
    EXPECT_FALSE(button->hovering());
    button->setEnabled(false);
    // state() reads enablement from the widget itself.
    EXPECT_FALSE(button->state().enabled);
}

// Every digit takes a cell as wide as the widest digit, centred in it; other text keeps its own
// advance. Measured with proportional digits ("1" narrow), so the figures' widths do not depend
// on the digits they hold.
TEST(MetricTile, ValuesHaveMonospacedDigits) {
    // Invented advances: '1' is 2 wide, any other digit 6, a space 3, anything else 5.
    const auto advance = [](const QString& run) {
        qreal width = 0;
        for (QChar c : run)
            width += c == u'1' ? 2 : c.isDigit() ? 6 : c == u' ' ? 3 : 5;
        return width;
    };
    // For "1.1 ms": every digit gets a 6-wide cell. The first '1' sits centred at 2 ((6-2)/2). The
    // '.' starts at 6 and ends at 11. The second '1' cell starts at 11, so that digit sits at 13.
    // " ms" starts at 17 and is 3+5+5=13 wide, for a total of 30. "8.8 ms" also comes to 30,
    // because 8 already fills its cell.
    const auto narrow = MonospacedDigits::layOut("1.1 ms", advance);
    const auto wide = MonospacedDigits::layOut("8.8 ms", advance);
    EXPECT_EQ(narrow.width, wide.width);
    EXPECT_EQ(narrow.width, 6 + 5 + 6 + 13);
    using Run = MonospacedDigits::Run;
    EXPECT_EQ(narrow.runs, (std::vector<Run>{{"1", 2}, {".", 6}, {"1", 13}, {" ms", 17}}));
    // An empty string is 0 wide. Text without digits stays a single run at 0.
    EXPECT_EQ(MonospacedDigits::layOut("", advance).width, 0);
    EXPECT_EQ(MonospacedDigits::layOut("—", advance).runs, (std::vector<Run>{{"—", 0}}));

    // With real fonts, the value label's size hint keeps one width whether it shows 888 or 111.
    MetricTile tile("111", "RTT");
    tile.setValue("888");
    const int eights = tile.value()->sizeHint().width();
    tile.setValue("111");
    EXPECT_EQ(tile.value()->sizeHint().width(), eights);
}

// A check box's box stands out from what is around it in both appearances, ticked or not, as
// clearly as the theme's secondary texts do (contrast at least 3:1).
TEST(WorkspaceCheckBox, BoxIsClearlyVisibleInBothAppearances) {
    // Relative luminance of an sRGB colour: each channel is linearised, then weighted 0.2126,
    // 0.7152 and 0.0722.
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    };
    // A symmetric ratio from 1 to 21. Black on white gives (1+0.05)/(0+0.05)=21, and any colour
    // against itself gives 1.
    const auto contrast = [&](const QColor& a, const QColor& b) {
        const double la = luminance(a), lb = luminance(b);
        return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
    };
    for (auto a : {Appearance::light, Appearance::dark})
        for (const bool checked : {false, true}) {
            SCOPED_TRACE(std::string(a == Appearance::light ? "light" : "dark") +
                         (checked ? " checked" : " unchecked"));
            forceAppearance(a);
            QWidget window;
            apply(&window);
            // The window gets the palette of the forced appearance, so the rendering does not
            // depend on the desktop's palette.
            window.setPalette(palette(a));
            auto* layout = new QVBoxLayout(&window);
            auto* box = new WorkspaceCheckBox(QStringLiteral("Synchronizuj"));
            box->setChecked(checked);
            layout->addWidget(box);
            window.show();
            ui_test::settle();
            const QImage image = box->grab().toImage();
            QStyleOptionButton option;
            option.initFrom(box);
            // The indicator rectangle is in the box's own coordinates, and these are also the
            // pixel coordinates of the box's grabbed image.
            const QRect indicator =
                box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
            // The surround is the theme's background for this appearance, not a pixel sampled from
            // the image.
            const QColor around = background.resolve(a);
            // The outline, midway down the left edge.
            const QColor edge = image.pixelColor(indicator.left(), indicator.center().y());
            EXPECT_GE(contrast(edge, around), 3.0) << edge.name().toStdString();
            if (checked) { // the tick against the fill, and the fill against the window
                // Two pixels in from the corner, inside the outline, is taken as the fill.
                const QColor fill = image.pixelColor(indicator.left() + 2, indicator.top() + 2);
                EXPECT_GE(contrast(fill, around), 3.0);
                double best = 0;
                // Scans the inside of the indicator, leaving out two pixels along each edge. At
                // least one pixel, the tick, must reach 3:1 against the fill.
                for (int x = indicator.left() + 2; x < indicator.right() - 1; ++x)
                    for (int y = indicator.top() + 2; y < indicator.bottom() - 1; ++y)
                        best = std::max(best, contrast(image.pixelColor(x, y), fill));
                EXPECT_GE(best, 3.0) << "the tick";
            }
        }
    // Clears the forced appearance so later tests follow the desktop again.
    forceAppearance(std::nullopt);
}

// The shared controls and both images, to look at in each appearance.
TEST(WorkspaceTheme, RendersControlsAndImages) {
    for (auto a : {Appearance::light, Appearance::dark}) {
        forceAppearance(a);
        const std::string scheme = a == Appearance::light ? "light" : "dark";
        QWidget window;
        window.resize(620, 340);
        apply(&window);
        auto* grid = new QGridLayout(&window);
        grid->setContentsMargins(22, 22, 22, 22);
        grid->setSpacing(14);
        grid->addWidget(new WorkspaceButton("Zapisz", true), 0, 0);
        auto* hovered = new WorkspaceButton("Edytuj układ", true);
        grid->addWidget(hovered, 0, 1);
        auto* disabled = new WorkspaceButton("Zakończ edycję", true);
        disabled->setEnabled(false);
        grid->addWidget(disabled, 0, 2);
        // This button spans two columns.
        grid->addWidget(new WorkspaceButton("Połącz z drugim komputerem"), 1, 0, 1, 2);
        auto* destructive = new WorkspaceButton("Usuń zaufanie");
        destructive->setDestructive(true);
        grid->addWidget(destructive, 1, 2);
        grid->addWidget(new KeyTile("⌘ Command → Ctrl"), 2, 0);
        grid->addWidget(new KeyTile("Żółć źdźbła"), 2, 1);
        grid->addWidget(new MetricTile("1,2 ms", "Opóźnienie pętli"), 2, 2);
        auto* ticked = new WorkspaceCheckBox("Synchronizuj schowek");
        ticked->setChecked(true);
        grid->addWidget(ticked, 4, 0);
        grid->addWidget(new WorkspaceCheckBox("Łącz automatycznie"), 4, 1);
        auto* inactive = new WorkspaceCheckBox("Wyłączone");
        inactive->setEnabled(false);
        grid->addWidget(inactive, 4, 2);
        auto* logo = new QLabel;
        logo->setPixmap(QPixmap::fromImage(korvanLogo(64, a)));
        grid->addWidget(logo, 3, 0);
        auto* status = new QLabel;
        status->setPixmap(QPixmap::fromImage(korvanStatus(a)));
        grid->addWidget(status, 3, 1);
        window.show();
        ui_test::settle();
        // The enter event marks this primary button as hovered, so the rendering shows the hover
        // look beside the resting and disabled ones.
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(hovered, &enter);
        // Writes workspace-controls-light.png and workspace-controls-dark.png. expectTidy then
        // checks that nothing is clipped or overlapping and that the fonts hold the Polish
        // letters, the arrow and ⌘.
        ui_test::render(window, "workspace-controls-" + scheme);
        ui_test::expectTidy(window);
        // The status image is 44 by 18 in both appearances.
        EXPECT_EQ(korvanStatus(a).size(), QSize(44, 18));
    }
    // Resets the forced appearance after the last rendering.
    forceAppearance(std::nullopt);
}
