// The content of the workspace window: a fixed-width sidebar (product, this Mac, the page list and
// a connection footer) and the detail area (banners, the page's header with the pause/resume
// action, the selected page and the start blocker). While the setup wizard is due it shows only
// the wizard; while a pairing runs the pairing sheet is shown over the window. The dashboard keeps
// one piece of state, the current page; everything else is read from the app model on each change.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <QAbstractButton>
#include <QDialog>
#include <QPointer>
#include <QWidget>

#include "App/AppObservers.hpp"

class BackdropLabel;
class ElidedLabel;
class MacAppModel;
class QLabel;
class QScrollArea;
class QVBoxLayout;
class ThemedLabel;
class WorkspaceButton;

// The dashboard's pages in sidebar order. The raw value is the page's (Polish) sidebar title.
enum class WorkspacePage : std::uint8_t { overview, devices, displays, input, startup, security };

namespace WorkspacePages {

inline constexpr std::array<WorkspacePage, 6> allCases{
    WorkspacePage::overview, WorkspacePage::devices, WorkspacePage::displays,
    WorkspacePage::input,    WorkspacePage::startup, WorkspacePage::security};

std::string_view rawValue(WorkspacePage page);
// Exactly one of the six raw values (case-sensitive); none for any other text.
std::optional<WorkspacePage> fromRawValue(std::string_view text);
std::string_view symbol(WorkspacePage page);
std::string_view headerTitle(WorkspacePage page);    // a localisation key
std::string_view headerSubtitle(WorkspacePage page); // a localisation key
// Pages that do not draw their own cards are shown in a workspace card.
bool inCard(WorkspacePage page);

} // namespace WorkspacePages

// A row of the sidebar's page list: the page's symbol and title, and the "LIVE" badge on the
// overview row while connected. Its text is the localised title.
class SidebarRow : public QAbstractButton {
public:
    // Tighter than the design's 12 and 12, which leave too little room for the longest title in
    // the (wide) interface font within the sidebar's fixed width.
    static constexpr int kHorizontalPadding = 10;
    static constexpr int kVerticalPadding = 11;
    static constexpr int kSymbolWidth = 18;
    static constexpr int kSpacing = 8;
    static constexpr int kFontSize = 12;
    static constexpr int kBadgeFontSize = 9;
    static constexpr double kRadius = 12;

    SidebarRow(WorkspacePage page, QWidget* parent = nullptr);
    WorkspacePage page() const { return page_; }
    bool selected() const { return selected_; }
    void setSelected(bool selected);
    bool live() const { return live_; }
    void setLive(bool live);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont titleFont(bool selected) const;
    WorkspacePage page_;
    bool selected_ = false;
    bool live_ = false;
};

// The pairing sheet: a window-modal dialog over the dashboard that follows the model's pairing
// flag. Closing it from the user's side (Escape, the window's close button) cancels the pairing.
class PairingSheet : public QDialog {
public:
    PairingSheet(MacAppModel& model, QWidget* parent);

private:
    MacAppModel& model_;
};

class Dashboard : public QWidget {
public:
    static constexpr int kSidebarWidth = 230;

    Dashboard(MacAppModel& model, WorkspacePage first, QWidget* parent = nullptr);
    // Keeps the model alive as long as the dashboard.
    Dashboard(std::shared_ptr<MacAppModel> model, WorkspacePage first, QWidget* parent = nullptr);
    ~Dashboard() override;

    WorkspacePage page() const { return page_; }
    void setPage(WorkspacePage page);

    // The parts the shell and the tests look at.
    QWidget* pageView() const { return pageView_; }
    PairingSheet* pairingSheet() const { return sheet_; }
    SidebarRow* row(WorkspacePage page) const;
    WorkspaceButton* primaryButton() const { return primaryButton_; }
    BackdropLabel* blockerLine() const { return blocker_; }

private:
    Dashboard(MacAppModel& model, std::shared_ptr<MacAppModel> keep, WorkspacePage first,
              QWidget* parent);
    QWidget* buildSidebar();
    QWidget* buildDetail();
    // The view of one page (or of the setup wizard), newly built.
    QWidget* makePage(WorkspacePage page);
    QWidget* makeSetupWizard();
    // Builds the detail area's page again when the page or the wizard's visibility changed.
    void showContent();
    void primaryAction();
    void syncSheet();
    void sync();

    std::shared_ptr<MacAppModel> keep_;
    MacAppModel& model_;
    WorkspacePage page_;
    std::optional<std::pair<WorkspacePage, bool>> shown_; // page and wizard flag of pageView_
    AppObservers::Token observation_;

    // Sidebar.
    ElidedLabel* macName_ = nullptr;
    std::array<SidebarRow*, WorkspacePages::allCases.size()> rows_{};
    QWidget* footerDot_ = nullptr;
    ThemedLabel* footerTitle_ = nullptr;
    ElidedLabel* footerDetail_ = nullptr;
    // Detail area.
    BackdropLabel* previewBanner_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* header_ = nullptr;
    ThemedLabel* title_ = nullptr;
    ThemedLabel* subtitle_ = nullptr;
    WorkspaceButton* primaryButton_ = nullptr;
    QVBoxLayout* pageSlot_ = nullptr;
    QWidget* pageView_ = nullptr;
    BackdropLabel* blocker_ = nullptr;
    QWidget* messageSeparator_ = nullptr;
    BackdropLabel* messageBanner_ = nullptr;
    QPointer<PairingSheet> sheet_;
    bool sheetDismissed_ = false; // by the user, while the model still pairs
};
