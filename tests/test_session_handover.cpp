// Handing the shared pointer over between two session controllers over real loopback TLS, each on
// its own simulated desktop: the crossing at A's right edge with its selection request, answer and
// entry, the input held meanwhile replayed exactly once in order, motion as shared positions or
// relative motion, the return with the cursor shown at the return point, the peer taking control
// itself, simultaneous claims, the emergency return, and each subset of the hand-over
// capabilities. The three 3000 ms waits run against a hand-driven peer on a fake clock.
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

constexpr std::uint32_t kAll = ~std::uint32_t{0};

constexpr std::uint32_t kBuiltInRoute = 1; // A's display, 1440 x 900
constexpr std::uint16_t kKeyCodeEscape = 53;

std::int32_t i32(const Bytes& f, std::size_t at) {
    return static_cast<std::int32_t>((std::uint32_t{f[at]} << 24) |
                                     (std::uint32_t{f[at + 1]} << 16) |
                                     (std::uint32_t{f[at + 2]} << 8) | f[at + 3]);
}

std::vector<Bytes> ofType(const std::vector<Bytes>& frames, std::uint16_t type) {
    std::vector<Bytes> out;
    for (const auto& f : frames)
        if (frameType(f) == type) out.push_back(f);
    return out;
}
// Frame types in arrival order; heartbeats, topologies, layouts and clipboard left out.
std::vector<std::uint16_t> types(const std::vector<Bytes>& frames) {
    std::vector<std::uint16_t> out;
    for (const auto& f : frames) {
        const auto t = frameType(f);
        if (t != PX_FRAME_HEARTBEAT && t != PX_FRAME_HEARTBEAT_ACK && t != PX_FRAME_TOPOLOGY &&
            t != PX_FRAME_DESK_SNAPSHOT && t != PX_FRAME_CLIPBOARD)
            out.push_back(t);
    }
    return out;
}
bool isKey(const Seen& e) {
    return e.type == EventType::KeyDown || e.type == EventType::KeyUp;
}
// Key events that reached applications, injected by the session or typed at that desktop.
std::size_t keyCount(const std::vector<Seen>& seen, bool injected) {
    return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [&](const Seen& e) {
        return isKey(e) && e.injected == injected;
    }));
}

class Handover : public SessionPairTest {
protected:
    std::uint32_t mask = kAll;
    void configure(MacSessionController::Options& client,
                   MacSessionController::Options& listener) override {
        client.peerCapabilityMask = mask;
        listener.peerCapabilityMask = mask;
    }
    bool has(std::uint32_t flag) const { return (mask & flag) != 0; }

    // The user pushes the pointer of one side against one edge of its display at height y: first
    // through the middle (which arms the edge), then a pixel at a time into the edge band.
    // With `alone` only that side runs and the clock stands still, so the peer hears nothing yet.
    void pushToEdge(Side& side, double width, double y, bool right, bool alone = false) {
        auto nudge = [&](double dx) {
            if (!alone) return move(side, dx, 0);
            side.desk.events.userMove(dx, 0);
            side.drain();
        };
        side.desk.events.setCursorLocation({width / 2, y});
        nudge(right ? 1 : -1);
        side.desk.events.setCursorLocation({right ? width - 4 : 3, y});
        for (int i = 0; i < 3 && side.controller->routerState() != PX_ROUTER_REMOTE; ++i)
            nudge(right ? 1 : -1);
    }
    void pushA(bool alone = false) { pushToEdge(a, 1440, 450, true, alone); }
    // B's side of the shared layout holds A to its left.
    void pushB(bool alone = false) { pushToEdge(b, 2560, 720, false, alone); }

    void settle(int periods = 6) {
        for (int i = 0; i < periods; ++i)
            step(MacSessionController::kPumpPeriodMs);
    }
};

// ---- Control from the other side --------------------------------------------------------------

TEST_F(Handover, ThePeerTakesControlOfThisMac) {
    ASSERT_TRUE(connectPair());
    auto& ca = *a.controller;
    auto& cb = *b.controller;
    pushB();
    ASSERT_TRUE(stepUntil([&] { return ca.injector().isEntered() && !cb.awaitsEntry(); }, 500));
    settle();
    EXPECT_EQ(ca.duplexState(), PX_DUPLEX_RECEIVING);
    ASSERT_TRUE(ca.receivingDisplay());
    EXPECT_EQ(ca.receivingDisplay()->routeId, kBuiltInRoute);
    EXPECT_EQ(cb.duplexState(), PX_DUPLEX_SENDING);
    EXPECT_TRUE(cb.tap()->isRemoteActive());
    EXPECT_FALSE(ca.tap()->isRemoteActive());
    // The periodic snapshot tells the app model that the peer controls this Mac.
    EXPECT_TRUE(stepUntil([&] { return a.snapshots.back().receiving; }, 600, 50));

    clearSeen();
    key(b, kKeyCodeA, true);
    key(b, kKeyCodeA, false);
    settle();
    std::vector<EventType> onA;
    for (const auto& e : seen(a))
        if (isKey(e) && e.injected) onA.push_back(e.type);
    EXPECT_EQ(onA, (std::vector<EventType>{EventType::KeyDown, EventType::KeyUp}));
    EXPECT_EQ(keyCount(seen(b), false) + keyCount(seen(b), true), 0u);
}

