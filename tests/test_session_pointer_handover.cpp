// The pointer hand-over on its own: no controller, no transport and no frame on a wire, a
// hand-driven session around it, a simulated desktop and a fake clock. The core makes a router
// and an ownership state only for a live connection, so the suite opens one loopback connection
// for that and never sends on it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Session/PointerHandover.hpp"
#include "Session/SessionFrameBytes.hpp"
#include "Session/SharedLayout.hpp"
#include "session_fixture.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace sessionFrame;

// 64-character identities, one per side, used when building each side's topology.
const std::string kOwnId(64, 'a');
const std::string kPeerId(64, 'b');
// Stream id carried by every frame built as if sent by the peer.
constexpr std::uint64_t kPeerStream = 9;

// The session around the hand-over: it records what is sent and why the connection ended, and
// ends the hand-over the way the controller does.
struct HandDrivenSession final : PointerHandover::Host {
    // Every frame the hand-over sends is kept in order; the stream and sequence arguments are not
    // recorded.
    std::vector<Bytes> sent;
    std::vector<std::string> endedBecause;
    bool connected = true;
    std::uint64_t sequence = 0;
    // Set in SetUp, so disconnect can end the hand-over as the controller does.
    PointerHandover* handover = nullptr;
    std::optional<RemoteTopology> peer;
    DeskHandle deskHandle;
    std::vector<MacDisplayInfo> displays;
    EventTap* eventTap = nullptr;
    MacInputInjector* input = nullptr;

    // Every reason is recorded, but the hand-over is ended only on the first call, while still
    // connected.
    void disconnect(const std::string& reason) override {
        endedBecause.push_back(reason);
        if (connected) handover->end();
        connected = false;
    }
    void publishSnapshot() override {}
    void print(const std::string&) const override {}
    void send(Bytes frame, std::uint64_t, std::uint64_t) override { sent.push_back(frame); }
    std::uint64_t sessionStream() const override { return 77; }
    // Sequence numbers start at 1 and rise with each request.
    std::uint64_t nextSequence() override { return ++sequence; }
    bool mayRoute() const override { return true; }
    bool isConnected() const override { return connected; }
    bool linkValid() const override { return connected; }
    const std::optional<RemoteTopology>& remoteTopology() const override { return peer; }
    PxDesk* desk() const override { return deskHandle.get(); }
    // Rebuilt on every call from the current displays with generation 1.
    TopologyHandle localTopology() const override {
        return SharedLayout::topologyOf(kOwnId, 1, displays);
    }
    const std::vector<MacDisplayInfo>& localDisplays() const override { return displays; }
    std::uint64_t localTopologyGeneration() const override { return 1; }
    bool coordinator() const override { return true; }
    bool proposalAwaitingAnswer() const override { return false; }
    PxScroll* scroll() const override { return nullptr; }
    std::uint8_t modifierPolicy() const override { return 0; }
    EventTap* tap() const override { return eventTap; }
    MacInputInjector& injector() override { return *input; }
    void warpCursor(platform::Point) override {}
    bool displayStillCurrent(const MacDisplayInfo&) const override { return true; }
};

// One live connection for the whole suite, only for making the core's per-connection handles.
class LoopbackConnection {
public:
    // Built on first use and kept until program exit. It answers null when any setup step failed,
    // so callers must check.
    static PxConnection* get() {
        static LoopbackConnection instance;
        return instance.client_;
    }

private:
    LoopbackConnection() {
        // Any failed step returns early and leaves client_ null.
        if (!trusted_.open_trusted()) return;
        server_ = px_stored_server_auto_new(trusted_.windows, 0, trusted_.mac_id.c_str());
        client_endpoint_ = px_stored_client_new(trusted_.mac, trusted_.windows_id.c_str());
        if (!server_ || !client_endpoint_) return;
        // Accept is retried on another thread while this thread connects, so both ends of the
        // handshake run at once. join waits for the accept before the constructor finishes.
        std::thread accept([this] {
            session_fixture::eventually([this] { return (accepted_ = px_server_accept(server_)); });
        });
        const auto address = "127.0.0.1:" + std::to_string(px_server_local_port(server_));
        client_ = px_client_connect(client_endpoint_, address.c_str(), nullptr);
        accept.join();
    }
    ~LoopbackConnection() {
        px_connection_free(client_);
        px_connection_free(accepted_);
        px_client_free(client_endpoint_);
        px_server_free(server_);
    }

