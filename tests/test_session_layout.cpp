// The shared layout of a device pair between two controllers over real loopback TLS: the
// connecting side coordinates the arrangement and shares it, the listening side builds its desk
// router only from that snapshot and keeps a copy; an edited layout on the listening side becomes
// a proposal that the coordinator confirms or rejects at the next session.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>

#include "Session/LayoutProposal.hpp"
#include "json.hpp"
#include "session_fixture.hpp"

namespace {

using namespace session_fixture;

std::string canonical(std::string_view text) {
    auto parsed = json::parse(text, 1 << 20);
    if (!parsed) return "not JSON: " + std::string(text);
    return json::write(*parsed, json::Form::Compact, json::KeyOrder::Ascending);
}

std::string storedDesk(const std::string& path) {
    std::vector<char> buffer(MacSessionController::kDeskBuffer, 0);
    const auto n = px_app_desk_load(path.c_str(), buffer.data(), buffer.size());
    return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
}

// The stored arrangement with the displays of one device moved to (x, y) and, when given, the
// modifier policy replaced.
Bytes moved(const std::string& document, const std::string& deviceId, std::int64_t x,
            std::int64_t y, const char* modifierPolicy = nullptr) {
    auto doc = json::parse(document, 1 << 20);
    EXPECT_TRUE(doc);
    json::Value out = json::Value::object();
    for (const auto& member : doc->members()) {
        if (member.key == "placements") {
            json::Value placements = json::Value::array();
            for (const auto& p : member.value.items()) {
                const bool peer = p.find("display")->find("device_id")->string() == deviceId;
                json::Value placement = json::Value::object();
                for (const auto& field : p.members()) {
                    if (peer && field.key == "x")
                        placement.add("x", json::Value::integer(x));
                    else if (peer && field.key == "y")
                        placement.add("y", json::Value::integer(y));
                    else
                        placement.add(field.key, field.value);
                }
                placements.push(std::move(placement));
            }
            out.add("placements", std::move(placements));
        } else if (member.key == "modifier_policy" && modifierPolicy) {
            out.add("modifier_policy", json::Value::string(modifierPolicy));
        } else {
            out.add(member.key, member.value);
        }
    }
    const auto text = json::write(out, json::Form::File);
    return Bytes(text.begin(), text.end());
}

class SessionLayout : public PairFixture {
protected:
    bool bothReady() {
        return !a.snapshots.empty() && !b.snapshots.empty() && a.snapshots.back().deskReady &&
               b.snapshots.back().deskReady;
    }
    // Connects and waits until both sides published a ready desk.
    void connectReady() {
        ASSERT_TRUE(stepUntil(
            [&] {
                on(a, [](MacSessionController& c) { c.publishSnapshot(); });
                on(b, [](MacSessionController& c) { c.publishSnapshot(); });
                return bothReady();
            },
            3000));
    }
    std::string proposalPath() const { return deskPath("b") + ".proposal"; }