TEST_F(Handover, SimultaneousClaimsLeaveThePointerWithTheCoordinator) {
    ASSERT_TRUE(connectPair());
    auto& ca = *a.controller;
    auto& cb = *b.controller;
    clearSeen();
    // Both cross before either hears of the other's request.
    pushA(true);
    pushB(true);
    ASSERT_EQ(ca.duplexState(), PX_DUPLEX_SELECTING);
    ASSERT_EQ(cb.duplexState(), PX_DUPLEX_SELECTING);
    key(b, kKeyCodeA, true); // held for B's own claim, dropped when it yields
    key(b, kKeyCodeA, false);

    ASSERT_TRUE(stepUntil([&] { return cb.injector().isEntered() && !ca.awaitsEntry(); }, 500));
    settle();
    // A coordinates the layout: it answered B's request busy and kept its own claim; B yielded,
    // and the busy answer to the claim it gave up was swallowed.
    EXPECT_EQ(ca.duplexState(), PX_DUPLEX_SENDING);
    EXPECT_EQ(cb.duplexState(), PX_DUPLEX_RECEIVING);
    EXPECT_FALSE(cb.awaitsSelection());
    EXPECT_FALSE(cb.tap()->isRemoteActive());
    EXPECT_TRUE(b.desk.cursor.visible());
    EXPECT_TRUE(ca.isConnected() && cb.isConnected());
    EXPECT_EQ(ca.lastFailure(), "none");
    EXPECT_EQ(cb.lastFailure(), "none");
    const auto toB = ofType(frames(b), PX_FRAME_DISPLAY_SELECTION);
    ASSERT_EQ(toB.size(), 2u);
    EXPECT_EQ(toB[0][PX_SELECTION_KIND_OFFSET], PX_SELECTION_REQUEST);  // A's request
    EXPECT_EQ(toB[1][PX_SELECTION_KIND_OFFSET], PX_SELECTION_REJECTED); // busy, to B's
    EXPECT_TRUE(ofType(frames(a), PX_FRAME_KEY).empty());

    // The pointer is A's on B: A's keys reach B's applications.
    clearSeen();
    key(a, kKeyCodeA, true);
    key(a, kKeyCodeA, false);
    settle();
    EXPECT_EQ(keyCount(seen(b), true), 2u);
}

TEST_F(Handover, TheEmergencyReturnReleasesEverythingOnThePeer) {
    ASSERT_TRUE(connectPair());
    auto& ca = *a.controller;
    auto& cb = *b.controller;
    pushA();
    ASSERT_TRUE(stepUntil([&] { return cb.injector().isEntered() && !ca.awaitsEntry(); }, 500));
    settle();
    key(a, kKeyCodeA, true);
    ASSERT_TRUE(stepUntil([&] { return !cb.injector().isClear(); }, 200));

    clearSeen();
    for (int press = 0; press < 3; ++press) {
        key(a, kKeyCodeEscape, true);
        key(a, kKeyCodeEscape, false);
    }
    ASSERT_TRUE(
        stepUntil([&] { return cb.injector().isClear() && !cb.injector().isEntered(); }, 500));
    EXPECT_EQ(ca.lastFailure(), "emergency return");
    EXPECT_FALSE(ca.tap()->isRemoteActive());
    settle();
    EXPECT_TRUE(a.desk.cursor.visible());
    // The key A still holds went up on B, before the connection closed.
    const auto onB = seen(b);
    EXPECT_TRUE(std::any_of(onB.begin(), onB.end(), [](const Seen& e) {
        return e.injected && e.type == EventType::KeyUp && e.keyCode == kKeyCodeA;
    }));
}

