// The shared layout of a device pair between two controllers over real loopback TLS: the
// connecting side coordinates the arrangement and shares it, the listening side builds its desk
// router only from that snapshot and keeps a copy; an edited layout on the listening side becomes
// a proposal that the coordinator confirms or rejects at the next session.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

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
}

} // namespace
