// The layout editor on a recording model: when it reloads its draft, dragging and tapping tiles
// through real mouse events, adding displays, saving through the model, and offscreen renderings.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "UI/LayoutCanvas.hpp"
#include "UI/LayoutEditor.hpp"
#include "UI/WorkspaceTheme.hpp"
#include "recording_editor_model.hpp"
#include "ui_support.hpp"

namespace {

// Device ids 64 characters long; a placement key is a device id, a slash and a display id, as in
// kB + "/side".
const std::string kA(64, 'A');
const std::string kB(64, 'B');
const std::string kBuiltin = kA + "/builtin";
const std::string kExternal = kB + "/external";

// The editor in a 900 x 650 window over a synthetic model.
struct EditorWindow {
    // The preview flag goes to the recording model: in preview, entering edit pauses nothing and a
    // save only shows a message.
    explicit EditorWindow(bool preview = true) : model(preview) {
        window.resize(900, 650);
        WorkspaceTheme::apply(&window);
        auto* content = new QVBoxLayout(&window);
        content->setContentsMargins(0, 0, 0, 0);
        // The first callback counts draft reloads, and the second records every editing on/off
        // report in order.
        editor = new LayoutEditor(
            model, [this] { ++loads; }, [this](bool e) { editingChanges.push_back(e); });
        content->addWidget(editor);
        window.show();
        ui_test::settle();
    }

    // Matches exact text and skips buttons hidden inside the editor, so a label left on a hidden
    // widget is not found; returns nullptr when nothing matches.
    QPushButton* button(const std::string& label) const {
        for (auto* b : editor->findChildren<QPushButton*>())
            if (b->text().toStdString() == label && b->isVisibleTo(editor)) return b;
        return nullptr;
    }
    void click(const std::string& label) {
        QPushButton* b = button(label);
        ASSERT_NE(b, nullptr) << label;
        QTest::mouseClick(b, Qt::LeftButton);
        ui_test::settle();
    }
    // Centre of the tile's rectangle in canvas coordinates, truncated to int; an unknown key
    // records a failure and yields (0, 0).
    QPoint tileCentre(const std::string& key) const {
        for (const auto& t : editor->canvas()->tiles())
            if (t.key == key)
                return QPoint(int(t.rect.x + t.rect.width / 2), int(t.rect.y + t.rect.height / 2));
        ADD_FAILURE() << "no tile " << key;
        return {};
    }
    // Press on a tile, move through the given offsets (points), release at the last one.
    void drag(const std::string& key, const std::vector<QPoint>& offsets) {
        // Every offset is taken from this start point, not from the previous move, and offsets
        // must not be empty because back() gives the release point.
        const QPoint start = tileCentre(key);
        LayoutCanvas* canvas = editor->canvas();
        QTest::mousePress(canvas, Qt::LeftButton, {}, start);
        for (const QPoint& o : offsets)
            QTest::mouseMove(canvas, start + o);
        QTest::mouseRelease(canvas, Qt::LeftButton, {}, start + offsets.back());
        ui_test::settle();
    }
    // The reference points into the current draft, so it is only valid until the editor reloads
    // that draft.
    const PlacementModel& placement(const std::string& key) const {
        for (const auto& p : editor->draft()->placements)
            if (p.id() == key) return p;
        throw std::runtime_error("no placement " + key);
    }
    void setDesk(const std::string& json) {
        SessionSnapshot s = model.session();
        s.deskJSON = json;
        model.setSession(s);
        ui_test::settle();
    }

    RecordingEditorModel model;
    int loads = 0;
    std::vector<bool> editingChanges;
    // Members are destroyed in reverse order, so the window and the editor it owns go before
    // model, loads and editingChanges.
    QWidget window; // goes first: hiding the editor still reports to the members above
    LayoutEditor* editor = nullptr;
};

// Replaces the first "1440" in the preview document with x; the tests read that value as the
// external display's x, so deskWithPeerAt(1450) gives placement x 1450.
std::string deskWithPeerAt(int x) {
    return MacAppModel::previewDeskJSON(kA, kB).replace(
        MacAppModel::previewDeskJSON(kA, kB).find("1440"), 4, std::to_string(x));
}

} // namespace