TEST_F(Handover, ThePointerStaysWhileThePeerHoldsAKey) {
    ASSERT_TRUE(connectPair());
    auto& ca = *a.controller;
    auto& cb = *b.controller;
    pushA();
    ASSERT_TRUE(stepUntil([&] { return cb.injector().isEntered() && !ca.awaitsEntry(); }, 500));
    settle();

    // A key held at B only reaches B's applications; B tells A it is not clear.
    clearSeen();
    key(b, kKeyCodeA, true);
    ASSERT_TRUE(
        stepUntil([&] { return !ofType(frames(a), PX_FRAME_POINTER_MOTION).empty(); }, 200));
    const auto report = ofType(frames(a), PX_FRAME_POINTER_MOTION).back();
    EXPECT_EQ(i32(report, PX_POINTER_MOTION_DX_OFFSET), 0);
    EXPECT_EQ(report[PX_POINTER_MOTION_CLEAR_OFFSET], 0);
    EXPECT_EQ(keyCount(seen(b), false), 1u);
    move(a, -100, 0);
    settle();
    EXPECT_EQ(ca.duplexState(), PX_DUPLEX_SENDING);
    EXPECT_TRUE(ca.tap()->isRemoteActive());

    // Once B lets go the pointer may come back.
    key(b, kKeyCodeA, false);
    settle();
    move(a, -100, 0);
    ASSERT_TRUE(stepUntil([&] { return !ca.tap()->isRemoteActive(); }, 500));
    EXPECT_EQ(ca.lastFailure(), "none");
}

TEST_F(Handover, InputHeldWhenTheConnectionEndsIsNeverReplayed) {
    ASSERT_TRUE(connectPair());
    auto& ca = *a.controller;
    auto& cb = *b.controller;
    bFrozen = true;
    pushA();
    ASSERT_TRUE(ca.awaitsSelection());
    key(a, kKeyCodeA, true);
    key(a, kKeyCodeA, false);
    {
        platform::RunLoop::Binding binding(a.loop);
        ca.disconnect("test disconnect");
    }
    bFrozen = false;
    ASSERT_TRUE(
        stepUntil([&] { return ca.successfulConnections() == 2 && cb.isConnected(); }, 3000));
    ASSERT_TRUE(connectPair());

    // The next crossing sends its own entry and nothing typed during the one that ended.
    clearSeen();
    pushA();
    ASSERT_TRUE(stepUntil([&] { return cb.injector().isEntered() && !ca.awaitsEntry(); }, 500));
    settle();
    EXPECT_EQ(types(frames(b)),
              (std::vector<std::uint16_t>{PX_FRAME_DISPLAY_SELECTION, PX_FRAME_POSITION}));
    EXPECT_EQ(keyCount(seen(b), true), 0u);
}

// ---- Crossing and return, for every subset of the hand-over capabilities ----------------------

struct Subset {
    const char* name;
    std::uint32_t mask;
};
void PrintTo(const Subset& s, std::ostream* os) {
    *os << s.name;
}

class HandoverSubsets : public Handover, public ::testing::WithParamInterface<Subset> {
protected:
    void SetUp() override {
        mask = GetParam().mask;
        Handover::SetUp();
    }
};

