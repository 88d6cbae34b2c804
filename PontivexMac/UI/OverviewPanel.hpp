// The overview page: whether control is connected, paused or connecting, the two computers with
// who holds the cursor and who the mouse and keyboard, and two quick actions (arrange the
// displays, take control back at once). Reads the model in sync() on every change.
#pragma once

#include <functional>
#include <string>

#include <QWidget>

#include "App/AppObservers.hpp"
#include "UI/WorkspaceTheme.hpp"

class BackdropLabel;
class ElidedLabel;
class MacAppModel;
class SymbolView;
class ThemedLabel;
class WorkspaceButton;
struct SessionDisplay;
struct SessionSnapshot;

// One computer: caption with its symbol, name, size line and role badge, on a tinted card.
class DeviceCard : public QWidget {
public:
    static constexpr int kMinimumHeight = 140;
    static constexpr double kRadius = 13;
    DeviceCard(const WorkspaceTheme::DynamicColor& tint, QWidget* parent = nullptr);

    struct Content {
        QString caption;
        std::string symbol;
        QString name;
        QString size;
        QString role;
    };
    void setContent(const Content& content);

    // The shown texts, for the tests.
    QString caption() const;
    QString name() const;
    QString size() const;
    QString role() const;
    const std::string& symbol() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const WorkspaceTheme::DynamicColor* tint_;
    SymbolView* symbol_;
    ThemedLabel* caption_;
    ElidedLabel* name_;
    ThemedLabel* size_;
    BackdropLabel* role_;
};

class OverviewPanel : public QWidget {
public:
    OverviewPanel(MacAppModel& model, std::function<void()> showDisplays,
                  QWidget* parent = nullptr);

    // What the page derives from the model.
    enum class Side : bool { thisMac, peer };
    static QString statusText(const MacAppModel& model);
    static const SessionDisplay* displayOf(const SessionSnapshot& session, Side side);
    static QString sizeLine(const SessionDisplay* display);
    static QString roleText(const SessionSnapshot& session, Side side);
    static QString directionText(const MacAppModel& model);

    BackdropLabel* statusBadge() const { return status_; }
    BackdropLabel* directionPill() const { return direction_; }
    DeviceCard* card(Side side) const { return side == Side::thisMac ? mac_ : peer_; }
    WorkspaceButton* arrangeButton() const { return arrange_; }
    WorkspaceButton* emergencyButton() const { return emergency_; }

private:
    void sync();

    MacAppModel& model_;
    std::function<void()> showDisplays_;
    AppObservers::Token observation_;
    BackdropLabel* status_;
    BackdropLabel* direction_;
    DeviceCard* mac_;
    DeviceCard* peer_;
    WorkspaceButton* arrange_;
    WorkspaceButton* emergency_;
};
