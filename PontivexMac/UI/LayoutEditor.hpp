// The layout editor: the arrangement of both computers' displays as a scaled drawing, edited by
// dragging tiles (which snap to each other's edges on release) or typing coordinates, displays
// without a place added at the right, and the draft saved through the app model. One long-lived
// widget updated in place: it reloads its draft when shown, when the session's desk document
// changes while not editing, and when the selected peer changes; never on other model changes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QPointF>
#include <QWidget>

#include "App/LayoutEditorModel.hpp"
#include "AppAPI/DeskModel.hpp"

class QLabel;
class QLineEdit;
class QVBoxLayout;
class LayoutCanvas;
class ThemedLabel;
class WorkspaceButton;

class LayoutEditor : public QWidget {
public:
    LayoutEditor(LayoutEditorModel& model, std::function<void()> onDraftLoaded,
                 std::function<void(bool)> onEditingChanged, QWidget* parent = nullptr);

    // The view state, for the embedding views and the tests.
    const std::optional<DeskModel>& draft() const { return draft_; }
    const std::string& selected() const { return selected_; }
    bool editing() const { return editing_; }
    bool saving() const { return saving_; }
    std::uint64_t localGeneration() const { return localGeneration_; }
    std::uint64_t remoteGeneration() const { return remoteGeneration_; }
    LayoutCanvas* canvas() const { return canvas_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void reloadDraft();
    void beginEditing();
    void save();
    void finishEditing();
    void addDisplay(const SessionDisplay& display);
    void tap(const std::string& key);
    void dragChanged(const std::string& key, QPointF translation, double scale);
    void dragEnded(const std::string& key, double scale);
    void commitCoordinate(bool horizontal);

    void modelChanged(AppProperty property);
    // Sets the two flags; onEditingChanged hears when (editing or saving) changes value.
    void setFlags(bool editing, bool saving);
    std::optional<std::size_t> indexOf(const std::string& key) const;
    // Writes the state into the controls.
    void sync();
    void syncSelection();
    void syncAddButtons();

    LayoutEditorModel& model_;
    std::function<void()> onDraftLoaded_;
    std::function<void(bool)> onEditingChanged_;

    std::optional<DeskModel> draft_;
    std::string selected_;
    std::optional<QPointF> dragOrigin_; // desk position of the dragged tile when its drag began
    std::uint64_t localGeneration_ = 0;
    std::uint64_t remoteGeneration_ = 0;
    bool editing_ = false;
    bool saving_ = false;

    // What the last notifications carried, to tell a real change of these two members.
    std::optional<std::string> seenDeskJSON_;
    std::optional<std::string> seenPeer_;
    AppObservers::Token observation_;

    WorkspaceButton* editButton_;
    WorkspaceButton* saveButton_;
    WorkspaceButton* finishButton_;
    QWidget* draftArea_;
    LayoutCanvas* canvas_;
    QWidget* selection_;
    QLabel* selectionName_;
    QLineEdit* xField_;
    QLineEdit* yField_;
    std::size_t fieldIndex_ = 0; // the placement the fields were filled from
    ThemedLabel* sizeCaption_;
    QWidget* addArea_;
    QVBoxLayout* addRows_;
    std::vector<std::string> addKeys_; // the displays the add buttons stand for
    QWidget* emptyState_;
    WorkspaceButton* connectButton_;
    ThemedLabel* blocker_;
    ThemedLabel* caption_;
};
