// Helpers of the dashboard's widget tests: a preview model that leaves the interface language
// alone, and a dashboard in a window of the given size.
#pragma once

#include <memory>
#include <string>

#include <QVBoxLayout>
#include <QWidget>

#include "App/MacAppModel.hpp"
#include "UI/Dashboard.hpp"
#include "UI/WorkspaceControls.hpp"
#include "ui_support.hpp"

namespace ui_test {

inline std::shared_ptr<MacAppModel> previewModel() {
    MacAppModelServices services;
    services.setLanguage = [](std::string_view) {}; // the test chooses the language
    return MacAppModel::makePreview([](const NativeSettings&) { return true; },
                                    std::move(services));
}

struct DashboardWindow {
    DashboardWindow(MacAppModel& model, WorkspacePage page, QSize size = {1220, 760}) {
        window.resize(size);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        dashboard = new Dashboard(model, page);
        layout->addWidget(dashboard);
        window.show();
        settle();
    }

    // The visible button with this text; null when there is none.
    template <class Button = QAbstractButton> Button* button(const QString& text) const {
        for (auto* b : window.findChildren<Button*>())
            if (b->text() == text && b->isVisibleTo(&window)) return b;
        return nullptr;
    }
    bool showsText(const QString& text) const {
        for (auto* l : window.findChildren<QLabel*>())
            if (l->text() == text && l->isVisibleTo(&window)) return true;
        return false;
    }

    QWidget window;
    Dashboard* dashboard = nullptr;
};

} // namespace ui_test
