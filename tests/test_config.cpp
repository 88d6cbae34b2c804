/*
 * Tests the desk configuration: reading JSON and writing it in a compact and an indented file
 * form, validation, per-pair file paths, loading and creating files on disk, and the C entry
 * points around them. DeskConfig values come from read_json or default_for and are checked by
 * validate; load applies a size cap and writes back older versions upgraded, and load_or_create
 * stores a default only when no file exists. Refusals are px errors whose kind and text the tests
 * pin, and the C functions turn them into result codes or -1. Files live in a fresh TempDir per
 * test or per case.
 */
#include "config.hpp"
#include "ffi_handles.hpp"
#include "files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "desk_fixtures.hpp"
#include "pontivex.h"
#include "special_files.hpp"

namespace {

using config::DeskConfig;
using desk_test::display;
using desk_test::TempDir;
using desk_test::topology_of;

// Two different 64-character device ids, so together they form a valid pair.
const std::string kIdA(64, 'A');
const std::string kIdB(64, 'B');

// The two-placement arrangement written out by hand.
constexpr const char* kExampleCompact =
    R"({"version":1,"placements":[{"display":{"device_id":"L","display_id":"1"},"x":0,"y":0},)"
    R"({"display":{"device_id":"R","display_id":"7"},"x":1440,"y":0,"virtual_width":1600,)"
    R"("virtual_height":900}],"modifier_policy":"mac-shortcuts","scroll_scale_permille":1000})";

// Only the placements are set; version, modifier policy and scroll scale keep their defaults,
// which the compact form shows as 1, mac-shortcuts and 1000.
DeskConfig example() {
    DeskConfig c;
    c.placements.push_back({{"L", "1"}, 0, 0, std::nullopt, std::nullopt});
    c.placements.push_back({{"R", "7"}, 1440, 0, 1600u, 900u});
    return c;
}

TEST(DeskConfig, CompactFormIsTheDocumentedOne) {
    // Compact writing matches the hand-written text and reads back to an equal value.
    EXPECT_EQ(config::write_compact(example()), kExampleCompact);
    auto back = config::read_json(kExampleCompact);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, example());
}

TEST(DeskConfig, FileFormIndentsAndWritesEmptyListsInline) {
    DeskConfig c = example();
    // One placement without a virtual size: absent optional fields are left out of the file form.
    c.placements.resize(1);
    EXPECT_EQ(config::write_file_form(c), "{\n"
                                          "  \"version\": 1,\n"
                                          "  \"placements\": [\n"
                                          "    {\n"
                                          "      \"display\": {\n"
                                          "        \"device_id\": \"L\",\n"
                                          "        \"display_id\": \"1\"\n"
                                          "      },\n"
                                          "      \"x\": 0,\n"
                                          "      \"y\": 0\n"
                                          "    }\n"
                                          "  ],\n"
                                          "  \"modifier_policy\": \"mac-shortcuts\",\n"
                                          "  \"scroll_scale_permille\": 1000\n"
                                          "}");
    c.placements.clear();
    // An empty placements list is written inline as [].
    EXPECT_NE(config::write_file_form(c).find("\"placements\": [],\n"), std::string::npos);
}

