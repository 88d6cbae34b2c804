// The devices page: the status of trusted peers and nearby devices, what preview mode disables,
// choosing a peer and revoking trust through the confirmation on a live model, and renderings.
#include <gtest/gtest.h>

#include <QMessageBox>

#include "UI/DevicesPanel.hpp"
#include "app_model_fixture.hpp"
#include "page_fixture.hpp"

using ui_test::PageWindow;

namespace {

const std::string kA(64, 'A');
const std::string kB(64, 'B');
const std::string kC(64, 'C');
const std::string kD(64, 'D');

NearbyDevice device(std::string id, std::string purpose, std::optional<bool> comparison, bool input,
                    std::vector<std::string> addresses = {}) {
    NearbyDevice d;
    d.device_id = std::move(id);
    d.role = "receiver";
    d.purpose = std::move(purpose);
    d.platform = "mac";
    d.addresses = std::move(addresses);
    d.input_compatible = input;
    d.pairing_compatible = true;
    d.comparison_compatible = comparison;
    return d;
}

TEST(DevicesStatus, PeerStatusFirstMatchWins) {
    const std::vector<NearbyDevice> nearby{device(kB, "input", std::nullopt, true)};
    struct Case {
        const char* why;
        PeerRow peer;
        std::optional<std::string> selected;
        bool connected;
        std::vector<NearbyDevice> nearby;
        const char* expected;
    };
    const Case cases[] = {
        {"revoked beats connected", {kB, "revoked"}, kB, true, nearby, "Zaufanie nieaktywne"},
        {"pending is not active", {kB, "pending"}, std::nullopt, false, {}, "Zaufanie nieaktywne"},
        {"selected and connected", {kB, "active"}, kB, true, nearby, "Połączono"},
        {"connected, another one selected", {kB, "active"}, kC, true, nearby, "Dostępne w sieci"},
        {"selected, not connected, visible", {kB, "active"}, kB, false, nearby, "Dostępne w sieci"},
        {"neither", {kB, "active"}, kB, false, {}, "Offline"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DevicesPanel::peerStatus(c.peer, c.selected, c.connected, c.nearby), c.expected)
            << c.why;
}

TEST(DevicesStatus, NearbyStatusByPurposeAndFlag) {
    struct Case {
        NearbyDevice device;
        const char* expected;
    };
    const Case cases[] = {
        {device(kB, "pairing", true, false), "Okno parowania otwarte"},
        {device(kB, "pairing", false, true), "Niezgodna wersja parowania"},
        {device(kB, "pairing", std::nullopt, true), "Niezgodna wersja parowania"},
        {device(kB, "presence", true, false), "Otwórz parowanie na drugim komputerze"},
        {device(kB, "input", true, true), "Odbiornik dostępny"},
        {device(kB, "Pairing", true, true), "Odbiornik dostępny"}, // exact comparison
        {device(kB, "", true, false), "Wymagana zgodna wersja"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DevicesPanel::nearbyStatus(c.device), c.expected)
            << c.device.purpose << " " << c.device.comparison_compatible.value_or(false);
    EXPECT_EQ(DevicesPanel::rowTitle("Mac", "ABCDEF"), "Mac · ABCDEF"); // shorter ids whole
    // Twelve characters of an id from the network, never half of one.
    EXPECT_EQ(DevicesPanel::rowTitle("Mac", "ĄĄĄĄĄĄĄĄĄĄĄĄĄĄ"), "Mac · ĄĄĄĄĄĄĄĄĄĄĄĄ");
    EXPECT_EQ(DevicesPanel::rowTitle("Windows", kB), "Windows · BBBBBBBBBBBB");
}

// Preview: the synthetic, selected and connected peer; nothing that acts on trust is usable, and a
// parent's disabling wins over the page's own enabling.
TEST(DevicesPanelPreview, ShowsRowsAndDisablesEveryAction) {
    auto model = ui_test::previewModel();
    model->setNearby({device(kC, "pairing", true, true, {"127.0.0.1:4000"}),
                      device(kC, "input", std::nullopt, false)});
    PageWindow<DevicesPanel> w(*model);

    const std::string peerTitle = "Windows · BBBBBBBBBBBB";
    EXPECT_TRUE(w.shows(peerTitle));
    EXPECT_TRUE(w.shows("Połączono"));
    EXPECT_FALSE(w.shows("Nie masz jeszcze sparowanego komputera."));
    EXPECT_TRUE(w.shows("Publiczny identyfikator Maca: " + kA));
    // One device advertising two purposes gives two rows.
    EXPECT_TRUE(w.shows("Okno parowania otwarte"));
    EXPECT_TRUE(w.shows("Wymagana zgodna wersja"));
    EXPECT_FALSE(
        w.shows("Na drugim komputerze otwórz okno parowania. Sprawdź wspólną sieć, dostęp do sieci "
                "lokalnej i zaporę."));

    ASSERT_NE(w.button("Wybrane"), nullptr);
    for (const char* label :
         {"Wybrane", "Usuń zaufanie", "Zezwól na parowanie z drugim Makiem (2 min)"})
        EXPECT_FALSE(w.button(label)->isEnabled()) << label;
    for (auto* pair : w.window.findChildren<QAbstractButton*>())
        if (pair->text() == "Sparuj") {
            EXPECT_FALSE(pair->isEnabled());
        }

    // The page re-reads the model on every change: Mac peer, another selection, disconnected.
    NativeSettings s = model->settings();
    s.mac_peers = std::vector<std::string>{kB};
    s.selected_peer = kC;
    model->setSettings(s);
    ui_test::settle();
    EXPECT_TRUE(w.shows("Mac · BBBBBBBBBBBB"));
    EXPECT_TRUE(w.shows("Offline"));
    ASSERT_NE(w.button("Wybierz"), nullptr);
    EXPECT_FALSE(w.button("Wybierz")->isEnabled());

    // An id from the network is shown as text, never as markup.
    model->setNearby({device("<b>x</b>", "input", std::nullopt, true)});
    ui_test::settle();
    ASSERT_TRUE(w.shows("Mac · <b>x</b>"));
    for (auto* label : w.window.findChildren<QLabel*>())
        if (label->text() == "Mac · <b>x</b>") {
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        }

    model->setNearby({});
    ui_test::settle();
    EXPECT_TRUE(
        w.shows("Na drugim komputerze otwórz okno parowania. Sprawdź wspólną sieć, dostęp do sieci "
                "lokalnej i zaporę."));
    EXPECT_EQ(w.button("Sparuj"), nullptr);
}

// A live model with one trusted peer, not selected, and a scripted list of nearby devices.
struct LiveDevices : app_fixture::ReadyModel {
    LiveDevices() {
        NativeSettings s = model->settings();
        s.selected_peer.reset();
        model->setSettings(s);
    }
    void setNearby(const std::string& json) {
        h.browser->snapshot = json;
        model->refresh();
        ui_test::settle();
    }
};

TEST(DevicesPanelLive, ChoosesAPeerAndEnablesPairingByDevice) {
    LiveDevices live;
    PageWindow<DevicesPanel> w(*live.model);
    const std::string title = "Windows · " + live.peer.substr(0, 12);
    EXPECT_TRUE(w.shows(title));
    EXPECT_TRUE(w.shows("Offline"));
    EXPECT_TRUE(w.button("Usuń zaufanie")->isEnabled());

    w.click("Wybierz");
    EXPECT_EQ(live.model->settings().selected_peer, live.peer);
    auto saved = NativeSettings::load(live.h.settingsPath());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->settings.selected_peer, live.peer); // through the model, saved at once
    ASSERT_NE(w.button("Wybrane"), nullptr);
    EXPECT_TRUE(w.button("Wybrane")->isEnabled()); // choosing again stays possible

    // Pairable: purpose "pairing", comparison compatible and an address.
    live.setNearby(R"({"devices":[
        {"device_id":")" +
                   kC + R"(","role":"receiver","purpose":"pairing","platform":"mac",
         "addresses":["127.0.0.1:9"],"input_compatible":true,"comparison_compatible":true},
        {"device_id":")" +
                   kD + R"(","role":"receiver","purpose":"pairing","platform":"mac",
         "addresses":[],"input_compatible":true,"comparison_compatible":true},
        {"device_id":")" +
                   live.peer + R"(","role":"receiver","purpose":"input",
         "addresses":["127.0.0.1:9"],"input_compatible":true}]})");
    EXPECT_TRUE(w.shows("Dostępne w sieci")); // the trusted peer is visible on the network
    std::vector<bool> enabled;
    for (auto* b : w.window.findChildren<QAbstractButton*>())
        if (b->text() == "Sparuj" && b->isVisibleTo(&w.window)) enabled.push_back(b->isEnabled());
    // Rows were made in list order; only the first is pairable ("no address" and "not pairing").
    EXPECT_EQ(enabled, (std::vector<bool>{true, false, false}));

