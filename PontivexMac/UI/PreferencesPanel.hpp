// The keyboard and pointer page: how modifier keys map when this Mac controls the other computer,
// the scroll scale, and plain-text clipboard synchronisation with the clipboard session's status.
// The controls edit the model's settings in memory at once; "Zapisz preferencje" hands them to
// the model, which saves them and restarts a running session.
#pragma once

#include <cstdint>
#include <string_view>

#include <QWidget>

#include "App/MacAppModel.hpp"

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QLabel;
class KeyTile;
class ThemedLabel;
class WorkspaceButton;

class PreferencesPanel : public QWidget {
public:
    static constexpr std::uint32_t kScrollMinimum = 100;
    static constexpr std::uint32_t kScrollMaximum = 5000;
    static constexpr std::uint32_t kScrollStep = 100;

    explicit PreferencesPanel(MacAppModel& model, QWidget* parent = nullptr);

    // The scroll scale one step up or down from a value, within the bounds.
    static std::uint32_t steppedScale(std::uint32_t value, bool up);
    // The key tile shown for Command under a stored modifier policy.
    static std::string_view commandTarget(const std::string& policy);

    // The controls, for the dashboard's tests and these.
    KeyTile* commandTile() const { return commandTile_; }
    QAbstractButton* policyButton(int index) const;
    QAbstractButton* scrollDown() const;
    QAbstractButton* scrollUp() const;
    QLabel* scrollLabel() const;
    QCheckBox* clipboardToggle() const { return clipboard_; }
    QLabel* clipboardStatus() const;
    WorkspaceButton* saveButton() const { return save_; }

    // Reads the model into the controls.
    void sync();

private:
    void changeSettings(const std::function<void(NativeSettings&)>& change);

    MacAppModel& model_;
    AppObservers::Token observation_;

    KeyTile* commandTile_;
    QButtonGroup* policies_;
    QLabel* scrollLabel_;
    QAbstractButton* scrollDown_;
    QAbstractButton* scrollUp_;
    QCheckBox* clipboard_;
    ThemedLabel* clipboardStatus_;
    WorkspaceButton* save_;
};