TEST(DeskConfig, ReadingRules) {
    const std::string place = R"({"display":{"device_id":"L","display_id":"1"},"x":0,"y":0)";
    struct Case {
        const char* why;
        std::string text;
        bool ok;
    };
    // version and placements are required, keys may not repeat, numbers must be integers in their
    // field's range, unknown keys are skipped and a null virtual size reads as absent.
    const Case cases[] = {
        {"no version", R"({"placements":[]})", false},
        {"no placements", R"({"version":1})", false},
        {"policy and scale take defaults", R"({"version":1,"placements":[]})", true},
        {"unknown keys skipped",
         R"({"version":1,"x":{"y":[1.5]},"placements":[)" + place + R"(,"z":null}]})", true},
        {"repeated top-level key", R"({"version":1,"version":1,"placements":[]})", false},
        {"repeated placement key", R"({"version":1,"placements":[)" + place + R"(,"x":1}]})",
         false},
        {"version as a string", R"({"version":"1","placements":[]})", false},
        {"version 65536", R"({"version":65536,"placements":[]})", false},
        {"x beyond i32",
         R"({"version":1,"placements":[{"display":{"device_id":"L","display_id":"1"},"x":2147483648,"y":0}]})",
         false},
        {"x as a fraction",
         R"({"version":1,"placements":[{"display":{"device_id":"L","display_id":"1"},"x":1.0,"y":0}]})",
         false},
        {"negative scale", R"({"version":1,"placements":[],"scroll_scale_permille":-1})", false},
        {"display without display_id",
         R"({"version":1,"placements":[{"display":{"device_id":"L"},"x":0,"y":0}]})", false},
        {"virtual size null reads as absent",
         R"({"version":1,"placements":[)" + place + R"(,"virtual_width":null}]})", true},
        {"virtual width negative",
         R"({"version":1,"placements":[)" + place + R"(,"virtual_width":-1}]})", false},
        {"placement object as an array",
         R"({"version":1,"placements":[[{"device_id":"L","display_id":"1"},0,0]]})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto r = config::read_json(c.text);
        EXPECT_EQ(r.has_value(), c.ok);
        if (!r) {
            // Every reading refusal has the same kind and text, whichever rule failed.
            EXPECT_EQ(r.error().kind, px::ErrorKind::InvalidData);
            EXPECT_EQ(r.error().text, "invalid configuration JSON");
        }
    }
    auto defaults = config::read_json(R"({"version":1,"placements":[)" + place +
                                      R"(,"virtual_height":null}]})");
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->modifier_policy, "mac-shortcuts");
    EXPECT_EQ(defaults->scroll_scale_permille, 1000u);
    EXPECT_FALSE(defaults->placements[0].virtual_height);
    // Absent virtual sizes are left out rather than written as null.
    EXPECT_EQ(config::write_compact(*defaults).find("null"), std::string::npos);
}

TEST(DeskConfig, Validation) {
    struct Case {
        const char* why;
        void (*edit)(DeskConfig&);
        // A null error means the edited config must validate.
        const char* error; // null: valid
    };
    const char* schema = "invalid configuration schema/preferences";
    const char* identity = "invalid or duplicate display identity";
    // Accepted scale runs from 100 to 5000 permille inclusive, as the 99 and 5001 cases show.
    const Case cases[] = {
        {"the example", [](DeskConfig&) {}, nullptr},
        {"no placements", [](DeskConfig& c) { c.placements.clear(); }, nullptr},
        {"scale 100", [](DeskConfig& c) { c.scroll_scale_permille = 100; }, nullptr},
        {"scale 5000", [](DeskConfig& c) { c.scroll_scale_permille = 5000; }, nullptr},
        {"scale 99", [](DeskConfig& c) { c.scroll_scale_permille = 99; }, schema},
        {"scale 5001", [](DeskConfig& c) { c.scroll_scale_permille = 5001; }, schema},
        {"version 2", [](DeskConfig& c) { c.version = 2; }, schema},
        {"policy in capitals", [](DeskConfig& c) { c.modifier_policy = "Physical"; }, schema},
        {"129 placements",
         [](DeskConfig& c) {
             // 129 distinct displays spaced 10 apart, so only the count is wrong.
             c.placements.clear();
             for (int i = 0; i < 129; ++i)
                 c.placements.push_back({{"L", std::to_string(i)}, i * 10, 0, {}, {}});
         },
         schema},
        {"empty device id", [](DeskConfig& c) { c.placements[0].display.device_id.clear(); },
         identity},
        {"empty display id", [](DeskConfig& c) { c.placements[1].display.display_id.clear(); },
         identity},
        {"same display twice",
         [](DeskConfig& c) {
             // Now the same identity as placement 0.
             c.placements[1].display = {"L", "1"};
         },
         identity},
        {"virtual width 0", [](DeskConfig& c) { c.placements[1].virtual_width = 0u; }, identity},
        {"virtual height 0", [](DeskConfig& c) { c.placements[1].virtual_height = 0u; }, identity},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        DeskConfig d = example();
        c.edit(d);
        auto r = d.validate();
        if (!c.error) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, px::ErrorKind::InvalidData);
            EXPECT_EQ(r.error().text, c.error);
        }
    }
}

