// The pairing sheet: the progress of a running pairing and, when both computers have derived it,
// the six-digit code with the two answers. The dashboard shows it over its window while the app
// model reports a pairing; it never blocks an event loop. Answers and cancellation go to the
// model; the sheet keeps no state of its own.
#pragma once

#include <vector>

#include <QWidget>

#include "App/MacAppModel.hpp"

class QLabel;
class ThemedLabel;
class WorkspaceButton;

class PairingPanel : public QWidget {
public:
    static constexpr int kWidth = 470;

    explicit PairingPanel(MacAppModel& model, QWidget* parent = nullptr);

    // The user dismissed the sheet (Escape, or the presenter's own dismissal): cancels pairing.
    void dismiss();

    // The parts each stage shows, for the presenter and the tests.
    QWidget* comparison() const { return comparison_; }
    QWidget* waiting() const { return waiting_; }
    QString waitingText() const;
    QString codeShown() const; // the characters of the code tiles, in order

    // Reads the model into the controls.
    void sync();

    // The fixed width, and the height its content needs there.
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    MacAppModel& model_;
    AppObservers::Token observation_;

    QWidget* comparison_;
    QWidget* tiles_;
    std::vector<QLabel*> codeTiles_;
    QLabel* peer_;
    QWidget* waiting_;
    ThemedLabel* waitingLabel_;
};
