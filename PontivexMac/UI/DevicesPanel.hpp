// The devices page: the trusted peers (choose the one to control, revoke trust after a
// confirmation), this Mac's pairing window for a second Mac, and the devices discovery finds on
// the local network with "Sparuj" for those that can pair. It keeps nothing but the peer whose
// revocation waits for confirmation; everything else is read from the app model in sync().
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "App/MacAppModel.hpp"

class QLabel;
class QMessageBox;
class QVBoxLayout;
class ThemedLabel;
class WorkspaceButton;

class DevicesPanel : public QWidget {
public:
    explicit DevicesPanel(MacAppModel& model, QWidget* parent = nullptr);

    // The Polish status text (the key) of a trusted peer and of a nearby device.
    static std::string_view peerStatus(const PeerRow& peer,
                                       const std::optional<std::string>& selectedPeer,
                                       bool connected, const std::vector<NearbyDevice>& nearby);
    static std::string_view nearbyStatus(const NearbyDevice& device);
    // "<platform> · " and the first 12 characters of the device id.
    static std::string rowTitle(const std::string& platform, const std::string& deviceID);

    // The peer whose revocation waits for confirmation, and the confirmation while it is shown.
    const std::optional<std::string>& revokePeer() const { return revokePeer_; }
    QMessageBox* confirmation() const { return confirmation_; }

    // Reads the model into the controls.
    void sync();

private:
    struct PeerRowWidgets {
        std::string id;
        QWidget* row;
        QLabel* title;
        ThemedLabel* status;
        WorkspaceButton* choose;
        WorkspaceButton* revoke;
    };
    struct NearbyRowWidgets {
        std::string id; // device id joined with the purpose
        QWidget* row;
        QLabel* title;
        ThemedLabel* status;
        WorkspaceButton* pair;
    };

    void syncPeers();
    void syncNearby();
    void askToRevoke(const std::string& id);
    void confirmationFinished(bool revoke);

    MacAppModel& model_;
    std::optional<std::string> revokePeer_;
    AppObservers::Token observation_;

    ThemedLabel* noPeers_;
    QVBoxLayout* peerRows_;
    std::vector<PeerRowWidgets> peers_;
    WorkspaceButton* allowPairing_;
    ThemedLabel* noNearby_;
    QVBoxLayout* nearbyRows_;
    std::vector<NearbyRowWidgets> nearby_;
    QLabel* publicID_;
    QPointer<QMessageBox> confirmation_;
};
