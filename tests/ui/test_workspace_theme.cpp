// The workspace theme: colours by appearance, the button state table, and a rendering of the
// shared controls and the two images.
#include <gtest/gtest.h>

#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QTest>

#include "UI/WorkspaceControls.hpp"
#include "UI/WorkspaceTheme.hpp"
#include "ui_support.hpp"

using namespace WorkspaceTheme;

namespace {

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
    EXPECT_EQ(&sidebar, &surface);
    EXPECT_EQ(&peer, &secondary);
}

TEST(WorkspaceTheme, AppearanceFollowsTheDesktopUnlessForced) {
    const QPalette original = QGuiApplication::palette();
    QPalette dark = original;
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x24));
    QWidget window;
    apply(&window);
    QApplication::setPalette(dark);
    ui_test::settle();
    EXPECT_EQ(appearance(), Appearance::dark);
    EXPECT_EQ(hex(window.palette().color(QPalette::Window)), "#0E1014") << "the window follows";
    EXPECT_EQ(hex(accent.current()), "#FF7A1A");
    forceAppearance(Appearance::light);
    EXPECT_EQ(appearance(), Appearance::light);
    forceAppearance(std::nullopt);
    QPalette light = original;
    light.setColor(QPalette::Window, QColor(0xEE, 0xEE, 0xEE));
    QGuiApplication::setPalette(light);
    EXPECT_EQ(appearance(), Appearance::light);
    forceAppearance(Appearance::dark);
    EXPECT_EQ(appearance(), Appearance::dark);
    forceAppearance(std::nullopt);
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
    QEnterEvent enter(QPointF(5, 5), QPointF(15, 15), QPointF(15, 15));
    QApplication::sendEvent(button, &enter);
    EXPECT_TRUE(button->hovering());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(button, &leave);
    EXPECT_FALSE(button->hovering());
    button->setEnabled(false);
    EXPECT_FALSE(button->state().enabled);
}

// The shared controls and both images, to look at in each appearance.
TEST(WorkspaceTheme, RendersControlsAndImages) {
    for (auto a : {Appearance::light, Appearance::dark}) {
        forceAppearance(a);
        const std::string scheme = a == Appearance::light ? "light" : "dark";
        QWidget window;
        window.resize(620, 300);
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
        grid->addWidget(new WorkspaceButton("Połącz z drugim komputerem"), 1, 0, 1, 2);
        auto* destructive = new WorkspaceButton("Usuń zaufanie");
        destructive->setDestructive(true);
        grid->addWidget(destructive, 1, 2);
        grid->addWidget(new KeyTile("⌘ Command → Ctrl"), 2, 0);
        grid->addWidget(new KeyTile("Żółć źdźbła"), 2, 1);
        grid->addWidget(new MetricTile("1,2 ms", "Opóźnienie pętli"), 2, 2);
        auto* logo = new QLabel;
        logo->setPixmap(QPixmap::fromImage(korvanLogo(64, a)));
        grid->addWidget(logo, 3, 0);
        auto* status = new QLabel;
        status->setPixmap(QPixmap::fromImage(korvanStatus(a)));
        grid->addWidget(status, 3, 1);
        window.show();
        ui_test::settle();
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(hovered, &enter);
        ui_test::render(window, "workspace-controls-" + scheme);
        ui_test::expectTidy(window);
        EXPECT_EQ(korvanStatus(a).size(), QSize(44, 18));
    }
    forceAppearance(std::nullopt);
}
