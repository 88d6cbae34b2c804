// The settings mirror: loaded and saved through the core in a temporary directory, and its strict
// decoding and compact encoding.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "AppAPI/NativeSettings.hpp"
#include "platform_fixtures.hpp"

namespace {

// Tests the settings mirror: the core creates a default file when loading a missing path, save
// validates and refuses without touching the file, decode is strict about the type and range of
// every key, and encode writes a fixed key order and omits absent optional members. The peer ids
// are 64 upper-case characters, the form that save accepts, since a 64-character lower-case id is
// refused below.
const std::string kPeerA(64, 'A');
const std::string kPeerB(64, 'B');

// Reads the whole file so that tests can check it is byte-for-byte unchanged.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every required key with a value of its type.
constexpr const char* kRequired =
    R"("version":1,"auto_connect":false,"paused":false,"modifier_policy":"physical",)"
    R"("scroll_scale_permille":2500,"clipboard_enabled":false,"setup_step":4,)"
    R"("setup_completed":true,"language":"en")";

// with("") is the smallest document that decodes.
std::string with(const std::string& extra) {
    return "{" + std::string(kRequired) + extra + "}";
}

TEST(NativeSettings, RoundTripThroughTheCore) {
    fixtures::TempDir dir;
    const auto path = dir.path() / "settings-v1.json";

    // A missing file is created by the core, and created reports that this happened.
    auto first = NativeSettings::load(path);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->created);
    EXPECT_TRUE(std::filesystem::exists(path)) << "the core writes the default document";
    NativeSettings defaults = first->settings;
    // The core writes its lists empty; the mirror otherwise equals its own defaults.
    EXPECT_EQ(defaults.mac_peers, std::vector<std::string>{});
    // The core writes the peer lists as empty lists, whereas default-constructed settings leave
    // them absent, so they are reset before comparing.
    defaults.mac_peers.reset();
    defaults.inbound_mac_peers.reset();
    EXPECT_EQ(defaults, NativeSettings());

    NativeSettings changed = first->settings;
    changed.selected_peer = kPeerA;
    changed.mac_peers = {kPeerA, kPeerB};
    changed.inbound_mac_peers = {kPeerB};
    changed.paused = false;
    changed.modifier_policy = "physical";
    changed.scroll_scale_permille = 5000;
    changed.setup_step = 4;
    changed.language = "pl";
    ASSERT_TRUE(changed.save(path));

    // The second load finds the file already there, so created is false and the saved values come
    // back unchanged.
    auto second = NativeSettings::load(path);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->created);
    EXPECT_EQ(second->settings, changed);
    EXPECT_EQ(NativeSettings::read(path).value(), changed);
}

TEST(NativeSettings, RefusedSaveLeavesTheFileAndRefusedLoadReportsSettings) {
    fixtures::TempDir dir;
    const auto path = dir.path() / "settings-v1.json";
    ASSERT_TRUE(NativeSettings().save(path));
    const std::string before = fileText(path);

    struct Case {
        const char* why;
        void (*change)(NativeSettings&);
    };
    // Each change breaks one rule: scroll scale must be at least 100, setup step must be below 5,
    // the language must be one of the known ones, peer ids must be upper-case, and every inbound
    // peer must also be a Mac peer; mac_peers is absent in that case.
    const Case refused[] = {
        {"scroll scale below 100", [](NativeSettings& s) { s.scroll_scale_permille = 99; }},
        {"setup step 5", [](NativeSettings& s) { s.setup_step = 5; }},
        {"unknown language", [](NativeSettings& s) { s.language = "de"; }},
        {"lower-case device id", [](NativeSettings& s) { s.selected_peer = std::string(64, 'a'); }},
        {"inbound peer that is no Mac peer",
         [](NativeSettings& s) { s.inbound_mac_peers = {kPeerA}; }},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.why);
        NativeSettings s;
        c.change(s);
        auto saved = s.save(path);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), AppError::settings);
        // A refused save leaves the earlier file exactly as it was.
        EXPECT_EQ(fileText(path), before);
    }

    // Truncated JSON: load refuses it and does not replace it with defaults. The error is a
    // variant here, so the AppError is read out with std::get.
    std::ofstream(path) << "{\"version\":";
    auto loaded = NativeSettings::load(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(std::get<AppError>(loaded.error()), AppError::settings);
    EXPECT_EQ(fileText(path), "{\"version\":") << "a refused file is left as it was";
}

