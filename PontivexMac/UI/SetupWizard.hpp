// The first-run guide: five steps (preparation, pairing, connection, the display arrangement and a
// two-way check) with a progress row, the current step's content in a card, and the footer that
// moves between steps. It keeps no state: the step shown, whether the user may go on and every
// effect of its buttons belong to the app model, and it is redrawn on every change of the model.
#pragma once

#include <array>

#include <QColor>
#include <QString>
#include <QWidget>

#include "App/AppObservers.hpp"

class MacAppModel;
class QCheckBox;
class QPushButton;
class SymbolLabel;
class ThemedLabel;
class WorkspaceButton;

// The five numbered circles with their titles, drawn as one element: assistive technologies read
// only "step n of 5" with the current title.
class SetupProgressRow : public QWidget {
public:
    static constexpr int kSteps = 5;
    static constexpr int kSpacing = 12;
    static constexpr int kItemSpacing = 6;
    static constexpr int kCircle = 30;

    explicit SetupProgressRow(std::array<QString, kSteps> titles, QWidget* parent = nullptr);
    void setCurrent(int step);
    int current() const { return current_; }

    struct ItemLook {
        QColor fill; // the circle's background
        bool bold;   // the title's weight
    };
    ItemLook look(int index) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont titleFont(bool bold) const;

    std::array<QString, kSteps> titles_;
    int current_ = 0;
};

// The connection line of the last three steps: linked, or the model's status with the connect
// button.
class SetupConnectionRow : public QWidget {
public:
    explicit SetupConnectionRow(MacAppModel& model, QWidget* parent = nullptr);
    void sync();
    bool linked() const;
    SymbolLabel* label() const { return label_; }
    WorkspaceButton* connectButton() const { return connect_; }

private:
    MacAppModel& model_;
    SymbolLabel* label_;
    WorkspaceButton* connect_;
};

class SetupWizard : public QWidget {
public:
    // The model must outlive the view.
    explicit SetupWizard(MacAppModel& model, QWidget* parent = nullptr);

    // The localised step titles, fixed at construction.
    const std::array<QString, SetupProgressRow::kSteps>& steps() const { return steps_; }
    // The step whose content is shown (4 for any step the model reports past it).
    int shownStep() const { return shown_; }
    QWidget* stepPage(int step) const { return pages_[std::size_t(step)]; }
    SetupProgressRow* progressRow() const { return progress_; }
    // The connection line of steps 2 to 4.
    SetupConnectionRow* connectionRow(int step) const {
        return connectionRows_[std::size_t(step - 2)];
    }
    QPushButton* backButton() const { return back_; }
    QPushButton* laterButton() const { return later_; }
    WorkspaceButton* primaryButton() const { return primary_; }

    void sync();

private:
    QWidget* buildPreparation();
    QWidget* buildPairing();
    QWidget* buildConnection();
    QWidget* buildArrangement();
    QWidget* buildCheck();
    SetupConnectionRow* makeConnectionRow();
    void modelChanged();

    MacAppModel& model_;
    std::array<QString, SetupProgressRow::kSteps> steps_;
    AppObservers::Token observation_;
    bool syncing_ = false;
    bool changedWhileSyncing_ = false;
    int shown_ = -1;

    SetupProgressRow* progress_;
    std::array<QWidget*, SetupProgressRow::kSteps> pages_{};
    std::array<SetupConnectionRow*, 3> connectionRows_{};
    std::size_t connectionRowCount_ = 0;
    SymbolLabel* readiness_ = nullptr;
    QCheckBox* pointerChecked_ = nullptr;
    QCheckBox* keyboardChecked_ = nullptr;
    QWidget* clipboardEnabled_ = nullptr;
    QCheckBox* clipboardChecked_ = nullptr;
    ThemedLabel* clipboardStatus_ = nullptr;
    ThemedLabel* clipboardDisabled_ = nullptr;
    QPushButton* back_;
    QPushButton* later_;
    WorkspaceButton* primary_;
};
