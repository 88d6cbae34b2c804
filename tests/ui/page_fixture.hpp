// Helpers of the dashboard page tests: a page in a workspace card inside a themed window, finding
// its controls by their text, and rendering it in every appearance and language.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QAbstractButton>
#include <QTest>
#include <QVBoxLayout>

#include "App/MacAppModel.hpp"
#include "AppAPI/L10n.hpp"
#include "UI/WorkspaceControls.hpp"
#include "UI/WorkspaceTheme.hpp"
#include "ui_support.hpp"

namespace ui_test {

// The page in a card, as the dashboard shows it, in a window of the given width whose height
// fits the page there.
template <class Page> struct PageWindow {
    QWidget window;
    Page* page;

    explicit PageWindow(MacAppModel& model, int width = 760) {
        WorkspaceTheme::apply(&window);
        auto* outer = new QVBoxLayout(&window);
        outer->setContentsMargins(28, 28, 28, 28);
        auto* card = new WorkspaceCard;
        auto* inner = new QVBoxLayout(card);
        inner->setContentsMargins(0, 0, 0, 4);
        page = new Page(model);
        inner->addWidget(page);
        outer->addWidget(card);
        fit(width);
        window.show();
        settle();
    }
    void fit(int width) {
        window.resize(width, std::max(window.heightForWidth(width), window.sizeHint().height()));
        settle();
    }

    // The visible button showing exactly this text.
    QAbstractButton* button(const std::string& label) const {
        for (auto* b : window.findChildren<QAbstractButton*>())
            if (b->text().toStdString() == label && b->isVisibleTo(&window)) return b;
        return nullptr;
    }
    void click(const std::string& label) {
        QAbstractButton* b = button(label);
        ASSERT_NE(b, nullptr) << label;
        QTest::mouseClick(b, Qt::LeftButton);
        settle();
    }
    // Whether a visible label shows exactly this text.
    bool shows(const std::string& text) const {
        for (auto* l : window.findChildren<QLabel*>())
            if (l->text().toStdString() == text && l->isVisibleTo(&window)) return true;
        return false;
    }
};

// Calls render(name suffix) for light and dark, Polish and English; the language is set after
// the model exists (a preview model sets the start-up language itself) and restored to Polish.
inline void forEachLook(const std::function<void(const std::string&)>& render) {
    for (const char* language : {"pl", "en"})
        for (auto appearance :
             {WorkspaceTheme::Appearance::light, WorkspaceTheme::Appearance::dark}) {
            const std::string suffix =
                std::string(appearance == WorkspaceTheme::Appearance::dark ? "dark" : "light") +
                "-" + language;
            SCOPED_TRACE(suffix);
            WorkspaceTheme::forceAppearance(appearance);
            L10n::set_language(language);
            render(suffix);
        }
    WorkspaceTheme::forceAppearance(std::nullopt);
    L10n::set_language("pl");
}

// A preview model whose start-up leaves the interface language as the test set it.
inline std::shared_ptr<MacAppModel> previewModel(MacAppModel::PersistForTest persist = {}) {
    MacAppModelServices services;
    services.setLanguage = [](std::string_view) {};
    return MacAppModel::makePreview(std::move(persist), std::move(services));
}

} // namespace ui_test