    session_fixture::TrustedHandles trusted_;
    PxServer* server_ = nullptr;
    PxClient* client_endpoint_ = nullptr;
    PxConnection* accepted_ = nullptr;
    PxConnection* client_ = nullptr;
};

// Reads the 16-bit frame type at the frame's type offset.
std::uint16_t typeOf(const Bytes& frame) {
    return readU16(frame, PX_FRAME_TYPE_OFFSET);
}

class PointerHandoverTest : public ::testing::Test {
protected:
    platform::FakeClock clock;
    session_fixture::Desk desk;
    MacInputInjector injector{MacInputInjector::Calls{}, desk.events, desk.privacy};
    // A tap whose callbacks do nothing; routing is always permitted and motion is not forwarded.
    EventTap tap{EventTap::Callbacks{.handler = [](const CapturedInput&) {},
                                     .onDisabled = [] {},
                                     .onEmergency = [] {},
                                     .canRoute = [] { return true; },
                                     .onCapture = [](std::uint64_t) {},
                                     .forwardMotion = [] { return false; }},
                 std::make_unique<MacCursorVisibility>([] { return true; }, [] { return true; },
                                                       [] { return false; }),
                 EventTap::System{&desk.events, &desk.privacy, &clock}};
    SessionStatistics statistics;
    HandDrivenSession session;
    // The hand-over watches a 1440x900 local rectangle, whose right edge is at x = 1440.
    PointerHandover handover{session, statistics, clock, platform::Rect{0, 0, 1440, 900}};
    // Named with the process id so concurrent test processes do not share a desk file; removed in
    // TearDown.
    std::filesystem::path deskFile = std::filesystem::temp_directory_path() /
                                     ("handover-desk-" + std::to_string(::getpid()) + ".json");
    TopologyHandle peerTopology;

    void SetUp() override {
        session.handover = &handover;
        session.eventTap = &tap;
        session.input = &injector;
        // The local displays come from the simulated desktop.
        session.displays = MacDisplayTopology::current(desk.displays);

        MacDisplayInfo studio;
        studio.id = session_fixture::kStudioUuid;
        studio.routeId = session_fixture::kStudioRoute;
        studio.name = "Studio Display";
        studio.width = studio.logicalWidth = studio.nativeWidth = 2560;
        studio.height = studio.logicalHeight = studio.nativeHeight = 1440;
        studio.scaleMilli = 1000;
        studio.primary = true;
        peerTopology = SharedLayout::topologyOf(kPeerId, 1, {studio});
        ASSERT_TRUE(peerTopology);
        // The peer topology is encoded as the peer would send it (stream 9, sequence 1) and
        // decoded back, so the session holds it exactly as received.
        Bytes frame(PX_FRAME_MAX_SIZE);
        const auto n =
            px_topology_encode(peerTopology.get(), kPeerStream, 1, frame.data(), frame.size());
        ASSERT_GT(n, 0);
        frame.resize(static_cast<std::size_t>(n));
        session.peer = RemoteTopology::decode(frame);
        ASSERT_TRUE(session.peer);

        auto local = session.localTopology();
        // The desk ties the local and peer topologies to a temporary file.
        session.deskHandle.reset(
            px_desk_new(local.get(), peerTopology.get(), deskFile.c_str(), -1, 0));
        ASSERT_TRUE(session.deskHandle);

        PxConnection* connection = LoopbackConnection::get();
        ASSERT_NE(connection, nullptr);
        // The handles take ownership of the router, duplex and gate built on the shared
        // connection; the connection itself is never sent on.
        ASSERT_TRUE(handover.begin(RouterHandle(px_router_new(connection)),
                                   DuplexHandle(px_duplex_new(connection)),
                                   SelectionGateHandle(px_selection_gate_new())));
        ASSERT_TRUE(handover.acceptPeerTopology(peerTopology.get()));
        ASSERT_TRUE(handover.acceptPeerCapabilities(session.peer->capabilities));
        handover.choosePeerDisplay(*session.peer);
    }
    void TearDown() override { std::filesystem::remove(deskFile); }

    // The fake clock counts nanoseconds; this converts to whole milliseconds for checkWaits.
    std::uint64_t nowMs() const { return clock.nowNs() / platform::kNanosPerMilli; }

