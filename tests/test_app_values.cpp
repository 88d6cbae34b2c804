// The application's value types: input statistics, connection phases, displays, file-transfer
// status and the idle session snapshot, with their strict JSON forms.
#include <gtest/gtest.h>

#include <limits>

#include "AppAPI/ConnectionPhase.hpp"
#include "AppAPI/EventCategoryRates.hpp"
#include "AppAPI/EventCategoryTotals.hpp"
#include "AppAPI/FileTransferStatus.hpp"
#include "AppAPI/L10n.hpp"
#include "AppAPI/LatencyMean.hpp"
#include "AppAPI/SessionDisplay.hpp"
#include "AppAPI/SessionSnapshot.hpp"

namespace {

// A parse failure is recorded as a test failure, and a default Value is returned so the caller's
// checks still run.
json::Value parsed(std::string_view text) {
    auto v = json::parse(text, 65536);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

TEST(EventCategoryTotals, CountsCapturedInputAndFrameTypesByCategory) {
    EventCategoryTotals t;
    // Each captured variant adds one to its own category.
    t.count(CapturedInput{captured::Move{1, 2, 3, 4}});
    t.count(CapturedInput{captured::Button{0, true}});
    t.count(CapturedInput{captured::Scroll{65536, 0}});
    t.count(CapturedInput{captured::Key{4, 0, true}});
    EXPECT_EQ(t, (EventCategoryTotals{1, 1, 1, 1}));

    EventCategoryTotals frames;
    // Of types 0 to 20, only 1 to 6 count: two pointer, one buttons, one scrolling and two
    // keyboard, six in all.
    for (std::uint16_t type = 0; type <= 20; ++type)
        frames.count(type); // 0 and 7 to 20 are not input
    EXPECT_EQ(frames, (EventCategoryTotals{2, 1, 1, 2}));
}

TEST(EventCategoryRates, DivideByTheWindowButNeverByLessThanAMillisecond) {
    const EventCategoryTotals totals{10, 4, 2, 1};
    // Each total is divided by the window in seconds, and the window is never taken as less than
    // 0.001 s: 10 over 0.0 gives 10 / 0.001 = 10000, and -1.0 is clamped the same way.
    EXPECT_EQ(EventCategoryRates(totals, 2.0), (EventCategoryRates{5, 2, 1, 0.5}));
    EXPECT_EQ(EventCategoryRates(totals, 0.0), (EventCategoryRates{10000, 4000, 2000, 1000}));
    EXPECT_EQ(EventCategoryRates(totals, -1.0), EventCategoryRates(totals, 0.001));
}

TEST(EventCategoryRates, JsonHasExactlyTheFourKeysInOrder) {
    const EventCategoryRates rates{12.5, 0.25, 3, 0};
    const std::string text = json::write(rates.toJson(), json::Form::Compact);
    // The key order is fixed, and whole doubles are written with ".0".
    EXPECT_EQ(text, R"({"pointer":12.5,"buttons":0.25,"scrolling":3.0,"keyboard":0.0})");
    EXPECT_EQ(EventCategoryRates::fromJson(parsed(text)).value(), rates);
    // Whole numbers are numbers too.
    EXPECT_EQ(EventCategoryRates::fromJson(
                  parsed(R"({"pointer":1,"buttons":2,"scrolling":3,"keyboard":4})"))
                  .value(),
              (EventCategoryRates{1, 2, 3, 4}));

    struct Case {
        const char* why;
        const char* text;
    };
    // Refused: a renamed key, an extra key, a missing key, a number given as a string, and an
    // array.
    const Case refused[] = {
        {"a key of another name", R"({"pointer":1,"buttons":2,"scrolling":3,"keys":4})"},
        {"an extra key", R"({"pointer":1,"buttons":2,"scrolling":3,"keyboard":4,"x":0})"},
        {"a missing key", R"({"pointer":1,"buttons":2,"scrolling":3})"},
        {"a number as text", R"({"pointer":"1","buttons":2,"scrolling":3,"keyboard":4})"},
        {"not an object", "[1,2,3,4]"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(EventCategoryRates::fromJson(parsed(c.text)));
    }
}

TEST(EventCategoryTotals, JsonRoundTripAndStrictCounters) {
    const EventCategoryTotals totals{1, 2, 3, std::numeric_limits<std::uint64_t>::max()};
    // The maximum uint64 survives the round trip through a Value.
    EXPECT_EQ(EventCategoryTotals::fromJson(totals.toJson()).value(), totals);
    EXPECT_EQ(json::write(EventCategoryTotals{1, 2, 3, 4}.toJson(), json::Form::Compact),
              R"({"pointer":1,"buttons":2,"scrolling":3,"keyboard":4})");
    EXPECT_FALSE(EventCategoryTotals::fromJson(
        parsed(R"({"pointer":1,"buttons":2,"scrolling":3,"keyboard":4,"moves":0})")));
    // Counters must be non-negative whole numbers, so -1 and 1.5 are refused.
    EXPECT_FALSE(EventCategoryTotals::fromJson(
        parsed(R"({"pointer":-1,"buttons":2,"scrolling":3,"keyboard":4})")));
    EXPECT_FALSE(EventCategoryTotals::fromJson(
        parsed(R"({"pointer":1.5,"buttons":2,"scrolling":3,"keyboard":4})")));
}

TEST(LatencyMean, RunningMeanInFractionsOfAMillisecond) {
    LatencyMean mean;
    // Times are in nanoseconds: 1,250,000 − 1,000,000 = 250,000 ns = 0.25 ms, and the mean of 0.25
    // and 0.75 is 0.5.
    mean.add(1'000'000, 1'250'000); // 0.25 ms: a whole-millisecond division would make it 0
    mean.add(2'000'000, 2'750'000); // 0.75 ms
    EXPECT_EQ(mean.samples, 2u);
    EXPECT_DOUBLE_EQ(mean.milliseconds, 0.5);

    const LatencyMean before = mean;
    // A zero start, and an end before the start, are both ignored without changing the count or
    // the mean.
    mean.add(0, 5'000'000);         // no start
    mean.add(9'000'000, 8'000'000); // ends before it starts
    EXPECT_EQ(mean, before);
    mean.add(7'000'000, 7'000'000); // zero latency counts
    EXPECT_EQ(mean.samples, 3u);
    // A zero sample is counted: (0.25 + 0.75 + 0) / 3 = 1/3.
    EXPECT_DOUBLE_EQ(mean.milliseconds, 1.0 / 3.0);

    // Once the sample count is at its maximum, further samples are dropped instead of overflowing,
    // and the mean stays at 2.0.
    LatencyMean full{std::numeric_limits<std::uint64_t>::max(), 2.0};
    full.add(1, 100'000'001);
    EXPECT_EQ(full, (LatencyMean{std::numeric_limits<std::uint64_t>::max(), 2.0}));
}

TEST(ConnectionPhase, FromEveryAttemptPhaseByte) {
    // Bytes 1 to 8 map to phases, and every other byte to offline.
    for (int byte = 0; byte <= 255; ++byte) {
        SCOPED_TRACE(byte);
        ConnectionPhase want = ConnectionPhase::offline;
        switch (byte) {
        case 1:
            want = ConnectionPhase::discovering;
            break;
        case 2:
            want = ConnectionPhase::pairing;
            break;
        case 3:
            want = ConnectionPhase::connecting;
            break;
        case 4:
            want = ConnectionPhase::authenticating;
            break;
        case 5:
            want = ConnectionPhase::connected;
            break;
        case 6:
            want = ConnectionPhase::reconnecting;
            break;
        case 7:
            want = ConnectionPhase::authenticationFailed;
            break;
        case 8:
            want = ConnectionPhase::incompatibleVersion;
            break;
        default:
            break;
        }
        EXPECT_EQ(connectionPhase(static_cast<std::uint8_t>(byte)), want);
    }
}

TEST(ConnectionPhase, RawValuesAreTheCaseNames) {
    const std::pair<ConnectionPhase, const char*> names[] = {
        {ConnectionPhase::offline, "offline"},
        {ConnectionPhase::discovering, "discovering"},
        {ConnectionPhase::pairing, "pairing"},
        {ConnectionPhase::connecting, "connecting"},
        {ConnectionPhase::authenticating, "authenticating"},
        {ConnectionPhase::connected, "connected"},
        {ConnectionPhase::reconnecting, "reconnecting"},
        {ConnectionPhase::authenticationFailed, "authenticationFailed"},
        {ConnectionPhase::incompatibleVersion, "incompatibleVersion"},
    };
    for (const auto& [phase, name] : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(rawValue(phase), name);
        EXPECT_EQ(json::write(toJson(phase), json::Form::Compact), "\"" + std::string(name) + "\"");
        EXPECT_EQ(connectionPhaseFromJson(toJson(phase)).value(), phase);
    }
    // Parsing is exact and case-sensitive: other casing, an empty string, a number, null and a
    // snake-case name are all refused.
    for (const char* text : {R"("Offline")", R"("")", "3", "null", R"("authentication_failed")"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(connectionPhaseFromJson(parsed(text)));
    }
}

TEST(ConnectionPhase, TitlesInPolishAreTheKeys) {
    L10n::set_language("pl");
    EXPECT_EQ(title(ConnectionPhase::offline), "Offline — sterowanie lokalne");
    EXPECT_EQ(title(ConnectionPhase::incompatibleVersion),
              "Niezgodna wersja — zaktualizuj oba urządzenia");
    // Every phase in kConnectionPhases has a title that is not empty.
    for (ConnectionPhase phase : kConnectionPhases)
        EXPECT_FALSE(title(phase).empty());
}

// Shared by the display test and the snapshot equality test.
const SessionDisplay kDisplay{"A1B2", "cg:1", "Studio", 1512, 982, 3024, 1964, 2000, true, false};

TEST(SessionDisplay, IdAndJsonWithEveryMemberRequired) {
    // id() joins deviceID and displayID with no separator and no trimming: " a " + "/b/" gives " a
    // //b/".
    EXPECT_EQ((SessionDisplay{" a ", "/b/", "", 0, 0, 0, 0, 0, false, false}).id(), " a //b/");
    const std::string text = kDisplay.encode();
    const json::Value full = kDisplay.toJson();
    EXPECT_EQ(text, R"({"deviceID":"A1B2","displayID":"cg:1","name":"Studio","logicalWidth":1512,)"
                    R"("logicalHeight":982,"nativeWidth":3024,"nativeHeight":1964,)"
                    R"("scaleMilli":2000,"primary":true,"local":false})");
    EXPECT_EQ(SessionDisplay::decode(text).value(), kDisplay);

    // Each member is left out in turn, and every object missing one member is refused.
    for (const char* key : {"deviceID", "displayID", "name", "logicalWidth", "logicalHeight",
                            "nativeWidth", "nativeHeight", "scaleMilli", "primary", "local"}) {
        SCOPED_TRACE(key);
        json::Value without = json::Value::object();
        for (const json::Member& m : full.members())
            if (std::string_view(m.key.data(), m.key.size()) != key)
                without.add(std::string_view(m.key.data(), m.key.size()), m.value);
        EXPECT_FALSE(SessionDisplay::fromJson(without));
    }
    // A logicalWidth of 4294967296, one past the largest uint32, is refused.
    EXPECT_FALSE(SessionDisplay::decode(R"({"deviceID":"A","displayID":"1","name":"n",)"
                                        R"("logicalWidth":4294967296,"logicalHeight":1,)"
                                        R"("nativeWidth":1,"nativeHeight":1,"scaleMilli":1,)"
                                        R"("primary":true,"local":true})"));
}

TEST(FileTransferStatus, DecodesTheCoreStatusWithEveryKeyRequired) {
    const auto status = FileTransferStatus::decode(
        R"({"phase":"sending","name":"a.txt","id":"t1","total":2147483648,"moved":0})");
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (FileTransferStatus{"sending", "a.txt", "t1", 2147483648u, 0}));

    // Refused: a missing phase, a negative total, a null count, and text cut off before its
    // closing brace.
    const char* refused[] = {
        R"({"name":"a","id":"t","total":1,"moved":0})",
        R"({"phase":"idle","name":"a","id":"t","total":-1,"moved":0})",
        R"({"phase":"idle","name":"a","id":"t","total":1,"moved":null})",
        R"({"phase":"idle","name":"a","id":"t","total":1,"moved":0)",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(FileTransferStatus::decode(text));
    }
}

TEST(SessionSnapshot, IdleValues) {
    L10n::set_language("pl");
    const SessionSnapshot idle;
    EXPECT_FALSE(idle.files);
    EXPECT_EQ(idle.clipboardStatus, "Brak aktywnego połączenia");
    EXPECT_EQ(idle.phase, ConnectionPhase::offline);
    EXPECT_FALSE(idle.connected || idle.remote || idle.deskReady || idle.receiving ||
                 idle.bidirectional);
    EXPECT_EQ(idle.selectedDisplay, "");
    EXPECT_EQ(idle.lastError, "");
    for (double figure : {idle.eventsPerSecond, idle.sendDelayMs, idle.rttMs, idle.captureToQueueMs,
                          idle.queueToSendMs, idle.receiveToInjectMs})
        EXPECT_EQ(figure, 0.0);
    EXPECT_EQ(idle.reconnectCount, 0u);
    EXPECT_EQ(idle.eventRates, (EventCategoryRates{0, 0, 0, 0}));
    EXPECT_EQ(idle.localGeneration, 0u);
    EXPECT_EQ(idle.remoteGeneration, 0u);
    EXPECT_TRUE(idle.displays.empty());
    EXPECT_FALSE(idle.deskJSON);
}

TEST(SessionSnapshot, EveryMemberTakesPartInEquality) {
    const SessionSnapshot idle;
    // Starts from a default snapshot, applies one change, and reports whether equality notices it.
    auto differs = [&](auto change) {
        SessionSnapshot s;
        change(s);
        return !(s == idle);
    };
    EXPECT_TRUE(differs([](SessionSnapshot& s) { s.eventRates.keyboard = 0.5; }));
    EXPECT_TRUE(differs([](SessionSnapshot& s) { s.receiveToInjectMs = 0.001; }));
    EXPECT_TRUE(differs([](SessionSnapshot& s) {
        s.files = FileTransferStatus{"idle", "", "", 0, 0};
    }));
    // An empty deskJSON string differs from no deskJSON at all.
    EXPECT_TRUE(differs([](SessionSnapshot& s) { s.deskJSON = ""; }));
    EXPECT_TRUE(differs([](SessionSnapshot& s) { s.displays.push_back(kDisplay); }));
    EXPECT_TRUE(differs([](SessionSnapshot& s) { s.remoteGeneration = 1; }));
    // With no change, the snapshot still compares equal to the idle one.
    EXPECT_FALSE(differs([](SessionSnapshot&) {}));
}

} // namespace
