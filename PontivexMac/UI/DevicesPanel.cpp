/*
 * Shows the trusted peers and the nearby devices that the app model reports, with buttons to
 * choose, revoke and pair. Each model notification runs sync. A list's row widgets are rebuilt
 * only when its sequence of device ids changed; otherwise the existing rows just get new texts and
 * enablement. Every button acts on a device id captured when its row was built, and the pair
 * button looks that id up again in the model when clicked. Revoking goes through a window-modal
 * confirmation box, and the id to revoke is held in revokePeer_ until the box finishes.
 */
#include "UI/DevicesPanel.hpp"

#include <algorithm>

#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "AppAPI/L10n.hpp"
#include "UI/Localized.hpp"
#include "UI/WorkspaceControls.hpp"
#include "UI/WorkspaceTheme.hpp"

namespace {

using namespace WorkspaceTheme;

constexpr int kPagePadding = 22;
constexpr int kPageSpacing = 16;
constexpr int kPeerRowPadding = 12;
constexpr int kNearbyRowPadding = 8;
constexpr int kEmptyNearbyTop = 8;
constexpr double kPeerRowRadius = 8;
// Ids in row titles are cut to this many characters.
constexpr std::size_t kShortIDLength = 12;

// The system's control background behind the rows of trusted peers.
constexpr DynamicColor controlBackground{"ControlBackground", 0x1E1E1E, 0xFFFFFF};

// A row of the trusted-peer list: the control background on a rounded rectangle.
class PeerRowFrame : public QWidget {
protected:
    // Fills the whole row with a rounded control-background rectangle; the row's layout draws on
    // top of it.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(controlBackground.current());
        p.drawRoundedRect(QRectF(rect()), kPeerRowRadius, kPeerRowRadius);
    }
};

// Turns on wrapping and returns the same label, so construction and setup fit in one expression.
ThemedLabel* wrapped(ThemedLabel* label) {
    label->setWordWrap(true);
    return label;
}

// Device ids come from the network: never read as markup.
template <class Label> Label* plain(Label* label) {
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Localises the key and applies the 17-point bold font used by both section titles.
ThemedLabel* sectionTitle(std::string_view key) {
    auto* title = new ThemedLabel(localized(key), TextStyle::title2);
    title->setFont(WorkspaceTheme::font(17, QFont::Bold));
    return title;
}

// Removes rows whose list changed; deleted later, since a row's own button may be the one whose
// click led here.
template <class Row> void dropRows(std::vector<Row>& rows) {
    // Hidden first, so the rows leave the screen at once, before the deferred deletion runs.
    for (auto& row : rows) {
        row.row->hide();
        row.row->deleteLater();
    }
    // Emptied so the caller can refill it in the model's new order.
    rows.clear();
}

} // namespace

DevicesPanel::DevicesPanel(MacAppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(kPagePadding, kPagePadding, kPagePadding, kPagePadding);
    page->setSpacing(kPageSpacing);

    page->addWidget(sectionTitle(L10n::key("Sparowane urządzenia")));
    // Shown only while the model has no peers; syncPeers toggles it.
    noPeers_ = wrapped(new ThemedLabel(localized("Nie masz jeszcze sparowanego komputera."),
                                       TextStyle::body, secondary));
    page->addWidget(noPeers_);
    peerRows_ = new QVBoxLayout;
    peerRows_->setSpacing(kPageSpacing);
    // syncPeers adds peer rows to this layout in model order, below the empty-list message.
    page->addLayout(peerRows_);
    page->addWidget(new WorkspaceDivider);

    page->addWidget(sectionTitle(L10n::key("W pobliżu")));
    page->addWidget(wrapped(new ThemedLabel(
        localized("Urządzenia z tej listy są wskazówkami sieciowymi. Parowanie wymaga kodu i "
                  "zgody na obu komputerach."),
        TextStyle::caption, secondary)));
    page->addWidget(wrapped(new ThemedLabel(
        localized("Mac–Mac: otwórz okno parowania tylko na jednym Macu. Na drugim wybierz go z "
                  "listy poniżej. Mac–Windows: otwórz parowanie na Windowsie i wybierz go tutaj."),
        TextStyle::callout)));
    allowPairing_ = new WorkspaceButton(localized("Zezwól na parowanie z drugim Makiem (2 min)"));
    // syncNearby enables this button only while the model reports that pairing is possible.
    connect(allowPairing_, &QPushButton::clicked, this, [this] { model_.allowIncomingPairing(); });
    page->addWidget(allowPairing_, 0, Qt::AlignLeft);
    noNearby_ = wrapped(new ThemedLabel(
        localized("Na drugim komputerze otwórz okno parowania. Sprawdź wspólną sieć, dostęp do "
                  "sieci lokalnej i zaporę."),
        TextStyle::body));
    // The extra top margin separates this message from the button above; it shows only while
    // nothing is nearby.
    noNearby_->setContentsMargins(0, kEmptyNearbyTop, 0, 0);
    page->addWidget(noNearby_);
    nearbyRows_ = new QVBoxLayout;
    nearbyRows_->setSpacing(kPageSpacing);
    page->addLayout(nearbyRows_);
    page->addStretch();

    // The public id is plain text in a monospaced font, selectable with the mouse and wrapped
    // rather than widening the page.
    publicID_ = plain(new QLabel);
    publicID_->setFont(WorkspaceTheme::font(10, QFont::Normal, FontDesign::monospaced));
    publicID_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    publicID_->setWordWrap(true);
    page->addWidget(publicID_);

    // Subscribes to every model property and fills the panel once right away, since rows and texts
    // start empty.
    observation_ = model_.observeAll([this](AppProperty) { sync(); });
    sync();
}

