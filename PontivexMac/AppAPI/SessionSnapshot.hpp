// What a running session publishes for the app model and the pages. A default-made snapshot is
// the idle one: offline, nothing connected, every figure 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "AppAPI/ConnectionPhase.hpp"
#include "AppAPI/EventCategoryRates.hpp"
#include "AppAPI/FileTransferStatus.hpp"
#include "AppAPI/SessionDisplay.hpp"

struct SessionSnapshot {
    SessionSnapshot();

    std::optional<FileTransferStatus> files;
    std::string clipboardStatus; // idle: "Brak aktywnego połączenia" in the interface language
    ConnectionPhase phase = ConnectionPhase::offline;
    bool connected = false;
    bool remote = false;    // captured input currently goes to the peer
    bool deskReady = false; // a desk arrangement is in force on this connection
    bool receiving = false; // the peer's input is being injected here
    bool bidirectional = false;
    std::string selectedDisplay; // id of the peer display input goes to; empty without one
    std::string lastError;       // reason of the last connection failure
    double eventsPerSecond = 0;
    double sendDelayMs = 0; // captureToQueueMs + queueToSendMs
    double rttMs = 0;
    double captureToQueueMs = 0;
    double queueToSendMs = 0;
    double receiveToInjectMs = 0;
    std::uint64_t reconnectCount = 0;
    EventCategoryRates eventRates;
    std::uint64_t localGeneration = 0;
    std::uint64_t remoteGeneration = 0;
    std::vector<SessionDisplay> displays; // this Mac's first
    std::optional<std::string> deskJSON;  // the desk arrangement in force

    bool operator==(const SessionSnapshot&) const = default;
};
