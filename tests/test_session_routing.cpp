// Input routing and reverse input between two session controllers over real loopback TLS, each
// with its own simulated desktop: what A's tap captures reaches B's applications exactly once, in
// order and stamped with its capture time, only while the pointer is on B; nothing stays held on
// B when the connection ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "session_pair_fixture.hpp"

namespace {

using namespace session_fixture;
using platform::EventType;

std::vector<Bytes> ofType(const std::vector<Bytes>& frames, std::uint16_t type) {
    std::vector<Bytes> out;
    for (const auto& f : frames)
        if (frameType(f) == type) out.push_back(f);
    return out;
}

std::int32_t payload32(const Bytes& f, std::size_t at) {
    return static_cast<std::int32_t>((std::uint32_t{f[at]} << 24) |
                                     (std::uint32_t{f[at + 1]} << 16) |
                                     (std::uint32_t{f[at + 2]} << 8) | f[at + 3]);
}

class InputRouting : public SessionPairTest {
protected:
    // Moves A's pointer onto B's display without waiting for B's answer.
    void crossWithoutAnswer() {
        a.desk.events.setCursorLocation({720, 450});
        move(a, -10, 0);
        for (int i = 0; i < 80 && !a.controller->tap()->isRemoteActive(); ++i)
            a.desk.events.userMove(a.desk.events.cursorLocation().x < 1430 ? 10 : 1, 0), step(0);
    }
};

TEST_F(InputRouting, AKeystrokeReachesThePeerOnceInOrderWithItsCaptureTime) {
    ASSERT_TRUE(connectPair());

    // While A is local the key stays with A's applications and nothing goes to B.
    clearSeen();
    key(a, kKeyCodeA, true);
    key(a, kKeyCodeA, false);
    settle();
    EXPECT_EQ(keys(a, false).size(), 2u);
    EXPECT_TRUE(keys(b, true).empty());
    EXPECT_TRUE(ofType(frames(b), PX_FRAME_KEY).empty());

    ASSERT_TRUE(crossRight());
    ASSERT_TRUE(a.controller->tap()->isRemoteActive());
    const auto aLines = a.lines();
    EXPECT_NE(std::find(aLines.begin(), aLines.end(),
                        std::string("status=remote display=") + kStudioUuid),
              aLines.end());
    settle();
    clearSeen();

    const auto downNs = clock.nowNs();
    key(a, kKeyCodeA, true);
    step(3);
    const auto upNs = clock.nowNs();
    key(a, kKeyCodeA, false);
    ASSERT_TRUE(stepUntil([&] { return keys(b, true).size() >= 2; }, 200));
    settle();

    // Swallowed by A's tap, injected on B once each, down before up.
    EXPECT_TRUE(keys(a, false).empty());
    const auto injected = keys(b, true);
    ASSERT_EQ(injected.size(), 2u);
    EXPECT_EQ(injected[0].type, EventType::KeyDown);
    EXPECT_EQ(injected[1].type, EventType::KeyUp);
    EXPECT_EQ(injected[0].keyCode, kKeyCodeA);
    const auto sent = ofType(frames(b), PX_FRAME_KEY);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(frameTimestamp(sent[0]), downNs);
    EXPECT_EQ(frameTimestamp(sent[1]), upNs);
    EXPECT_LT(frameSequence(sent[0]), frameSequence(sent[1]));
}

TEST_F(InputRouting, AKeyHeldAtADisconnectIsReleasedOnThePeer) {
    ASSERT_TRUE(connectPair());
    ASSERT_TRUE(crossRight());
    settle();
    clearSeen();

    a.desk.events.userKey(kKeyCodeA, true);
    ASSERT_TRUE(stepUntil([&] { return keys(b, true).size() == 1; }, 200));
    EXPECT_FALSE(b.controller->injector().isClear());

    {
        platform::RunLoop::Binding binding(a.loop);
        a.controller->disconnect("test disconnect");
    }
    ASSERT_TRUE(stepUntil([&] { return keys(b, true).size() == 2; }, 500));
    EXPECT_EQ(keys(b, true)[1].type, EventType::KeyUp);
    EXPECT_TRUE(b.controller->injector().isClear());
    // Control is back on A: its cursor shows and its keys reach its own applications.
    EXPECT_FALSE(a.controller->tap()->isRemoteActive());
}

TEST_F(InputRouting, ButtonsAndScrollingGoOutOnlyWhileRemoteAndOnlyWhatThePeerCanTake) {
    ASSERT_TRUE(connectPair());
    a.desk.events.userButton(0, true);
    a.desk.events.userButton(0, false);
    a.desk.events.userScroll(2, 0);
    settle();
    EXPECT_TRUE(ofType(frames(b), PX_FRAME_BUTTON).empty());
    EXPECT_TRUE(ofType(frames(b), PX_FRAME_SCROLL).empty());

    ASSERT_TRUE(crossRight());
    settle();
    clearSeen();
    // Left, right and middle arrive as 1 to 3; a fourth button stays here.
    for (std::int64_t number : {0, 1, 2, 3}) {
        a.desk.events.userButton(number, true);
        a.desk.events.userButton(number, false);
    }
    // A little trackpad scrolling: nothing until the kept remainder makes one wheel unit.
    for (int i = 0; i < 3; ++i)
        a.desk.events.userScroll(0.004, 0);
    settle();

    const auto buttons = ofType(frames(b), PX_FRAME_BUTTON);
    ASSERT_EQ(buttons.size(), 6u);
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        EXPECT_EQ(buttons[i][PX_EVENT_BUTTON_NUMBER_OFFSET], i / 2 + 1) << i;
        EXPECT_EQ(buttons[i][PX_EVENT_BUTTON_PRESSED_OFFSET], i % 2 == 0 ? 1 : 0) << i;
    }
    const auto scrolls = ofType(frames(b), PX_FRAME_SCROLL);
    ASSERT_EQ(scrolls.size(), 1u);
    EXPECT_EQ(std::abs(payload32(scrolls[0], PX_EVENT_SCROLL_VERTICAL_OFFSET)), 1);
    EXPECT_EQ(payload32(scrolls[0], PX_EVENT_SCROLL_HORIZONTAL_OFFSET), 0);
    EXPECT_TRUE(b.controller->injector().isClear());
    EXPECT_TRUE(b.controller->isConnected());
}

