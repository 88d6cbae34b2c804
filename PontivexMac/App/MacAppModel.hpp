// The single observable model of the application: settings, this Mac's identity, trusted peers
// and nearby devices, permissions, the running session's snapshot, pairing and the setup
// wizard's state, and every operation the menu, the dashboard, the layout editor and the wizard
// call. It lives on the main thread; work that blocks runs elsewhere and reports back through
// the main queue. Every live service it starts comes in through MacAppModelServices, so tests run
// the live mode against stand-ins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Adapters/LoginItem.hpp"
#include "Adapters/MacInstanceLease.hpp"
#include "Adapters/MacPermissions.hpp"
#include "App/AppBrowser.hpp"
#include "App/AppObservers.hpp"
#include "App/AppSessionHost.hpp"
#include "App/LayoutEditorModel.hpp"
#include "App/MacPairOperation.hpp"
#include "App/PeerRow.hpp"
#include "AppAPI/AppError.hpp"
#include "AppAPI/AppRunGate.hpp"
#include "AppAPI/ConnectionPhase.hpp"
#include "AppAPI/NativeSettings.hpp"
#include "AppAPI/SessionSnapshot.hpp"
#include "Platform/Clock.hpp"
#include "Platform/SerialQueue.hpp"
#include "Platform/SystemEvents.hpp"
#include "Platform/Workspace.hpp"
#include "Session/MacVault.hpp"
#include "Session/MdnsDiscovery.hpp"

// What the background identity start opens.
struct AppIdentity {
    std::shared_ptr<MacVault> vault;
    std::unique_ptr<AppBrowser> browser;
    std::string deviceID;
};

// The world of the live mode; empty members take the live defaults.
struct MacAppModelServices {
    platform::Dispatcher* mainQueue = nullptr; // the one way back to the main thread
    // Runs blocking work (identity start, closing discovery) off the main thread.
    std::function<void(std::function<void()>)> background;
    std::optional<std::filesystem::path> directory;               // <data home>/Tandemdesk/app-v1
    std::function<std::unique_ptr<MacInstanceLease>()> takeLease; // the "app" lease
    std::function<px::Result<AppIdentity, AppError>()> openIdentity;
    AppSessionHost::Factory makeHost;
    std::optional<MacPermissionAccess> permissions;
    LoginItem::Read loginRead;
    LoginItem::Change loginChange;
    platform::SystemEvents* systemEvents = nullptr;
    platform::Workspace* workspace = nullptr; // activation notices
    MacPairServices pairing;
    std::function<std::optional<std::filesystem::path>()> downloads;
    std::function<void(std::string_view)> setLanguage; // L10n::set_language
};