TEST(LayoutEditor, ReloadsOnlyWhenShownAndWhenTheDeskDocumentOrPeerChanges) {
    EditorWindow w;
    // Showing the window loads the draft once, and the first placement, the built-in display,
    // starts selected.
    EXPECT_EQ(w.loads, 1);
    ASSERT_TRUE(w.editor->draft());
    EXPECT_EQ(w.editor->selected(), kBuiltin);
    EXPECT_EQ(w.editor->localGeneration(), 1u);

    // Twenty snapshots that change only statistics; none of them may trigger a reload.
    for (int i = 0; i < 20; ++i) { // statistics and connection flags leave the draft alone
        SessionSnapshot s = w.model.session();
        s.eventsPerSecond = i;
        s.rttMs = i;
        w.model.setSession(s);
    }
    ui_test::settle();
    EXPECT_EQ(w.loads, 1);

    // A new desk document does reload: the count goes to 2 and the peer's x becomes 1450.
    w.setDesk(deskWithPeerAt(1450));
    EXPECT_EQ(w.loads, 2);
    EXPECT_EQ(w.placement(kExternal).x, 1450);

    w.click("Edytuj układ"); // reloads from the document in force
    EXPECT_EQ(w.loads, 3);
    EXPECT_TRUE(w.editor->editing());
    EXPECT_TRUE(w.model.pauses.empty()); // preview: control is not paused
    // The session now carries 1460, but while editing the draft keeps 1450; the newer value only
    // appears after the reload at the peer change.
    w.setDesk(deskWithPeerAt(1460));
    EXPECT_EQ(w.loads, 3) << "the draft is kept while editing";
    EXPECT_EQ(w.placement(kExternal).x, 1450);

    // Another peer ends the edit in the editor without asking the model, and reloads.
    NativeSettings settings = w.model.settings();
    settings.selected_peer = std::string(64, 'C');
    w.model.setSettings(settings);
    ui_test::settle();
    EXPECT_FALSE(w.editor->editing());
    EXPECT_EQ(w.loads, 4);
    EXPECT_EQ(w.placement(kExternal).x, 1460);
    EXPECT_EQ(w.model.editingEndedCalls, 0);
    // Two true reports while entering the edit, then false when the peer change ended it.
    EXPECT_EQ(w.editingChanges, (std::vector<bool>{true, true, false}));

    // A settings change that keeps the peer reloads nothing.
    settings.scroll_scale_permille = 500;
    w.model.setSettings(settings);
    ui_test::settle();
    EXPECT_EQ(w.loads, 4);
}

TEST(LayoutEditor, TapSelectsAndDragsMoveAfterTheMinimumDistanceThenSnap) {
    EditorWindow w;
    // At a 900 x 650 window the canvas draws 0.18 points per desk pixel; the pixel distances below
    // follow from this scale.
    ASSERT_NEAR(w.editor->canvas()->geometry().scale, 0.18, 1e-12);

    // A 5-point move is under the drag threshold, so press and release act as a tap and select the
    // tile.
    w.drag(kExternal, {{0, 5}}); // a press and release without a drag is a tap
    EXPECT_EQ(w.editor->selected(), kExternal);
    w.drag(kBuiltin, {{1, 1}});
    EXPECT_EQ(w.editor->selected(), kBuiltin);

    // Not editing: a drag moves nothing.
    w.drag(kExternal, {{40, 0}});
    EXPECT_EQ(w.placement(kExternal).x, 1440);

    w.click("Edytuj układ");
    // 9 points is no drag yet; 18 points at 0.18 points per pixel is 100 pixels, and exactly
    // 100 pixels from the nearest edge is too far to snap.
    const QPoint start = w.tileCentre(kExternal);
    QTest::mousePress(w.editor->canvas(), Qt::LeftButton, {}, start);
    QTest::mouseMove(w.editor->canvas(), start + QPoint(9, 0));
    ui_test::settle();
    EXPECT_EQ(w.placement(kExternal).x, 1440);
    QTest::mouseMove(w.editor->canvas(), start + QPoint(18, 0));
    QTest::mouseRelease(w.editor->canvas(), Qt::LeftButton, {}, start + QPoint(18, 0));
    ui_test::settle();
    // 18 points / 0.18 = 100 pixels, so 1440 + 100 = 1540, and y is still 0.
    EXPECT_EQ(w.placement(kExternal).x, 1540);
    EXPECT_EQ(w.placement(kExternal).y, 0);
    EXPECT_EQ(w.editor->selected(), kExternal);

    // 11 points back (61.1 pixels, rounded to 1479) is within reach of the edge at 1440.
    w.drag(kExternal, {{-11, 0}});
    EXPECT_EQ(w.placement(kExternal).x, 1440);
    // Downwards by 30 points (167 pixels): past the threshold, it stays there.
    w.drag(kExternal, {{0, 30}});
    // 30 / 0.18 = 166.7 pixels, rounded to 167; x stays 1440 from the earlier snap.
    EXPECT_EQ(w.placement(kExternal).y, 167);
    EXPECT_EQ(w.placement(kExternal).x, 1440);
}