TEST_P(HandoverSubsets, CrossingRightEdgeAndReturn) {
    ASSERT_TRUE(connectPair());
    auto& ca = *a.controller;
    auto& cb = *b.controller;
    clearSeen();

    // A crosses while B does not run yet: A alone shows what the hand-shake starts with.
    bFrozen = true;
    pushA();
    EXPECT_EQ(ca.routerState(), PX_ROUTER_REMOTE);
    EXPECT_EQ(ca.duplexState(), PX_DUPLEX_SELECTING);
    EXPECT_TRUE(ca.awaitsSelection());
    EXPECT_TRUE(ca.tap()->isRemoteActive());
    EXPECT_FALSE(a.desk.cursor.visible());

    // Input during the hand-shake is held on A: swallowed there, nothing sent yet.
    key(a, kKeyCodeA, true);
    key(a, kKeyCodeA, false);
    move(a, 7, 0);
    move(a, 3, 0);
    EXPECT_EQ(keyCount(seen(a), false) + keyCount(seen(a), true), 0u);

    bFrozen = false;
    ASSERT_TRUE(stepUntil([&] { return cb.injector().isEntered() && !ca.awaitsEntry(); }, 500));
    settle();

    EXPECT_EQ(ca.duplexState(), PX_DUPLEX_SENDING);
    EXPECT_EQ(cb.duplexState(), PX_DUPLEX_RECEIVING);
    ASSERT_TRUE(cb.receivingDisplay());
    EXPECT_EQ(cb.receivingDisplay()->routeId, kStudioRoute);

    // B: the request, the entry position, then the held input once each and in order.
    const auto toB = frames(b);
    const std::uint16_t motionType =
        has(PX_CAP_SHARED_POSITIONS) ? PX_FRAME_POINTER_POSITION : PX_FRAME_MOTION;
    const std::vector<std::uint16_t> expected = {PX_FRAME_DISPLAY_SELECTION,
                                                 PX_FRAME_POSITION,
                                                 PX_FRAME_KEY,
                                                 PX_FRAME_KEY,
                                                 motionType,
                                                 motionType};
    EXPECT_EQ(types(toB), expected);
    const auto entry = ofType(toB, PX_FRAME_POSITION).at(0);
    EXPECT_EQ(i32(entry, PX_EVENT_POSITION_ROUTE_OFFSET), static_cast<std::int32_t>(kStudioRoute));
    const auto entryX = i32(entry, PX_EVENT_POSITION_X_OFFSET); // just inside B's left edge
    EXPECT_GE(entryX, 0);
    EXPECT_LT(entryX, 20);
    const auto entryY = i32(entry, PX_EVENT_POSITION_Y_OFFSET);
    EXPECT_EQ(entryY, 720); // half way down, as on A
    const auto keysOnB = ofType(toB, PX_FRAME_KEY);
    EXPECT_EQ(keysOnB[0][PX_EVENT_KEY_PRESSED_OFFSET], 1);
    EXPECT_EQ(keysOnB[1][PX_EVENT_KEY_PRESSED_OFFSET], 0);

    // A: the acceptance, and the entry confirmation only when negotiated.
    std::vector<std::uint16_t> answers = {PX_FRAME_DISPLAY_SELECTION};
    if (has(PX_CAP_CURSOR_CONFIRMATION)) answers.push_back(PX_FRAME_POINTER_ENTERED);
    EXPECT_EQ(types(frames(a)), answers);

    // What B's applications saw: the entry point, the key down and up, then the motion.
    std::vector<Seen> injected;
    for (const auto& e : seen(b))
        if (e.injected) injected.push_back(e);
    ASSERT_EQ(injected.size(), 5u);
    EXPECT_EQ(injected[0].type, EventType::MouseMoved);
    EXPECT_EQ(injected[0].location.x, entryX);
    EXPECT_EQ(injected[0].location.y, entryY);
    EXPECT_EQ(injected[1].type, EventType::KeyDown);
    EXPECT_EQ(injected[2].type, EventType::KeyUp);
    EXPECT_GT(injected[3].location.x, entryX);
    EXPECT_GT(injected[4].location.x, injected[3].location.x);
    if (!has(PX_CAP_SHARED_POSITIONS)) {
        EXPECT_EQ(injected[4].location.x, entryX + 10);
    }
    EXPECT_EQ(cb.injector().position().x, injected[4].location.x);

    // Back to the left: past B's left edge the pointer returns onto A.
    clearSeen();
    move(a, -100, 0);
    ASSERT_TRUE(stepUntil(
        [&] { return !ca.tap()->isRemoteActive() && !ca.awaitsReturn() && !cb.awaitsEntry(); },
        500));
    settle();

    const auto returned = frames(b);
    const auto aWarps = a.desk.cursor.warps();
    ASSERT_FALSE(aWarps.empty());
    EXPECT_TRUE(a.desk.cursor.visible());
    // Put back while local input was still held off: no motion of A's user is undone by it.
    EXPECT_TRUE(a.desk.cursor.warpsWhileHidden().back());
    EXPECT_EQ(ca.lastFailure(), "none");
    if (has(PX_CAP_NATIVE_POINTER)) {
        // B now drives the pointer on A's display: it selected A's display and entered it where
        // A's cursor came back, which is now A's own pointing device's to move.
        const auto back = ofType(returned, PX_FRAME_POINTER_RETURN);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(i32(back[0], PX_POINTER_ROUTE_OFFSET), static_cast<std::int32_t>(kBuiltInRoute));
        EXPECT_EQ(aWarps.back().x, i32(back[0], PX_POINTER_X_OFFSET));
        EXPECT_EQ(aWarps.back().y, i32(back[0], PX_POINTER_Y_OFFSET));
        EXPECT_EQ(aWarps.back().x, 1438);
        EXPECT_EQ(ca.duplexState(), PX_DUPLEX_RECEIVING);
        EXPECT_EQ(cb.duplexState(), PX_DUPLEX_SENDING);
        EXPECT_EQ(cb.routerState(), PX_ROUTER_REMOTE);
        EXPECT_TRUE(cb.tap()->isRemoteActive());
        EXPECT_TRUE(ca.injector().isEntered());
        EXPECT_FALSE(cb.injector().isEntered());
        std::vector<std::uint16_t> answersOnB = {PX_FRAME_POINTER_RETURN,
                                                 PX_FRAME_DISPLAY_SELECTION};
        if (has(PX_CAP_CURSOR_CONFIRMATION)) answersOnB.push_back(PX_FRAME_POINTER_ENTERED);
        EXPECT_EQ(types(frames(a)),
                  (std::vector<std::uint16_t>{PX_FRAME_DISPLAY_SELECTION, PX_FRAME_POSITION}));
        EXPECT_EQ(types(returned), answersOnB);
    } else {
        // A release all: both sides local, B's injector released, A's cursor where it crossed.
        EXPECT_EQ(types(returned), std::vector<std::uint16_t>{PX_FRAME_RELEASE_ALL});
        EXPECT_EQ(aWarps.back().x, 1438);
        EXPECT_EQ(ca.duplexState(), PX_DUPLEX_LOCAL);
        EXPECT_EQ(ca.routerState(), PX_ROUTER_LOCAL);
        EXPECT_EQ(cb.duplexState(), PX_DUPLEX_LOCAL);
        EXPECT_FALSE(cb.injector().isEntered());
    }

    // Control is A's again: its keys reach its own applications and the connection holds.
    clearSeen();
    key(a, kKeyCodeA, true);
    key(a, kKeyCodeA, false);
    settle();
    EXPECT_EQ(keyCount(seen(a), false), 2u);
    EXPECT_EQ(keyCount(seen(b), false) + keyCount(seen(b), true), 0u);
    EXPECT_TRUE(ca.isConnected());
    EXPECT_EQ(ca.lastFailure(), "none");
    if (has(PX_CAP_NATIVE_POINTER)) {
        // The key only tells B that A was not clear while it was held.
        const auto reports = ofType(frames(b), PX_FRAME_POINTER_MOTION);
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(i32(reports[0], PX_POINTER_MOTION_DX_OFFSET), 0);
        EXPECT_EQ(i32(reports[0], PX_POINTER_MOTION_DY_OFFSET), 0);
        EXPECT_EQ(reports[0][PX_POINTER_MOTION_CLEAR_OFFSET], 0);

        // A's own mouse moves its cursor; B hears of it, moves the shared pointer along and the
        // position it sends back settles A's tracker, so no reconciliation wait runs out.
        clearSeen();
        move(a, -20, 0);
        const auto echoType =
            has(PX_CAP_SHARED_POSITIONS) ? PX_FRAME_POINTER_POSITION : PX_FRAME_MOTION;
        ASSERT_TRUE(stepUntil([&] { return !ofType(frames(a), echoType).empty(); }, 500));
        settle();
        const auto native = ofType(frames(b), PX_FRAME_POINTER_MOTION);
        ASSERT_EQ(native.size(), 2u);
        EXPECT_EQ(i32(native[0], PX_POINTER_MOTION_DX_OFFSET),
                  0); // the first observation only says "not clear"
        EXPECT_EQ(i32(native[1], PX_POINTER_MOTION_DX_OFFSET), -20);
        EXPECT_EQ(i32(native[1], PX_POINTER_MOTION_DY_OFFSET), 0);
        EXPECT_EQ(native[1][PX_POINTER_MOTION_CLEAR_OFFSET], 1);
        const auto echoed = ofType(frames(a), echoType);
        ASSERT_EQ(echoed.size(), 1u);
        EXPECT_EQ(ca.injector().position().x, 1418);
        stepUntil([&] { return !ca.isConnected(); }, 3500, 50);
        EXPECT_EQ(ca.lastFailure(), "none");
        EXPECT_EQ(ca.duplexState(), PX_DUPLEX_RECEIVING);
    }
}

