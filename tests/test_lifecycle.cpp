/*
 * Tests the reconnect lifecycle through its C++ class and its C handle API. Each start hands out
 * an attempt id, and results count only for the current id. A failure schedules a retry after a
 * doubling, jittered delay, and acknowledgements after connecting clear the failure count and feed
 * a heartbeat time-out. Network changes and cancels take fresh ids, so late results of an
 * abandoned attempt are ignored. Zero-skipping counters, policy checks, null handles and the
 * mapping of connection errors to failure phases are covered too.
 */
#include <gtest/gtest.h>

#include <memory>

#include "connection_status.hpp"
#include "lifecycle.hpp"
#include "pontivex.h"
#include "transport.hpp"
#include "wrapping.hpp"

namespace {

// Lets each Handle free its lifecycle through px_lifecycle_free when it leaves scope.
struct Free {
    void operator()(PxLifecycle* l) const { px_lifecycle_free(l); }
};
using Handle = std::unique_ptr<PxLifecycle, Free>;

TEST(Lifecycle, FirstAttemptAndItsBackOff) {
    Handle l(px_lifecycle_new());
    ASSERT_TRUE(l);
    // An idle lifecycle starts at once, handing out the first id, 1.
    EXPECT_EQ(px_lifecycle_start(l.get(), 0), 1u);
    EXPECT_EQ(px_lifecycle_start(l.get(), 0), 0u) << "already connecting";
    EXPECT_EQ(px_lifecycle_connected(l.get(), 2, 5), 0) << "not the current attempt";
    // (1103515245 + 12345) mod 31 = 6: jitter 91 %, 250 * 91 / 100 = 227.
    EXPECT_EQ(px_lifecycle_failed(l.get(), 1, 1000), 227u);
    EXPECT_EQ(px_lifecycle_failed(l.get(), 1, 1000), 0u) << "already waiting";
    // The retry time is the failure time plus the delay, 1000 + 227 = 1227, and any earlier start
    // is refused with 0.
    EXPECT_EQ(px_lifecycle_start(l.get(), 1226), 0u) << "before the retry time";
    EXPECT_EQ(px_lifecycle_start(l.get(), 1227), 2u);
}

TEST(Lifecycle, BackOffDoublesToTheCapWithinJitterBounds) {
    // Capped bases 250, 500, 1000, 2000, 4000, then 8000; every delay within 85..115 % of its
    // base and never above 8000.
    const std::uint64_t bases[] = {250, 500, 1000, 2000, 4000, 8000, 8000, 8000};
    lifecycle::Lifecycle l;
    std::uint64_t now = 0;
    for (std::uint64_t base : bases) {
        const auto id = l.start(now);
        ASSERT_NE(id, 0u);
        const auto delay = l.failed(id, now);
        SCOPED_TRACE(id);
        EXPECT_EQ(delay, std::min<std::uint64_t>(base * lifecycle::jitter_percent(id) / 100, 8000));
        EXPECT_GE(delay, base * 85 / 100);
        EXPECT_LE(delay, std::min<std::uint64_t>(base * 115 / 100, 8000));
        // Advancing the clock by each delay puts every start exactly at its retry time, so no
        // start is refused.
        now += delay;
    }
    // For the first 199 ids the jitter stays between 85 and 115 percent.
    for (std::uint64_t id = 1; id < 200; ++id) {
        EXPECT_GE(lifecycle::jitter_percent(id), 85u);
        EXPECT_LE(lifecycle::jitter_percent(id), 115u);
    }
}

TEST(Lifecycle, JitterAboveAndBelowAtTheCap) {
    lifecycle::Lifecycle l;
    std::uint64_t now = 0;
    bool above = false, below = false;
    for (int failure = 0; failure < 30; ++failure) {
        const auto id = l.start(now);
        const auto delay = l.failed(id, now);
        now += delay;
        if (failure < 5) continue; // from the sixth failure on the base stays at 8000
        const auto jitter = lifecycle::jitter_percent(id);
        SCOPED_TRACE(id);
        // The cap applies after the jitter, so any jitter of 100 or more gives 8000 and a lower
        // one gives 8000 * jitter / 100.
        EXPECT_EQ(delay, jitter >= 100 ? 8000u : 8000 * jitter / 100);
        above |= jitter > 100;
        below |= jitter < 100;
    }
    // Thirty failures must show jitter on both sides of 100 while the base is capped.
    EXPECT_TRUE(above && below);
}

TEST(Lifecycle, AcknowledgementsHeartbeatAndStability) {
    lifecycle::Lifecycle l;
    auto id = l.start(0);
    // The failed first attempt leaves one failure on the count, and connecting alone does not
    // clear it.
    l.failed(id, 0);
    id = l.start(100000);
    ASSERT_TRUE(l.connected(id, 100000));
    EXPECT_EQ(l.failures(), 1u);
    EXPECT_TRUE(l.acknowledged(id, 109999));
    EXPECT_EQ(l.failures(), 1u) << "9999 ms after connecting keeps the count";
    EXPECT_TRUE(l.acknowledged(id, 110000));
    EXPECT_EQ(l.failures(), 0u) << "10000 ms clears it";
    // Expiry counts from the last acknowledgement, at 110000, not from the connection.
    EXPECT_FALSE(l.expired(112999));
    EXPECT_TRUE(l.expired(113000)) << "3000 ms after the last acknowledgement";
    EXPECT_FALSE(l.expired(50)) << "a clock behind the acknowledgement is no time-out";
    // An acknowledgement for an id other than the current attempt is refused.
    EXPECT_FALSE(l.acknowledged(id + 1, 113000));
}

TEST(Lifecycle, NetworkChangeAbandonsTheAttempt) {
    Handle l(px_lifecycle_new());
    const auto id = px_lifecycle_start(l.get(), 0);
    px_lifecycle_network_changed(l.get(), 0);
    EXPECT_EQ(px_lifecycle_connected(l.get(), id, 10), 0) << "late result of the old attempt";
    EXPECT_EQ(px_lifecycle_failed(l.get(), id, 10), 0u);
    // Backed off with the old id's jitter (227 ms for id 1), waiting under a fresh id.
    EXPECT_EQ(px_lifecycle_start(l.get(), 226), 0u);
    EXPECT_EQ(px_lifecycle_start(l.get(), 227), 3u) << "the fresh id 2 is held by nobody";

    // Waiting: only a fresh id, the retry time stays.
    const auto delay = px_lifecycle_failed(l.get(), 3, 1000);
    px_lifecycle_network_changed(l.get(), 1000);
    EXPECT_EQ(px_lifecycle_start(l.get(), 1000 + delay - 1), 0u);
    // The network change took id 4, so the next start returns 5.
    EXPECT_EQ(px_lifecycle_start(l.get(), 1000 + delay), 5u);
}

TEST(Lifecycle, CancelTakesIdsAndRetryTimesSaturate) {
    lifecycle::Lifecycle l;
    // Each cancel takes an id, so three cancels use 1 to 3 and the first start returns 4.
    for (int i = 0; i < 3; ++i)
        l.cancel();
    EXPECT_EQ(l.start(0), 4u);
    l.failed(4, 0);
    // Cancelling while waiting returns the new id, clears the failure count and drops the retry
    // time.
    EXPECT_EQ(l.cancel(), 5u);
    EXPECT_EQ(l.failures(), 0u);
    EXPECT_EQ(l.start(0), 6u) << "idle again: starts at once";

    lifecycle::Lifecycle late;
    const auto id = late.start(0);
    // The retry time would pass UINT64_MAX and is held there, so only a start at UINT64_MAX
    // proceeds.
    const auto delay = late.failed(id, UINT64_MAX - 10);
    EXPECT_GT(delay, 0u);
    EXPECT_EQ(late.start(UINT64_MAX - 1), 0u);
    EXPECT_NE(late.start(UINT64_MAX), 0u) << "retry time saturated at the clock's end";
}

TEST(Lifecycle, CountersSkipZero) {
    // A counter wraps from UINT64_MAX to 1, never yielding 0, which start returns as its refusal.
    EXPECT_EQ(px::next_nonzero(UINT64_MAX), 1u);
    EXPECT_EQ(px::next_nonzero(0), 1u);
    EXPECT_EQ(px::next_nonzero(41), 42u);
}

TEST(LifecycleDeathTest, InvalidPolicyStopsTheProcess) {
    // The policy fields are initial_ms, maximum_ms and heartbeat_timeout_ms, in the order the
    // assertion texts show. Each invalid field aborts construction.
    EXPECT_DEATH(lifecycle::Lifecycle({0, 10, 10}), "initial_ms > 0");
    EXPECT_DEATH(lifecycle::Lifecycle({10, 5, 10}), "maximum_ms >= initial_ms");
    EXPECT_DEATH(lifecycle::Lifecycle({10, 10, 0}), "heartbeat_timeout_ms > 0");
}

TEST(Lifecycle, NullHandles) {
    // Every entry point accepts a null handle, returning 0 or doing nothing.
    EXPECT_EQ(px_lifecycle_start(nullptr, 0), 0u);
    EXPECT_EQ(px_lifecycle_connected(nullptr, 1, 0), 0);
    EXPECT_EQ(px_lifecycle_acknowledged(nullptr, 1, 0), 0);
    EXPECT_EQ(px_lifecycle_expired(nullptr, 0), 0);
    EXPECT_EQ(px_lifecycle_failed(nullptr, 1, 0), 0u);
    px_lifecycle_network_changed(nullptr, 0);
    px_lifecycle_free(nullptr);
}

TEST(ConnectionStatus, FailurePhases) {
    using connection_status::ConnectionPhase;
    struct Case {
        const char* why;
        px::Error error;
        std::uint8_t phase;
    };
    // Phase 8 follows only from Cause::NoCommonProtocol, whatever the kind or text. The same text
    // without that cause gives 7, like the trust failures, while timeouts and refusals give 0.
    const Case cases[] = {
        {"no common ALPN id",
         {px::ErrorKind::InvalidData, std::string(transport::kNoCommonProtocol),
          px::Cause::NoCommonProtocol},
         8},
        {"the cause decides, not the kind",
         {px::ErrorKind::Other, "", px::Cause::NoCommonProtocol},
         8},
        {"the text alone is no cause",
         {px::ErrorKind::InvalidData, std::string(transport::kNoCommonProtocol)},
         7},
        {"identity rejected",
         {px::ErrorKind::PermissionDenied, "identity or trust operation rejected"},
         7},
        {"certificate verify failed", {px::ErrorKind::InvalidData, "certificate verify failed"}, 7},
        {"timed out", {px::ErrorKind::TimedOut, "connect timed out"}, 0},
        {"refused", {px::ErrorKind::ConnectionAborted, "connection refused"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(ConnectionPhase::failure(c.error), c.phase);
    }
}

} // namespace
