// The block that shows the two privacy permissions control needs (Accessibility to post the
// peer's input here, Input Monitoring to capture local input) as the desktop reports them, asks
// for a missing one, and can show the running copy of the application in the file viewer. The
// wizard's first step and the startup page embed it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <QWidget>

#include "App/AppObservers.hpp"

class MacAppModel;
class QToolButton;
class SymbolView;
class SymbolLabel;
class ThemedLabel;
class WorkspaceButton;

// One permission: its state symbol, name, explanation and state line, and its button: the request
// while the permission is missing, "Ustawienia" (its settings) once granted. name and
// requestLabel are localisation keys.
class PermissionRow : public QWidget {
public:
    PermissionRow(std::string_view name, const std::string& explanation,
                  std::string_view requestLabel, std::function<void()> request);
    void sync(bool granted, bool preview);

    SymbolView* symbol() const { return symbol_; }
    // The state line shown.
    QString state() const;
    WorkspaceButton* button() const { return button_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string_view name_;
    std::string_view requestLabel_;
    SymbolView* symbol_;
    ThemedLabel* granted_;
    ThemedLabel* missing_;
    WorkspaceButton* button_;
};

class PermissionSetup : public QWidget {
public:
    // The model must outlive the view. showFallback: the section on finding the application
    // starts expanded.
    PermissionSetup(MacAppModel& model, bool showFallback, QWidget* parent = nullptr);

    bool fallbackShown() const;
    void setFallbackShown(bool shown);
    SymbolLabel* header() const { return header_; }
    PermissionRow* accessibilityRow() const { return accessibility_; }
    PermissionRow* inputMonitoringRow() const { return inputMonitoring_; }
    QToolButton* disclosure() const { return disclosure_; }
    QWidget* fallback() const { return fallback_; }

    // Writes the model's state into the controls.
    void sync();

private:
    MacAppModel& model_;
    AppObservers::Token observation_;
    bool fallbackShown_ = false;
    SymbolLabel* header_;
    PermissionRow* accessibility_;
    PermissionRow* inputMonitoring_;
    QToolButton* disclosure_;
    QWidget* fallback_;
    WorkspaceButton* reveal_;
};
