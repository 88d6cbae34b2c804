/*
 * Tests display-selection requests and answers between two device topologies, and the gate that
 * decides which routes may take input. The fixture builds this side's topology with two displays
 * at generation 5 and the peer's with one display at generation 3, and wraps each in a C handle.
 * Helpers build a request frame as the peer would send it and this side's reply to it. evaluate
 * checks a request against both topologies and reports the first failing reason. The gate learns
 * the peer's flags, then admits input either for every valid route or only for a route it has seen
 * accepted and then entered.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desk_fixtures.hpp"
#include "ffi_handles.hpp"
#include "pontivex.h"
#include "selection.hpp"

namespace {

using selection::Kind;
using selection::Reason;
using Bytes = std::vector<std::uint8_t>;

// All bits set; the gate treats this value separately from routes, admitting it while refusing
// kAny - 1 and 0x80000000.
constexpr std::uint64_t kAny = ~std::uint64_t{0};

class Selections : public ::testing::Test {
protected:
    void SetUp() override {
        // This side (the receiver of requests) and the peer that asks.
        here = desk_test::topology_of(std::string(64, 'B'),
                                      {desk_test::display("w1", 0, 0, 2560, 1440, 7, true),
                                       desk_test::display("w2", 2560, 0, 1920, 1080, 8)},
                                      5);
        peer = desk_test::topology_of(std::string(64, 'A'),
                                      {desk_test::display("m1", 0, 0, 1920, 1080, 1, true)}, 3);
        // The handles are released in TearDown through px_topology_free, and tests edit
        // here_handle->value to change what the C selection calls read.
        here_handle = new PxTopology{here};
        peer_handle = new PxTopology{peer};
    }
    void TearDown() override {
        px_topology_free(here_handle);
        px_topology_free(peer_handle);
    }
    // The peer's request for one of this side's displays.
    Bytes request(std::uint32_t route, std::uint64_t sequence = 11) {
        // On failure EXPECT_GT records the error and the buffer is cut to empty, so callers get a
        // frame that will not decode.
        Bytes out(protocol::kMaxFrame);
        const auto n = px_selection_request(here_handle, peer.generation, route, 1, sequence,
                                            out.data(), out.size());
        EXPECT_GT(n, 0);
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }
    Bytes reply(const Bytes& req) {
        Bytes out(protocol::kMaxFrame);
        // The reply is built from this side's handle first and the peer's second.
        const auto n = px_selection_reply(req.data(), req.size(), here_handle, peer_handle, 1, 2,
                                          out.data(), out.size());
        EXPECT_GT(n, 0);
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }
    // Works on the C++ topologies directly, so a test's edits to peer take effect without touching
    // the handles.
    selection::Selection answer_to(selection::Selection req) { return req.evaluate(here, peer); }

    topology::TopologyUpdate here, peer;
    PxTopology* here_handle = nullptr;
    PxTopology* peer_handle = nullptr;
};

TEST_F(Selections, RequestNamesTheRemoteDisplay) {
    // Route 8 resolves to display w2, and the request carries the peer's generation 3 as source
    // and this side's 5 as target.
    auto s = selection::decode(request(8, 21));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->device_id, here.device_id);
    EXPECT_EQ(s->display_id, "w2");
    EXPECT_EQ(s->request_id, 21u);
    EXPECT_EQ(s->source_generation, 3u);
    EXPECT_EQ(s->target_generation, 5u);
    EXPECT_EQ(s->kind, Kind::Request);

    Bytes out(protocol::kMaxFrame);
    // Route 99 matches no display on this side, so no request is built.
    EXPECT_EQ(px_selection_request(here_handle, 3, 99, 1, 1, out.data(), out.size()), -1);
    EXPECT_EQ(px_selection_request(nullptr, 3, 7, 1, 1, out.data(), out.size()), -1);
    // A peer that states explicit roles without the receiver role takes no input.
    here_handle->value.capabilities = 0x0001'0001'0000'0000ULL | 0x1 | 0x200 | 0x182 | 0x20;
    EXPECT_EQ(px_selection_request(here_handle, 3, 7, 1, 1, out.data(), out.size()), -1);
    // Lowest version 2.
    here_handle->value.capabilities = 0x0002'0002'0000'3fffULL;
    EXPECT_EQ(px_selection_request(here_handle, 3, 7, 1, 1, out.data(), out.size()), -1);
}

TEST_F(Selections, EvaluationReasons) {
    // Route 7 is display w1, and the unchanged request is accepted.
    auto base = *selection::decode(request(7));
    ASSERT_EQ(answer_to(base).kind, Kind::Accepted);

    struct Case {
        const char* why;
        selection::Selection request;
        Reason want;
    };
    // Copies the accepted request and applies one change, so each row differs from base only in
    // the fields it names.
    auto with = [&](auto change) {
        auto r = base;
        change(r);
        return r;
    };
    // The rows also fix the check order: device and kind first, then generations, then the
    // display. So an old generation with an unknown display reports Generations, and a known
    // display id on the wrong route counts as unknown.
    const Case cases[] = {
        {"another device's display", with([](auto& r) { r.device_id = std::string(64, 'C'); }),
         Reason::OtherDevice},
        {"an answer, not a request", with([](auto& r) { r.kind = Kind::Accepted; }),
         Reason::OtherDevice},
        {"old target generation", with([](auto& r) { r.target_generation = 4; }),
         Reason::Generations},
        {"old target generation and unknown display", with([](auto& r) {
             r.target_generation = 4;
             r.display_id = "gone";
         }),
         Reason::Generations},
        {"unknown display", with([](auto& r) { r.display_id = "gone"; }), Reason::UnknownDisplay},
        {"same id, other route", with([](auto& r) { r.route_id = 8; }), Reason::UnknownDisplay},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto a = answer_to(c.request);
        EXPECT_EQ(a.kind, Kind::Rejected);
        EXPECT_EQ(a.reason, c.want);
        // Each rejection still answers the exact request it was given.
        EXPECT_TRUE(a.same_request(c.request));
    }
    // Without display selection in the peer's word.
    peer.capabilities = protocol::LOCAL_CAPABILITIES & ~std::uint64_t{0x4};
    EXPECT_EQ(answer_to(base).reason, Reason::Capabilities);
}

TEST_F(Selections, ReplyBusyAndAcknowledgement) {
    const Bytes req = request(7, 11);
    const Bytes other = request(7, 12);
    const Bytes ok = reply(req);
    // The acceptance of request 11 does not acknowledge request 12, even though both name the same
    // route.
    EXPECT_EQ(px_selection_acknowledges(req.data(), req.size(), ok.data(), ok.size()), 1);
    EXPECT_EQ(px_selection_acknowledges(other.data(), other.size(), ok.data(), ok.size()), 0);
    // Replying to an answer rejects it as another device's.
    const Bytes to_answer = reply(ok);
    EXPECT_EQ(selection::decode(to_answer)->reason, Reason::OtherDevice);

    Bytes busy(protocol::kMaxFrame);
    // A busy answer is built from the request frame alone, without either topology.
    const auto n = px_selection_busy(req.data(), req.size(), 1, 3, busy.data(), busy.size());
    ASSERT_GT(n, 0);
    busy.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(px_selection_is_busy(req.data(), req.size(), busy.data(), busy.size()), 1);
    EXPECT_EQ(px_selection_is_busy(other.data(), other.size(), busy.data(), busy.size()), 0);
    // A busy answer matches its request but never counts as an acknowledgement.
    EXPECT_EQ(px_selection_acknowledges(req.data(), req.size(), busy.data(), busy.size()), 0);
    Bytes out(protocol::kMaxFrame);
    // No busy answer is built for an answer frame, or when the stated length is 16385 bytes.
    EXPECT_EQ(px_selection_busy(ok.data(), ok.size(), 1, 3, out.data(), out.size()), -1);
    EXPECT_EQ(px_selection_busy(req.data(), 16385, 1, 3, out.data(), out.size()), -1);

    // A rejection of the right display acknowledges nothing.
    here_handle->value.generation = 6;
    const Bytes stale = reply(req);
    EXPECT_EQ(selection::decode(stale)->reason, Reason::Generations);
    EXPECT_EQ(px_selection_acknowledges(req.data(), req.size(), stale.data(), stale.size()), 0);
}

TEST_F(Selections, GateWithoutSelectionAdmitsEveryRoute) {
    PxSelectionGate* gate = px_selection_gate_new();
    // Before any flags arrive, the gate admits nothing.
    EXPECT_EQ(px_selection_gate_allows_input(gate, 0), 0); // nothing known yet
    ASSERT_EQ(px_selection_gate_topology(gate, 0x1), 1);
    EXPECT_EQ(px_selection_gate_allows_input(gate, 0), 1);
    // With flags 0x1 and no selection flag, every route below 2^31 and kAny pass, while 2^31 and
    // kAny - 1 do not.
    EXPECT_EQ(px_selection_gate_allows_input(gate, 0x7fffffff), 1);
    EXPECT_EQ(px_selection_gate_allows_input(gate, kAny), 1);
    EXPECT_EQ(px_selection_gate_allows_input(gate, 0x80000000ULL), 0);
    EXPECT_EQ(px_selection_gate_allows_input(gate, kAny - 1), 0);
    px_selection_gate_free(gate);
}

TEST_F(Selections, GateWithSelectionOpensForTheAcceptedDisplayOnly) {
    PxSelectionGate* gate = px_selection_gate_new();
    // Bit 0x4 is required here so the test really takes the path that waits for an acceptance.
    const std::uint32_t flags = px_topology_capabilities(peer_handle);
    ASSERT_TRUE(flags & 0x4);
    ASSERT_EQ(px_selection_gate_topology(gate, flags), 1);
    EXPECT_EQ(px_selection_gate_allows_input(gate, 7), 0);
    // A route cannot be entered before an acceptance.
    EXPECT_EQ(px_selection_gate_enter(gate, 7), 0);

    const Bytes req = request(7);
    const Bytes ok = reply(req);
    // Accepting the reply opens input for route 7 alone, and kAny stays closed until that route is
    // entered.
    ASSERT_EQ(px_selection_gate_accept(gate, ok.data(), ok.size()), 1);
    EXPECT_EQ(px_selection_gate_allows_input(gate, 7), 1);
    EXPECT_EQ(px_selection_gate_allows_input(gate, 8), 0);
    EXPECT_EQ(px_selection_gate_allows_input(gate, kAny), 0);
    EXPECT_EQ(px_selection_gate_enter(gate, 8), 0);
    // Entering route 7 then opens kAny too, but still no route of 2^31 or more.
    EXPECT_EQ(px_selection_gate_enter(gate, 7), 1);
    EXPECT_EQ(px_selection_gate_allows_input(gate, kAny), 1);
    EXPECT_EQ(px_selection_gate_allows_input(gate, 0x80000000ULL), 0);

    // A request or a broken frame clears the acceptance.
    EXPECT_EQ(px_selection_gate_accept(gate, req.data(), req.size()), 0);
    EXPECT_EQ(px_selection_gate_allows_input(gate, 7), 0);
    ASSERT_EQ(px_selection_gate_accept(gate, ok.data(), ok.size()), 1);
    EXPECT_EQ(px_selection_gate_accept(gate, ok.data(), ok.size() - 1), 0);
    EXPECT_EQ(px_selection_gate_allows_input(gate, 7), 0);
    ASSERT_EQ(px_selection_gate_accept(gate, ok.data(), ok.size()), 1);
    // invalidate drops the acceptance without any frame.
    px_selection_gate_invalidate(gate);
    EXPECT_EQ(px_selection_gate_allows_input(gate, 7), 0);
    px_selection_gate_free(gate);
}

TEST_F(Selections, GateFlagChangesDisableItForGood) {
    PxSelectionGate* gate = px_selection_gate_new();
    // Repeating the same flags is accepted, but changing them fails; after that even the first
    // flags are refused and no route is admitted.
    EXPECT_EQ(px_selection_gate_topology(gate, 0x5), 1);
    EXPECT_EQ(px_selection_gate_topology(gate, 0x5), 1);
    EXPECT_EQ(px_selection_gate_topology(gate, 0x7), 0);
    EXPECT_EQ(px_selection_gate_topology(gate, 0x5), 0);
    EXPECT_EQ(px_selection_gate_allows_input(gate, 1), 0);
    px_selection_gate_free(gate);

    // Explicit roles without the receiver role: never valid.
    gate = px_selection_gate_new();
    // These flags are taken (the call returns 1), yet no route is admitted or entered.
    EXPECT_EQ(px_selection_gate_topology(gate, 0x1 | 0x200 | 0x182 | 0x20), 1);
    EXPECT_EQ(px_selection_gate_allows_input(gate, 1), 0);
    EXPECT_EQ(px_selection_gate_enter(gate, 1), 0);
    px_selection_gate_free(gate);

    // Flags without input.
    gate = px_selection_gate_new();
    EXPECT_EQ(px_selection_gate_topology(gate, 0x4), 0);
    px_selection_gate_free(gate);

    // A null gate returns 0 from every query, and invalidate on null just returns.
    EXPECT_EQ(px_selection_gate_topology(nullptr, 1), 0);
    EXPECT_EQ(px_selection_gate_allows_input(nullptr, 1), 0);
    EXPECT_EQ(px_selection_gate_enter(nullptr, 1), 0);
    EXPECT_EQ(px_selection_gate_accept(nullptr, nullptr, 0), 0);
    px_selection_gate_invalidate(nullptr);
}

} // namespace