    // While a pairing runs, nothing starts another one.
    w.click("Zezwól na parowanie z drugim Makiem (2 min)");
    EXPECT_TRUE(live.model->pairingBusy());
    EXPECT_FALSE(w.button("Zezwól na parowanie z drugim Makiem (2 min)")->isEnabled());
    for (auto* b : w.window.findChildren<QAbstractButton*>())
        if (b->text() == "Sparuj") {
            EXPECT_FALSE(b->isEnabled());
        }
    live.model->cancelPairing();
    EXPECT_TRUE(app_fixture::waitFor([&] { return !live.model->pairingBusy(); }, {&live.h}));
}

TEST(DevicesPanelLive, RevokesOnlyAfterConfirmation) {
    LiveDevices live;
    PageWindow<DevicesPanel> w(*live.model);
    DevicesPanel* page = w.page;

    // Cancel, and a dismissal by Escape, both leave the trust as it is.
    for (const char* answer : {"cancel", "escape"}) {
        SCOPED_TRACE(answer);
        w.click("Usuń zaufanie");
        EXPECT_EQ(page->revokePeer(), live.peer);
        QMessageBox* box = page->confirmation();
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(box->isVisible());
        EXPECT_EQ(box->text().toStdString(), "Odwołać zaufanie?");
        if (std::string(answer) == "cancel") {
            for (auto* b : box->buttons())
                if (b->text() == "Anuluj") QTest::mouseClick(b, Qt::LeftButton);
        } else {
            QTest::keyClick(box, Qt::Key_Escape);
        }
        ui_test::settle();
        EXPECT_FALSE(page->revokePeer());
        EXPECT_EQ(page->confirmation(), nullptr);
        EXPECT_TRUE(live.model->peers().at(0).isActive());
    }

    w.click("Usuń zaufanie");
    QMessageBox* box = page->confirmation();
    ASSERT_NE(box, nullptr);
    ui_test::expectWorkspaceButtons(*box); // the confirmation's answers take the workspace look
    ui_test::render(*box, "devices-revoke-confirmation");
    for (auto* b : box->buttons())
        if (b->text() == "Odwołaj") QTest::mouseClick(b, Qt::LeftButton);
    live.h.drain(); // the changed list is read off the main queue
    ui_test::settle();
    EXPECT_FALSE(page->revokePeer());
    ASSERT_EQ(live.model->peers().size(), 1u);
    EXPECT_EQ(live.model->peers()[0].state, "revoked");
    // The revoked peer stays listed: it cannot be chosen but can be revoked again.
    EXPECT_TRUE(w.shows("Zaufanie nieaktywne"));
    EXPECT_FALSE(w.button("Wybierz")->isEnabled());
    EXPECT_TRUE(w.button("Usuń zaufanie")->isEnabled());
}