    // Applies an edited layout on a side and answers the completion's code.
    int applyEdited(Side& side, const Bytes& document) {
        int code = -1;
        on(side, [&](MacSessionController& c) {
            c.applyEditedLayout(document, c.localTopologyGeneration(),
                                c.remoteTopology() ? c.remoteTopology()->generation : 0,
                                [&](int result) { code = result; });
        });
        return code;
    }
};

TEST_F(SessionLayout, BothSidesShareTheCoordinatorsArrangement) {
    startPair();
    // The listening side has no desk router of its own before the coordinator's snapshot.
    ASSERT_TRUE(stepUntil([&] { return b.controller->remoteTopology().has_value(); }, 3000));
    connectReady();
    EXPECT_TRUE(a.controller->hasDesk());
    EXPECT_TRUE(b.controller->hasDesk());

    const auto& sa = a.snapshots.back();
    const auto& sb = b.snapshots.back();
    ASSERT_TRUE(sa.deskJSON && sb.deskJSON);
    EXPECT_EQ(canonical(*sa.deskJSON), canonical(*sb.deskJSON));
    EXPECT_NE(sa.deskJSON->find(macs.bId), std::string::npos);
    // The listening side keeps the coordinator's arrangement in its own pair file.
    EXPECT_EQ(canonical(storedDesk(deskPath("b"))), canonical(*sa.deskJSON));
    EXPECT_FALSE(std::filesystem::exists(proposalPath()));

    const auto aLines = a.lines();
    EXPECT_EQ(std::count(aLines.begin(), aLines.end(),
                         "status=desk-ready config=" + deskPath("a") +
                             "; move away from the configured edge to arm transfer"),
              1);
    const auto bLines = b.lines();
    EXPECT_TRUE(std::none_of(bLines.begin(), bLines.end(), [](const std::string& line) {
        return line.rfind("status=desk-ready", 0) == 0;
    }));
    EXPECT_EQ(a.controller->lastFailure(), "none");
    EXPECT_EQ(b.controller->lastFailure(), "none");

    // A display added on the listening side drops its router until the coordinator's next
    // snapshot, made for the new topology.
    b.desk.displays.add(Desk::secondDisplay());
    b.drain();
    EXPECT_FALSE(b.controller->hasDesk());
    ASSERT_TRUE(stepUntil([&] { return b.controller->hasDesk(); }, 1000));
    EXPECT_EQ(canonical(storedDesk(deskPath("b"))), canonical(storedDesk(deskPath("a"))));
}

} // namespace

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The placements of an arrangement in one canonical form.
std::string placementsOf(std::string_view document) {
    auto parsed = json::parse(document, 1 << 20);
    const json::Value* placements = parsed ? parsed->find("placements") : nullptr;
    return placements ? json::write(*placements, json::Form::Compact, json::KeyOrder::Ascending)
                      : std::string("none");
}

std::string text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(SessionLayout, AProposalIsConfirmedByTheCoordinatorAtTheNextSession) {
    startPair();
    connectReady();
    const auto shared = storedDesk(deskPath("a"));
    // The user puts this side's display to the left and prefers other modifier keys. The
    // coordinator keeps its own modifier setting; the placements decide whether it was adopted.
    const auto edited = moved(storedDesk(deskPath("b")), macs.bId, -1440, 0, "mac-shortcuts");
    EXPECT_EQ(applyEdited(b, edited), 0);
    EXPECT_FALSE(b.controller->isConnected());
    EXPECT_EQ(b.controller->lastFailure(), "layout changed");
    EXPECT_EQ(readFile(proposalPath()), text(edited));
    EXPECT_EQ(placementsOf(storedDesk(deskPath("b"))), placementsOf(text(edited)));
    EXPECT_EQ(canonical(storedDesk(deskPath("a"))), canonical(shared));

    // The next session: the new controller finds the proposal beside the pair file.
    endPair();
    startPair();
    EXPECT_TRUE(b.controller->hasStagedProposal());
    ASSERT_TRUE(stepUntil([&] { return !b.controller->hasStagedProposal(); }, 3000));
    connectReady();
    EXPECT_EQ(b.controller->lastFailure(), "none");
    EXPECT_FALSE(std::filesystem::exists(proposalPath()));
    const auto adopted = storedDesk(deskPath("a"));
    EXPECT_EQ(placementsOf(adopted), placementsOf(text(edited)));
    EXPECT_NE(adopted.find("\"modifier_policy\":\"physical\""), std::string::npos);
    EXPECT_EQ(canonical(*a.snapshots.back().deskJSON), canonical(*b.snapshots.back().deskJSON));

    // On the coordinating side a saved layout is stored and writes no proposal file.
    EXPECT_EQ(applyEdited(a, moved(adopted, macs.bId, 1440, 0)), 0);
    EXPECT_EQ(placementsOf(storedDesk(deskPath("a"))), placementsOf(shared));
    EXPECT_FALSE(std::filesystem::exists(deskPath("a") + ".proposal"));
}

