// The layout editor's arithmetic: canvas scale and offsets, tile sizes, the size rule, dragging
// and snapping.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "App/LayoutGeometry.hpp"

using namespace LayoutGeometry;

namespace {

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// Builds a session display whose two size pairs are both w x h, with the remaining fields held
// fixed.
SessionDisplay display(std::string device, std::string id, std::uint32_t w, std::uint32_t h) {
    return {std::move(device), std::move(id), "Screen", w, h, w, h, 1000, true, false};
}

} // namespace

TEST(LayoutGeometry, CanvasScaleOffsetsAndTiles) {
    struct Case {
        const char* why;
        std::vector<DeskBox> boxes;
        double width;
        double height;
        double scale;
        double offsetX;
        double offsetY;
        std::vector<Rect> tiles;
    };
    // Scale is the smallest of 0.18 and each canvas side, less a 56-point margin, divided by the
    // arrangement's span on that side. In the tall case y runs from -3000 to 1000, a span of 4000,
    // so scale = 304 / 4000 = 0.076. The 1000 x 4000 span then draws as 76 x 304, offsetX = (900 -
    // 76) / 2 = 412, and the second box, 3000 below the top, starts at 28 + 228 = 256. In the
    // far-apart case the span of 2^32 pixels is measured from kMin, so the last box lands 304 -
    // scale right of the first without wrapping.
    const Case cases[] = {
        {"nothing placed: a 2000 x 1000 box at the cap, centred", {}, 900, 360, 0.18, 270, 90, {}},
        {"two displays side by side",
         {{0, 0, 1440, 900}, {1440, 0, 1600, 900}},
         900,
         360,
         0.18,
         (900 - 3040 * 0.18) / 2,
         (360 - 900 * 0.18) / 2,
         {{176.4, 99, 259.2, 162}, {176.4 + 259.2, 99, 288, 162}}},
        {"a narrow canvas shrinks the scale below the cap",
         {{0, 0, 1440, 900}, {1440, 0, 1600, 900}},
         360,
         360,
         (360 - 56) / 3040.0,
         28,
         (360 - 900 * (304 / 3040.0)) / 2,
         {{28, 135, 144, 90}, {28 + 144, 135, 160, 90}}},
        {"a tall arrangement is bound by the height",
         {{0, -3000, 1000, 3000}, {0, 0, 1000, 1000}},
         900,
         360,
         304 / 4000.0,
         (900 - 1000 * 0.076) / 2,
         28,
         {{412, 28, 76, 228}, {412, 256, 76, 76}}},
        {"a 100-pixel display is drawn at the minimum tile size",
         {{0, 0, 100, 100}},
         900,
         360,
         0.18,
         (900 - 18) / 2.0,
         (360 - 18) / 2.0,
         {{441, 171, 70, 58}}},
        {"far-apart displays keep their offsets from the smallest corner",
         {{kMin, kMin, 1, 1}, {kMax, kMax, 1, 1}},
         900,
         360,
         304 / 4294967296.0,
         (900 - 4294967296.0 * (304 / 4294967296.0)) / 2,
         28,
         {{(900 - 304) / 2.0, 28, 70, 58},
          {(900 - 304) / 2.0 + 304 - 304 / 4294967296.0, 332 - 304 / 4294967296.0, 70, 58}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const Canvas canvas = canvasFor(c.boxes, c.width, c.height);
        ASSERT_TRUE(canvas.usable());
        EXPECT_DOUBLE_EQ(canvas.scale, c.scale);
        EXPECT_DOUBLE_EQ(canvas.offsetX, c.offsetX);
        EXPECT_DOUBLE_EQ(canvas.offsetY, c.offsetY);
        for (std::size_t i = 0; i < c.tiles.size(); ++i) {
            // Each tile sits at the canvas offset plus the box's distance from the arrangement's
            // smallest corner times the scale. Its size is the box size times the scale, raised to
            // 70 x 58: the 100-pixel display keeps its corner at 441,171 but grows rightwards and
            // downwards.
            const Rect r = tileRect(canvas, c.boxes[i]);
            EXPECT_NEAR(r.x, c.tiles[i].x, 1e-9) << i;
            EXPECT_NEAR(r.y, c.tiles[i].y, 1e-9) << i;
            EXPECT_NEAR(r.width, c.tiles[i].width, 1e-9) << i;
            EXPECT_NEAR(r.height, c.tiles[i].height, 1e-9) << i;
        }
    }
}

// A canvas is usable only when the margin leaves room on both sides. A width of 56 leaves 0, and
// 40 leaves -16. A width of 57 leaves one point, giving scale min(0.18, 1 / 1440, 304 / 900) = 1 /
// 1440.
TEST(LayoutGeometry, ACanvasTooSmallForAPositiveScaleIsNotUsable) {
    const std::vector<DeskBox> boxes{{0, 0, 1440, 900}};
    for (auto [w, h] : {std::pair{56.0, 360.0}, {40.0, 360.0}, {900.0, 56.0}, {0.0, 0.0}}) {
        SCOPED_TRACE(w);
        EXPECT_FALSE(canvasFor(boxes, w, h).usable());
    }
    EXPECT_TRUE(canvasFor(boxes, 57, 360).usable());
}

TEST(LayoutGeometry, SizeRuleAndGrid) {
    const std::string a(64, 'A');
    // Placements find their session display by device and id together: the same device with id
    // "external" finds nothing.
    const std::vector<SessionDisplay> displays{display(a, "builtin", 1440, 900)};
    struct Case {
        const char* why;
        PlacementModel placement;
        std::uint32_t width;
        std::uint32_t height;
    };
    const Case cases[] = {
        {"logical size of the session display", {{a, "builtin"}, 5, 6}, 1440, 900},
        {"virtual size wins", {{a, "builtin"}, 0, 0, 1600, 1000}, 1600, 1000},
        {"virtual width only", {{a, "builtin"}, 0, 0, 1600}, 1600, 900},
        {"no session display: fallback", {{a, "external"}, 0, 0}, 1280, 720},
        {"no session display, virtual height",
         {{a, "external"}, 0, 0, std::nullopt, 800},
         1280,
         800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The box keeps the placement's position, here 5,6. A virtual width or height overrides
        // its own axis only. Otherwise the size is the session display's logical size, or 1280 x
        // 720 when no session display matches.
        const DeskBox box = deskBox(c.placement, displays);
        EXPECT_EQ(box.x, c.placement.x);
        EXPECT_EQ(box.width, c.width);
        EXPECT_EQ(box.height, c.height);
    }
    // Lines fall every 24 points from 0 up to and including the length, so 47.5 stops at 24 and a
    // negative length gives none.
    EXPECT_EQ(gridLines(48), (std::vector<double>{0, 24, 48}));
    EXPECT_EQ(gridLines(47.5), (std::vector<double>{0, 24}));
    EXPECT_TRUE(gridLines(-1).empty());
}

TEST(LayoutGeometry, DraggingRoundsHalfAwayFromZeroAndSaturates) {
    struct Case {
        const char* why;
        double origin;
        double translation;
        double scale;
        std::optional<std::int32_t> want;
    };
    // The result is origin + translation / scale, rounded half away from zero. For example, 0.09 /
    // 0.18 = 0.5 rounds to 1, -0.5 rounds to -1, and 1440 + 36 / 0.18 = 1640. Results beyond Int32
    // clamp to its ends, while NaN or a scale of zero or less gives no value.
    const Case cases[] = {
        {"half a pixel up", 0, 0.09, 0.18, 1},
        {"half a pixel down", 0, -0.09, 0.18, -1},
        {"36 points at the cap", 1440, 36, 0.18, 1640},
        {"far past the top", 0, 1e12, 0.18, kMax},
        {"far past the bottom", 0, -1e12, 0.18, kMin},
        {"an infinite translation saturates", 0, INFINITY, 0.18, kMax},
        {"NaN reaches no conversion", 0, NAN, 0.18, std::nullopt},
        {"zero scale takes no drag", 0, 10, 0, std::nullopt},
        {"negative scale takes no drag", 0, 10, -0.5, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(draggedCoordinate(c.origin, c.translation, c.scale), c.want);
    }
}

TEST(LayoutGeometry, SnappingToTheNearestEdgeWithinEighteenPoints) {
    const DeskBox left{0, 0, 1440, 900};
    struct Case {
        const char* why;
        DeskBox current;
        std::vector<DeskBox> others;
        double scale;
        DeskPoint want;
    };
    // The threshold is 18 canvas points, so 18 / 0.18 = 100 pixels: 99 away snaps and 100 does
    // not. At 0.09 the threshold is 200, so 1600 snaps to 1440, 160 away. Candidates include the
    // other's right edge, the other's left edge less the current width (0 - 1920 = -1920), and the
    // other's own x; y snaps too, 40 to 0. In the last tie, 150 is 50 from both 100 and 200.
    // Candidates kMin + 60 - 100 and kMax - 10 + 14 clamp to Int32 instead of wrapping.
    const Case cases[] = {
        {"1920 x 1080 released at 1500,40 snaps to 1440,0",
         {1500, 40, 1920, 1080},
         {left},
         0.18,
         {1440, 0}},
        {"99 pixels from the right edge snaps", {1539, 0, 1920, 1080}, {left}, 0.18, {1440, 0}},
        {"exactly 100 pixels (18 points) does not", {1540, 0, 1920, 1080}, {left}, 0.18, {1540, 0}},
        {"a smaller scale widens the threshold", {1600, 0, 1920, 1080}, {left}, 0.09, {1440, 0}},
        {"right edge onto the other's left edge",
         {-1900, 500, 1920, 1080},
         {left},
         0.18,
         {-1920, 500}},
        {"a single placement never snaps", {7, 9, 100, 100}, {}, 0.18, {7, 9}},
        {"midway between two placements' candidates: the earlier placement wins",
         {50, 0, 1000, 100},
         {{0, 0, 5000, 100}, {100, 0, 5000, 100}},
         0.18,
         {0, 0}},
        {"the same tie with the placements swapped",
         {50, 0, 1000, 100},
         {{100, 0, 5000, 100}, {0, 0, 5000, 100}},
         0.18,
         {100, 0}},
        {"ties inside one placement: left of it before right of it",
         {150, 0, 100, 100},
         {{200, 900, 0, 0}},
         0.18,
         {100, 0}},
        {"a candidate below Int32 saturates",
         {kMin, 0, 100, 10},
         {{kMin + 60, 0, 1000, 10}},
         0.18,
         {kMin, 0}},
        {"position plus size above Int32 saturates",
         {kMax, 0, 10, 10},
         {{kMax - 10, 0, 14, 10}},
         0.18,
         {kMax, 0}},
        {"no usable scale leaves the box", {1500, 40, 1920, 1080}, {left}, 0, {1500, 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(snapped(c.current, c.others, c.scale), c.want);
    }
}

// The result is the largest x + width over all boxes, or 0 for none. kMax + 4000000000 saturates
// to kMax.
TEST(LayoutGeometry, RightEdgeOfEverythingPlaced) {
    EXPECT_EQ(rightEdge({}), 0);
    const std::vector<DeskBox> two{{0, 0, 1440, 900}, {1440, 0, 1600, 900}};
    EXPECT_EQ(rightEdge(two), 3040);
    const std::vector<DeskBox> huge{{kMax, 0, 4000000000u, 1}};
    EXPECT_EQ(rightEdge(huge), kMax);
}
