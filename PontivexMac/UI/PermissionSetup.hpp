// The block that shows the two privacy permissions control needs (Accessibility to post the
// peer's input here, Input Monitoring to capture local input) as the desktop reports them, asks
// for a missing one, and can show the running copy of the application in the file viewer. The
// wizard's first step and the startup page embed it.
#pragma once

#include <QWidget>

#include "App/AppObservers.hpp"

class MacAppModel;
class QToolButton;
class SymbolLabel;
class WorkspaceButton;
class PermissionRow;

class PermissionSetup : public QWidget {
public:
    // The model must outlive the view. showFallback: the section on finding the application
    // starts expanded.
    PermissionSetup(MacAppModel& model, bool showFallback, QWidget* parent = nullptr);

    bool fallbackShown() const;
    void setFallbackShown(bool shown);

    // Writes the model's state into the controls.
    void sync();

private:
    MacAppModel& model_;
    AppObservers::Token observation_;
    SymbolLabel* header_;
    PermissionRow* accessibility_;
    PermissionRow* inputMonitoring_;
    QToolButton* disclosure_;
    QWidget* fallback_;
    WorkspaceButton* reveal_;
};