TEST_F(SessionLayout, ABusyCoordinatorAnswersWithItsUnchangedArrangement) {
    startPair();
    connectReady();
    const auto shared = storedDesk(deskPath("a"));
    ASSERT_EQ(applyEdited(b, moved(storedDesk(deskPath("b")), macs.bId, -1440, 0)), 0);
    endPair();

    startPair();
    // A key held on the coordinator: it is in no state to change the arrangement.
    a.desk.events.userKey(0, true);
    a.drain();
    ASSERT_FALSE(a.controller->tap()->isClearToTransfer());
    ASSERT_TRUE(stepUntil([&] { return !b.controller->hasStagedProposal(); }, 3000));
    EXPECT_EQ(b.controller->lastFailure(), "layout proposal rejected");
    EXPECT_FALSE(std::filesystem::exists(proposalPath()));
    EXPECT_EQ(canonical(storedDesk(deskPath("a"))), canonical(shared));
    EXPECT_EQ(canonical(storedDesk(deskPath("b"))), canonical(shared));
    connectReady();
    EXPECT_TRUE(b.controller->isConnected());
}

TEST_F(SessionLayout, AKeyHeldOnTheSideThatDoesNotCoordinateKeepsNoSessionFromStarting) {
    startPair();
    b.desk.events.userKey(0, true);
    b.drain();
    ASSERT_FALSE(b.controller->tap()->isClearToTransfer());
    connectReady();
    EXPECT_TRUE(b.controller->hasDesk());
    step(500);
    EXPECT_TRUE(a.controller->isConnected());
    EXPECT_TRUE(b.controller->isConnected());
    EXPECT_EQ(b.controller->lastFailure(), "none");
}

// The side that does not coordinate, against a coordinator driven by hand.
class LayoutWithPeer : public PeerFixture {
protected:
    std::string deskFile() const { return (directory / "desk.json").string(); }
    std::string proposalFile() const { return deskFile() + ".proposal"; }

    void connectFollower(bool coordinator = false) {
        auto o = clientOptions();
        o.coordinator = coordinator;
        connectClient(std::move(o));
        const auto frames = peer.receive();
        ASSERT_FALSE(frames.empty());
        ASSERT_EQ(frameType(frames[0]), PX_FRAME_TOPOLOGY);
        controllerTopology = frames[0];
    }
    // The peer announces its displays and shares its arrangement.
    void shareArrangement() {
        const auto own = peer.topology(windows_id, 1);
        peer.send(own);
        deliver(arrangement(own, 1));
        ASSERT_TRUE(side.controller->hasDesk());
    }
    // The peer's snapshot of the arrangement of its topology and the controller's, made for the
    // given generation of its own topology.
    Bytes arrangement(const Bytes& own, std::uint64_t sourceGeneration) {
        PxTopology* mine = px_topology_decode(own.data(), own.size());
        PxTopology* theirs =
            px_topology_decode(controllerTopology.data(), controllerTopology.size());
        PxDesk* desk = px_desk_new(mine, theirs, (directory / "peer-desk.json").c_str(), -1, 0);
        EXPECT_NE(desk, nullptr);
        Bytes frame(16384);
        const auto n = px_desk_snapshot(desk, sourceGeneration, 1, peer.stream, ++peer.sequence,
                                        frame.data(), frame.size());
        px_desk_free(desk);
        px_topology_free(mine);
        px_topology_free(theirs);
        EXPECT_GT(n, 0);
        frame.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return frame;
    }
    void deliver(const Bytes& frame) {
        peer.send(frame);
        at(nowMs() + MacSessionController::kPumpPeriodMs);
        side.drain();
    }
    // Every frame that arrived; heartbeats are answered.
    std::vector<Bytes> receiveAnswering(std::chrono::milliseconds wait = 20ms) {
        auto frames = peer.receive(wait);
        for (const auto& f : frames)
            if (frameType(f) == PX_FRAME_HEARTBEAT)
                peer.send(peer.event(9, 0, static_cast<std::uint32_t>(frameSequence(f))));
        return frames;
    }
    int applyEdited(const Bytes& document, std::uint64_t localGeneration = 1,
                    std::uint64_t remoteGeneration = 1) {
        int code = -1;
        platform::RunLoop::Binding binding(side.loop);
        side.controller->applyEditedLayout(document, localGeneration, remoteGeneration,
                                           [&](int result) { code = result; });
        return code;
    }

    Bytes controllerTopology;
};