std::string_view DevicesPanel::peerStatus(const PeerRow& peer,
                                          const std::optional<std::string>& selectedPeer,
                                          bool connected, const std::vector<NearbyDevice>& nearby) {
    // The checks run in order: an inactive trust wins over everything, then being the selected
    // peer while connected, then presence in the nearby list, and only after that the offline key.
    if (!peer.isActive()) return L10n::key("Zaufanie nieaktywne");
    // selectedPeer is optional; when it is empty it never equals an id, so no peer reads as
    // connected.
    if (connected && selectedPeer == peer.device_id) return L10n::key("Połączono");
    // Presence is matched on device_id alone, against every nearby entry.
    const bool visible = std::any_of(nearby.begin(), nearby.end(), [&](const NearbyDevice& d) {
        return d.device_id == peer.device_id;
    });
    return visible ? L10n::key("Dostępne w sieci") : L10n::key("Offline");
}

std::string_view DevicesPanel::nearbyStatus(const NearbyDevice& device) {
    // A pairing advertisement without a comparison_compatible value counts as incompatible.
    if (device.purpose == "pairing")
        return device.comparison_compatible.value_or(false)
                   ? L10n::key("Okno parowania otwarte")
                   : L10n::key("Niezgodna wersja parowania");
    if (device.purpose == "presence") return L10n::key("Otwórz parowanie na drugim komputerze");
    // Any other purpose is judged by input compatibility alone.
    return device.input_compatible ? L10n::key("Odbiornik dostępny")
                                   : L10n::key("Wymagana zgodna wersja");
}

std::string DevicesPanel::rowTitle(const std::string& platform, const std::string& deviceID) {
    // Characters, not bytes: an id from the network need not be ASCII.
    const std::u32string characters = QString::fromStdString(deviceID).toStdU32String();
    const std::u32string shortID = characters.substr(0, kShortIDLength);
    return platform + " · " +
           QString::fromUcs4(shortID.data(), qsizetype(shortID.size())).toStdString();
}

// Peers first, then nearby devices, then the public id; peer status reads the nearby list from the
// model itself, so the order of the two list updates does not change the result.
void DevicesPanel::sync() {
    syncPeers();
    syncNearby();
    publicID_->setText(
        qtText(L10n::format("Publiczny identyfikator Maca: {0}", {model_.publicID()})));
}

void DevicesPanel::syncPeers() {
    const auto& peers = model_.peers();
    // The four-iterator equal also compares lengths, so the rows are kept only when the model
    // lists the same ids in the same order; any addition, removal or reordering rebuilds every
    // row.
    const bool sameRows =
        std::equal(peers.begin(), peers.end(), peers_.begin(), peers_.end(),
                   [](const PeerRow& p, const PeerRowWidgets& w) { return p.device_id == w.id; });
    if (!sameRows) {
        dropRows(peers_);
        for (const auto& peer : peers) {
            // The id is stored with the widgets for the comparison above; the other pointers are
            // filled in as the widgets are built.
            PeerRowWidgets w{peer.device_id, new PeerRowFrame, nullptr, nullptr, nullptr, nullptr};
            auto* line = new QHBoxLayout(w.row);
            line->setContentsMargins(kPeerRowPadding, kPeerRowPadding, kPeerRowPadding,
                                     kPeerRowPadding);
            auto* texts = new QVBoxLayout;
            // Titles contain the device id, so they are shown as plain text.
            w.title = plain(new ThemedLabel({}, TextStyle::headline));
            w.status = new ThemedLabel({}, TextStyle::body, secondary);
            texts->addWidget(w.title);
            texts->addWidget(w.status);
            line->addLayout(texts);
            line->addStretch();
            w.choose = new WorkspaceButton({});
            w.revoke = new WorkspaceButton(localized("Usuń zaufanie"));
            line->addWidget(w.choose);
            line->addWidget(w.revoke);
            const std::string id = peer.device_id;
            // The handlers capture the id, not the row index, so a click always acts on the peer
            // the row was built for.
            connect(w.choose, &QPushButton::clicked, this, [this, id] { model_.choosePeer(id); });
            connect(w.revoke, &QPushButton::clicked, this, [this, id] { askToRevoke(id); });
            peerRows_->addWidget(w.row);
            peers_.push_back(w);
        }
    }

    // From here rows and peers line up index by index, which the rebuild above guarantees.
    const auto& selected = model_.settings().selected_peer;
    for (std::size_t i = 0; i < peers.size(); ++i) {
        const PeerRow& peer = peers[i];
        PeerRowWidgets& w = peers_[i];
        w.title->setText(qtText(rowTitle(model_.peerPlatform(peer.device_id), peer.device_id)));
        w.status->setText(
            localized(peerStatus(peer, selected, model_.session().connected, model_.nearby())));
        // The two labels differ in width, so the button's geometry is recalculated.
        w.choose->setText(selected == peer.device_id ? localized("Wybrane") : localized("Wybierz"));
        w.choose->updateGeometry();
        // Choosing needs an active trust; in preview mode both buttons are disabled.
        w.choose->setEnabled(peer.isActive() && !model_.preview());
        w.revoke->setEnabled(!model_.preview());
    }
    noPeers_->setVisible(peers.empty());
}

