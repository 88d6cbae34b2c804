/*
 * Builds the setup page from two widgets. `LanguagePreferences` writes the chosen language code
 * into settings, and its save button applies it. `Onboarding` adds the wizard button, permission
 * setup, the launch-at-login switch with its approval and error lines, the auto-connect switch and
 * the preferences save. Each widget observes the model and rewrites its controls in `sync`. Signal
 * blockers keep those writes from running the change handlers that would write settings or the
 * login item back. Login item notifications come before the change is complete, so `scheduleSync`
 * runs them through a zero-delay timer.
 */
#include "UI/Onboarding.hpp"

#include <array>
#include <string_view>

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include "App/MacAppModel.hpp"
#include "AppAPI/L10n.hpp"
#include "UI/PermissionSetup.hpp"
#include "UI/SetupControls.hpp"
#include "UI/WorkspaceControls.hpp"
#include "UI/WorkspaceTheme.hpp"

using namespace WorkspaceTheme;

namespace {

constexpr int kLanguageSpacing = 10;
constexpr int kPageSpacing = 24;
constexpr int kPagePadding = 22;
constexpr int kApprovalSpacing = 6;

// `translated` marks a text that is a localization key. The other names are shown as written.
struct LanguageOption {
    std::string_view value;
    std::string_view text;
    bool translated;
};
// The language names are shown as they are written in their own language.
constexpr std::array<LanguageOption, 3> kLanguages{{
    {"auto", L10n::key("Automatycznie (język systemu)"), true},
    {"pl", "Polski", false},
    {"en", "English", false},
}};

} // namespace

// Each picker item carries its language code as item data; the handler and `sync` both work
// through that code.
LanguagePreferences::LanguagePreferences(MacAppModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(kLanguageSpacing);

    auto* pickerRow = new QHBoxLayout;
    auto* title = new QLabel(localized("Język interfejsu"));
    picker_ = new QComboBox;
    for (const auto& option : kLanguages)
        picker_->addItem(option.translated
                             ? localized(option.text)
                             : QString::fromUtf8(option.text.data(), qsizetype(option.text.size())),
                         QString::fromLatin1(option.value.data(), qsizetype(option.value.size())));
    // The label's text names the picker for accessibility, and the buddy link lets the label focus
    // it.
    picker_->setAccessibleName(title->text());
    title->setBuddy(picker_);
    pickerRow->addWidget(title);
    pickerRow->addWidget(picker_);
    pickerRow->addStretch();
    column->addLayout(pickerRow);
    // Index -1 means nothing is selected, and writes nothing. Any other choice goes into settings
    // at once; the save button then calls `applyLanguage`.
    connect(picker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index < 0) return;
        NativeSettings settings = model_.settings();
        settings.language = picker_->itemData(index).toString().toStdString();
        model_.setSettings(std::move(settings));
    });

    auto* saveRow = new QHBoxLayout;
    save_ = new WorkspaceButton(localized("Zapisz język"));
    connect(save_, &QPushButton::clicked, this, [this] { model_.applyLanguage(); });
    saveRow->addWidget(save_, 0, Qt::AlignVCenter);
    saveRow->addWidget(wrappedLabel(localized("Zmiana języka zostanie zastosowana po ponownym "
                                              "uruchomieniu aplikacji."),
                                    TextStyle::caption, secondary),
                       1, Qt::AlignVCenter);
    column->addLayout(saveRow);

    observation_ = model_.observeAll([this](AppProperty) { sync(); });
    sync();
}

// The blocker keeps this programmatic selection from running the handler and writing settings
// back. `findData` gives -1 for an unknown code, which clears the picker.
void LanguagePreferences::sync() {
    const QSignalBlocker blocker(picker_);
    // A value the picker does not offer selects nothing rather than a wrong language.
    picker_->setCurrentIndex(picker_->findData(QString::fromStdString(model_.settings().language)));
    // In preview the save button is disabled, and the language is never applied.
    save_->setEnabled(!model_.preview());
}