TEST_F(InputRouting, AnAutoRepeatedKeyIsPressedAgainAndReleasedOnce) {
    ASSERT_TRUE(connectPair());
    ASSERT_TRUE(crossRight());
    settle();
    clearSeen();
    key(a, kKeyCodeA, true);
    key(a, kKeyCodeA, true, true);
    key(a, kKeyCodeA, true, true);
    key(a, kKeyCodeA, false);
    settle();
    const auto sent = ofType(frames(b), PX_FRAME_KEY);
    ASSERT_EQ(sent.size(), 4u);
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(sent[i][PX_EVENT_KEY_PRESSED_OFFSET], i < 3 ? 1 : 0) << i;
    EXPECT_TRUE(b.controller->injector().isClear());
}

TEST_F(InputRouting, InputHeldDuringTheHandShakeIsReplayedInOrderWithItsCaptureTimes) {
    ASSERT_TRUE(connectPair());
    crossWithoutAnswer();
    ASSERT_TRUE(a.controller->tap()->isRemoteActive());
    clearSeen();
    std::vector<std::uint64_t> captured;
    for (bool down : {true, false, true, false}) {
        captured.push_back(clock.nowNs());
        key(a, kKeyCodeA, down);
        clock.advanceMs(1);
    }
    EXPECT_TRUE(ofType(frames(b), PX_FRAME_KEY).empty());
    ASSERT_TRUE(stepUntil([&] { return keys(b, true).size() == 4; }, 500));
    settle();
    const auto sent = ofType(frames(b), PX_FRAME_KEY);
    ASSERT_EQ(sent.size(), 4u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(frameTimestamp(sent[i]), captured[i]) << i;
        EXPECT_EQ(sent[i][PX_EVENT_KEY_PRESSED_OFFSET], i % 2 == 0 ? 1 : 0) << i;
        if (i > 0) {
            EXPECT_GT(frameSequence(sent[i]), frameSequence(sent[i - 1]));
        }
    }
    EXPECT_TRUE(keys(a, false).empty());
}

