// The diagnostics panel: the connection state and the session's performance figures, and the
// export of both as a JSON file through a save dialog. It keeps no state of its own: sync() reads
// everything from the model, on each of its changes.
#pragma once

#include <memory>

#include <QPointer>
#include <QWidget>

#include "App/AppObservers.hpp"

class MacAppModel;
class MetricTile;
class QFileDialog;
class QLabel;
class QPushButton;

class DiagnosticsPanel final : public QWidget {
public:
    explicit DiagnosticsPanel(std::shared_ptr<MacAppModel> model, QWidget* parent = nullptr);

    void sync();
    // Opens the save dialog without blocking; confirming it writes the export.
    void exportDiagnostics();

    // The value shown beside a row's label (the label as written in Polish), for tests.
    QString value(std::string_view label) const;
    QPushButton* exportButton() const { return exportButton_; }
    QFileDialog* saveDialog() const { return saveDialog_; }

private:
    struct Row {
        std::string_view label;
        QLabel* value;
    };
    std::shared_ptr<MacAppModel> model_;
    std::vector<Row> rows_;
    MetricTile* tiles_[4] = {};
    QPushButton* exportButton_ = nullptr;
    QPointer<QFileDialog> saveDialog_;
    AppObservers::Token observer_;
};
