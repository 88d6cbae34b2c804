/*
 * Runs the layout editor in a real window on a `SelfCheckModel` and counts draft loads through the
 * `onDraftLoaded` callback. `check` runs three stages in order. First, showing the window must
 * produce one to three loads. Next, twenty statistics-only session updates must leave the count
 * unchanged. Last, one change to the desk document text must add exactly one load. It prints a
 * line and returns 0 on success, and returns 1 at the first failed stage.
 */
#include "UI/LayoutSelfTest.hpp"

#include <cstdio>
#include <memory>
#include <string>

#include <QApplication>
#include <QVBoxLayout>
#include <QWidget>

#include "UI/LayoutEditor.hpp"
#include "UI/SelfCheckModel.hpp"
#include "UI/WorkspaceTheme.hpp"

namespace {

constexpr int kWindowWidth = 900;
constexpr int kWindowHeight = 650;
constexpr int kSettleMs = 1000;
constexpr int kUnrelatedChanges = 20;
constexpr int kMaxLoadsWhenShown = 3;

// Each search resumes after the inserted text. For example, replacing "1440" with "1450" changes
// every occurrence once and never rescans the new text.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// `loads` is taken by reference because the editor's callback keeps incrementing it while the main
// loop runs.
int check(MacAppModel& model, QWidget& window, const int& loads) {
    window.show();
    window.raise();
    runMainLoopFor(kSettleMs);
    const int shown = loads;
    // Showing may load more than once, since each non-spontaneous show reloads, but never zero or
    // more than three times.
    if (shown < 1 || shown > kMaxLoadsWhenShown) return 1;

    // Only the statistics change: the draft stays.
    for (int i = 0; i < kUnrelatedChanges; ++i) {
        SessionSnapshot s = model.session();
        s.eventsPerSecond = i;
        model.setSession(std::move(s));
    }
    runMainLoopFor(kSettleMs);
    if (loads != shown) return 1;

    // The desk document changes (the other computer's display moves from x 1440 to 1450).
    SessionSnapshot s = model.session();
    if (s.deskJSON) s.deskJSON = replaceAll(*s.deskJSON, "1440", "1450");
    model.setSession(std::move(s));
    runMainLoopFor(kSettleMs);
    if (loads != shown + 1) return 1;

    std::printf("Mac layout render regression passed: stable draft at idle, one reload on changed "
                "layout; synthetic data only.\n");
    std::fflush(stdout);
    return 0;
}

} // namespace

// `loads` is declared before `window`, so it outlives the editor, which the window owns through
// its layout. The editor is built on `*model`.
int runLayoutSelfTest() {
    SelfCheckModel model;
    int loads = 0;
    QWidget window;
    window.setWindowTitle(QStringLiteral("Korvan — synthetic layout regression"));
    window.resize(kWindowWidth, kWindowHeight);
    WorkspaceTheme::apply(&window);
    auto* content = new QVBoxLayout(&window);
    content->setContentsMargins(0, 0, 0, 0);
    content->addWidget(new LayoutEditor(
        *model, [&loads] { ++loads; }, [](bool) {}));
    const int status = check(*model, window, loads);
    window.close();
    return status;
}