// The hold during a hand-over keeps at most 128 captured events; one more ends the connection.
class HandOverHold : public InputRouting, public ::testing::WithParamInterface<int> {};

TEST_P(HandOverHold, IsBounded) {
    const int held = GetParam();
    ASSERT_TRUE(connectPair());
    bFrozen = true; // the selection request stays unanswered
    crossWithoutAnswer();
    ASSERT_TRUE(a.controller->tap()->isRemoteActive());
    for (int i = 0; i < held; ++i)
        key(a, kKeyCodeA, i % 2 == 0);
    EXPECT_EQ(a.controller->isConnected(), held == 128);
    EXPECT_EQ(a.controller->lastFailure(),
              held == 128 ? "none" : "cursor transition input queue full");
    bFrozen = false;
}
INSTANTIATE_TEST_SUITE_P(InputRouting, HandOverHold, ::testing::Values(128, 129));

// A motion event's position comes from outside; one that is not a finite pixel position in the
// core's range neither crosses nor ends the connection, and cannot wrap onto the edge.
TEST_F(InputRouting, LocalMotionOutsideTheCoordinateRangeNeverCrosses) {
    ASSERT_TRUE(connectPair());
    a.desk.events.setCursorLocation({720, 450});
    move(a, -10, 0);
    move(a, 10, 0);
    const double wrapsOntoTheEdge = 4294967296.0 + 1439.0;
    const double infinity = std::numeric_limits<double>::infinity();
    for (double x : {std::nan(""), infinity, -infinity, wrapsOntoTheEdge, -wrapsOntoTheEdge, 3e9}) {
        SCOPED_TRACE(x);
        auto event = a.desk.events.createMouseEvent(nullptr, EventType::MouseMoved, {x, 450}, 0);
        event->setReal(platform::EventField::MouseDeltaX, 5);
        a.desk.events.userPost(std::move(event));
        settle();
        EXPECT_FALSE(a.controller->tap()->isRemoteActive());
        EXPECT_TRUE(ofType(frames(b), PX_FRAME_DISPLAY_SELECTION).empty());
        EXPECT_TRUE(a.controller->isConnected());
    }
    // A real position at the edge still crosses.
    ASSERT_TRUE(crossRight());
}

// Frames A sends by hand reach B's reverse input: checked against B's selection and injected
// only inside it.
struct ReverseCase {
    const char* name;
    bool crossFirst;
    // The frame, given A's stream, its next sequence number and the lease of B's selection.
    std::function<Bytes(std::uint64_t stream, std::uint64_t sequence, std::uint64_t lease)> frame;
    const char* failure; // B's disconnect reason, or "none" when B stays connected
};

Bytes event(std::uint64_t stream, std::uint64_t sequence, std::uint16_t type, std::uint32_t first,
            std::uint32_t second = 0, std::uint32_t third = 0) {
    Bytes frame(64);
    const auto n = px_encode_event(stream, sequence, 1, type, first, second, third, frame.data(),
                                   frame.size());
    frame.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return frame;
}
Bytes pointerPosition(std::uint64_t stream, std::uint64_t sequence, std::uint64_t lease,
                      std::int32_t route) {
    Bytes frame(64);
    const auto n = px_pointer_position_encode(lease, route, 100, 100, stream, sequence,
                                              frame.data(), frame.size());
    frame.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return frame;
}

class ReverseInput : public InputRouting, public ::testing::WithParamInterface<ReverseCase> {};