TEST(DeskConfig, PairPathIsOrderFreeAndPinned) {
    // Swapping the two ids must give the same path.
    auto ab = DeskConfig::pair_path("/base", kIdA, kIdB);
    auto ba = DeskConfig::pair_path("/base", kIdB, kIdA);
    ASSERT_TRUE(ab);
    ASSERT_TRUE(ba);
    EXPECT_EQ(*ab, *ba);
    // SHA-256 of "Pontivex desk pair v1", a zero byte, then each id after its 32-bit length.
    EXPECT_EQ(ab->native(),
              "/base/desk-pairs-v1/"
              "deea2403f5e689cb0831c7b717deb4ba73729ab724d1a22fb77bc1408dab35c4.json");
    // "A" is a prefix of "AB", so it is hashed first.
    EXPECT_EQ(
        DeskConfig::pair_path("b", "AB", "A")->native(),
        "b/desk-pairs-v1/f5409233dba1a0e5b3de20df7e9d62272771676c60ad4a201112cd579e4bdb1d.json");

    // A 256-character id is accepted; 257 characters, an empty id or the same id twice is refused.
    EXPECT_TRUE(DeskConfig::pair_path("b", std::string(256, 'x'), "y"));
    for (auto [a, b] : {std::pair<std::string, std::string>{kIdA, kIdA},
                        {"", kIdB},
                        {std::string(257, 'x'), "y"}}) {
        auto r = DeskConfig::pair_path("b", a, b);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, px::ErrorKind::InvalidInput);
        EXPECT_EQ(r.error().text, "invalid device pair");
    }
}

TEST(DeskConfig, OlderFileIsTakenOverOnlyForExactlyThisPair) {
    // Builds an older desk-v1.json whose placements name the given devices, each with its own
    // display id and x.
    auto older_with = [](std::vector<std::string> devices) {
        DeskConfig c;
        int x = 0;
        for (auto& d : devices) {
            x += 100;
            c.placements.push_back({{d, std::to_string(x)}, x, 0, {}, {}});
        }
        return config::write_file_form(c);
    };
    struct Case {
        const char* why;
        std::string older;
        bool taken;
    };
    const Case cases[] = {
        {"both devices", older_with({kIdA, kIdB, kIdA}), true},
        {"only one of them", older_with({kIdA}), false},
        {"a third device too", older_with({kIdA, kIdB, "C"}), false},
        {"not JSON", "{", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        desk_test::write_all(dir / "desk-v1.json", c.older);
        // The ids are passed swapped and still give the ordered pair path.
        auto path = DeskConfig::prepare_pair(dir.path(), kIdB, kIdA);
        ASSERT_TRUE(path);
        EXPECT_EQ(*path, *DeskConfig::pair_path(dir.path(), kIdA, kIdB));
        EXPECT_EQ(std::filesystem::exists(*path), c.taken);
        if (c.taken) {
            // A taken-over file loads equal to what the older file holds.
            EXPECT_EQ(*DeskConfig::load(*path), *config::read_json(c.older));
        }
        EXPECT_EQ(desk_test::read_all(dir / "desk-v1.json"), c.older); // never changed
    }
}

TEST(DeskConfig, FileSizeCapAndVersionUpgrade) {
    TempDir dir;
    const std::string body = R"({"version":0,"placements":[]})";
    const auto path = dir / "desk.json";
    // Padding makes the file exactly kMaxDeskFile bytes; it loads, and version 0 comes back as 1.
    desk_test::write_all(path, body + std::string(config::kMaxDeskFile - body.size(), ' '));
    auto loaded = DeskConfig::load(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->version, 1);
    // Written back as version 1 in the file form.
    EXPECT_EQ(desk_test::read_all(path), config::write_file_form(*loaded));

    // One byte over the cap is refused before any parsing.
    desk_test::write_all(path, body + std::string(config::kMaxDeskFile + 1 - body.size(), ' '));
    auto too_large = DeskConfig::load(path);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().text, "configuration too large");
}