TEST_F(LayoutWithPeer, AnUnansweredProposalEndsTheConnectionAfter3000Ms) {
    const std::string staged = R"({"version":1,"placements":[],"scroll_scale_permille":1000})";
    std::ofstream(proposalFile()) << staged;
    connectFollower();
    ASSERT_TRUE(side.controller->hasStagedProposal());
    shareArrangement();
    const auto sentMs = nowMs();
    const auto frames = peer.receive();
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frameType(frames[0]), PX_FRAME_DESK_SNAPSHOT);
    auto payload = json::parse(std::string(frames[0].begin() + 34, frames[0].end()), 16384);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->find("proposal")->boolean(), true);
    EXPECT_EQ(placementsOf(json::write(*payload->find("config"), json::Form::Compact)), "[]");
    EXPECT_TRUE(side.controller->proposalAwaitingAnswer());

    // Heartbeats are answered; the proposal never is.
    for (auto ms = sentMs + 100; ms < sentMs + 3000; ms += 100) {
        at(ms);
        tickNow();
        receiveAnswering();
    }
    at(sentMs + 2999);
    tickNow();
    EXPECT_TRUE(side.controller->isConnected());
    EXPECT_FALSE(side.snapshots.back().deskReady);
    at(sentMs + 3000);
    tickNow();
    EXPECT_FALSE(side.controller->isConnected());
    EXPECT_EQ(side.controller->lastFailure(), "layout confirmation timeout");
    // Kept for the next connection.
    EXPECT_TRUE(side.controller->hasStagedProposal());
    EXPECT_EQ(readFile(proposalFile()), staged);
}

