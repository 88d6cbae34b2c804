/*
 * Turns the session's counters and latency means into the rates and delays a snapshot shows.
 * closeWindow starts the counts again, while the latency means keep running.
 */
#include "Session/SessionStatistics.hpp"

#include <algorithm>

double SessionStatistics::closeWindow(std::uint64_t nowMs, bool receiving) {
    const auto count = receiving ? receivedInput_ : sent_;
    const double elapsed = static_cast<double>(nowMs - lastStatusMs_) / 1000.0;
    // A window shorter than one second divides by one. For example, 12 events in 0.4 s give 12 per
    // second, and 50 in 5 s give 10.
    const double perSecond = static_cast<double>(count) / std::max(elapsed, 1.0);
    statsRate_ = perSecond;
    categoryRates_ = EventCategoryRates(categoryTotals_, elapsed);
    categoryTotals_ = EventCategoryTotals{};
    lastStatusMs_ = nowMs;
    sent_ = 0;
    receivedInput_ = 0;
    return perSecond;
}

void SessionStatistics::fill(SessionSnapshot& s) const {
    s.eventRates = categoryRates_;
    s.eventsPerSecond = statsRate_;
    s.captureToQueueMs = captureToQueue_.milliseconds;
    s.queueToSendMs = queueToSend_.milliseconds;
    s.sendDelayMs = s.captureToQueueMs + s.queueToSendMs;
    s.receiveToInjectMs = receiveToInject_.milliseconds;
}