TEST(DeskConfig, DefaultArrangementOfTheDocumentedExample) {
    // Remote B, flagged true, follows the local display first; each remote display is scaled to
    // the local height of 900: 1920x1080 gives 1600x900 at x 1440, then 1280x1024 gives 1125x900
    // at x 1440+1600 = 3040.
    auto local = topology_of(kIdA, {display("main", 0, 0, 1440, 900, 1, true)});
    auto remote = topology_of(
        kIdB, {display("A", 0, 0, 1280, 1024, 5), display("B", 1280, 0, 1920, 1080, 6, true)});
    auto c = DeskConfig::default_for(local, remote);
    ASSERT_TRUE(c);
    const std::vector<virtual_desk::Placement> want = {
        {{kIdA, "main"}, 0, 0, std::nullopt, std::nullopt},
        {{kIdB, "B"}, 1440, 0, 1600u, 900u},
        {{kIdB, "A"}, 3040, 0, 1125u, 900u},
    };
    EXPECT_EQ(c->placements, want);
    EXPECT_EQ(c->modifier_policy, "mac-shortcuts");
    EXPECT_EQ(c->scroll_scale_permille, 1000u);

    // 1x4000 scaled to height 900 would be 0.225 wide; the width stays 1.
    auto narrow = topology_of(kIdB, {display("N", 0, 0, 1, 4000, 5)});
    auto c2 = DeskConfig::default_for(local, narrow);
    ASSERT_TRUE(c2);
    EXPECT_EQ(c2->placements[1].virtual_width, 1u);

    auto bad = local;
    // Generation 0 makes a topology invalid on either side.
    bad.generation = 0;
    EXPECT_EQ(DeskConfig::default_for(bad, remote).error().text, "invalid local topology");
    EXPECT_EQ(DeskConfig::default_for(local, bad).error().text, "invalid remote topology");
    // A local topology without displays gives no valid default.
    EXPECT_EQ(DeskConfig::default_for(topology_of(kIdA, {}), remote).error().text,
              "default display arrangement is invalid");
}

TEST(DeskConfig, LoadOrCreateStoresTheDefaultOnceAndNeverReplacesABadFile) {
    TempDir dir;
    auto local = topology_of(kIdA, {display("main", 0, 0, 1440, 900, 1, true)});
    auto remote = topology_of(kIdB, {display("B", 0, 0, 1920, 1080, 6, true)});
    const auto path = dir / "pairs" / "x.json";
    auto created = DeskConfig::load_or_create(path, local, remote);
    ASSERT_TRUE(created);
    // The created file is readable and writable by its owner only, and is the only entry in its
    // directory.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(desk_test::entries_in(path.parent_path()), 1u); // no temporary file left
    EXPECT_EQ(desk_test::read_all(path), config::write_file_form(*created));
    // A second call loads the stored file instead of creating a new default.
    EXPECT_EQ(*DeskConfig::load_or_create(path, local, remote), *created);

    desk_test::write_all(path, "{\"version\":1}");
    auto refused = DeskConfig::load_or_create(path, local, remote);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "invalid configuration JSON");
    // A file that fails to read is refused and left exactly as it was, never replaced by a
    // default.
    EXPECT_EQ(desk_test::read_all(path), "{\"version\":1}");
}