TEST(NativeSettings, StrictDecoding) {
    // With only the required keys, all three optional members decode as absent.
    auto all = NativeSettings::decode(with(""));
    ASSERT_TRUE(all) << all.error().text;
    EXPECT_FALSE(all->selected_peer || all->mac_peers || all->inbound_mac_peers);
    EXPECT_FALSE(all->auto_connect);
    EXPECT_EQ(all->scroll_scale_permille, 2500u);
    EXPECT_EQ(all->setup_step, 4u);

    struct Case {
        const char* why;
        std::string text;
    };
    // Required keys must be present and of exactly their JSON type. A repeated version of the
    // wrong type is refused even after a valid one. Numbers must be whole and in range, so 256,
    // -1, 2^32 and 1.0 are all refused, as are lists of the wrong shape and documents that are not
    // objects.
    const Case refused[] = {
        {"paused missing", R"({"version":1,"auto_connect":true,"modifier_policy":"physical",)"
                           R"("scroll_scale_permille":1000,"clipboard_enabled":true,)"
                           R"("setup_step":0,"setup_completed":false,"language":"auto"})"},
        {"version as text", with(R"(,"version":"1")")},
        {"a flag as a number", R"({"version":1,"auto_connect":1,"paused":true,)"
                               R"("modifier_policy":"physical","scroll_scale_permille":1000,)"
                               R"("clipboard_enabled":true,"setup_step":0,)"
                               R"("setup_completed":false,"language":"auto"})"},
        {"setup step 256", R"({"version":1,"auto_connect":true,"paused":true,)"
                           R"("modifier_policy":"physical","scroll_scale_permille":1000,)"
                           R"("clipboard_enabled":true,"setup_step":256,)"
                           R"("setup_completed":false,"language":"auto"})"},
        {"scroll scale beyond 32 bits", R"({"version":1,"auto_connect":true,"paused":true,)"
                                        R"("modifier_policy":"physical",)"
                                        R"("scroll_scale_permille":4294967296,)"
                                        R"("clipboard_enabled":true,"setup_step":0,)"
                                        R"("setup_completed":false,"language":"auto"})"},
        {"negative setup step", R"({"version":1,"auto_connect":true,"paused":true,)"
                                R"("modifier_policy":"physical","scroll_scale_permille":1000,)"
                                R"("clipboard_enabled":true,"setup_step":-1,)"
                                R"("setup_completed":false,"language":"auto"})"},
        {"fractional version", R"({"version":1.0,"auto_connect":true,"paused":true,)"
                               R"("modifier_policy":"physical","scroll_scale_permille":1000,)"
                               R"("clipboard_enabled":true,"setup_step":0,)"
                               R"("setup_completed":false,"language":"auto"})"},
        {"language null", R"({"version":1,"auto_connect":true,"paused":true,)"
                          R"("modifier_policy":"physical","scroll_scale_permille":1000,)"
                          R"("clipboard_enabled":true,"setup_step":0,)"
                          R"("setup_completed":false,"language":null})"},
        {"selected peer as a number", with(R"(,"selected_peer":7)")},
        {"a peer list as text", with(R"(,"mac_peers":"AA")")},
        {"a peer list with a number", with(R"(,"inbound_mac_peers":["AA",1])")},
        {"not an object", "[]"},
        {"not JSON", "{"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(NativeSettings::decode(c.text));
    }
}

TEST(NativeSettings, OptionalMembersNullAndAbsentAlikeAndAbsentOnesNotWritten) {
    auto s = NativeSettings::decode(
        with(R"(,"mac_peers":null,"selected_peer":null,"windows_peers":["X"],"other":{"a":1})"));
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_FALSE(s->mac_peers);
    EXPECT_FALSE(s->inbound_mac_peers);
    EXPECT_FALSE(s->selected_peer);
    EXPECT_EQ(s->encode(), with(""));

    NativeSettings listed = *s;
    listed.mac_peers = std::vector<std::string>{};
    listed.selected_peer = kPeerA;
    // version comes first, then the present optional members, then the remaining required keys in
    // fixed order. A present but empty list is written as [].
    EXPECT_EQ(listed.encode(), R"({"version":1,"selected_peer":")" + kPeerA +
                                   R"(","mac_peers":[],"auto_connect":false,"paused":false,)"
                                   R"("modifier_policy":"physical","scroll_scale_permille":2500,)"
                                   R"("clipboard_enabled":false,"setup_step":4,)"
                                   R"("setup_completed":true,"language":"en"})");
    EXPECT_EQ(NativeSettings::decode(listed.encode()).value(), listed);
}

} // namespace