    // The local pointer from the middle of the display (arming the edge) across its right edge.
    void crossRight() {
        // Starts at the center (720, 450), then steps 10 px up to x = 1430 and 1 px after that
        // (1431, 1432, …). It stops at the first move that makes the hand-over claim the peer.
        handover.route(captured::Move{-10, 0, 720, 450});
        for (double x = 730; x < 1440 && !handover.awaitsSelection(); x += x < 1430 ? 10 : 1)
            handover.route(captured::Move{x < 1430 ? 10 : 1, 0, x, 450});
        ASSERT_TRUE(handover.awaitsSelection());
        ASSERT_EQ(typeOf(session.sent.back()), PX_FRAME_DISPLAY_SELECTION);
    }

    // The peer's acceptance of this side's selection request.
    Bytes acceptance(const Bytes& request) {
        // The peer builds the reply with its own topology as local and this side's as remote,
        // under stream 9 and sequence 2. A failed encode yields an empty answer after flagging the
        // failure.
        auto ours = session.localTopology();
        Bytes answer(PX_FRAME_MAX_SIZE);
        const auto n = px_selection_reply(request.data(), request.size(), peerTopology.get(),
                                          ours.get(), kPeerStream, 2, answer.data(), answer.size());
        EXPECT_GT(n, 0);
        answer.resize(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
        return answer;
    }
};

TEST_F(PointerHandoverTest, AnUnansweredClaimEndsTheConnectionAtTheHandOverLimit) {
    crossRight();
    EXPECT_TRUE(tap.isRemoteActive()); // the cursor hides as soon as the claim is made

    // One millisecond short of the limit, the wait has not expired.
    clock.advanceMs(PointerHandover::kHandOverLimitMs - 1);
    handover.checkWaits(nowMs());
    EXPECT_TRUE(session.endedBecause.empty());

    clock.advanceMs(1);
    handover.checkWaits(nowMs());
    // Reaching the limit exactly ends the connection once, and the hand-over gives up both its
    // claim and its router.
    EXPECT_EQ(session.endedBecause, std::vector<std::string>{"selection timeout"});
    EXPECT_FALSE(handover.awaitsSelection());
    EXPECT_FALSE(handover.hasRouter());
}

// Once the peer accepts, the held entry position goes out and the entry awaits the peer's
// confirmation: confirmed, the hand-over is complete; unconfirmed, the wait ends the connection.
class AcceptedClaim : public PointerHandoverTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AcceptedClaim, SendsTheEntryAndAwaitsItsConfirmation) {
    const bool confirmed = GetParam();
    crossRight();
    // The request is kept because its request id becomes the token of the peer's pointer-entered
    // frame.
    const Bytes request = session.sent.back();
    const auto sentBefore = session.sent.size();

    handover.handleDisplaySelection(acceptance(request));
    ASSERT_TRUE(session.endedBecause.empty());
    EXPECT_FALSE(handover.awaitsSelection());
    EXPECT_EQ(handover.duplexState(), PX_DUPLEX_SENDING);
    // Acceptance sends exactly one more frame, the held entry position.
    ASSERT_EQ(session.sent.size(), sentBefore + 1);
    EXPECT_EQ(typeOf(session.sent.back()), PX_FRAME_POSITION);
    EXPECT_TRUE(handover.awaitsEntry());

    // The confirmation, when sent, arrives one millisecond before the hand-over limit.
    clock.advanceMs(PointerHandover::kHandOverLimitMs - 1);
    if (confirmed) {
        Bytes entered(PX_EVENT_FRAME_CAPACITY);
        // The request id read from the selection request is the token the hand-over waits for.
        const auto n = px_pointer_entered_encode(readU64(request, PX_SELECTION_REQUEST_ID_OFFSET),
                                                 kPeerStream, 3, entered.data(), entered.size());
        ASSERT_GT(n, 0);
        entered.resize(static_cast<std::size_t>(n));
        handover.handlePointerEntered(entered);
        EXPECT_FALSE(handover.awaitsEntry());
    }
    // The final millisecond reaches the limit: a confirmed entry leaves the connection up, while
    // an unconfirmed one ends it.
    clock.advanceMs(1);
    handover.checkWaits(nowMs());
    if (confirmed)
        EXPECT_TRUE(session.endedBecause.empty());
    else
        EXPECT_EQ(session.endedBecause,
                  std::vector<std::string>{"cursor transition confirmation timeout"});
}

// Names the two cases Confirmed and NeverConfirmed in the test output.
INSTANTIATE_TEST_SUITE_P(Entry, AcceptedClaim, ::testing::Values(true, false),
                         [](const auto& info) {
                             return info.param ? "Confirmed" : "NeverConfirmed";
                         });

} // namespace