// Something other than a regular file where a desk file or the settings file belongs: refused at
// once, as a damaged file is, and left where it is.
TEST(SpecialFiles, RefusedWithoutWaitingAndNeverReplaced) {
    auto local = topology_of(kIdA, {display("main", 0, 0, 1440, 900, 1, true)});
    auto remote = topology_of(kIdB, {display("B", 0, 0, 1920, 1080, 6, true)});
    for (const auto& special : special_files::kAll) {
        SCOPED_TRACE(special.why);
        TempDir dir;
        const auto path = dir / "x.json";
        ASSERT_TRUE(special_files::place(special.kind, path));
        // Each result starts as a success, so the checks below prove every call failed.
        px::Result<std::string> read = std::string();
        px::Result<DeskConfig> desk = DeskConfig{};
        std::int64_t settings = 0;
        char out[4096];
        // Each of the three readers must return promptly on the special file rather than block.
        EXPECT_TRUE(special_files::returnsWithoutWaiting(
            [&] {
                read = files::read_file_capped(path, 4096, "too large");
                desk = DeskConfig::load_or_create(path, local, remote);
                settings = px_app_settings_load(path.c_str(), out, sizeof out);
            },
            path));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, px::ErrorKind::InvalidData);
        EXPECT_FALSE(desk);
        EXPECT_EQ(settings, -1);
        // Nothing was replaced or removed where the special file sits.
        EXPECT_TRUE(special_files::unchanged(special.kind, path));
    }
}

TEST(AtomicWrite, FailedRenameLeavesTargetAndNoTemporaryFile) {
    TempDir dir;
    // A non-empty directory as the target: the rename fails after the temporary file was written.
    desk_test::write_all(dir / "target" / "keep", "old");
    // The target is a non-empty directory, so the rename fails after the temporary file was
    // written.
    auto r = files::write_file_atomically(dir / "target", "new");
    ASSERT_FALSE(r);
    // Only the target directory is left; the temporary file was removed.
    EXPECT_EQ(desk_test::entries_in(dir.path()), 1u);
    EXPECT_EQ(desk_test::read_all(dir / "target" / "keep"), "old");

    // A path ending in a slash has no file name and is refused as input.
    auto no_name = files::write_file_atomically(dir / "sub/", "x");
    ASSERT_FALSE(no_name);
    EXPECT_EQ(no_name.error().text, "configuration path");
    EXPECT_EQ(no_name.error().kind, px::ErrorKind::InvalidInput);
}

// ---- C entry points ----

struct TopologyHandle {
    PxTopology* h;
    // Owns a PxTopology made with new and deletes it when the test ends.
    explicit TopologyHandle(topology::TopologyUpdate t) : h(new PxTopology{std::move(t)}) {}
    ~TopologyHandle() { delete h; }
};

