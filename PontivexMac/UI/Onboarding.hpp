// The settings of starting the application: the interface-language picker with its own save
// button (LanguagePreferences), and the startup page (Onboarding) that reopens or finishes the
// setup wizard, shows the permission block, switches start at login and automatic connection,
// saves these preferences and reminds of the emergency return. Toggles and the picker change the
// model's settings in memory; only the save buttons store them, through the model.
#pragma once

#include <QWidget>

#include "App/AppObservers.hpp"
#include "App/MacAppModel.hpp"

class QCheckBox;
class QComboBox;
class QPushButton;
class ThemedLabel;
class WorkspaceButton;
class PermissionSetup;

class LanguagePreferences : public QWidget {
public:
    // The model must outlive the view.
    explicit LanguagePreferences(MacAppModel& model, QWidget* parent = nullptr);

    QComboBox* picker() const { return picker_; }
    QPushButton* saveButton() const { return save_; }

    void sync();

private:
    MacAppModel& model_;
    AppObservers::Token observation_;
    QComboBox* picker_;
    QPushButton* save_;
};

class Onboarding : public QWidget {
public:
    // The model (and its login item) must outlive the view.
    explicit Onboarding(MacAppModel& model, QWidget* parent = nullptr);
    ~Onboarding() override;

    void sync();

private:
    void scheduleSync();

    MacAppModel& model_;
    AppObservers::Token observation_;
    LoginItem::Token loginObservation_;
    bool syncScheduled_ = false;

    WorkspaceButton* wizardButton_;
    QCheckBox* launchAtLogin_;
    QWidget* approval_;
    ThemedLabel* loginError_;
    QCheckBox* autoConnect_;
    WorkspaceButton* savePreferences_;
};
