// The session's figures: input forwarded and injected per statistics window, by category, and
// the running latency means from capture to queue, queue to send and receipt to injection.
#pragma once

#include <cstdint>

#include "AppAPI/CapturedInput.hpp"
#include "AppAPI/EventCategoryRates.hpp"
#include "AppAPI/EventCategoryTotals.hpp"
#include "AppAPI/LatencyMean.hpp"
#include "AppAPI/SessionSnapshot.hpp"

class SessionStatistics {
public:
    static constexpr std::uint64_t kWindowMs = 5000;

    // One input frame sent: when it was captured, queued and handed to the connection.
    void inputSent(std::uint64_t captureNs, std::uint64_t queueNs, std::uint64_t sentNs) {
        ++sent_;
        captureToQueue_.add(captureNs, queueNs);
        queueToSend_.add(queueNs, sentNs);
    }
    // Captured input forwarded to the peer.
    void forwarded(const CapturedInput& input) { categoryTotals_.count(input); }
    // Input of the peer injected here.
    void injected(std::uint16_t eventType, std::uint64_t receivedNs, std::uint64_t injectedNs) {
        ++receivedInput_;
        categoryTotals_.count(eventType);
        receiveToInject_.add(receivedNs, injectedNs);
    }

    bool windowDue(std::uint64_t nowMs) const { return nowMs - lastStatusMs_ >= kWindowMs; }
    // Ends the window: the events per second it saw (injected ones while receiving, else sent
    // ones), and the category rates; the counts start again.
    double closeWindow(std::uint64_t nowMs, bool receiving);
    // Capture to send, in milliseconds.
    double sendDelayMs() const { return captureToQueue_.milliseconds + queueToSend_.milliseconds; }
    // The figures a snapshot shows.
    void fill(SessionSnapshot& snapshot) const;

private:
    std::uint64_t lastStatusMs_ = 0;
    std::uint64_t receivedInput_ = 0;
    std::uint64_t sent_ = 0;
    double statsRate_ = 0;
    EventCategoryTotals categoryTotals_{};
    EventCategoryRates categoryRates_{};
    LatencyMean captureToQueue_{};
    LatencyMean queueToSend_{};
    LatencyMean receiveToInject_{};
};