TEST(DeskEntryPoints, SaveAnswersItsResultCodes) {
    TempDir dir;
    TopologyHandle local(topology_of(kIdA, {display("main", 0, 0, 1440, 900, 1, true)}, 3));
    TopologyHandle remote(topology_of(kIdB, {display("B", 0, 0, 1920, 1080, 6, true)}, 4));
    const auto path = (dir / "desk.json").native();
    // The default generations 3 and 4 match the handles, so a save sees no topology change unless
    // told otherwise.
    auto save = [&](const std::string& json, std::uint64_t lg = 3, std::uint64_t rg = 4,
                    const PxTopology* l = nullptr) {
        return px_app_desk_save(path.c_str(), reinterpret_cast<const uint8_t*>(json.data()),
                                json.size(), l ? l : local.h, remote.h, lg, rg);
    };
    const std::string good =
        R"({"version":1,"placements":[{"display":{"device_id":")" + kIdA +
        R"(","display_id":"main"},"x":0,"y":0},{"display":{"device_id":")" + kIdB +
        R"(","display_id":"B"},"x":1440,"y":0,"virtual_width":1600,"virtual_height":900}]})";
    // The remote display starts at x 1439, one column inside the 1440-wide local display.
    const std::string overlapping =
        R"({"version":1,"placements":[{"display":{"device_id":")" + kIdA +
        R"(","display_id":"main"},"x":0,"y":0},{"display":{"device_id":")" + kIdB +
        R"(","display_id":"B"},"x":1439,"y":0}]})";

    // The generations are compared before the body is read, so even malformed JSON reports a
    // changed topology.
    EXPECT_EQ(save("{", 2), PX_DESK_TOPOLOGY_CHANGED); // generations are checked first
    EXPECT_EQ(save(good, 3, 5), PX_DESK_TOPOLOGY_CHANGED);
    EXPECT_EQ(save("{"), PX_DESK_INVALID_INPUT);
    EXPECT_EQ(save(R"({"version":0,"placements":[]})"), PX_DESK_INVALID_INPUT);
    EXPECT_EQ(save(std::string(config::kMaxDeskFile + 1, ' ')), PX_DESK_INVALID_INPUT);
    EXPECT_EQ(px_app_desk_save(path.c_str(), nullptr, 0, local.h, remote.h, 3, 4),
              PX_DESK_INVALID_INPUT);
    // A null local topology handle is refused as input.
    EXPECT_EQ(px_app_desk_save(path.c_str(), nullptr, 0, nullptr, remote.h, 3, 4),
              PX_DESK_INVALID_INPUT);
    EXPECT_EQ(save(overlapping), PX_DESK_UNRESOLVED);
    // An arrangement that cannot be resolved writes no file.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(save(good), PX_DESK_SAVED);

    char out[1024];
    const auto n = px_app_desk_load(path.c_str(), out, sizeof out);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(out, n), config::write_compact(*config::read_json(good)));
    // A buffer of exactly the text length is refused; it needs at least one byte more.
    EXPECT_EQ(px_app_desk_load(path.c_str(), out, static_cast<size_t>(n)), -1);

    // Refused saves leave the stored file as it was.
    const std::string stored = desk_test::read_all(path);
    EXPECT_EQ(save(overlapping), PX_DESK_UNRESOLVED);
    EXPECT_EQ(save(R"({"version":1,"placements":[],"scroll_scale_permille":99})"),
              PX_DESK_INVALID_INPUT);
    // Neither refused save touched the stored file.
    EXPECT_EQ(desk_test::read_all(path), stored);

    // A directory in the way of the file: nothing can be written.
    std::filesystem::create_directories(dir / "blocked" / "desk.json" / "x");
    // A directory holding another entry sits where the file should go, so the save reports nothing
    // written.
    EXPECT_EQ(px_app_desk_save((dir / "blocked" / "desk.json").c_str(),
                               reinterpret_cast<const uint8_t*>(good.data()), good.size(), local.h,
                               remote.h, 3, 4),
              PX_DESK_NOT_WRITTEN);
}

TEST(DeskEntryPoints, PairPathWantsAFullSizeBuffer) {
    TempDir dir;
    char out[4096];
    // The joined path is far shorter than 4095 bytes, yet anything below a 4096-byte buffer is
    // refused.
    EXPECT_EQ(px_app_desk_pair_path(dir.path().c_str(), kIdA.c_str(), kIdB.c_str(), out, 4095), -1);
    const auto n = px_app_desk_pair_path(dir.path().c_str(), kIdB.c_str(), kIdA.c_str(), out, 4096);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(out, n), DeskConfig::pair_path(dir.path(), kIdA, kIdB)->native());
    // The same id twice, a null base directory and a null load path all answer -1.
    EXPECT_EQ(px_app_desk_pair_path(dir.path().c_str(), kIdA.c_str(), kIdA.c_str(), out, 4096), -1);
    EXPECT_EQ(px_app_desk_pair_path(nullptr, kIdA.c_str(), kIdB.c_str(), out, 4096), -1);
    EXPECT_EQ(px_app_desk_load(nullptr, out, sizeof out), -1);
}

} // namespace