// The user's hand moves A's pointer the moment A lets it go on its way back: the peer entering
// where A put the cursor for the return moves it no more, and a peer driving the pointer from
// there hears where the hand left it.
TEST_P(HandoverSubsets, AMotionTheMomentControlComesBackStands) {
    ASSERT_TRUE(connectPair());
    auto& ca = *a.controller;
    auto& cb = *b.controller;
    ASSERT_TRUE(crossRight());
    ASSERT_TRUE(stepUntil([&] { return !ca.awaitsEntry(); }, 500));
    settle();

    // Back across B's left edge. B is held still once it has asked for A's display (or once A
    // let go, where nothing confirms the return), so its entry cannot come yet.
    move(a, -100, 0);
    ASSERT_TRUE(
        stepUntil([&] { return !ca.tap()->isRemoteActive() || cb.awaitsSelection(); }, 500, 1));
    bFrozen = true;
    ASSERT_TRUE(stepUntil([&] { return !ca.tap()->isRemoteActive(); }, 500, 1));
    ASSERT_FALSE(ca.injector().isEntered());
    const auto returnPoint = a.desk.cursor.warps().back();
    clearSeen();
    move(a, -300, 0);
    const auto landed = a.desk.events.cursorLocation();
    EXPECT_EQ(landed.x, returnPoint.x - 300);
    EXPECT_EQ(landed.y, returnPoint.y);

    bFrozen = false;
    settle(40); // the entry, and the tracker's rest before it reports
    EXPECT_EQ(a.desk.events.cursorLocation().x, landed.x);
    EXPECT_EQ(a.desk.events.cursorLocation().y, landed.y);
    for (const auto& e : seen(a))
        EXPECT_FALSE(e.injected) << "an injected event reached A at " << e.location.x;
    EXPECT_TRUE(ca.isConnected());
    EXPECT_EQ(ca.lastFailure(), "none");
    if (has(PX_CAP_NATIVE_POINTER)) {
        EXPECT_TRUE(ca.injector().isEntered());
        std::int32_t reported = 0;
        for (const auto& f : ofType(frames(b), PX_FRAME_POINTER_MOTION))
            reported += i32(f, PX_POINTER_MOTION_DX_OFFSET);
        EXPECT_EQ(reported, -300);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Capabilities, HandoverSubsets,
    ::testing::Values(Subset{"Everything", kAll},
                      Subset{"RelativeMotion", kAll & ~PX_CAP_SHARED_POSITIONS},
                      Subset{"Unconfirmed", kAll & ~PX_CAP_CURSOR_CONFIRMATION},
                      Subset{"SharedPositionsWithoutPointerMessages",
                             kAll & ~PX_CAP_NATIVE_POINTER},
                      Subset{"ConfirmedWithoutPointerMessages",
                             kAll & ~(PX_CAP_NATIVE_POINTER | PX_CAP_SHARED_POSITIONS)},
                      Subset{"None", kAll & ~(PX_CAP_NATIVE_POINTER | PX_CAP_CURSOR_CONFIRMATION |
                                              PX_CAP_SHARED_POSITIONS)}),
    [](const ::testing::TestParamInfo<Subset>& info) { return std::string(info.param.name); });

// ---- The waits, against a peer driven by hand ---------------------------------------------------

// This Mac (connecting, coordinating, 1440 x 900) against a hand-driven peer with one 2560 x 1440
// display (route 7) to its right, on a manual loop and queue. The peer answers heartbeats so only
// the hand-over waits can run out.
class HandoverWaits : public PeerFixture {
protected:
    static constexpr std::uint32_t kPeerRoute = 7;

    void TearDown() override {
        PeerFixture::TearDown();
        px_topology_free(macTopology);
        px_topology_free(announcedTopology);
    }

    void connect(std::uint32_t mask = kAll) {
        MacSessionController::Options o = clientOptions();
        o.peerCapabilityMask = mask;
        connectClient(std::move(o));
        if (HasFatalFailure()) return;
        auto frames = peer.receive();
        ASSERT_FALSE(frames.empty());
        ASSERT_EQ(frameType(frames[0]), PX_FRAME_TOPOLOGY);
        macTopology = px_topology_decode(frames[0].data(), frames[0].size());
        const auto announced = peer.topology(windows_id, 1);
        announcedTopology = px_topology_decode(announced.data(), announced.size());
        ASSERT_TRUE(macTopology && announcedTopology);
        peer.send(announced);
        advance(3 * MacSessionController::kPumpPeriodMs);
        ASSERT_TRUE(controller().remoteTopology());
    }

    // Stops the Mac and drops the peer, for a case that starts over with connect().
    void endConnection() {
        side.end();
        px_connection_free(std::exchange(peer.connection, nullptr));
        px_server_free(std::exchange(peerServer, nullptr));
        px_topology_free(std::exchange(macTopology, nullptr));
        px_topology_free(std::exchange(announcedTopology, nullptr));
        received.clear();
    }
    MacSessionController& controller() { return *side.controller; }
    void run() {
        side.drain();
        for (auto& f : peer.receive(1ms)) {
            if (frameType(f) == PX_FRAME_HEARTBEAT)
                peer.send(peer.event(9, 0, static_cast<std::uint32_t>(frameSequence(f))));
            else
                received.push_back(std::move(f));
        }
        side.drain();
    }
    // Fake time moves on in small steps, the peer answering heartbeats as they come.
    void advance(std::uint64_t ms) {
        const auto end = nowMs() + ms;
        while (nowMs() < end) {
            clock.setNs(std::min(end, nowMs() + 10) * platform::kNanosPerMilli);
            run();
        }
    }
    // Advances a millisecond at a time until done; the time it first held, or 0.
    std::uint64_t until(const std::function<bool()>& done, std::uint64_t limitMs = 300) {
        for (std::uint64_t spent = 0; spent < limitMs; ++spent) {
            if (done()) return nowMs();
            advance(1);
        }
        return done() ? nowMs() : 0;
    }
    // The wait that began at `started` ends with `reason` after 3000 ms, not a millisecond before.
    void expectWaitEnds(std::uint64_t started, const std::string& reason) {
        ASSERT_NE(started, 0u);
        advance(started + MacSessionController::kHandOverLimitMs - 1 - nowMs());
        ASSERT_TRUE(controller().isConnected()) << controller().lastFailure();
        advance(1);
        {
            platform::RunLoop::Binding binding(side.loop);
            controller().tick();
        }
        EXPECT_FALSE(controller().isConnected());
        EXPECT_EQ(controller().lastFailure(), reason);
    }

    void userMove(double dx) {
        side.desk.events.userMove(dx, 0);
        run();
    }
    // The Mac's user pushes the pointer across the right edge onto the peer's display.
    void crossRight() {
        side.desk.events.setCursorLocation({720, 450});
        userMove(1);
        side.desk.events.setCursorLocation({1436, 450});
        for (int i = 0; i < 3 && controller().routerState() != PX_ROUTER_REMOTE; ++i)
            userMove(1);
    }
    Bytes lastOfType(std::uint16_t type) {
        for (auto it = received.rbegin(); it != received.rend(); ++it)
            if (frameType(*it) == type) return *it;
        return {};
    }
    void sendBuilt(const std::function<std::int64_t(std::uint8_t*, std::size_t)>& encode) {
        Bytes frame(16384);
        const auto n = encode(frame.data(), frame.size());
        ASSERT_GT(n, 0);
        frame.resize(static_cast<std::size_t>(n));
        peer.send(frame);
    }
    // The peer's answer to the Mac's last request, against a topology of `generation`.
    void answer(std::uint64_t generation = 1) {
        const auto request = lastOfType(PX_FRAME_DISPLAY_SELECTION);
        ASSERT_FALSE(request.empty());
        PxTopology* own = announcedTopology;
        PxTopology* other = nullptr;
        if (generation != 1) {
            const auto t = peer.topology(windows_id, generation);
            --peer.sequence; // never sent: the stream's numbers stay without a gap
            own = other = px_topology_decode(t.data(), t.size());
        }
        sendBuilt([&](std::uint8_t* out, std::size_t cap) {
            return px_selection_reply(request.data(), request.size(), own, macTopology, peer.stream,
                                      ++peer.sequence, out, cap);
        });
        px_topology_free(other);
    }
    // The peer asks for the Mac's display; its request id is the lease.
    std::uint64_t requestMacDisplay() {
        const auto id = ++peer.sequence;
        sendBuilt([&](std::uint8_t* out, std::size_t cap) {
            return px_selection_request(macTopology, 1, kBuiltInRoute, peer.stream, id, out, cap);
        });
        return id;
    }
    // The peer selects the Mac's display and enters it at (1000, 450); its lease.
    std::uint64_t peerEnters() {
        const auto id = requestMacDisplay();
        EXPECT_NE(until([&] { return controller().receivingDisplay().has_value(); }), 0u);
        sendBuilt([&](std::uint8_t* out, std::size_t cap) {
            return px_encode_event(peer.stream, ++peer.sequence, 1, PX_FRAME_POSITION,
                                   kBuiltInRoute, 1000, 450, out, cap);
        });
        EXPECT_NE(until([&] { return controller().injector().isEntered(); }), 0u);
        return id;
    }
    std::uint64_t lease() {
        const auto request = lastOfType(PX_FRAME_DISPLAY_SELECTION);
        std::uint64_t v = 0;
        for (std::size_t i = 38; i < 46; ++i)
            v = (v << 8) | request.at(i);
        return v;
    }

    PxTopology* macTopology = nullptr;
    PxTopology* announcedTopology = nullptr;
    std::vector<Bytes> received;
};

TEST_F(HandoverWaits, AnUnansweredSelectionEndsTheConnection) {
    connect();
    crossRight();
    ASSERT_TRUE(controller().awaitsSelection());
    expectWaitEnds(nowMs(), "selection timeout");
}

TEST_F(HandoverWaits, AnUnconfirmedEntryEndsTheConnection) {
    connect();
    crossRight();
    answer();
    expectWaitEnds(until([&] { return controller().awaitsEntry(); }),
                   "cursor transition confirmation timeout");
}

TEST_F(HandoverWaits, AnUnconfirmedReturnEndsTheConnection) {
    connect();
    crossRight();
    answer();
    ASSERT_NE(until([&] { return controller().awaitsEntry(); }), 0u);
    sendBuilt([&](std::uint8_t* out, std::size_t cap) {
        return px_pointer_entered_encode(lease(), peer.stream, ++peer.sequence, out, cap);
    });
    ASSERT_NE(until([&] { return !controller().awaitsEntry(); }), 0u);
    userMove(-100);
    // The cursor stays hidden and local input is dropped until the peer takes the pointer.
    ASSERT_TRUE(controller().awaitsReturn());
    EXPECT_EQ(controller().duplexState(), PX_DUPLEX_RETURNED);
    EXPECT_TRUE(controller().tap()->isRemoteActive());
    const auto started = nowMs();
    received.clear();
    side.desk.events.clearDelivered();
    side.desk.events.userKey(kKeyCodeA, true);
    side.desk.events.userKey(kKeyCodeA, false);
    advance(3 * MacSessionController::kPumpPeriodMs);
    EXPECT_EQ(side.desk.events.deliveredCount(), 0u);
    EXPECT_TRUE(ofType(received, PX_FRAME_KEY).empty());
    expectWaitEnds(started, "cursor transition confirmation timeout");
}

TEST_F(HandoverWaits, APeerThatNeverEntersEndsTheConnection) {
    connect();
    requestMacDisplay();
    expectWaitEnds(until([&] { return controller().receivingDisplay().has_value(); }),
                   "reverse entry timeout");
}

TEST_F(HandoverWaits, ANativeMoveThePeerNeverConfirmsEndsTheConnection) {
    connect();
    const auto id = peerEnters();
    const auto entered = lastOfType(PX_FRAME_POINTER_ENTERED);
    ASSERT_FALSE(entered.empty());

    // The Mac's user moves; after the tracker's rest the move is reported and the tracker
    // waits for the peer's position to confirm it.
    received.clear();
    userMove(-10);
    const auto reported = until([&] {
        for (const auto& f : received)
            if (frameType(f) == PX_FRAME_POINTER_MOTION &&
                i32(f, PX_POINTER_MOTION_DX_OFFSET) == -10)
                return true;
        return false;
    });
    const auto first = ofType(received, PX_FRAME_POINTER_MOTION).at(0);
    EXPECT_EQ(i32(first, PX_POINTER_MOTION_DX_OFFSET), 0);
    EXPECT_EQ(first[PX_POINTER_LEASE_OFFSET + 7],
              static_cast<std::uint8_t>(id)); // the lease is the request id
    expectWaitEnds(reported, "native pointer reconciliation timeout");
}

TEST_F(HandoverWaits, NativeMotionOffTheSelectedDisplayEndsTheConnection) {
    // Positions that are no pixel, or not one of the display the peer selected.
    const platform::Point cases[] = {{std::nan(""), 450},
                                     {1000, std::numeric_limits<double>::infinity()},
                                     {1e12, 450},
                                     {1500, 450}};
    for (const auto& at : cases) {
        SCOPED_TRACE(at.x);
        connect();
        peerEnters();
        side.desk.events.userPost(
            side.desk.events.createMouseEvent(nullptr, EventType::MouseMoved, at, 0));
        run();
        EXPECT_EQ(controller().lastFailure(), "native pointer left selected screen");
        endConnection();
    }
}

TEST_F(HandoverWaits, AnswersThatEndOrKeepTheConnection) {
    // A rejection (the peer's display changed generation) ends the connection.
    connect();
    crossRight();
    answer(2);
    advance(3 * MacSessionController::kPumpPeriodMs);
    EXPECT_EQ(controller().lastFailure(), "display selection rejected or stale");
    endConnection();

    // A request while the Mac's user holds a key is answered busy; the Mac stays local.
    connect();
    side.desk.events.userKey(kKeyCodeA, true);
    run();
    requestMacDisplay();
    advance(3 * MacSessionController::kPumpPeriodMs);
    const auto busy = lastOfType(PX_FRAME_DISPLAY_SELECTION);
    ASSERT_FALSE(busy.empty());
    EXPECT_EQ(busy[PX_SELECTION_KIND_OFFSET], PX_SELECTION_REJECTED);
    EXPECT_EQ(controller().duplexState(), PX_DUPLEX_LOCAL);
    EXPECT_FALSE(controller().receivingDisplay());
    EXPECT_TRUE(controller().isConnected());
    // An answer nobody asked for ends it.
    answer();
    advance(3 * MacSessionController::kPumpPeriodMs);
    EXPECT_EQ(controller().lastFailure(), "unexpected display acknowledgement");
}

} // namespace
