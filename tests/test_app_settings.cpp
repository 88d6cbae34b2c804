/*
 * Tests AppSettings loading, decoding, validation and saving, plus the px_app_settings_load/save C
 * entry points built on them. Loading a missing path creates the default document in an indented
 * file form with mode 0600, while write_compact and the load entry point produce the unspaced
 * form. decode rejects malformed or rule-breaking JSON with InvalidData. Files are capped at
 * kMaxSettingsBytes on both load and save, and any refused save leaves an existing file untouched.
 */
#include "app_settings.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "desk_fixtures.hpp"
#include "pontivex.h"

namespace {

using app::AppSettings;
using desk_test::TempDir;

// A 64-character id of one repeated upper-case letter passes the id checks below, while the same
// length in lower case fails.
std::string id(char c) {
    return std::string(64, c);
}

// The default document's file form, written out by hand.
constexpr const char* kDefaultFile = "{\n"
                                     "  \"version\": 1,\n"
                                     "  \"selected_peer\": null,\n"
                                     "  \"outbound_peers\": [],\n"
                                     "  \"windows_peers\": [],\n"
                                     "  \"mac_peers\": [],\n"
                                     "  \"inbound_mac_peers\": [],\n"
                                     "  \"auto_connect\": true,\n"
                                     "  \"paused\": true,\n"
                                     "  \"modifier_policy\": \"mac-shortcuts\",\n"
                                     "  \"scroll_scale_permille\": 1000,\n"
                                     "  \"clipboard_enabled\": true,\n"
                                     "  \"setup_step\": 0,\n"
                                     "  \"setup_completed\": false,\n"
                                     "  \"language\": \"auto\"\n"
                                     "}";

// The same keys in the same order with no whitespace; both write_compact and the load entry point
// are expected to produce exactly this text.
constexpr const char* kDefaultCompact =
    R"({"version":1,"selected_peer":null,"outbound_peers":[],"windows_peers":[],"mac_peers":[],)"
    R"("inbound_mac_peers":[],"auto_connect":true,"paused":true,"modifier_policy":"mac-shortcuts",)"
    R"("scroll_scale_permille":1000,"clipboard_enabled":true,"setup_step":0,)"
    R"("setup_completed":false,"language":"auto"})";

TEST(AppSettings, LoadingWithoutAFileWritesTheDefaultFileForm) {
    TempDir dir;
    // Neither the file nor its app-v1 directory exists yet, so load must create both.
    const auto path = dir / "app-v1" / "settings-v1.json";
    auto loaded = AppSettings::load(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, AppSettings{});
    EXPECT_EQ(desk_test::read_all(path), kDefaultFile);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits and leaves only permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Exactly one entry means no temporary file is left beside the settings file.
    EXPECT_EQ(desk_test::entries_in(path.parent_path()), 1u);
    // The second load reads the file just written and must decode it back to the defaults.
    EXPECT_EQ(*AppSettings::load(path), AppSettings{});
    EXPECT_EQ(app::write_compact(*loaded), kDefaultCompact);
}

TEST(AppSettings, DecodingRules) {
    const std::string a = id('A'), b = id('B');
    auto q = [](const std::string& s) { return "\"" + s + "\""; };
    struct Case {
        const char* why;
        std::string text;
        bool ok;
    };
    // The rules shown here: unknown keys are ignored even when nested, and a duplicate key fails
    // even with an equal value. Types are strict. setup_step runs 0..4 and the integer scale
    // 100..5000 inclusive. Ids are exactly 64 characters with no repeats within or across the mac
    // and windows lists. Every outbound id must be in windows_peers, and every inbound id in
    // mac_peers. A selected peer need not appear in any list.
    const Case cases[] = {
        {"empty object", "{}", true},
        {"unknown key", R"({"theme":{"dark":[1,2.5]}})", true},
        {"paused twice", R"({"paused":false,"paused":false})", false},
        {"paused as a string", R"({"paused":"false"})", false},
        {"not an object", "[]", false},
        {"version 2", R"({"version":2})", false},
        {"version beyond u16", R"({"version":65537})", false},
        {"setup step 4", R"({"setup_step":4})", true},
        {"setup step 5", R"({"setup_step":5})", false},
        {"setup step 256", R"({"setup_step":256})", false},
        {"scale 99", R"({"scroll_scale_permille":99})", false},
        {"scale 100", R"({"scroll_scale_permille":100})", true},
        {"scale 5000", R"({"scroll_scale_permille":5000})", true},
        {"scale 5001", R"({"scroll_scale_permille":5001})", false},
        {"scale as a fraction", R"({"scroll_scale_permille":1000.0})", false},
        {"language EN", R"({"language":"EN"})", false},
        {"language pl", R"({"language":"pl"})", true},
        {"policy physical", R"({"modifier_policy":"physical"})", true},
        {"policy other", R"({"modifier_policy":"mac"})", false},
        {"selected peer in no list", R"({"selected_peer":)" + q(a) + "}", true},
        {"selected peer lower case", R"({"selected_peer":)" + q(std::string(64, 'a')) + "}", false},
        {"selected peer a number", R"({"selected_peer":1})", false},
        {"63 characters", R"({"mac_peers":[)" + q(std::string(63, 'A')) + "]}", false},
        {"65 characters", R"({"mac_peers":[)" + q(std::string(65, 'A')) + "]}", false},
        {"same id twice", R"({"mac_peers":[)" + q(a) + "," + q(a) + "]}", false},
        {"id in mac and windows lists",
         R"({"mac_peers":[)" + q(a) + R"(],"windows_peers":[)" + q(a) + "]}", false},
        {"outbound not in windows", R"({"outbound_peers":[)" + q(a) + "]}", false},
        {"outbound in windows",
         R"({"outbound_peers":[)" + q(a) + R"(],"windows_peers":[)" + q(a) + "]}", true},
        {"inbound not in mac", R"({"inbound_mac_peers":[)" + q(b) + "]}", false},
        {"list entry not a string", R"({"mac_peers":[1]})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto r = AppSettings::decode(c.text);
        EXPECT_EQ(r.has_value(), c.ok);
        if (!r) {
            // Every decode rejection is reported with the same error kind.
            EXPECT_EQ(r.error().kind, px::ErrorKind::InvalidData);
        }
    }

    // Missing keys take their defaults, so the result differs from a default AppSettings only in
    // paused.
    auto paused = AppSettings::decode(R"({"paused":false})");
    AppSettings want;
    want.paused = false;
    EXPECT_EQ(*paused, want);

    // Builds 65 distinct ids to show a list longer than 64 entries is refused; the save test below
    // shows 64 are accepted.
    std::string many = R"({"mac_peers":[)";
    for (int i = 0; i < 65; ++i) {
        char buf[65];
        // %064X gives 64 upper-case hex digits, so i = 10 becomes 62 zeros followed by "0A"; the
        // 65-byte buffer leaves room for the terminator.
        std::snprintf(buf, sizeof buf, "%064X", i);
        many += (i ? ",\"" : "\"") + std::string(buf) + "\"";
    }
    EXPECT_FALSE(AppSettings::decode(many + "]}"));
}

TEST(AppSettings, FileSizeLimits) {
    TempDir dir;
    const auto path = dir / "settings.json";
    desk_test::write_all(path, "");
    EXPECT_FALSE(AppSettings::load(path));
    EXPECT_TRUE(std::filesystem::exists(path)); // an empty file is not replaced

    // "{}" plus kMaxSettingsBytes - 2 spaces is exactly the limit and loads, and one byte more is
    // refused, so the cap is inclusive.
    desk_test::write_all(path, "{}" + std::string(app::kMaxSettingsBytes - 2, ' '));
    EXPECT_TRUE(AppSettings::load(path));
    desk_test::write_all(path, "{}" + std::string(app::kMaxSettingsBytes - 1, ' '));
    EXPECT_FALSE(AppSettings::load(path));
}

TEST(AppSettings, SaveRefusesAFileFormThatCouldNotBeLoadedAgain) {
    TempDir dir;
    const auto path = dir / "settings.json";
    AppSettings full;
    // The windows and outbound lists share ids 0..63 to satisfy the subset rule. The mac and
    // inbound lists use 1000..1063 so no id appears in both the mac and windows lists, and each
    // list sits at its 64-entry maximum.
    for (int i = 0; i < 64; ++i) {
        char buf[65];
        std::snprintf(buf, sizeof buf, "%064X", i);
        full.windows_peers.push_back(buf);
        full.outbound_peers.push_back(buf);
        std::snprintf(buf, sizeof buf, "%064X", 1000 + i);
        full.mac_peers.push_back(buf);
        full.inbound_mac_peers.push_back(buf);
    }
    ASSERT_TRUE(full.validate());
    // 256 ids of 64 characters already make 16,384 characters before quotes and indentation; the
    // assert confirms the file form passes the cap.
    ASSERT_GT(app::write_file_form(full).size(), app::kMaxSettingsBytes);
    auto r = AppSettings::save(full, path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, px::ErrorKind::InvalidData);
    // The refusal happens before anything is written, so no file is created.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(AppSettingsEntryPoints, LoadAndSave) {
    TempDir dir;
    const auto path = (dir / "settings-v1.json").native();
    char out[16385];
    const auto n = px_app_settings_load(path.c_str(), out, sizeof out);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(out, n), kDefaultCompact);
    // A buffer exactly as long as the output is refused, so the caller must supply at least one
    // byte more.
    EXPECT_EQ(px_app_settings_load(path.c_str(), out, static_cast<size_t>(n)), -1);
    EXPECT_EQ(px_app_settings_load(nullptr, out, sizeof out), -1);
    // A path made of the single byte 0xFF is refused as well.
    EXPECT_EQ(px_app_settings_load("\xFF", out, sizeof out), -1);

    auto save = [&](const std::string& text) {
        return px_app_settings_save(path.c_str(), reinterpret_cast<const uint8_t*>(text.data()),
                                    text.size());
    };
    // save accepts partial compact JSON, validates it and stores the indented file form, hence the
    // spaced "key": value checks below.
    const std::string selected = R"({"selected_peer":null,"language":"pl","paused":false})";
    EXPECT_TRUE(save(selected));
    const std::string stored = desk_test::read_all(path);
    EXPECT_NE(stored.find("\"selected_peer\": null"), std::string::npos);
    EXPECT_NE(stored.find("\"language\": \"pl\""), std::string::npos);

    EXPECT_FALSE(save(R"({"language":"EN"})"));
    // Oversized input is refused before decoding, even though whitespace alone would otherwise be
    // a parse failure too.
    EXPECT_FALSE(save(std::string(app::kMaxSettingsBytes + 1, ' ')));
    EXPECT_FALSE(px_app_settings_save(path.c_str(), nullptr, 0));
    EXPECT_FALSE(px_app_settings_save(nullptr, reinterpret_cast<const uint8_t*>("{}"), 2));
    // None of the four refused saves may touch the file written by the accepted one.
    EXPECT_EQ(desk_test::read_all(path), stored); // refused saves leave the file alone
}

} // namespace