TEST(LayoutEditor, AReleaseSnapsEvenWhenNotEditing) {
    EditorWindow w;
    // At 1500 the peer is 60 pixels from the built-in display's edge at 1440, which is within
    // snapping reach.
    w.setDesk(deskWithPeerAt(1500));
    // The drag moves nothing outside edit mode, but the release still snaps x from 1500 back to
    // 1440.
    w.drag(kExternal, {{0, 12}});
    EXPECT_EQ(w.placement(kExternal).x, 1440);
    EXPECT_EQ(w.placement(kExternal).y, 0);
}

TEST(LayoutEditor, AddingADisplayPlacesItAtTheRightmostEdge) {
    EditorWindow w;
    SessionSnapshot s = w.model.session();
    // A second display on the peer that has no placement in the desk document, so an add button
    // appears for it.
    s.displays.push_back({kB, "side", "Side", 1280, 1024, 1280, 1024, 1000, false, false});
    w.model.setSession(s);
    ui_test::settle();

    QPushButton* add = w.button("Dodaj monitor: Side");
    ASSERT_NE(add, nullptr);
    // The add button exists before editing but stays disabled until edit mode begins.
    EXPECT_FALSE(add->isEnabled());
    w.click("Edytuj układ");
    ASSERT_TRUE(add->isEnabled());
    w.click("Dodaj monitor: Side");
    const PlacementModel& added = w.placement(kB + "/side");
    EXPECT_EQ(added.x, 3040); // 1440 + the virtual width 1600 of the display before it
    EXPECT_EQ(added.y, 0);
    EXPECT_FALSE(added.virtual_width);
    // Adding leaves the selection on the built-in display, and the button disappears because the
    // display is now placed.
    EXPECT_EQ(w.editor->selected(), kBuiltin);
    EXPECT_EQ(w.button("Dodaj monitor: Side"), nullptr);
}

