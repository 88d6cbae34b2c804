// The keyboard and pointer page: the key tiles follow the chosen policy before saving, the
// stepper's bounds and its fixed number format, preview mode, saving through the model, and
// renderings.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLocale>

#include "UI/PreferencesPanel.hpp"
#include "app_model_fixture.hpp"
#include "page_fixture.hpp"

using ui_test::PageWindow;

namespace {

TEST(PreferencesPanel, ScaleStepsWithinBounds) {
    struct Case {
        std::uint32_t from;
        bool up;
        std::uint32_t to;
    };
    const Case cases[] = {
        {1000, true, 1100}, {1000, false, 900}, {100, false, 100},   {200, false, 100},
        {5000, true, 5000}, {4900, true, 5000}, {1050, true, 1150},  {150, false, 100},
        {40, true, 140},    {40, false, 100},   {9000, false, 5000}, {0xFFFFFFFF, true, 5000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PreferencesPanel::steppedScale(c.from, c.up), c.to)
            << c.from << (c.up ? " up" : " down");
}

TEST(PreferencesPanel, ControlsEditTheSettingsInMemoryAtOnce) {
    std::vector<NativeSettings> persisted;
    auto model = ui_test::previewModel([&](const NativeSettings& s) {
        persisted.push_back(s);
        return true;
    });
    PageWindow<PreferencesPanel> w(*model);
    PreferencesPanel* page = w.page;
    EXPECT_EQ(page->commandTile()->text().toStdString(), "Control");
    EXPECT_TRUE(page->policyButton(0)->isChecked());

    // The tile changes with the choice, before anything is saved.
    w.click("Fizyczne / Raw");
    EXPECT_EQ(model->settings().modifier_policy, "physical");
    EXPECT_EQ(page->commandTile()->text().toStdString(), "Windows");
    EXPECT_FALSE(page->policyButton(0)->isChecked());
    // A stored value that is neither choice shows "Windows" and selects no segment.
    NativeSettings s = model->settings();
    s.modifier_policy = "something-else";
    model->setSettings(s);
    EXPECT_EQ(page->commandTile()->text().toStdString(), "Windows");
    EXPECT_FALSE(page->policyButton(0)->isChecked() || page->policyButton(1)->isChecked());
    EXPECT_EQ(model->settings().modifier_policy, "something-else"); // re-reading wrote nothing

    // The stepper stops at its bounds; the label is a plain number in any locale.
    QLocale::setDefault(QLocale(QLocale::Polish, QLocale::Poland));
    s.scroll_scale_permille = 4900;
    model->setSettings(s);
    QTest::mouseClick(page->scrollUp(), Qt::LeftButton);
    EXPECT_EQ(model->settings().scroll_scale_permille, 5000u);
    EXPECT_EQ(page->scrollLabel()->text().toStdString(), "Skala przewijania: 5000‰");
    EXPECT_FALSE(page->scrollUp()->isEnabled());
    s.scroll_scale_permille = 200;
    model->setSettings(s);
    QTest::mouseClick(page->scrollDown(), Qt::LeftButton);
    EXPECT_EQ(model->settings().scroll_scale_permille, 100u);
    EXPECT_FALSE(page->scrollDown()->isEnabled());
    EXPECT_TRUE(page->scrollUp()->isEnabled());
    QLocale::setDefault(QLocale::c());

    page->clipboardToggle()->click();
    EXPECT_FALSE(model->settings().clipboard_enabled);
    // Written back without re-triggering: a model change leaves the settings as they are.
    s = model->settings();
    s.clipboard_enabled = true;
    model->setSettings(s);
    EXPECT_TRUE(page->clipboardToggle()->isChecked());

    // The clipboard session's status, localised here.
    SessionSnapshot snapshot = model->session();
    snapshot.clipboardStatus = "Gotowy — kopiuj i wklejaj tekst w obu kierunkach";
    model->applySessionSnapshot(snapshot);
    EXPECT_EQ(page->clipboardStatus()->text().toStdString(), snapshot.clipboardStatus);

    // Preview: every edit stays usable, saving does not; nothing reached the settings hook.
    EXPECT_FALSE(page->saveButton()->isEnabled());
    for (auto* control : {page->policyButton(1), page->scrollUp(),
                          static_cast<QAbstractButton*>(page->clipboardToggle())})
        EXPECT_TRUE(control->isEnabled());
    EXPECT_TRUE(persisted.empty());
}

TEST(PreferencesPanel, SavingGoesThroughTheModel) {
    app_fixture::ReadyModel ready;
    PageWindow<PreferencesPanel> w(*ready.model);
    w.click("Fizyczne / Raw");
    w.click("+");
    w.click("Synchronizuj schowek tekstowy Mac ↔ Windows");
    auto before = NativeSettings::load(ready.h.settingsPath());
    ASSERT_TRUE(before);
    EXPECT_EQ(before->settings.modifier_policy, "mac-shortcuts"); // nothing saved yet

    ASSERT_TRUE(w.page->saveButton()->isEnabled());
    w.click("Zapisz preferencje");
    auto after = NativeSettings::load(ready.h.settingsPath());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->settings.modifier_policy, "physical");
    EXPECT_EQ(after->settings.scroll_scale_permille, 1100u);
    EXPECT_FALSE(after->settings.clipboard_enabled);
    EXPECT_TRUE(after->settings.paused);
    EXPECT_EQ(ready.model->message(), "Ustawienia zapisane. Zmiany obowiązują w nowej sesji.");

    // A disabled parent wins over the page's own enabling.
    w.page->setEnabled(false);
    w.page->sync();
    EXPECT_FALSE(w.page->saveButton()->isEnabled());
}

TEST(PreferencesPanel, EveryLookIsTidy) {
    ui_test::forEachLook([](const std::string& look) {
        auto model = ui_test::previewModel();
        PageWindow<PreferencesPanel> w(*model);
        ui_test::render(w.window, "preferences-" + look);
        ui_test::expectTidy(w.window);
        // The key tiles are painted: their fonts must hold every character.
        for (auto* widget : w.window.findChildren<QWidget*>()) {
            auto* tile = dynamic_cast<KeyTile*>(widget); // KeyTile has no meta-object of its own
            if (!tile) continue;
            const QFontMetrics metrics(tile->font());
            for (char32_t c : tile->text().toStdU32String())
                EXPECT_TRUE(metrics.inFontUcs4(c)) << "U+" << std::hex << std::uint32_t(c);
            EXPECT_GE(tile->width(), tile->sizeHint().width());
        }
    });
}

} // namespace