TEST_P(ReverseInput, IsCheckedAgainstTheSelection) {
    const auto& c = GetParam();
    ASSERT_TRUE(connectPair());
    if (c.crossFirst) {
        ASSERT_TRUE(crossRight());
    }
    settle();
    const auto selections = ofType(frames(b), PX_FRAME_DISPLAY_SELECTION);
    const std::uint64_t lease = selections.empty() ? 1 : frameSequence(selections.front());

    Bytes frame;
    on(a, [&](MacSessionController& ca) {
        frame = c.frame(ca.sessionStream(), ca.nextSequence(), lease);
        if (!frame.empty()) ca.send(frame, 0);
    });
    ASSERT_FALSE(frame.empty());
    settle();
    const std::string failure = c.failure;
    EXPECT_EQ(b.controller->lastFailure(), failure);
    EXPECT_EQ(b.controller->isConnected(), failure == "none");
    EXPECT_TRUE(b.controller->injector().isClear());
}

INSTANTIATE_TEST_SUITE_P(
    InputRouting, ReverseInput,
    ::testing::Values(
        ReverseCase{"ButtonBeforeAnySelection", false,
                    [](auto s, auto q, auto) { return event(s, q, 3, 1, 1); },
                    "reverse input before selection or stale display"},
        ReverseCase{"EntryBeforeAnySelection", false,
                    [](auto s, auto q, auto) { return event(s, q, 2, kStudioRoute, 10, 10); },
                    "reverse input before selection or stale display"},
        ReverseCase{"TwoByteCodeDuringReverseControl", true,
                    [](auto s, auto q, auto) {
                        auto f = event(s, q, 3, 1, 1); // a two-byte payload like the code's
                        f[7] = 6;
                        return f;
                    },
                    "reverse injection failed or input before entry"},
        ReverseCase{"SharedPositionWithAStaleLease", true,
                    [](auto s, auto q, auto lease) {
                        return pointerPosition(s, q, lease + 1000, kStudioRoute);
                    },
                    "none"},
        ReverseCase{"SharedPositionForAnotherDisplay", true,
                    [](auto s, auto q, auto lease) { return pointerPosition(s, q, lease, 9); },
                    "invalid shared pointer position"}),
    [](const auto& info) { return std::string(info.param.name); });

// B has a second display right of the first: A's pointer moving on across B's edge switches
// displays; the peer releases everything on the one it leaves before the next one is selected.
class ScreenSwitch : public InputRouting {
protected:
    void SetUp() override {
        PairFixture::SetUp();
        auto side = fullHdDisplay(6, "6E2F3A4B-1C5D-4E6F-9071-8293A4B5C6D7", "Side Display", 2560);
        b.desk.displays.setDisplays({studioDisplay(), side}, kStudioRoute);
        startPair();
        observe();
    }
};

TEST_F(ScreenSwitch, ReleasesEverythingOnTheDisplayLeftBeforeSelectingTheNext) {
    ASSERT_TRUE(connectPair());
    ASSERT_TRUE(crossRight());
    settle();
    clearSeen();

    for (int i = 0; i < 100 && ofType(frames(b), PX_FRAME_DISPLAY_SELECTION).empty(); ++i)
        move(a, 40, 0);
    ASSERT_TRUE(stepUntil([&] { return b.controller->injector().isEntered(); }, 500));
    settle();

    // Release all, the new selection, then the entry on the side display.
    std::vector<std::uint16_t> order;
    for (const auto& f : frames(b)) {
        const auto type = frameType(f);
        if (type == 7 || type == PX_FRAME_DISPLAY_SELECTION || type == 2) order.push_back(type);
    }
    EXPECT_EQ(order, (std::vector<std::uint16_t>{7, PX_FRAME_DISPLAY_SELECTION, 2}));
    EXPECT_EQ(b.controller->injector().bounds().x, 2560);
    EXPECT_TRUE(a.controller->isConnected());
    EXPECT_TRUE(b.controller->isConnected());
}