TEST(LayoutEditor, SavingGoesThroughTheModelAndItsMessage) {
    EditorWindow w(false);
    NativeSettings settings = w.model.settings();
    // With kB listed as a Mac peer, the saved document carries modifier_policy "physical".
    settings.mac_peers = std::vector<std::string>{kB}; // a Mac peer saves the physical policy
    settings.scroll_scale_permille = 750;
    w.model.setSettings(settings);
    SessionSnapshot s = w.model.session();
    s.localGeneration = 7;
    s.remoteGeneration = 9;
    s.deskJSON = deskWithPeerAt(1441); // a new document: reloaded with its generations
    w.model.setSession(s);
    ui_test::settle();

    w.click("Edytuj układ");
    // Outside preview, entering edit pauses control exactly once.
    EXPECT_EQ(w.model.pauses, (std::vector<bool>{true}));
    w.click("Zapisz");
    ASSERT_EQ(w.model.saves().size(), 1u);
    // The saved document takes x 1441 from the reloaded desk and scroll_scale_permille 750 from
    // the settings.
    EXPECT_EQ(w.model.saves()[0].document,
              R"({"version":1,"placements":[{"display":{"device_id":")" + kA +
                  R"(","display_id":"builtin"},"x":0,"y":0},{"display":{"device_id":")" + kB +
                  R"(","display_id":"external"},"x":1441,"y":0,"virtual_width":1600,)"
                  R"("virtual_height":900}],"modifier_policy":"physical",)"
                  R"("scroll_scale_permille":750})");
    // The save carries the generations of the loaded document, 7 and 9, not the editor's own
    // counters.
    EXPECT_EQ(w.model.saves()[0].localGeneration, 7u);
    EXPECT_EQ(w.model.saves()[0].remoteGeneration, 9u);
    EXPECT_TRUE(w.editor->saving());
    ASSERT_NE(w.button("Zapisywanie…"), nullptr);
    EXPECT_FALSE(w.button("Zapisywanie…")->isEnabled());

    // Topology changed: the draft and the edit go on.
    w.drag(kExternal, {{0, 20}}); // no drag while saving
    // After this answer the editor shows the topology message, leaves saving and stays in edit
    // with the draft kept.
    w.model.answerSave(3);
    ui_test::settle();
    EXPECT_EQ(w.model.message(), "Topologia zmieniła się. Połącz ponownie i odśwież edytor.");
    EXPECT_TRUE(w.editor->editing());
    EXPECT_FALSE(w.editor->saving());
    w.drag(kExternal, {{0, 20}});
    const int moved = w.placement(kExternal).y;
    EXPECT_GT(moved, 0);

    w.click("Zapisz");
    // A successful answer ends the edit and reloads the draft from the session, whose desk still
    // has the peer at y 0.
    w.model.answerSave(0);
    ui_test::settle();
    EXPECT_EQ(w.model.message(), "Układ zapisany. Wznów sterowanie, aby użyć go w nowej sesji.");
    EXPECT_FALSE(w.editor->editing());
    EXPECT_EQ(w.placement(kExternal).y, 0) << "reloaded from the session after the save";
    EXPECT_EQ(w.editingChanges.back(), false);

    // Without a running session the model answers at once.
    w.click("Edytuj układ");
    w.click("Zapisz");
    EXPECT_EQ(w.model.message(), "Połącz oba urządzenia, aby pobrać aktualne monitory.");
    EXPECT_TRUE(w.editor->editing());
    EXPECT_FALSE(w.editor->saving());
    // Ending the edit with the button goes through the model, unlike the peer change earlier.
    w.click("Zakończ edycję");
    EXPECT_EQ(w.model.editingEndedCalls, 1);
}

TEST(LayoutEditor, LeavingTheViewEndsAnEditButNotASave) {
    EditorWindow w(false);
    w.click("Edytuj układ");
    // Hiding the editor ends the edit and tells the model once.
    w.editor->hide();
    ui_test::settle();
    EXPECT_FALSE(w.editor->editing());
    EXPECT_EQ(w.model.editingEndedCalls, 1);
    EXPECT_EQ(w.editingChanges.back(), false);

    // Left while a save waits: the model is not told, and the answer still ends the edit.
    w.editor->show();
    ui_test::settle();
    w.click("Edytuj układ");
    w.click("Zapisz");
    ASSERT_TRUE(w.editor->saving());
    // Hidden while saving: the model is not told again, and the edit ends only when the answer
    // arrives.
    w.editor->hide();
    ui_test::settle();
    EXPECT_EQ(w.model.editingEndedCalls, 1);
    EXPECT_TRUE(w.editor->saving());
    w.model.answerSave(0);
    ui_test::settle();
    EXPECT_FALSE(w.editor->saving());
    EXPECT_FALSE(w.editor->editing());
}

TEST(LayoutEditor, PreviewSaveOnlyShowsAMessage) {
    EditorWindow w(true);
    w.click("Edytuj układ");
    w.click("Zapisz");
    // In preview a save records nothing; the editor only sets this message and stays in edit.
    EXPECT_EQ(w.model.message(), "Podgląd: układ nie jest zapisywany.");
    EXPECT_TRUE(w.editor->editing());
    EXPECT_TRUE(w.model.saves().empty());
}

