// Helpers of the widget tests: running queued work, writing renderings, and checking that a
// rendered view has nothing clipped or overlapping and every glyph in its fonts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QWidget>

#include "AppAPI/L10n.hpp"
#include "UI/WorkspaceControls.hpp"

namespace ui_test {

inline void settle() {
    for (int i = 0; i < 3; ++i)
        QApplication::processEvents();
}

// Writes the window's rendering to <build>/ui-renders/<name>.png and answers the path.
inline std::string render(QWidget& window, const std::string& name) {
    const auto folder = std::filesystem::path(PX_BINARY_DIR) / "ui-renders";
    std::filesystem::create_directories(folder);
    const auto path = (folder / (name + ".png")).string();
    settle();
    EXPECT_TRUE(window.grab().save(QString::fromStdString(path)));
    return path;
}

inline QString shownText(const QWidget* w) {
    if (auto* label = qobject_cast<const QLabel*>(w)) return label->text();
    if (auto* button = qobject_cast<const QAbstractButton*>(w)) return button->text();
    if (auto* field = qobject_cast<const QLineEdit*>(w)) return field->text();
    return {};
}

// The part of a widget its ancestors leave visible (a scroll area's viewport clips what is
// scrolled away), in window coordinates.
inline QRect visibleBox(QWidget* w, QWidget& window) {
    QRect box(w->mapTo(&window, QPoint(0, 0)), w->size());
    for (QWidget* p = w->parentWidget(); p && p != &window; p = p->parentWidget())
        box &= QRect(p->mapTo(&window, QPoint(0, 0)), p->size());
    return box;
}

// Every visible push button under root takes the workspace look: a button that sets no look of
// its own is a secondary workspace button, never the desktop's plain one.
inline void expectWorkspaceButtons(QWidget& root) {
    for (auto* b : root.findChildren<QPushButton*>()) {
        if (b->isVisibleTo(&root)) {
            EXPECT_NE(dynamic_cast<WorkspaceButton*>(b), nullptr)
                << "a plain button: " << b->text().toStdString();
        }
    }
}

// Under the English interface every text the window shows, tooltips, accessible names and list
// items included, is English: none is a Polish text of the dictionary and none has a Polish
// letter. Catches a text that never passed through the translation, such as one a helper was
// handed as a plain string. Does nothing in Polish.
inline void expectEnglish(QWidget& window) {
    if (L10n::language() != "en") return;
    static const auto dictionary = L10n::parse_dictionary(L10n::kBuiltinDictionary);
    ASSERT_TRUE(dictionary);
    static const QRegularExpression polishLetter(QStringLiteral("[ąćęłńóśźżĄĆĘŁŃÓŚŹŻ]"));
    const auto check = [&](const QString& shown, const QWidget* where) {
        if (shown.isEmpty()) return;
        const auto entry = dictionary->find(shown.toStdString());
        const bool polishKey = entry != dictionary->end() && entry->second != entry->first;
        EXPECT_FALSE(polishKey || shown.contains(polishLetter))
            << "not English: \"" << shown.toStdString() << "\" ("
            << where->metaObject()->className() << ")";
    };
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (!w->isVisibleTo(&window)) continue;
        check(shownText(w), w);
        check(w->toolTip(), w);
        check(w->accessibleName(), w);
        if (auto* box = qobject_cast<QComboBox*>(w))
            for (int i = 0; i < box->count(); ++i)
                check(box->itemText(i), w);
    }
}

// Every visible text control lies inside the window, is as large as its text needs, shares no
// pixel with another one, and its font has a glyph for every character it shows. Text scrolled
// out of view counts only where it can be seen. Under the English interface, every text is
// English (expectEnglish).
inline void expectTidy(QWidget& window) {
    expectEnglish(window);
    std::vector<QWidget*> leaves;
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (!w->isVisibleTo(&window)) continue;
        if (!qobject_cast<QLabel*>(w) && !qobject_cast<QAbstractButton*>(w) &&
            !qobject_cast<QLineEdit*>(w))
            continue;
        leaves.push_back(w);
    }
    std::vector<QRect> boxes;
    std::vector<QWidget*> seen;
    for (QWidget* w : leaves) {
        const QString text = shownText(w);
        SCOPED_TRACE(text.toStdString());
        const QRect box = visibleBox(w, window);
        if (box.isEmpty()) continue;
        EXPECT_TRUE(window.rect().contains(box));
        const auto* label = qobject_cast<QLabel*>(w);
        if (label && label->wordWrap()) {
            EXPECT_GE(w->height(), label->heightForWidth(w->width()));
        } else if (!qobject_cast<QLineEdit*>(w)) {
            EXPECT_GE(w->width(), w->sizeHint().width());
            EXPECT_GE(w->height(), QFontMetrics(w->font()).height());
        }
        const QFontMetrics metrics(w->font());
        for (char32_t c : text.toStdU32String())
            EXPECT_TRUE(metrics.inFontUcs4(c)) << "U+" << std::hex << std::uint32_t(c);
        boxes.push_back(box);
        seen.push_back(w);
    }
    for (std::size_t i = 0; i < boxes.size(); ++i)
        for (std::size_t j = i + 1; j < boxes.size(); ++j)
            EXPECT_FALSE(boxes[i].intersects(boxes[j]))
                << shownText(seen[i]).toStdString() << " / " << shownText(seen[j]).toStdString();
}

} // namespace ui_test