class MacAppModel final : public LayoutEditorModel,
                          public std::enable_shared_from_this<MacAppModel> {
public:
    static constexpr const char* kDirectory = "Tandemdesk/app-v1";
    static constexpr const char* kSettingsFile = "settings-v1.json";
    static constexpr const char* kLeaseName = "app";
    static constexpr std::uint64_t kRefreshIntervalNs = platform::kNanosPerSecond;
    static constexpr std::uint64_t kShutdownRetryNs = 100 * platform::kNanosPerMilli;
    static constexpr std::size_t kDeskPathBufferSize = 4096;
    static constexpr const char* kEmergencyReturnReason = "emergency return";
    static constexpr const char* kLayoutReviewReason = "layout needs review";

    using PersistForTest = std::function<bool(const NativeSettings&)>;

    // Preview mode: synthetic state, nothing started, saving answers through persistForTest.
    static std::shared_ptr<MacAppModel> makePreview(PersistForTest persistForTest = {},
                                                    MacAppModelServices services = {});
    // Live mode: lease, settings, permissions, refresh timer and the identity start.
    static std::shared_ptr<MacAppModel> makeLive(MacAppModelServices services = {});

    // The preview's session: this Mac's "MacBook Air" and the peer's "S24R35x", side by side.
    static SessionSnapshot previewSession(const std::string& localID, const std::string& peerID);
    static std::string previewDeskJSON(const std::string& localID, const std::string& peerID);

    ~MacAppModel() override;
    MacAppModel(const MacAppModel&) = delete;
    MacAppModel& operator=(const MacAppModel&) = delete;

    // ---- published state ----
    const NativeSettings& settings() const override { return settings_; }
    const std::string& publicID() const { return publicID_; }
    const std::vector<PeerRow>& peers() const { return peers_; }
    const std::vector<NearbyDevice>& nearby() const { return nearby_; }
    bool accessibility() const { return accessibility_; }
    bool inputMonitoring() const { return inputMonitoring_; }
    const std::string& status() const { return status_; }
    const std::string& message() const override { return message_; }
    const SessionSnapshot& session() const override { return session_; }
    const PairViewState& pairing() const { return pairing_; }
    bool pairingBusy() const { return pairingBusy_; }
    bool sessionBusy() const override { return sessionBusy_; }
    bool ready() const { return ready_; }
    bool setupVisible() const { return setupVisible_; }
    bool setupPointerChecked() const { return setupPointerChecked_; }
    bool setupKeyboardChecked() const { return setupKeyboardChecked_; }
    bool setupClipboardChecked() const { return setupClipboardChecked_; }
    bool setupLayoutEditing() const { return setupLayoutEditing_; }

    bool preview() const override { return preview_; }
    bool shuttingDown() const { return shuttingDown_; }
    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path settingsPath() const { return directory_ / kSettingsFile; }
    LoginItem& loginItem() { return *loginItem_; }
    // This computer's name as the user sees it (a fixed sample in preview); empty when unknown.
    std::string hostName() const;
    // The system this computer runs, as the kernel names it ("Linux").
    std::string systemName() const;
    AppRunGate& gate() { return *gate_; }
    bool hasHost() const { return host_ != nullptr; }

    // Pages bind some settings and the check marks two-way: in memory only.
    void setSettings(NativeSettings settings);
    void setMessage(std::string message) override;
    void setSetupPointerChecked(bool value);
    void setSetupKeyboardChecked(bool value);
    void setSetupClipboardChecked(bool value);
    void setSetupLayoutEditing(bool value);

    // ---- published state written directly (the self-checks and the interface renderings) ----
    void setSession(SessionSnapshot session);
    void setPeers(std::vector<PeerRow> peers);
    void setNearby(std::vector<NearbyDevice> nearby);
    void setAccessibility(bool granted);
    void setInputMonitoring(bool granted);
    void setPairing(PairViewState pairing);
    void setPairingBusy(bool busy);
    void setSessionBusy(bool busy);
    void setSetupVisible(bool visible);

    [[nodiscard]] AppObservers::Token observe(AppProperty property, std::function<void()> callback);
    [[nodiscard]] AppObservers::Token observeAll(AppObservers::Callback callback) override;

    // ---- start-up, refresh, system events, shutdown ----
    void refresh();
    void autoResume();
    void suspendForSystem(std::uint8_t reason);
    void resumeAfterSystem(std::uint8_t reason);
    void applyPermissions(MacPermissionStatus status);
    void refreshPermissions();
    void requestAccessibility();
    void requestInputMonitoring();
    void openPrivacySettings(std::string_view anchor);
    void revealApplication();
    bool saveSettings();
    // Ends everything in order; completion runs once on the main queue.
    void shutdown(std::function<void()> completion);

    // ---- session control ----
    std::string sessionStartBlocker() const override;
    void startSession() override;
    void pause(bool forLayoutEditing) override;
    void emergencyReturn();
    void applySessionSnapshot(const SessionSnapshot& snapshot);
    void hostFinished(const std::optional<std::string>& message);
    void applyPreferences();
    void applyLanguage();
    void saveLayout(std::string document, std::uint64_t localGeneration,
                    std::uint64_t remoteGeneration, std::function<void(bool)> completion) override;
    void layoutEditingEnded() override;
    void sendFile(const std::string& fileURL, const std::optional<std::string>& peer);
    void decideFileOffer(const std::string& id, bool accept);
    ConnectionPhase connectionPhase() const;

    // ---- setup wizard ----
    std::uint8_t setupFacts() const;
    std::uint8_t setupStep() const;
    bool canAdvanceSetup() const;
    void nextSetupStep();
    void previousSetupStep();
    void setSetupStep(std::uint8_t step);
    void finishSetupLater();
    void openSetupWizard();
    void clearSetupChecks();

    // ---- peers, pairing and trust ----
    std::string selectedPeerPlatform() const;
    std::string peerPlatform(const std::string& id) const;
    bool choosePeer(const std::string& id);
    void selectPeer(const std::string& id);
    bool canPair() const;
    void pair(const NearbyDevice& device);
    void allowIncomingPairing();
    void approvePairing(bool approved);
    void cancelPairing();
    void pairingSucceeded(const std::string& peer, bool mac, bool inbound);
    void revokeTrust(const std::string& peer);

private:
    struct Passkey {};

public:
    MacAppModel(Passkey, bool preview, PersistForTest persistForTest, MacAppModelServices services);

private:
    void constructPreview();
    void constructLive();
    void startIdentity();
    void identityStarted(px::Result<AppIdentity, AppError> result);
    void scheduleRefresh();
    void onSystemEvent(platform::SystemEvent event);
    void refreshPeers();
    void peersRead(std::uint64_t generation, std::optional<std::string> list);
    void applyPeers(std::string_view list);
    void refreshNearby();
    void backgroundSettled();
    void finishShutdown(std::function<void()> completion);
    void closeDiscovery(std::function<void()> completion);
    void retireHost();
    void startPairing(std::optional<NearbyDevice> device);
    void pairingFinished(const std::optional<NearbyDevice>& device,
                         const std::optional<std::string>& peer);
    std::weak_ptr<MacAppModel> weak() { return weak_from_this(); }
    MacPermissionStatus readPermissions() const;

    // Assigns and notifies only on a real change.
    template <class T> void assign(T& member, T value, AppProperty property) {
        if (member == value) return;
        member = std::move(value);
        changed(property);
    }
    void changed(AppProperty property);
    void setStatus(std::string_view key);      // the Polish text, localised here
    void setMessageText(std::string_view key); // the Polish text, localised here
    // Changes a copy, so observers hear of a real change only.
    template <class Change> void changeSettings(Change change) {
        NativeSettings next = settings_;
        change(next);
        if (next == settings_) return;
        settings_ = std::move(next);
        changed(AppProperty::settings);
    }

    MacAppModelServices services_;
    platform::Dispatcher* mainQueue_;
    AppObservers observers_;

    // Published.
    NativeSettings settings_;
    std::string publicID_;
    std::vector<PeerRow> peers_;
    std::vector<NearbyDevice> nearby_;
    bool accessibility_ = false;
    bool inputMonitoring_ = false;
    std::string status_;
    std::string message_;
    SessionSnapshot session_;
    PairViewState pairing_;
    bool pairingBusy_ = false;
    bool sessionBusy_ = false;
    bool ready_ = false;
    bool setupVisible_ = false;
    bool setupPointerChecked_ = false;
    bool setupKeyboardChecked_ = false;
    bool setupClipboardChecked_ = false;
    bool setupLayoutEditing_ = false;

    // Stored.
    PersistForTest persistForTest_;
    const bool preview_;
    std::unique_ptr<LoginItem> loginItem_;
    std::shared_ptr<AppRunGate> gate_;
    std::unique_ptr<MacInstanceLease> appLease_;
    std::shared_ptr<MacVault> vault_;
    std::shared_ptr<AppBrowser> browser_;
    std::unique_ptr<AppSessionHost> host_;
    std::uint64_t hostGeneration_ = 0;
    std::shared_ptr<MacPairOperation> pairOperation_;
    bool pairCancelRequested_ = false;
    std::uint64_t timerGeneration_ = 0; // a refresh timer runs while this matches its own
    bool timerRunning_ = false;
    std::optional<platform::SystemEvents::Token> systemObserver_;
    std::optional<platform::Workspace::ObserverToken> activationObserver_;
    std::uint64_t previousEpoch_ = 0;
    bool shuttingDown_ = false;
    bool initializationPending_ = false;
    bool peersReading_ = false;      // a read of the peers off the main thread has not reported
    std::uint64_t peersGeneration_ = 0; // moves when a newer list was taken in another way
    std::vector<std::function<void()>> afterBackground_; // once neither of the above is under way
    std::filesystem::path directory_;
    std::uint64_t pairAttempt_ = 0;
};