TEST_F(LayoutWithPeer, AnEditedLayoutIsStoredOrRefusedWithItsCode) {
    connectFollower();
    // Without the peer's topology there is nothing to apply it to, and the session goes on.
    EXPECT_EQ(applyEdited(Bytes{'{', '}'}), 3);
    EXPECT_TRUE(side.controller->isConnected());

    shareArrangement();
    const auto shared = readFile(deskFile());
    const auto stored = storedDesk(deskFile());
    const auto left = moved(stored, windows_id, -2560, 0);
    // Within the size of a proposal file, but too large for one proposal frame.
    auto padded = canonical(text(left));
    padded.insert(padded.size() - 1,
                  ",\"note\":\"" + std::string(16370 - padded.size(), 'n') + "\"");
    ASSERT_LE(padded.size(), MacSessionController::kProposalLimit);

    struct Case {
        const char* what;
        Bytes document;
        std::uint64_t localGeneration;
        int code;
    };
    const Case cases[] = {
        {"no document", Bytes{'{', '"'}, 1, 1},
        {"too large for a proposal frame", Bytes(padded.begin(), padded.end()), 1, 1},
        {"overlapping displays", moved(stored, mac_id, 0, 0), 1, 2},
        {"made for another topology", left, 2, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(applyEdited(c.document, c.localGeneration), c.code);
        EXPECT_EQ(readFile(deskFile()), shared);
        EXPECT_FALSE(std::filesystem::exists(proposalFile()));
        EXPECT_FALSE(side.controller->hasStagedProposal());
    }
    EXPECT_EQ(side.controller->lastFailure(), "layout changed");

    // The arrangement is stored, but the proposal cannot be written.
    std::filesystem::create_directory(proposalFile());
    EXPECT_EQ(applyEdited(left), 4);
    EXPECT_EQ(placementsOf(storedDesk(deskFile())), placementsOf(text(left)));
    EXPECT_FALSE(side.controller->hasStagedProposal());
    std::filesystem::remove(proposalFile());

    EXPECT_EQ(applyEdited(left), 0);
    EXPECT_EQ(readFile(proposalFile()), text(left));
    EXPECT_TRUE(side.controller->hasStagedProposal());
}

TEST_F(LayoutWithPeer, AStagedProposalThatFitsNoFrameIsDroppedAsRejected) {
    // Within the size of a proposal file, but too large for one proposal frame: it could never
    // be sent, so it is not tried again after every snapshot.
    auto staged = canonical(R"({"version":1,"placements":[],"scroll_scale_permille":1000})");
    staged.insert(staged.size() - 1,
                  ",\"note\":\"" + std::string(16370 - staged.size(), 'n') + "\"");
    std::ofstream(proposalFile()) << staged;
    connectFollower();
    ASSERT_TRUE(side.controller->hasStagedProposal());
    shareArrangement();
    EXPECT_TRUE(side.controller->isConnected());
    EXPECT_EQ(side.controller->lastFailure(), "layout proposal rejected");
    EXPECT_FALSE(side.controller->hasStagedProposal());
    EXPECT_FALSE(std::filesystem::exists(proposalFile()));
    EXPECT_TRUE(peer.receive(20ms).empty());
}

TEST_F(LayoutWithPeer, ASnapshotForTheCoordinatorIsNoProposal) {
    connectFollower(true);
    const auto own = peer.topology(windows_id, 1);
    peer.send(own);
    deliver(arrangement(own, 1));
    EXPECT_FALSE(side.controller->isConnected());
    EXPECT_EQ(side.controller->lastFailure(), "unnegotiated layout edit");
}

TEST_F(LayoutWithPeer, ASnapshotForAnotherTopologyIsRefused) {
    connectFollower();
    const auto own = peer.topology(windows_id, 1);
    peer.send(own);
    deliver(arrangement(own, 2));
    EXPECT_FALSE(side.controller->hasDesk());
    EXPECT_FALSE(side.controller->isConnected());
    EXPECT_EQ(side.controller->lastFailure(), "invalid coordinator layout");
}

// A peer's desk frame on the coordinating side: no proposal at all ends the connection, while a
// proposal with a field missing or of the wrong kind is still one, answered with the unchanged
// arrangement.
TEST(LayoutProposal, APeersFrameIsNoProposalOrOneWithTheFieldsItCarries) {
    auto frame = [](std::string_view payload) {
        Bytes bytes(PX_FRAME_HEADER_SIZE, 0);
        bytes.reserve(PX_FRAME_HEADER_SIZE + payload.size());
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return bytes;
    };
    using U = std::optional<std::uint64_t>;
    using S = std::optional<std::string>;
    struct Case {
        const char* why;
        Bytes frame;
        bool proposal;
        U source;
        U target;
        S config;
    };
    const Case cases[] = {
        {"header only", frame(""), false, {}, {}, {}},
        {"no JSON object", frame(R"([{"proposal":true}])"), false, {}, {}, {}},
        {"a snapshot",
         frame(R"({"source_generation":3,"target_generation":4,"config":{}})"),
         false,
         {},
         {},
         {}},
        {"proposal false", frame(R"({"proposal":false,"config":{}})"), false, {}, {}, {}},
        {"proposal a text", frame(R"({"proposal":"true","config":{}})"), false, {}, {}, {}},
        {"complete, config kept in its order",
         frame(R"({"proposal":true,"source_generation":3,"target_generation":4,)"
               R"("config":{ "b": 1, "a": [2] }})"),
         true, 3, 4, R"({"b":1,"a":[2]})"},
        {"negative and text generations",
         frame(R"({"proposal":true,"source_generation":-3,"target_generation":"4","config":1})"),
         true,
         {},
         {},
         "1"},
        {"config missing",
         frame(R"({"proposal":true,"source_generation":3,"target_generation":4})"),
         true,
         3,
         4,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto proposal = layout_proposal::PeerProposal::decode(c.frame);
        ASSERT_EQ(proposal.has_value(), c.proposal);
        if (!proposal) continue;
        EXPECT_EQ(proposal->source_generation, c.source);
        EXPECT_EQ(proposal->target_generation, c.target);
        EXPECT_EQ(proposal->config, c.config);
    }

    // A staged document sent with the widest generations reads back with them.
    const std::string staged =
        R"({"version":1,"placements":[{"display":{"device_id":"L","display_id":"1"},"x":0,"y":0}]})";
    constexpr auto kWidest = std::numeric_limits<std::uint64_t>::max();
    const auto sent =
        layout_proposal::frameOf(Bytes(staged.begin(), staged.end()), kWidest, kWidest - 1, 1, 1);
    ASSERT_TRUE(sent);
    const auto received = layout_proposal::PeerProposal::decode(*sent);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->source_generation, kWidest);
    EXPECT_EQ(received->target_generation, kWidest - 1);
    ASSERT_TRUE(received->config);
    EXPECT_TRUE(layout_proposal::adopted(Bytes(staged.begin(), staged.end()),
                                         *json::parse(*received->config, 1 << 20)));
}

} // namespace
