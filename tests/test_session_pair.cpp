// Two session controllers in one process over real loopback TLS: each on its own simulated
// desktop, with its own desk directory, run loop and transport queue, on one fake clock; the
// listening side advertises and the connecting side browses through the core's isolated loopback
// discovery. They connect, exchange topologies, keep a measured heartbeat, print their status
// lines, notice a silent peer after 3000 ms and reconnect after the lifecycle's back-off.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "session_fixture.hpp"

namespace {

using namespace session_fixture;

class SessionPair : public PairFixture {
protected:
    void SetUp() override {
        PairFixture::SetUp();
        throughDiscovery = true;
        b.desk.displays.setDisplays({studioDisplay()}, kStudioRoute);
        startPair();
    }

    // The periodic status line with its round-trip figure as the one variable part.
    static std::string periodic(const std::vector<std::string>& lines, double* rtt) {
        static const std::regex pattern(
            R"(^status=local peer=trusted-public-key .* ack-rtt-ms=([0-9]+\.[0-9]{2}) last-failure=none$)");
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            std::smatch m;
            if (std::regex_match(*it, m, pattern)) {
                *rtt = std::stod(m[1]);
                return *it;
            }
        }
        return {};
    }
};

TEST_F(SessionPair, ConnectExchangeTopologiesHeartbeatAndReconnect) {
    auto& ca = *a.controller;
    auto& cb = *b.controller;
    ASSERT_TRUE(connectWithin(2000));

    const std::vector<std::string> aStart = {
        "Device: Mac topology-generation=1",
        "Display: id=37D8832A-2D66-02CA-B9F7-8F30A301B230 name=Built-in Retina Display "
        "local=(0,0) 1440x900 logical=1440x900 native=2880x1800 scale=200.0% rotation=0 "
        "primary=true",
        "status=starting discovery=automatic protocol=1 display=awaiting-topology. Move through "
        "the configured Mac display edge.",
        "status=connected peer=trusted-public-key protocol=1 display=awaiting-topology",
        "status=desk-ready config=" + deskPath("a") +
            "; move away from the configured edge to arm transfer",
        "Device: " + macs.bId + " topology-generation=1",
        "Display: id=" + std::string(kStudioUuid) +
            " name=Studio Display local=(0,0) 2560x1440 logical=2560x1440 native=5120x2880 "
            "scale=200.0% rotation=0 primary=true",
        "status=local selected-display=" + std::string(kStudioUuid) + " route=5",
    };
    EXPECT_EQ(a.lines(), aStart);
    const auto bLines = b.lines();
    ASSERT_GE(bLines.size(), 4u);
    EXPECT_EQ(bLines[2], "status=starting discovery=manual-address protocol=1 "
                         "display=awaiting-topology. Move through the configured Mac display "
                         "edge.");
    EXPECT_EQ(bLines[bLines.size() - 4],
              "status=connected peer=trusted-public-key protocol=1 display=awaiting-topology");
    EXPECT_EQ(bLines[bLines.size() - 3], "Device: " + macs.aId + " topology-generation=1");
    EXPECT_EQ(bLines.back(), "status=local selected-display=37D8832A-2D66-02CA-B9F7-8F30A301B230 "
                             "route=1");

    // Heartbeats both ways, each with a measured round trip of a few pump periods.
    ASSERT_TRUE(stepUntil([&] { return ca.lastRttMs() > 0 && cb.lastRttMs() > 0; }, 1500));
    EXPECT_LE(ca.lastRttMs(), 4.0 * MacSessionController::kPumpPeriodMs);
    EXPECT_LE(cb.lastRttMs(), 4.0 * MacSessionController::kPumpPeriodMs);

    // The periodic line once the uptime reaches 5 s, then the discovery snapshot (connecting
    // side only).
    ASSERT_TRUE(stepUntil([&] { return nowMs() >= 5000; }, 5000));
    double rtt = 0;
    const auto aLines = a.lines();
    const auto line = periodic(aLines, &rtt);
    char figure[32];
    std::snprintf(figure, sizeof figure, "%.2f", rtt);
    EXPECT_EQ(line, "status=local peer=trusted-public-key discovery=automatic protocol=1 "
                    "display=5 topology-generation=1 events/s=0.0 capture-to-send-ms=0.000 "
                    "ack-rtt-ms=" +
                        std::string(figure) + " last-failure=none");
    EXPECT_EQ(aLines.back().rfind("discovery={", 0), 0u);
    EXPECT_NE(aLines.back().find(macs.bId), std::string::npos);
    const auto bPeriodic = periodic(b.lines(), &rtt);
    std::snprintf(figure, sizeof figure, "%.2f", rtt);
    EXPECT_EQ(bPeriodic, "status=local peer=trusted-public-key discovery=manual-address "
                         "protocol=1 display=1 topology-generation=1 events/s=0.0 "
                         "capture-to-send-ms=0.000 ack-rtt-ms=" +
                             std::string(figure) + " last-failure=none");
    EXPECT_EQ(b.lines().back(), bPeriodic);

    // The listening side falls silent right after its last answer.
    ASSERT_TRUE(stepUntil([&] { return ca.pendingHeartbeats() > 0; }, 1500));
    ASSERT_TRUE(stepUntil([&] { return ca.pendingHeartbeats() == 0; }, 100, 1));
    const auto answeredMs = nowMs();
    bFrozen = true;
    ASSERT_TRUE(stepUntil([&] { return nowMs() == answeredMs + 2990; }, 2990, 10, true));
    ASSERT_TRUE(stepUntil([&] { return nowMs() == answeredMs + 2999; }, 9, 1, true));
    EXPECT_TRUE(ca.isConnected());
    const auto mark = a.lines().size();
    step(1, true);
    EXPECT_FALSE(ca.isConnected());
    EXPECT_EQ(ca.lastFailure(), "heartbeat timeout");
    const auto failedMs = nowMs();
    const auto printed = a.linesSince(mark);
    ASSERT_FALSE(printed.empty());
    std::smatch m;
    static const std::regex reconnecting(
        R"(^status=reconnecting reason=heartbeat timeout retry-ms=([0-9]+); local control restored$)");
    ASSERT_TRUE(std::regex_match(printed[0], m, reconnecting)) << printed[0];
    const auto delay = std::stoull(m[1]);
    EXPECT_GE(delay, 250u * 85 / 100);
    EXPECT_LE(delay, 250u * 115 / 100);

    const auto firstStream = ca.sessionStream();
    // The next attempt starts exactly when the back-off has passed; the peer comes back.
    ASSERT_TRUE(stepUntil([&] { return ca.hasConnectingTicket(); }, 400, 1, true));
    EXPECT_EQ(nowMs() - failedMs, delay);
    bFrozen = false;
    ASSERT_TRUE(pacedUntil([&] { return ca.isConnected() && cb.isConnected(); }, 3000));
    EXPECT_EQ(ca.successfulConnections(), 2u);
    EXPECT_NE(ca.sessionStream(), firstStream);
    EXPECT_NE(ca.sessionStream(), 0u);
    EXPECT_EQ(cb.lastFailure(), "transport or heartbeat");
    ASSERT_TRUE(stepUntil([&] { return ca.remoteTopology() && cb.remoteTopology(); }, 1000));
    ASSERT_TRUE(stepUntil([&] { return a.snapshots.back().connected; }, 1000));
    EXPECT_EQ(a.snapshots.back().reconnectCount, 1u);
    EXPECT_EQ(a.snapshots.back().phase, ConnectionPhase::connected);
    EXPECT_EQ(a.snapshots.back().remoteGeneration, 1u);
    EXPECT_EQ(a.snapshots.back().displays.size(), 2u);
}

} // namespace
