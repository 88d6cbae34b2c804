/*
 * Tests the duplex state machine, which DuplexAction values move between six states. It also
 * covers the entry-token handshake that gates PointerReturned, the rule deciding when receiving
 * may start, and the C entry points that wrap all of this. in_state reaches each state only by
 * applying actions, so every case starts from a path the machine itself allows. The Snapshots
 * fixture builds local and remote topologies plus a default desk configuration. Frames from
 * duplex::encode then go through px_desk_from_snapshot, px_desk_snapshot and
 * px_desk_proposal_encode.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desk_fixtures.hpp"
#include "duplex.hpp"
#include "ffi_handles.hpp"
#include "pontivex.h"

namespace {

using duplex::DuplexAction;
using duplex::DuplexState;
using Bytes = std::vector<std::uint8_t>;

// A fresh duplex driven into the state through applied actions.
duplex::Duplex in_state(DuplexState s) {
    duplex::Duplex d;
    // Closed is reached by Close from Local. Sending needs Select and then SelectionAccepted, and
    // Returned adds PointerReturned after those two. The EXPECT at the end flags any path that the
    // transitions refuse.
    switch (s) {
    case DuplexState::Closed:
        d.apply(DuplexAction::Close);
        break;
    case DuplexState::Local:
        break;
    case DuplexState::Selecting:
        d.apply(DuplexAction::Select);
        break;
    case DuplexState::Sending:
        d.apply(DuplexAction::Select);
        d.apply(DuplexAction::SelectionAccepted);
        break;
    case DuplexState::Receiving:
        d.apply(DuplexAction::Receive);
        break;
    case DuplexState::Returned:
        d.apply(DuplexAction::Select);
        d.apply(DuplexAction::SelectionAccepted);
        d.apply(DuplexAction::PointerReturned);
        break;
    }
    EXPECT_EQ(d.state(), s);
    return d;
}

// The six states in the switch's order, for checks that must hold in each of them.
constexpr DuplexState kAll[] = {DuplexState::Closed,    DuplexState::Local,
                                DuplexState::Selecting, DuplexState::Sending,
                                DuplexState::Receiving, DuplexState::Returned};

// Each row gives an action applied in a state, whether apply returns true, and the resulting
// state. A refused action leaves the state as it was, and Close still applies when the state is
// already Closed.
TEST(Duplex, ActionTable) {
    using A = DuplexAction;
    using S = DuplexState;
    struct Case {
        A action;
        S from;
        bool applies;
        S to;
    };
    const Case cases[] = {
        {A::Close, S::Sending, true, S::Closed},
        {A::Close, S::Closed, true, S::Closed},
        {A::Select, S::Local, true, S::Selecting},
        {A::Select, S::Returned, false, S::Returned},
        {A::SelectionAccepted, S::Selecting, true, S::Sending},
        {A::SelectionAccepted, S::Local, false, S::Local},
        {A::Receive, S::Local, true, S::Receiving},
        {A::Receive, S::Returned, false, S::Returned},
        {A::BackToLocal, S::Receiving, true, S::Local},
        {A::BackToLocal, S::Closed, false, S::Closed},
        {A::Yield, S::Selecting, true, S::Receiving},
        {A::Yield, S::Sending, false, S::Sending},
        {A::PointerReturned, S::Sending, true, S::Returned},
        {A::PointerReturned, S::Receiving, false, S::Receiving},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "action " << int(c.action) << " from " << int(c.from));
        auto d = in_state(c.from);
        EXPECT_EQ(d.apply(c.action), c.applies);
        EXPECT_EQ(d.state(), c.to);
    }
    // The C numbers 1 and 8 name no action: refused at the entry point, nothing changes.
    for (auto s : kAll) {
        // PxDuplex holds a Duplex in its value member, so a handle can be made straight from
        // in_state and its state read back without going through the C API.
        PxDuplex handle{in_state(s)};
        EXPECT_EQ(px_duplex_action(&handle, 1), 0);
        EXPECT_EQ(px_duplex_action(&handle, 8), 0);
        EXPECT_EQ(handle.value.state(), s);
    }
}

// await_entry refuses token 0, refuses a second token while one is awaited, and is refused in
// Local. PointerReturned then applies only after confirm_entry with the awaited token. Applying it
// clears both the token and the confirmation.
TEST(Duplex, EntryTokenGuardsThePointerReturn) {
    auto d = in_state(DuplexState::Sending);
    EXPECT_FALSE(d.await_entry(0));
    EXPECT_TRUE(d.await_entry(41));
    EXPECT_FALSE(d.await_entry(42));                      // one token at a time
    EXPECT_FALSE(d.apply(DuplexAction::PointerReturned)); // awaited, not confirmed
    EXPECT_FALSE(d.confirm_entry(42));
    EXPECT_FALSE(d.confirmed());
    EXPECT_TRUE(d.confirm_entry(41));
    EXPECT_FALSE(d.confirm_entry(41)); // twice
    EXPECT_TRUE(d.apply(DuplexAction::PointerReturned));
    EXPECT_EQ(d.awaited_token(), 0u);
    EXPECT_FALSE(d.confirmed());

    auto local = in_state(DuplexState::Local);
    EXPECT_FALSE(local.await_entry(5));

    // The selection's acceptance keeps nothing of an earlier token: back to local cleared it.
    auto again = in_state(DuplexState::Sending);
    ASSERT_TRUE(again.await_entry(9));
    ASSERT_TRUE(again.apply(DuplexAction::BackToLocal));
    EXPECT_EQ(again.awaited_token(), 0u);
}

// With the second flag false, no state can receive. With both flags true, Local and Returned can
// but Selecting cannot. Selecting can when only the second flag is set, while Sending cannot even
// then.
TEST(Duplex, ReceivingTakesPrecedenceIntoAccount) {
    for (auto s : kAll) {
        auto d = in_state(s);
        EXPECT_FALSE(d.can_receive(false, false));
        EXPECT_FALSE(d.can_receive(true, false));
    }
    EXPECT_TRUE(in_state(DuplexState::Local).can_receive(true, true));
    EXPECT_TRUE(in_state(DuplexState::Returned).can_receive(true, true));
    EXPECT_FALSE(in_state(DuplexState::Selecting).can_receive(true, true));
    EXPECT_TRUE(in_state(DuplexState::Selecting).can_receive(false, true));
    EXPECT_FALSE(in_state(DuplexState::Sending).can_receive(false, true));

    // receive uses the same rule as can_receive and moves to Receiving only when that rule passes;
    // when refused, the state is unchanged.
    auto d = in_state(DuplexState::Selecting);
    EXPECT_FALSE(d.receive(true, true));
    EXPECT_EQ(d.state(), DuplexState::Selecting);
    EXPECT_TRUE(d.receive(false, true));
    EXPECT_EQ(d.state(), DuplexState::Receiving);
}

// Every entry point given a null handle returns 0 or nullptr instead of failing, and
// px_duplex_free accepts null.
TEST(Duplex, NullHandlesAnswerNeutrally) {
    EXPECT_EQ(px_duplex_new(nullptr), nullptr);
    px_duplex_free(nullptr);
    EXPECT_EQ(px_duplex_state(nullptr), 0);
    EXPECT_EQ(px_duplex_action(nullptr, 0), 0);
    EXPECT_EQ(px_duplex_await_entry(nullptr, 1), 0);
    EXPECT_EQ(px_duplex_confirm_entry(nullptr, 1), 0);
    EXPECT_EQ(px_duplex_can_receive(nullptr, false, true), 0);
    EXPECT_EQ(px_duplex_receive(nullptr, false, true), 0);
}

// ---- desk snapshots ----

class Snapshots : public ::testing::Test {
protected:
    // Both topologies have one primary display and a 64-character device id. The local topology
    // has generation 3 and the remote one generation 5. default_for builds the arrangement that
    // the snapshot carries, which holds one placement per display.
    void SetUp() override {
        local = desk_test::topology_of(std::string(64, 'A'),
                                       {desk_test::display("m1", 0, 0, 1920, 1080, 1, true)}, 3);
        remote = desk_test::topology_of(std::string(64, 'B'),
                                        {desk_test::display("w1", 0, 0, 2560, 1440, 7, true)}, 5);
        auto config = config::DeskConfig::default_for(local, remote);
        ASSERT_TRUE(config);
        snapshot.source_generation = remote.generation; // as the peer sends it
        snapshot.target_generation = local.generation;
        snapshot.config = *config;
        // The handles wrap the topologies for the C entry points, and TearDown releases them
        // through px_topology_free.
        local_handle = new PxTopology{local};
        remote_handle = new PxTopology{remote};
    }
    void TearDown() override {
        px_topology_free(local_handle);
        px_topology_free(remote_handle);
    }
    // Encodes with 1 and 1 as encode's two numeric arguments. On failure the EXPECT records it and
    // an empty frame is returned.
    Bytes frame_of(const duplex::DeskSnapshot& s) {
        auto f = duplex::encode(s, 1, 1);
        EXPECT_TRUE(f);
        return f ? *f : Bytes{};
    }
    // The JSON starts after a 34-byte header: a 4-byte magic, a 2-byte version, a 2-byte type,
    // three 8-byte fields and a 2-byte length. n is the whole frame length returned by the C call.
    static std::string payload(const Bytes& frame, std::int64_t n) {
        return std::string(frame.begin() + 34, frame.begin() + n);
    }

    topology::TopologyUpdate local, remote;
    duplex::DeskSnapshot snapshot;
    PxTopology* local_handle = nullptr;
    PxTopology* remote_handle = nullptr;
};

TEST_F(Snapshots, RouterFromSnapshotAndBackOut) {
    const Bytes frame = frame_of(snapshot);
    PxDesk* desk = px_desk_from_snapshot(frame.data(), frame.size(), local_handle, remote_handle);
    ASSERT_NE(desk, nullptr);
    Bytes out(protocol::kMaxFrame);
    // The second and third arguments come back as source_generation 3 and target_generation 5. The
    // call returns the frame length, or -1 when it refuses.
    const auto n = px_desk_snapshot(desk, 3, 5, 9, 10, out.data(), out.size());
    ASSERT_GT(n, 34);
    const std::string json = payload(out, n);
    EXPECT_EQ(json.rfind("{\"version\":1,\"source_generation\":3,\"target_generation\":5,", 0), 0u)
        << json;
    EXPECT_EQ(json.find("proposal"), std::string::npos);
    // Nothing is written unless the whole frame fits.
    Bytes small(static_cast<std::size_t>(n) - 1, 0xEE);
    EXPECT_EQ(px_desk_snapshot(desk, 3, 5, 9, 10, small.data(), small.size()), -1);
    EXPECT_EQ(small, Bytes(small.size(), 0xEE));
    // A source generation of 0 is refused.
    EXPECT_EQ(px_desk_snapshot(desk, 0, 5, 9, 10, out.data(), out.size()), -1);
    px_desk_free(desk);
}

// The output always opens with proposal set to true, even when the input says false. Null text, a
// length of 16385 and JSON lacking the snapshot fields are refused.
TEST_F(Snapshots, ProposalsAlwaysSayProposal) {
    auto text = duplex::write_json(snapshot);
    // substr(1) drops the opening brace of text so that the proposal member can be put in front of
    // the rest.
    const std::string with_false = "{\"proposal\":false," + text.substr(1);
    Bytes out(protocol::kMaxFrame);
    for (const auto& t : {text, with_false}) {
        const auto n = px_desk_proposal_encode(t.data(), t.size(), 1, 2, out.data(), out.size());
        ASSERT_GT(n, 34);
        EXPECT_EQ(payload(out, n).rfind("{\"proposal\":true,\"version\":1,", 0), 0u);
    }
    EXPECT_EQ(px_desk_proposal_encode(nullptr, 0, 1, 2, out.data(), out.size()), -1);
    EXPECT_EQ(px_desk_proposal_encode(text.data(), 16385, 1, 2, out.data(), out.size()), -1);
    EXPECT_EQ(px_desk_proposal_encode("{}", 2, 1, 2, out.data(), out.size()), -1);
}

TEST_F(Snapshots, FromSnapshotRefusals) {
    auto proposal = snapshot;
    proposal.proposal = true;
    auto swapped = snapshot;
    // The fixture's snapshot has source 5, the remote generation, and target 3, the local one.
    // After the swap, neither matches its topology.
    std::swap(swapped.source_generation, swapped.target_generation);
    auto unresolvable = snapshot;
    ASSERT_EQ(unresolvable.config.placements.size(), 2u);
    unresolvable.config.placements[1].x = unresolvable.config.placements[0].x; // overlap
    unresolvable.config.placements[1].y = unresolvable.config.placements[0].y;

    struct Case {
        const char* why;
        Bytes frame;
    };
    const Case cases[] = {
        {"proposal", frame_of(proposal)},
        {"generations swapped", frame_of(swapped)},
        {"arrangement does not resolve", frame_of(unresolvable)},
        {"truncated",
         [&] {
             auto f = frame_of(snapshot);
             f.pop_back();
             return f;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(
            px_desk_from_snapshot(c.frame.data(), c.frame.size(), local_handle, remote_handle),
            nullptr);
    }
    // Without desk snapshots on the peer's word.
    remote_handle->value.capabilities = protocol::LOCAL_CAPABILITIES & ~std::uint64_t{0x8};
    const Bytes good = frame_of(snapshot);
    EXPECT_EQ(px_desk_from_snapshot(good.data(), good.size(), local_handle, remote_handle),
              nullptr);
    // A null frame and a null local handle are each refused.
    EXPECT_EQ(px_desk_from_snapshot(nullptr, 0, local_handle, remote_handle), nullptr);
    EXPECT_EQ(px_desk_from_snapshot(good.data(), good.size(), nullptr, remote_handle), nullptr);
}

} // namespace