TEST(LayoutEditor, CoordinateFieldsWriteTheSelectedPlacementInTheLocaleFormat) {
    // Polish formatting, so numbers use that locale's separators; the default is set back to C at
    // the end of the test.
    QLocale::setDefault(QLocale(QLocale::Polish, QLocale::Poland));
    EditorWindow w;
    w.drag(kExternal, {{0, 1}});
    auto fields = w.editor->findChildren<QLineEdit*>();
    ASSERT_EQ(fields.size(), 2);
    // Expected text goes through QLocale, so 1440 is compared in the Polish format; the fields are
    // disabled outside edit mode.
    EXPECT_EQ(fields[0]->text(), QLocale().toString(1440));
    EXPECT_FALSE(fields[0]->isEnabled());
    w.click("Edytuj układ"); // selects the first placement again
    EXPECT_EQ(fields[0]->text(), "0");
    // A 1-point move is a tap, so the external display is selected again after entering edit
    // selected the first one.
    w.drag(kExternal, {{0, 1}});
    fields[0]->setFocus();
    fields[0]->setText(QLocale().toString(-2000));
    emit fields[0]->editingFinished();
    // Text that does not parse changes nothing: y stays 0 and the field is rewritten to "0".
    fields[1]->setText("nonsense");
    emit fields[1]->editingFinished();
    ui_test::settle();
    EXPECT_EQ(w.placement(kExternal).x, -2000);
    EXPECT_EQ(w.placement(kExternal).y, 0);
    EXPECT_EQ(fields[1]->text(), "0");
    QLocale::setDefault(QLocale::c());
}

TEST(LayoutEditor, EmptyStateWithoutADocument) {
    EditorWindow w(false);
    // A start blocker together with no desk document gives the empty state: no draft and editing
    // disabled.
    w.model.setStartBlocker("Wybierz sparowane urządzenie.");
    SessionSnapshot s = w.model.session();
    s.deskJSON.reset();
    w.model.setSession(s);
    ui_test::settle();
    EXPECT_FALSE(w.editor->draft());
    EXPECT_FALSE(w.button("Edytuj układ")->isEnabled());
    QPushButton* connect = w.button("Łączenie…"); // a session host exists
    ASSERT_NE(connect, nullptr);
    EXPECT_FALSE(connect->isEnabled());
    ui_test::render(w.window, "layout-editor-empty-light");
    ui_test::expectTidy(w.window);

    // A document that does not decode: editing can begin, but there is nothing to save.
    w.setDesk("{");
    EXPECT_TRUE(w.button("Edytuj układ")->isEnabled());
    w.click("Edytuj układ");
    EXPECT_TRUE(w.editor->editing());
    EXPECT_FALSE(w.button("Zapisz")->isEnabled());
}

TEST(LayoutCanvas, TooSmallForAPositiveScaleDrawsNoTilesAndIgnoresDrags) {
    std::vector<std::string> events;
    // Three callbacks, for a tap, a drag and the end of a drag; each one appends to events so the
    // test can check that none fired.
    LayoutCanvas canvas({
        [&](const std::string& key) { events.push_back("tap " + key); },
        [&](const std::string& key, QPointF, double) { events.push_back("drag " + key); },
        [&](const std::string& key, double) { events.push_back("end " + key); },
    });
    const auto session = MacAppModel::previewSession(kA, kB);
    canvas.setContent(*DeskModel::decode(*session.deskJSON), session.displays, true, "");
    // At 50 pixels wide the geometry is not usable, so the canvas makes no tiles and ignores the
    // mouse.
    canvas.resize(50, 360);
    canvas.show();
    ui_test::settle();
    EXPECT_FALSE(canvas.geometry().usable());
    EXPECT_TRUE(canvas.tiles().empty());
    QTest::mousePress(&canvas, Qt::LeftButton, {}, QPoint(25, 180));
    QTest::mouseMove(&canvas, QPoint(45, 180));
    QTest::mouseRelease(&canvas, Qt::LeftButton, {}, QPoint(45, 180));
    EXPECT_TRUE(events.empty());
    canvas.grab(); // paints without tiles

    // Widening to 400 makes the geometry usable again and yields one tile for each of the two
    // placements.
    canvas.resize(400, 360);
    ui_test::settle();
    ASSERT_EQ(canvas.tiles().size(), 2u);
}