void DevicesPanel::syncNearby() {
    const auto& nearby = model_.nearby();
    // The same rule as for peers, comparing the devices' id() values.
    const bool sameRows =
        std::equal(nearby.begin(), nearby.end(), nearby_.begin(), nearby_.end(),
                   [](const NearbyDevice& d, const NearbyRowWidgets& w) { return d.id() == w.id; });
    if (!sameRows) {
        dropRows(nearby_);
        for (std::size_t i = 0; i < nearby.size(); ++i) {
            // Nearby rows are plain widgets, without the peer rows' filled background.
            NearbyRowWidgets w{nearby[i].id(), new QWidget, nullptr, nullptr, nullptr};
            auto* line = new QHBoxLayout(w.row);
            line->setContentsMargins(kNearbyRowPadding, kNearbyRowPadding, kNearbyRowPadding,
                                     kNearbyRowPadding);
            w.title = plain(new QLabel);
            w.status = new ThemedLabel({}, TextStyle::body, secondary);
            w.pair = new WorkspaceButton(localized("Sparuj"));
            line->addWidget(w.title);
            line->addStretch();
            line->addWidget(w.status);
            line->addWidget(w.pair);
            // The device as listed when clicked: the row stands for this identity only.
            const std::string id = w.id;
            connect(w.pair, &QPushButton::clicked, this, [this, id] {
                // The device is looked up in the current nearby list when clicked; if it has
                // disappeared since, the click does nothing.
                for (const auto& device : model_.nearby())
                    if (device.id() == id) return model_.pair(device);
            });
            nearbyRows_->addWidget(w.row);
            nearby_.push_back(w);
        }
    }

    // Read once and applied to every pair button, together with each device's own pairability, and
    // to the allow-pairing button.
    const bool canPair = model_.canPair();
    for (std::size_t i = 0; i < nearby.size(); ++i) {
        const NearbyDevice& device = nearby[i];
        NearbyRowWidgets& w = nearby_[i];
        w.title->setText(qtText(rowTitle(device.platformLabel(), device.device_id)));
        w.status->setText(localized(nearbyStatus(device)));
        w.pair->setEnabled(canPair && device.isPairable());
    }
    noNearby_->setVisible(nearby.empty());
    allowPairing_->setEnabled(canPair);
}

void DevicesPanel::askToRevoke(const std::string& id) {
    // Always records the latest id, even while a box is already open.
    revokePeer_ = id;
    if (confirmation_) return; // already asking; the answer applies to the latest request
    auto* box = new QMessageBox(this);
    // The box deletes itself once closed; confirmationFinished clears confirmation_.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setText(localized("Odwołać zaufanie?"));
    box->setInformativeText(
        localized("Sterowanie zostanie zatrzymane. Ponowne połączenie będzie wymagało parowania."));
    WorkspaceTheme::apply(box);
    auto* revoke = new WorkspaceButton(localized("Odwołaj"));
    revoke->setDestructive(true);
    auto* cancel = new WorkspaceButton(localized("Anuluj"));
    box->addButton(revoke, QMessageBox::DestructiveRole);
    box->addButton(cancel, QMessageBox::RejectRole);
    // Cancel is both the default and the escape button, so Return or Escape never revokes.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // Only a click on the revoke button counts as consent; any other way of closing the box does
    // not revoke.
    connect(box, &QMessageBox::finished, this,
            [this, box, revoke] { confirmationFinished(box->clickedButton() == revoke); });
    confirmation_ = box;
    box->open(); // window-modal, without a nested event loop
}

void DevicesPanel::confirmationFinished(bool revoke) {
    // Cleared first: revoking notifies, and the page re-reads the model from inside the call.
    const std::optional<std::string> peer = std::exchange(revokePeer_, std::nullopt);
    confirmation_ = nullptr;
    // Revokes only on a confirmed answer with a pending id.
    if (revoke && peer) model_.revokeTrust(*peer);
}
