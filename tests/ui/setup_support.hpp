// Helpers of the setup views' tests: a preview model that keeps the tests' interface language, a
// themed window around a view, finding controls by their text, and renderings of a view in both
// appearances and both languages.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include <QAbstractButton>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include "App/MacAppModel.hpp"
#include "AppAPI/L10n.hpp"
#include "UI/WorkspaceTheme.hpp"
#include "ui_support.hpp"

namespace setup_test {

inline std::shared_ptr<MacAppModel> preview(MacAppModel::PersistForTest persist = {}) {
    MacAppModelServices services;
    services.setLanguage = [](std::string_view) {}; // the language is the test's to choose
    return MacAppModel::makePreview(std::move(persist), std::move(services));
}

// The model's settings with one change, set in memory.
inline void change(MacAppModel& model, const std::function<void(NativeSettings&)>& edit) {
    NativeSettings settings = model.settings();
    edit(settings);
    model.setSettings(std::move(settings));
    ui_test::settle();
}

// A themed window of the given width holding the view with a margin, as tall as it needs.
struct Window {
    static constexpr int kMargin = 22;

    explicit Window(QWidget* view, int width = 860) {
        WorkspaceTheme::apply(&window);
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
        column->addWidget(view);
        window.resize(width, 400);
        window.show();
        fit();
    }
    void fit() {
        ui_test::settle();
        QLayout* layout = window.layout();
        const int height = layout->hasHeightForWidth() ? layout->heightForWidth(window.width())
                                                       : layout->sizeHint().height();
        window.resize(window.width(), std::max(height, layout->minimumSize().height()));
        ui_test::settle();
    }

    QWidget window;
};

// The visible button showing exactly this text (or with this accessible name), else null.
template <class Button = QAbstractButton> Button* button(QWidget* root, const std::string& text) {
    const QString wanted = QString::fromStdString(text);
    for (auto* b : root->findChildren<Button*>())
        if ((b->text() == wanted || b->accessibleName() == wanted) && b->isVisibleTo(root))
            return b;
    return nullptr;
}

inline std::string text(const QString& s) {
    return s.toStdString();
}

// Clicks an enabled button and lets the interface settle.
inline void click(QAbstractButton* b) {
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(b->isEnabled()) << b->text().toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
    ui_test::settle();
}

// A visible label under root shows exactly this text.
inline bool showsLabel(QWidget* root, const std::string& text) {
    for (auto* label : root->findChildren<QLabel*>())
        if (label->text().toStdString() == text && label->isVisibleTo(root)) return true;
    return false;
}

// Every visible button under root.
inline std::vector<QAbstractButton*> visibleButtons(QWidget* root) {
    std::vector<QAbstractButton*> found;
    for (auto* b : root->findChildren<QAbstractButton*>())
        if (b->isVisibleTo(root)) found.push_back(b);
    return found;
}

// Renders what make builds, for each language and appearance, into <name>-<language>-<scheme>.png
// and checks each rendering is tidy. prepare runs on the model before the view is built.
inline void renderAll(const std::string& name, const std::function<void(MacAppModel&)>& prepare,
                      const std::function<QWidget*(MacAppModel&)>& make, int width = 860) {
    for (const char* language : {"pl", "en"}) {
        for (auto appearance :
             {WorkspaceTheme::Appearance::light, WorkspaceTheme::Appearance::dark}) {
            const std::string scheme =
                appearance == WorkspaceTheme::Appearance::light ? "light" : "dark";
            SCOPED_TRACE(name + " " + language + " " + scheme);
            L10n::set_language(language);
            WorkspaceTheme::forceAppearance(appearance);
            auto model = preview();
            if (prepare) prepare(*model);
            Window w(make(*model), width);
            ui_test::render(w.window, name + "-" + language + "-" + scheme);
            ui_test::expectTidy(w.window);
            ui_test::expectWorkspaceButtons(w.window);
        }
    }
    L10n::set_language("pl");
    WorkspaceTheme::forceAppearance(std::nullopt);
}

} // namespace setup_test
