// The layout document: strict reading, compact writing and the key string of a placement.
#include <gtest/gtest.h>

#include <string>

#include "AppAPI/DeskModel.hpp"

namespace {

// Two 64-character device ids, distinct only by letter.
const std::string kA(64, 'A');
const std::string kB(64, 'B');

// The document a preview session publishes, written out by hand.
const std::string kPreviewDesk =
    R"({"version":1,"placements":[{"display":{"device_id":")" + kA +
    R"(","display_id":"builtin"},"x":0,"y":0},{"display":{"device_id":")" + kB +
    R"(","display_id":"external"},"x":1440,"y":0,"virtual_width":1600,"virtual_height":900}],)"
    R"("modifier_policy":"mac-shortcuts","scroll_scale_permille":1000})";

// Wraps one placement in an otherwise valid document, so each case below differs only in that
// placement.
std::string withPlacement(const std::string& placement) {
    return R"({"version":1,"placements":[)" + placement +
           R"(],"modifier_policy":"physical","scroll_scale_permille":1000})";
}

} // namespace

// Byte-for-byte equality means encode keeps the key order of the input, writes no spaces and omits
// the virtual sizes a placement does not have.
TEST(DeskModel, PreviewDocumentRoundTripsByteForByte) {
    auto desk = DeskModel::decode(kPreviewDesk);
    ASSERT_TRUE(desk) << desk.error().text;
    ASSERT_EQ(desk->placements.size(), 2u);
    // A placement's key string is device_id, a slash, then display_id.
    EXPECT_EQ(desk->placements[0].id(), kA + "/builtin");
    EXPECT_EQ(desk->placements[1].x, 1440);
    EXPECT_EQ(desk->placements[1].virtual_width, 1600u);
    EXPECT_FALSE(desk->placements[0].virtual_height);
    EXPECT_EQ(desk->encode(), kPreviewDesk);
}

TEST(DeskModel, ReadingIsStrictButIgnoresUnknownKeys) {
    const std::string display = R"("display":{"device_id":"D","display_id":"main"})";
    struct Case {
        const char* why;
        std::string text;
        bool decodes;
    };
    // The bounds follow Int32 for x and y (2147483647 is accepted, 2147483648 and -2147483649 are
    // not) and UInt32 for virtual sizes (4294967296 is 2^32, one past the top). The version's
    // value is not checked, but the key itself is required.
    const Case cases[] = {
        {"x at the top of Int32", withPlacement("{" + display + R"(,"x":2147483647,"y":0})"), true},
        {"x one past Int32", withPlacement("{" + display + R"(,"x":2147483648,"y":0})"), false},
        {"y below Int32", withPlacement("{" + display + R"(,"x":0,"y":-2147483649})"), false},
        {"x as a fraction", withPlacement("{" + display + R"(,"x":1.5,"y":0})"), false},
        {"x as a string", withPlacement("{" + display + R"(,"x":"1","y":0})"), false},
        {"y missing", withPlacement("{" + display + R"(,"x":0})"), false},
        {"display id missing", withPlacement(R"({"display":{"device_id":"D"},"x":0,"y":0})"),
         false},
        {"negative virtual width",
         withPlacement("{" + display + R"(,"x":0,"y":0,"virtual_width":-1})"), false},
        {"virtual width past UInt32",
         withPlacement("{" + display + R"(,"x":0,"y":0,"virtual_width":4294967296})"), false},
        {"version 2 is the core's business",
         R"({"version":2,"placements":[],"modifier_policy":"x","scroll_scale_permille":0})", true},
        {"version missing", R"({"placements":[],"modifier_policy":"x","scroll_scale_permille":0})",
         false},
        {"policy missing", R"({"version":1,"placements":[],"scroll_scale_permille":0})", false},
        {"scroll scale negative",
         R"({"version":1,"placements":[],"modifier_policy":"x","scroll_scale_permille":-1})",
         false},
        {"placements not a list",
         R"({"version":1,"placements":{},"modifier_policy":"x","scroll_scale_permille":0})", false},
        {"a placement that is no object",
         R"({"version":1,"placements":[1],"modifier_policy":"x","scroll_scale_permille":0})",
         false},
        {"not an object", "[]", false},
        {"not JSON", "{", false},
    };
    // Each case is decoded on its own, and the trace names the case that failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(DeskModel::decode(c.text).has_value(), c.decodes);
    }
}

// Unknown keys at any level are dropped, and a null virtual_width reads the same as a missing one,
// so neither appears in the output.
TEST(DeskModel, NullAndUnknownMembersAreNotWrittenBack) {
    const std::string text =
        R"({"extra":true,"version":1,"placements":[{"display":{"device_id":"D","display_id":"m",)"
        R"("more":1},"x":-5,"y":7,"virtual_width":null,"virtual_height":900,"z":0}],)"
        R"("modifier_policy":"physical","scroll_scale_permille":250})";
    auto desk = DeskModel::decode(text);
    ASSERT_TRUE(desk) << desk.error().text;
    EXPECT_FALSE(desk->placements[0].virtual_width);
    EXPECT_EQ(desk->encode(),
              R"({"version":1,"placements":[{"display":{"device_id":"D","display_id":"m"},)"
              R"("x":-5,"y":7,"virtual_height":900}],"modifier_policy":"physical",)"
              R"("scroll_scale_permille":250})");
}

TEST(DeskModel, EmptyPlacementsAndKeyString) {
    auto desk = DeskModel::decode(R"({"version":1,"placements":[],"modifier_policy":"physical",)"
                                  R"("scroll_scale_permille":1000})");
    ASSERT_TRUE(desk);
    EXPECT_TRUE(desk->placements.empty());
    // A PlacementModel is built as {display, x, y}, and its key string needs no decoding.
    EXPECT_EQ((PlacementModel{{kB, "external"}, 0, 0}.id()), kB + "/external");
}

// The bytes 0xFF 0xFE can never appear in UTF-8, so a display id holding them cannot be written as
// text that reads back, and encode yields nothing.
TEST(DeskModel, EncodingFailsWhenTheTextWouldNotReadBack) {
    DeskModel desk;
    desk.modifier_policy = "physical";
    desk.placements.push_back({{"D", std::string("\xff\xfe", 2)}, 0, 0});
    EXPECT_FALSE(desk.encode());
}