TEST(LayoutCanvas, TileKindsFollowTheSessionDisplaysAndConnection) {
    LayoutCanvas canvas({});
    canvas.resize(856, 360);
    auto session = MacAppModel::previewSession(kA, kB);
    DeskModel desk = *DeskModel::decode(*session.deskJSON);
    // A placement for a display id that is not among the session's displays; it becomes an
    // unavailable tile sized 1280 × 720.
    desk.placements.push_back({{kB, "gone"}, 4000, 0});
    // The third argument is the connection flag: false makes the peer tile peerOffline with "·
    // podgląd" in its platform text, and true makes it peer.
    canvas.setContent(desk, session.displays, false, "");
    const auto tiles = canvas.tiles();
    ASSERT_EQ(tiles.size(), 3u);
    EXPECT_EQ(tiles[0].kind, LayoutCanvas::TileKind::thisMac);
    EXPECT_EQ(tiles[0].platform, "Mac");
    EXPECT_EQ(tiles[0].size, "1440 × 900");
    EXPECT_EQ(tiles[1].kind, LayoutCanvas::TileKind::peerOffline);
    EXPECT_EQ(tiles[1].platform, "Windows · podgląd");
    EXPECT_EQ(tiles[1].size, "1600 × 900");
    EXPECT_EQ(tiles[2].kind, LayoutCanvas::TileKind::unavailable);
    EXPECT_EQ(tiles[2].name, "Monitor niedostępny");
    EXPECT_EQ(tiles[2].platform, "Offline");
    EXPECT_EQ(tiles[2].size, "1280 × 720");
    canvas.setContent(desk, session.displays, true, "");
    EXPECT_EQ(canvas.tiles()[1].kind, LayoutCanvas::TileKind::peer);
    EXPECT_EQ(canvas.tiles()[1].platform, "Windows");
}

// Renderings to look at: the preview arrangement in both appearances, and an edit with an
// unplaced display, a display that is gone and the other computer disconnected.
TEST(LayoutEditor, RendersTidilyInLightAndDark) {
    for (auto appearance : {WorkspaceTheme::Appearance::light, WorkspaceTheme::Appearance::dark}) {
        const std::string scheme =
            appearance == WorkspaceTheme::Appearance::light ? "light" : "dark";
        SCOPED_TRACE(scheme);
        WorkspaceTheme::forceAppearance(appearance);
        {
            EditorWindow w;
            ui_test::render(w.window, "layout-editor-" + scheme);
            ui_test::expectTidy(w.window);
            for (const auto& tile : w.editor->canvas()->tiles()) { // painted texts
                const QFontMetrics name(WorkspaceTheme::font(WorkspaceTheme::TextStyle::headline));
                // Every character of each tile's name, size and platform text, such as "×" and
                // "·", must be in the headline font.
                for (char32_t c : (tile.name + tile.size + tile.platform).toStdU32String())
                    EXPECT_TRUE(name.inFontUcs4(c));
            }
        }
        {
            EditorWindow w;
            SessionSnapshot s = w.model.session();
            // Disconnected, with Side unplaced and a "gone" placement at negative x, to render the
            // edit state with all three tile kinds.
            s.connected = false;
            s.displays.push_back({kB, "side", "Side", 1280, 1024, 1280, 1024, 1000, false, false});
            s.deskJSON = R"({"version":1,"placements":[{"display":{"device_id":")" + kA +
                         R"(","display_id":"builtin"},"x":0,"y":0},{"display":{"device_id":")" +
                         kB +
                         R"(","display_id":"external"},"x":1440,"y":-200},)"
                         R"({"display":{"device_id":")" +
                         kB +
                         R"(","display_id":"gone"},"x":-1280,"y":100}],)"
                         R"("modifier_policy":"physical","scroll_scale_permille":1000})";
            w.model.setSession(s);
            ui_test::settle();
            w.click("Edytuj układ");
            // A 3-point move is a tap, so the unavailable display is selected before rendering.
            w.drag(kB + "/gone", {{0, 3}});
            ui_test::render(w.window, "layout-editor-editing-" + scheme);
            ui_test::expectTidy(w.window);
        }
    }
    // Resets the appearance forced in the loop for later tests.
    WorkspaceTheme::forceAppearance(std::nullopt);
}