TEST(DevicesPanelLive, ParentDisablingWins) {
    LiveDevices live;
    PageWindow<DevicesPanel> w(*live.model);
    ASSERT_TRUE(w.button("Usuń zaufanie")->isEnabled());
    w.page->setEnabled(false);
    live.model->refresh(); // a change the page re-reads while its parent is disabled
    w.page->sync();
    for (auto* b : w.window.findChildren<QAbstractButton*>())
        EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
    w.page->setEnabled(true);
    EXPECT_TRUE(w.button("Usuń zaufanie")->isEnabled());
}

TEST(DevicesPanelRender, EveryLookIsTidy) {
    ui_test::forEachLook([](const std::string& look) {
        auto model = ui_test::previewModel();
        {
            PageWindow<DevicesPanel> w(*model);
            ui_test::render(w.window, "devices-" + look);
            ui_test::expectTidy(w.window);
        }
        // The pairing pages of the interface check: the peer as a Mac, offering its pairing window.
        NativeSettings s = model->settings();
        s.mac_peers = std::vector<std::string>{kB};
        model->setSettings(s);
        model->setNearby({device(kB, "pairing", true, true), device(kC, "input", true, false)});
        PageWindow<DevicesPanel> w(*model);
        ui_test::render(w.window, "devices-nearby-" + look);
        ui_test::expectTidy(w.window);
    });
}

} // namespace
