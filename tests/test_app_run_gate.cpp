// The run-gate wrapper's tickets and the per-peer session policy.
#include <gtest/gtest.h>

#include "AppAPI/AppRunGate.hpp"
#include "AppAPI/MacPeerPolicy.hpp"

namespace {

// Exercises AppRunGate's ticket and suspension rules and MacPeerPolicy's derivation from
// NativeSettings, only through their public calls. A run action yields a nonzero ticket that
// isValid accepts, and a layout change swaps in a new one. Pause, emergency and shutdown return 0
// and void the running ticket. Suspensions with reasons block running until every reason is
// restored, and a resume flag set at suspension survives until the next run. MacPeerPolicy is
// checked against the two peer lists and the modifier policy string, and modifierPolicy against
// each platform code.
TEST(AppRunGate, TicketsOfRunAndEveryOtherAction) {
    AppRunGate gate;
    EXPECT_FALSE(gate.isValid(0));
    const std::uint64_t t1 = gate.action(AppRunGate::run);
    EXPECT_NE(t1, 0u);
    EXPECT_TRUE(gate.isValid(t1));

    // A layout change keeps the gate running under a new ticket; the old one is void for good.
    const std::uint64_t t2 = gate.action(AppRunGate::layoutChange);
    EXPECT_NE(t2, 0u);
    EXPECT_NE(t2, t1);
    EXPECT_FALSE(gate.isValid(t1));
    EXPECT_TRUE(gate.isValid(t2));

    // Each stop starts from a fresh run, so the ticket it voids is known to have been valid just
    // before the stop.
    for (std::uint8_t stop : {AppRunGate::pause, AppRunGate::emergency, AppRunGate::shutdown}) {
        SCOPED_TRACE(int(stop));
        const std::uint64_t running = gate.action(AppRunGate::run);
        ASSERT_TRUE(gate.isValid(running));
        EXPECT_EQ(gate.action(stop), 0u);
        EXPECT_FALSE(gate.isValid(running));
    }
    const std::uint64_t running = gate.action(AppRunGate::run);
    // An unhandled code returns the current ticket rather than 0, so a caller can't mistake it for
    // a stop.
    EXPECT_EQ(gate.action(5), running) << "an unknown action changes nothing";
    EXPECT_TRUE(gate.isValid(running));
}

TEST(AppRunGate, SuspensionsBlockRunAndRestoreInOrder) {
    AppRunGate gate;
    const std::uint64_t before = gate.action(AppRunGate::run);
    // The second argument is the resume flag that resumePending later reports; suspending voids
    // the ticket taken before.
    EXPECT_TRUE(gate.suspend(AppRunGate::sleep, true));
    EXPECT_FALSE(gate.isValid(before));
    EXPECT_FALSE(gate.isAvailable());
    EXPECT_EQ(gate.action(AppRunGate::run), 0u) << "no run while asleep";
    // Even while run returns 0, 0 itself is never a valid ticket.
    EXPECT_FALSE(gate.isValid(0));

    // A second reason with a false flag must not clear the flag set by the first.
    EXPECT_TRUE(gate.suspend(AppRunGate::sessionInactive, false));
    // restore reports true only once no reason is held.
    EXPECT_FALSE(gate.restore(AppRunGate::sleep)) << "another reason remains";
    EXPECT_FALSE(gate.resumePending());
    EXPECT_TRUE(gate.restore(AppRunGate::sessionInactive));
    EXPECT_TRUE(gate.resumePending()) << "the resume flag of the first reason holds";
    EXPECT_TRUE(gate.isAvailable());
    // Restoring a reason no longer held still returns true, because no reason blocks the gate.
    EXPECT_TRUE(gate.restore(AppRunGate::sleep)) << "restoring an absent reason: conditions hold";

    // A successful run consumes the pending resume flag.
    EXPECT_NE(gate.action(AppRunGate::run), 0u);
    EXPECT_FALSE(gate.resumePending());

    EXPECT_TRUE(gate.suspend(AppRunGate::waitForUser, true));
    EXPECT_TRUE(gate.isAvailable()) << "waiting for the user does not block availability";
    EXPECT_FALSE(gate.restore(AppRunGate::waitForUser));
    EXPECT_FALSE(gate.resumePending()) << "reason 4 clears the resume flag";
    // The suspension code 3 is refused.
    EXPECT_FALSE(gate.suspend(3, true));
}

TEST(MacPeerPolicy, FromSettings) {
    const std::string a(64, 'A'), b(64, 'B'), c(64, 'C');
    NativeSettings settings;
    settings.mac_peers = {a, b};
    settings.inbound_mac_peers = {b, c};

    struct Case {
        const char* why;
        std::string peer;
        std::string modifier;
        MacPeerPolicy want;
    };
    // The three fields read as Mac peer, receiving and modifier value. The example peer b, which
    // sits in both lists, gives {true, true}, while c, which is inbound only, gives neither. The
    // third field is 1 only for the exact string "physical", so "Physical" yields 0.
    const Case cases[] = {
        {"Mac peer that this Mac connects to", a, "physical", {true, false, 1}},
        {"Mac peer this Mac listens for", b, "mac-shortcuts", {true, true, 0}},
        {"inbound only is neither Mac nor receiving", c, "physical", {false, false, 1}},
        {"unknown peer", std::string(64, 'D'), "Physical", {false, false, 0}},
        {"ids compare exactly", std::string(64, 'a'), "other", {false, false, 0}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.why);
        // The shared settings object is reused, so each case overwrites the policy before
        // building.
        settings.modifier_policy = k.modifier;
        EXPECT_EQ(MacPeerPolicy(k.peer, settings), k.want);
    }
    // Empty lists make even peer a unknown, and the default policy string yields 0.
    EXPECT_EQ(MacPeerPolicy(a, NativeSettings()), (MacPeerPolicy{false, false, 0}));
}

TEST(MacPeerPolicy, ModifierPolicyOfTheConnectedPlatform) {
    // Platform 1 forces 1 whatever the preference, and every other platform passes the preference
    // through.
    EXPECT_EQ(MacPeerPolicy::modifierPolicy(1, 0), 1);
    EXPECT_EQ(MacPeerPolicy::modifierPolicy(1, 1), 1);
    for (std::uint8_t platform : {0, 2, 3})
        for (std::uint8_t preferred : {0, 1})
            EXPECT_EQ(MacPeerPolicy::modifierPolicy(platform, preferred), preferred);
}

} // namespace