// This Mac against a Windows peer driven by hand over a real connection, on a manual loop and
// queue: under the "mac-shortcuts" policy Command and Control both press Control on the peer, once.
class AgainstWindows : public PeerFixture {
protected:
    void SetUp() override {
        PeerFixture::SetUp();
        if (!HasFatalFailure()) connectClient();
    }
    void pump() {
        for (int i = 0; i < 4; ++i) {
            clock.advanceMs(MacSessionController::kPumpPeriodMs);
            side.drain();
        }
    }
    // Every frame the peer has received so far, kept in order.
    const std::vector<Bytes>& received() {
        for (auto& f : peer.receive(20ms))
            frames.push_back(std::move(f));
        return frames;
    }
    std::optional<Bytes> lastOf(std::uint16_t type) {
        for (auto it = received().rbegin(); it != frames.rend(); ++it)
            if (frameType(*it) == type) return *it;
        return std::nullopt;
    }

    std::vector<Bytes> frames;
};

TEST_F(AgainstWindows, CommandAndControlPressControlOnceUntilBothAreReleased) {
    // Topologies both ways; this Mac builds the desk with the peer's display on its right.
    const auto ownFrame = peer.topology(windows_id, 1);
    peer.send(ownFrame);
    pump();
    const auto macTopology = lastOf(10);
    ASSERT_TRUE(macTopology);

    // The pointer crosses; the peer accepts the selection and confirms the entry.
    auto& events = side.desk.events;
    events.setCursorLocation({720, 450});
    events.userMove(-10, 0);
    side.drain();
    for (int i = 0; i < 80 && !side.controller->tap()->isRemoteActive(); ++i) {
        events.userMove(events.cursorLocation().x < 1430 ? 10 : 1, 0);
        side.drain();
    }
    const auto request = lastOf(PX_FRAME_DISPLAY_SELECTION);
    ASSERT_TRUE(request);
    std::unique_ptr<PxTopology, decltype(&px_topology_free)> own(
        px_topology_decode(ownFrame.data(), ownFrame.size()), &px_topology_free);
    std::unique_ptr<PxTopology, decltype(&px_topology_free)> theirs(
        px_topology_decode(macTopology->data(), macTopology->size()), &px_topology_free);
    ASSERT_TRUE(own && theirs);
    Bytes answer(16384);
    const auto n = px_selection_reply(request->data(), request->size(), own.get(), theirs.get(),
                                      peer.stream, ++peer.sequence, answer.data(), answer.size());
    ASSERT_GT(n, 0);
    answer.resize(static_cast<std::size_t>(n));
    peer.send(answer);
    pump();
    ASSERT_EQ(side.controller->lastFailure(), "none");
    ASSERT_EQ(answer[PX_SELECTION_KIND_OFFSET], PX_SELECTION_ACCEPTED) << "answer kind";
    ASSERT_TRUE(lastOf(2)); // the entry position
    Bytes entered(64);
    const auto m = px_pointer_entered_encode(frameSequence(*request), peer.stream, ++peer.sequence,
                                             entered.data(), entered.size());
    ASSERT_GT(m, 0);
    entered.resize(static_cast<std::size_t>(m));
    peer.send(entered);
    pump();

    constexpr std::uint16_t kCommand = 55, kControl = 59;
    std::vector<std::vector<std::pair<std::uint16_t, bool>>> after;
    for (auto [code, down] : {std::pair{kCommand, true}, std::pair{kControl, true},
                              std::pair{kCommand, false}, std::pair{kControl, false}}) {
        events.userKey(code, down);
        side.drain();
        pump();
        std::vector<std::pair<std::uint16_t, bool>> keys;
        for (const auto& f : received())
            if (frameType(f) == PX_FRAME_KEY)
                keys.emplace_back(sessionFrame::readU16(f, PX_EVENT_KEY_USAGE_OFFSET),
                                  f[PX_EVENT_KEY_PRESSED_OFFSET] == 1);
        after.push_back(keys);
    }
    using Keys = std::vector<std::pair<std::uint16_t, bool>>;
    EXPECT_EQ(after[0], (Keys{{224, true}}));
    EXPECT_EQ(after[1], (Keys{{224, true}}));
    EXPECT_EQ(after[2], (Keys{{224, true}}));
    EXPECT_EQ(after[3], (Keys{{224, true}, {224, false}}));
    EXPECT_TRUE(side.controller->isConnected());
}

} // namespace