// Builds the page top to bottom and then observes both the model and the login item before its
// first `sync`.
Onboarding::Onboarding(MacAppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(kPagePadding, kPagePadding, kPagePadding, kPagePadding);
    page->setSpacing(kPageSpacing);

    page->addWidget(new LanguagePreferences(model_));
    auto* title = new ThemedLabel(localized("Konfiguracja i uruchamianie"), TextStyle::title2);
    title->setFont(WorkspaceTheme::font(17, QFont::Bold));
    page->addWidget(title);
    page->addWidget(wrappedLabel(localized("Kreator przeprowadzi Cię przez uprawnienia, parowanie, "
                                           "połączenie, ekrany i sprawdzenie działania."),
                                 TextStyle::body));
    wizardButton_ = new WorkspaceButton({}, true);
    connect(wizardButton_, &QPushButton::clicked, this, [this] { model_.openSetupWizard(); });
    page->addWidget(wizardButton_, 0, Qt::AlignLeft);
    page->addWidget(wrappedLabel(localized("Otwarcie kreatora wstrzymuje sterowanie. Zachowuje "
                                           "parowania i układ ekranów."),
                                 TextStyle::caption, secondary));
    page->addWidget(new PermissionSetup(model_, false));

    page->addWidget(new SetupDivider);

    launchAtLogin_ = new WorkspaceCheckBox(localized("Uruchamiaj Korvan przy logowaniu"));
    // After the request, `sync` shows the login item's state as read back, so a failed change
    // unchecks the box again.
    connect(launchAtLogin_, &QCheckBox::toggled, this, [this](bool on) {
        model_.loginItem().setEnabled(on);
        sync(); // the item's state as read back, also when the change failed
    });
    page->addWidget(launchAtLogin_, 0, Qt::AlignLeft);

    // The desktop's own settings switched the autostart entry off: say so and show the entry.
    approval_ = new QWidget;
    auto* approval = new QVBoxLayout(approval_);
    approval->setContentsMargins(0, 0, 0, 0);
    approval->setSpacing(kApprovalSpacing);
    approval->addWidget(wrappedLabel(localized("W ustawieniach pulpitu wyłączono wpis autostartu "
                                               "Korvan. Włącz go tam ponownie."),
                                     TextStyle::caption));
    auto* showEntry = new WorkspaceButton(localized("Pokaż wpis autostartu"));
    connect(showEntry, &QPushButton::clicked, this,
            [this] { model_.loginItem().openSystemSettings(); });
    approval->addWidget(showEntry, 0, Qt::AlignLeft);
    page->addWidget(approval_);

    loginError_ = wrappedLabel({}, TextStyle::caption, warning);
    page->addWidget(loginError_);

    autoConnect_ = new WorkspaceCheckBox(localized("Łącz automatycznie po uruchomieniu"));
    // The checkbox writes only the setting. The Save preferences button calls `applyPreferences`.
    connect(autoConnect_, &QCheckBox::toggled, this, [this](bool on) {
        NativeSettings settings = model_.settings();
        settings.auto_connect = on;
        model_.setSettings(std::move(settings));
    });
    page->addWidget(autoConnect_, 0, Qt::AlignLeft);
    page->addWidget(wrappedLabel(localized("Zapisana pauza pozostaje aktywna po restarcie."),
                                 TextStyle::caption, secondary));
    savePreferences_ = new WorkspaceButton(localized("Zapisz preferencje"), true);
    connect(savePreferences_, &QPushButton::clicked, this, [this] { model_.applyPreferences(); });
    page->addWidget(savePreferences_, 0, Qt::AlignLeft);
    auto* emergency = new ThemedLabel(localized("Awaryjny powrót: Esc × 3."), TextStyle::callout);
    emergency->setFont(WorkspaceTheme::font(12, QFont::Bold));
    page->addWidget(emergency);
    page->addStretch();

    // Any model property change rewrites the whole page through `sync`.
    observation_ = model_.observeAll([this](AppProperty) { sync(); });
    // The login item tells before it changes: read it once the change is done.
    loginObservation_ = model_.loginItem().observe([this] { scheduleSync(); });
    sync();
}

// The login item's observer captures `this`, so it is removed here before the widget goes away.
Onboarding::~Onboarding() {
    model_.loginItem().unobserve(loginObservation_);
}

// Coalesces bursts of login item notifications into one `sync` on the next event loop turn. The
// timer uses `this` as context, so it does not fire after the widget is destroyed.
void Onboarding::scheduleSync() {
    if (syncScheduled_) return;
    syncScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        syncScheduled_ = false;
        sync();
    });
}

void Onboarding::sync() {
    const bool preview = model_.preview();
    const NativeSettings& settings = model_.settings();
    wizardButton_->setText(settings.setup_completed ? localized("Otwórz kreator ponownie")
                                                    : localized("Dokończ pierwszą konfigurację"));
    wizardButton_->setEnabled(!preview);

    const LoginItem& login = model_.loginItem();
    {
        // Blocked so that reflecting the item's state does not call `setEnabled` on it again.
        const QSignalBlocker blocker(launchAtLogin_);
        launchAtLogin_->setChecked(login.isOn());
    }
    launchAtLogin_->setEnabled(!preview);
    // The approval hint shows only when the item reports `needsApproval`.
    approval_->setVisible(login.state() == LoginItem::State::needsApproval);
    loginError_->setVisible(!login.error().empty());
    // The error is passed through `L10n::text`; an empty error hides the line.
    loginError_->setText(QString::fromStdString(L10n::text(login.error())));

    {
        const QSignalBlocker blocker(autoConnect_);
        autoConnect_->setChecked(settings.auto_connect);
    }
    savePreferences_->setEnabled(!preview);
}
