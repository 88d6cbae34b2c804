/*
 * Exercises the input router and its held-input tracker through the C++ API, and the C router
 * handle functions when given null. A router starts in Local. It moves to Remote through
 * begin_remote then remote_entered, and back through begin_local then local_entered. While a
 * hand-over is in flight, every event is routed Hold. Keys or buttons held on the active side
 * block a hand-over, disconnected turns the peer's held set into release events, and the
 * capability calls decide whether the peer accepts input at all.
 */
#include <gtest/gtest.h>

#include <vector>

#include "desk_fixtures.hpp"
#include "pontivex.h"
#include "protocol.hpp"
#include "routing.hpp"

namespace {

using routing::Route;
using routing::RouterError;
using routing::RouterState;
using Bytes = std::vector<std::uint8_t>;

// Wraps one input event in an encoded protocol event so route_frame receives real wire bytes.
Bytes frame(input::EventKind kind) {
    return protocol::encode(protocol::Event{kind, 1, 1, 0});
}
// The braces fill usage, location and pressed in that order, and location defaults to 0 so most
// calls name only the key and its direction.
input::Key key(std::uint16_t usage, bool down, std::uint8_t location = 0) {
    return {usage, location, down};
}
input::Button button(std::uint8_t b, bool down) {
    return {b, down};
}

// Drives the router to Remote.
void enter_remote(routing::Router& r) {
    ASSERT_TRUE(r.begin_remote(10, 20));
    ASSERT_TRUE(r.remote_entered());
    ASSERT_EQ(r.state(), RouterState::Remote);
}

// Key 9 goes down and up again, and motion is never held, so four releases remain; keys come
// before buttons, each in ascending order, with key 4 at location 0 before location 1.
TEST(HeldInputs, ReleaseEventsInOrder) {
    input::HeldInputs held;
    for (input::EventKind e : {input::EventKind{button(3, true)}, input::EventKind{key(4, true, 1)},
                               input::EventKind{key(4, true, 0)}, input::EventKind{button(1, true)},
                               input::EventKind{key(9, true)}, input::EventKind{key(9, false)},
                               input::EventKind{input::Motion{1, 1}}})
        held.observe(e);
    const auto released = held.release_events();
    ASSERT_EQ(released.size(), 4u);
    EXPECT_EQ(std::get<input::Key>(released[0]).usage, 4);
    EXPECT_EQ(std::get<input::Key>(released[0]).location, 0);
    EXPECT_FALSE(std::get<input::Key>(released[0]).pressed);
    EXPECT_EQ(std::get<input::Key>(released[1]).location, 1);
    EXPECT_EQ(std::get<input::Button>(released[2]).button, 1);
    EXPECT_FALSE(std::get<input::Button>(released[2]).pressed);
    EXPECT_EQ(std::get<input::Button>(released[3]).button, 3);
    EXPECT_TRUE(held.empty());

    // Observing a ReleaseAll event clears the held set just as release_events did above.
    held.observe(key(5, true));
    held.observe(input::ReleaseAll{});
    EXPECT_TRUE(held.empty());
}

TEST(Router, HandOverWaitsForHeldInputs) {
    routing::Router r;
    // A key held here keeps control here.
    EXPECT_EQ(r.route(key(4, true)), Route::Local);
    // Key 4 is still down locally, so the hand-over is refused before its arguments matter.
    EXPECT_EQ(r.begin_remote(0, 0).error(), RouterError::InputsHeld);
    EXPECT_EQ(r.route(key(4, false)), Route::Local);
    auto actions = r.begin_remote(10, 20);
    ASSERT_TRUE(actions);
    // begin_remote's arguments 10 and 20 reappear in the second action.
    EXPECT_EQ(*actions, (std::vector<routing::RouterAction>{{1, 0, 0}, {5, 10, 20}}));

    // Everything is held back while control moves, and the held sets do not change.
    EXPECT_EQ(r.route(key(7, true)), Route::Hold);
    // Between begin_remote and remote_entered the router is on neither side, so starting the way
    // back is WrongState.
    EXPECT_EQ(r.begin_local(0, 0).error(), RouterError::WrongState);
    ASSERT_TRUE(r.remote_entered());
    // Key 7 was only held back, so nothing reached the peer's held set.
    EXPECT_FALSE(r.has_remote_held());

    EXPECT_EQ(r.route(key(4, true)), Route::Remote);
    // The key is now held on the peer side, and that blocks the return just as a local key blocked
    // leaving.
    EXPECT_EQ(r.begin_local(0, 0).error(), RouterError::InputsHeld);
    EXPECT_EQ(r.route(key(4, false)), Route::Remote);
    ASSERT_TRUE(r.begin_local(3, 4));
    // After begin_local even a key-up is held back, though it matches a key the peer already
    // released.
    EXPECT_EQ(r.route(key(4, false)), Route::Hold);
    EXPECT_EQ(r.local_entered().has_value(), true);
    EXPECT_EQ(r.state(), RouterState::Local);
    // local_entered succeeds once; a second call finds the router already in Local.
    EXPECT_EQ(r.local_entered().error(), RouterError::WrongState);
}

TEST(Router, ReleaseAllEmptiesThePeersHeldSet) {
    routing::Router r;
    enter_remote(r);
    r.route(key(4, true));
    r.route(button(2, true));
    EXPECT_TRUE(r.has_remote_held());
    // Routing ReleaseAll while in Remote empties the peer's held set, so begin_local no longer
    // sees held inputs.
    r.route(input::ReleaseAll{});
    EXPECT_FALSE(r.has_remote_held());
    EXPECT_TRUE(r.begin_local(0, 0));
}

TEST(Router, DisconnectReleasesWhatThePeerHolds) {
    routing::Router r;
    enter_remote(r);
    r.route(key(4, true));
    r.route(button(1, true));
    // The releases follow the held set's key-then-button order, and the two actions do not depend
    // on what was held.
    auto gone = r.disconnected();
    ASSERT_EQ(gone.releases.size(), 2u);
    EXPECT_FALSE(std::get<input::Key>(gone.releases[0]).pressed);
    EXPECT_FALSE(std::get<input::Button>(gone.releases[1]).pressed);
    EXPECT_EQ(gone.actions, (std::vector<routing::RouterAction>{{0, 0, 0}, {6, 0, 0}}));
    EXPECT_EQ(r.state(), RouterState::Disconnected);
    EXPECT_FALSE(r.has_remote_held());
    EXPECT_FALSE(r.peer_accepts_input());
    // With no peer every event stays Local, and key 5 goes into the local held set.
    EXPECT_EQ(r.route(key(5, true)), Route::Local);
    EXPECT_EQ(r.begin_remote(0, 0).error(), RouterError::NotConnected);

    // A false flag keeps the router NotConnected, and a peer capability word of 0 is Incompatible,
    // so neither call leaves Disconnected.
    EXPECT_EQ(r.connected(false).error(), RouterError::NotConnected);
    EXPECT_EQ(r.connected_with_capabilities(true, protocol::LOCAL_CAPABILITIES, 0).error(),
              RouterError::Incompatible);
    EXPECT_TRUE(r.connected_with_capabilities(true, protocol::LOCAL_CAPABILITIES,
                                              protocol::LOCAL_CAPABILITIES));
    EXPECT_EQ(r.state(), RouterState::Local);
    EXPECT_TRUE(r.peer_accepts_input());
    // The key that went down while disconnected is still held here.
    EXPECT_EQ(r.begin_remote(0, 0).error(), RouterError::InputsHeld);
}

// Each row gives a raw capability word, whether peer_topology accepts it and whether the peer then
// receives input; begin_remote must succeed exactly when it does.
TEST(Router, PeerRolesFromTheCapabilityWord) {
    constexpr std::uint64_t v1 = 0x0001'0001'0000'0000ULL;
    struct Case {
        const char* why;
        std::uint64_t word;
        bool compatible;
        bool receives;
    };
    const Case cases[] = {
        {"no explicit roles: all implied", v1 | 0x1 | 0x2, true, true},
        {"explicit controller only", v1 | 0x1 | 0x200 | 0x182 | 0x20, true, false},
        {"explicit receiver", v1 | 0x1 | 0x200 | 0x182 | 0x40, true, true},
        {"explicit roles without role bits", v1 | 0x1 | 0x200 | 0x40, false, false},
        {"no input flag", v1 | 0x2, false, false},
        {"lowest version 2", 0x0002'0002'0000'0003ULL, false, false},
        {"lowest 0 counts as 1", 0x0001'0000'0000'0003ULL, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        routing::Router r;
        // A fresh router per row keeps an earlier row's word from carrying over.
        EXPECT_EQ(r.peer_topology(c.word), c.compatible);
        EXPECT_EQ(r.peer_accepts_input(), c.receives);
        EXPECT_EQ(r.begin_remote(0, 0).has_value(), c.receives);
    }
    routing::Router busy;
    enter_remote(busy);
    // In Remote the word is refused even though a Local router accepts the same word in the first
    // row.
    EXPECT_FALSE(busy.peer_topology(v1 | 0x3));
    EXPECT_TRUE(busy.peer_accepts_input()); // unchanged outside Local
}

TEST(Router, TypedCapabilityNegotiation) {
    routing::Router r;
    // A peer word of 0 is Incompatible and leaves the peer not accepting input.
    EXPECT_EQ(r.peer_capabilities(protocol::LOCAL_CAPABILITIES, 0).error(),
              RouterError::Incompatible);
    EXPECT_FALSE(r.peer_accepts_input());
    EXPECT_TRUE(r.peer_capabilities(protocol::LOCAL_CAPABILITIES, protocol::LOCAL_CAPABILITIES));
    EXPECT_TRUE(r.peer_accepts_input());
    enter_remote(r);
    // Capabilities can only be negotiated while in Local.
    EXPECT_EQ(
        r.peer_capabilities(protocol::LOCAL_CAPABILITIES, protocol::LOCAL_CAPABILITIES).error(),
        RouterError::WrongState);
}

TEST(Router, RouteFrameAndRefusals) {
    routing::Router r;
    const Bytes down = frame(key(4, true));
    const Bytes up = frame(key(4, false));
    // Frames go through the same router state as direct events; the key-down and key-up leave
    // nothing held, so begin_remote can follow.
    EXPECT_EQ(routing::route_frame(r, down), Route::Local);
    EXPECT_EQ(routing::route_frame(r, up), Route::Local);
    Bytes long_frame = down;
    // Padding the frame to 65 bytes makes it undecodable, and route_frame answers nullopt instead
    // of a Route.
    long_frame.resize(65);
    EXPECT_EQ(routing::route_frame(r, long_frame), std::nullopt);
    Bytes broken = down;
    broken[0] = 'X';
    EXPECT_EQ(routing::route_frame(r, broken), std::nullopt);
    ASSERT_TRUE(r.begin_remote(0, 0));
    // Mid hand-over a decoded frame is held back like a direct event.
    EXPECT_EQ(routing::route_frame(r, down), Route::Hold);
    ASSERT_TRUE(r.remote_entered());
    EXPECT_EQ(routing::route_frame(r, down), Route::Remote);
    EXPECT_TRUE(r.has_remote_held());
    EXPECT_EQ(routing::route_frame(r, broken), std::nullopt);
    EXPECT_TRUE(r.has_remote_held()); // an undecodable frame touches nothing
}

TEST(Router, NullHandlesAnswerNeutrally) {
    EXPECT_EQ(px_router_new(nullptr), nullptr);
    px_router_free(nullptr);
    // Null handles get fixed answers: state 4, zero for the queries, -1 for transitions and
    // frames, and free and disconnect simply return.
    EXPECT_EQ(px_router_state(nullptr), 4);
    EXPECT_EQ(px_router_has_held_inputs(nullptr), 0);
    EXPECT_EQ(px_router_peer_topology(nullptr, nullptr), 0);
    EXPECT_EQ(px_router_begin_remote(nullptr), -1);
    EXPECT_EQ(px_router_remote_entered(nullptr), -1);
    EXPECT_EQ(px_router_begin_local(nullptr), -1);
    EXPECT_EQ(px_router_local_entered(nullptr), -1);
    px_router_disconnected(nullptr);
    const Bytes f = frame(key(4, true));
    EXPECT_EQ(px_router_route_frame(nullptr, f.data(), f.size()), -1);
}

} // namespace
