/*
 * Checks how MacDisplayTopology turns the displays of a platform::SimulatedDisplays into
 * MacDisplayInfo records. It covers their order and ids, truncation and rounding of fractional
 * geometry, rotation normalisation, the printed status lines, and whether a captured record still
 * matches the live configuration. Each topology test builds displays with the display helper,
 * installs them with setDisplays, then reads them back through current. The last two tests check
 * the simulator itself: reconfiguration callbacks queued on a run loop, and the default live
 * desktop.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "Adapters/MacDisplayTopology.hpp"

namespace {

using Display = platform::SimulatedDisplays::Display;

// Builds a simulated display whose mode is its bounds times the backing scale, truncated by the
// casts, so 1440x900 at 2.0 gives a 2880x1800 mode. Its name is "Display " plus the decimal id, so
// id 3 gives "Display 3".
Display display(platform::DisplayId id, std::optional<std::string> uuid, platform::Rect bounds,
                double scale = 1.0, double rotation = 0) {
    Display d;
    d.id = id;
    d.uuid = std::move(uuid);
    d.name = "Display " + std::to_string(id);
    d.bounds = bounds;
    d.backingScale = scale;
    d.mode = platform::DisplayMode{static_cast<std::uint32_t>(bounds.width * scale),
                                   static_cast<std::uint32_t>(bounds.height * scale)};
    d.rotation = rotation;
    return d;
}

// The displays go in as ids 7, 3 and 0x80000005 and must come out as 3, 7, 0x80000005, which is
// numeric id order and not the order passed to setDisplays. The display whose id equals
// setDisplays' second argument, 3, comes out primary.
TEST(DisplayTopology, SortsByIdNotScreenOrder) {
    platform::SimulatedDisplays displays;
    displays.setDisplays(
        {display(7, "F0000000-0000-0000-0000-000000000000", {1440, 0, 1920, 1080}),
         display(3, "10000000-0000-0000-0000-000000000000", {0, 0, 1440, 900}, 2.0),
         display(0x80000005, std::nullopt, {-800, 0, 800, 600})},
        3);
    auto infos = MacDisplayTopology::current(displays);
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[0].id, "10000000-0000-0000-0000-000000000000");
    EXPECT_EQ(infos[1].id, "F0000000-0000-0000-0000-000000000000");
    // 0x80000005 written in decimal is 2147483653, so the display without a UUID keeps its full id
    // in the text. Its routeId keeps only the low bits, which leaves 5.
    EXPECT_EQ(infos[2].id, "cg:2147483653") << "no UUID: cg: and the decimal display id";
    EXPECT_EQ(infos[2].routeId, 5u) << "highest bit cleared";
    EXPECT_TRUE(infos[0].primary);
    EXPECT_FALSE(infos[1].primary);

    // The whole record for display 3: UUID, the number 3, name, origin 0,0, bounds 1440x900,
    // logical 1440x900, native 2880x1800 from the mode, scale 2000 thousandths for a backing scale
    // of 2.0, rotation 0 and primary.
    const MacDisplayInfo want{"10000000-0000-0000-0000-000000000000",
                              3,
                              "Display 3",
                              0,
                              0,
                              1440,
                              900,
                              1440,
                              900,
                              2880,
                              1800,
                              2000,
                              0,
                              true};
    EXPECT_EQ(infos[0], want);
}

// Display 2 is dropped for its non-numeric screen number, and display 4 for its zero-width bounds,
// so only the fractional display reaches the result.
TEST(DisplayTopology, SkipsScreensWithoutNumberAndEmptyDisplays) {
    platform::SimulatedDisplays displays;
    Display no_number = display(2, "B", {0, 0, 100, 100});
    no_number.screenNumber = std::string("not a number");
    Display empty = display(4, "C", {0, 0, 0, 100});
    // The bounds feed x, y, width and height by truncation: -10.7 becomes -10, 20.9 becomes 20,
    // 1279.9 becomes 1279 and 800.2 becomes 800. A scale of 1.3335 is exactly a tie at 1333.5
    // thousandths, which pins the rounding direction.
    Display fractional = display(6, "D", {-10.7, 20.9, 1279.9, 800.2}, 1.3335);
    // The frame is separate from the bounds and feeds only the logical size: 1279.5x799.5 becomes
    // 1279x799, while the height from the bounds stays 800.
    fractional.frame = platform::Rect{0, 0, 1279.5, 799.5};
    // With the mode cleared, the native size must come from pixelsWide and pixelsHigh instead.
    fractional.mode.reset();
    fractional.pixelsWide = 2560;
    fractional.pixelsHigh = 1600;
    displays.setDisplays({no_number, empty, fractional}, 6);
    auto infos = MacDisplayTopology::current(displays);
    ASSERT_EQ(infos.size(), 1u);
    const MacDisplayInfo& d = infos[0];
    EXPECT_EQ(d.x, -10) << "truncated toward zero";
    EXPECT_EQ(d.y, 20);
    EXPECT_EQ(d.width, 1279u);
    EXPECT_EQ(d.height, 800u);
    EXPECT_EQ(d.logicalWidth, 1279u);
    EXPECT_EQ(d.logicalHeight, 799u);
    EXPECT_EQ(d.nativeWidth, 2560u) << "no mode: the pixel counts";
    EXPECT_EQ(d.scaleMilli, 1334u) << "1333.5 rounds half away from zero";
}

TEST(DisplayTopology, RotationIsNormalised) {
    struct Case {
        double degrees;
        std::uint16_t want;
    };
    const Case cases[] = {{0, 0},       {90, 90},    {270.4, 270}, {-90, 270},    {359.6, 0},
                          {359.4, 359}, {-0.5, 359}, {720, 0},     {-450.2, 270}, {180.5, 181}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.degrees);
        EXPECT_EQ(MacDisplayTopology::normalizedRotation(c.degrees), c.want);
        // A fresh simulator for each case checks that current applies the same normalisation to a
        // display's rotation.
        platform::SimulatedDisplays displays;
        displays.setDisplays({display(1, "A", {0, 0, 100, 100}, 1.0, c.degrees)}, 1);
        EXPECT_EQ(MacDisplayTopology::current(displays).at(0).rotationDegrees, c.want);
    }
}

// The output is a header line carrying the generation, then one line per display in the order
// given. The scale is shown as a percentage with one decimal: 2000 thousandths print as 200.0% and
// 1333 as 133.3%.
TEST(DisplayTopology, PrintsTheStatusLines) {
    MacDisplayInfo retina{"37D8832A-2D66-02CA-B9F7-8F30A301B230",
                          1,
                          "Built-in Retina Display",
                          0,
                          0,
                          1440,
                          900,
                          1440,
                          900,
                          2880,
                          1800,
                          2000,
                          0,
                          true};
    MacDisplayInfo side{"cg:5", 5,    "DELL U2720Q", -1920, 120,  1920, 1080,
                        1920,   1080, 3840,          2160,  1333, 90,   false};
    std::ostringstream out;
    MacDisplayTopology::printDisplays({retina, side}, 42, out);
    EXPECT_EQ(out.str(),
              "Device: Mac topology-generation=42\n"
              "Display: id=37D8832A-2D66-02CA-B9F7-8F30A301B230 name=Built-in Retina Display "
              "local=(0,0) 1440x900 logical=1440x900 native=2880x1800 scale=200.0% rotation=0 "
              "primary=true\n"
              "Display: id=cg:5 name=DELL U2720Q local=(-1920,120) 1920x1080 logical=1920x1080 "
              "native=3840x2160 scale=133.3% rotation=90 primary=false\n");
    // formatScale takes thousandths and prints them divided by ten with one decimal, so 5 gives
    // "0.5" with its leading zero kept.
    EXPECT_EQ(MacDisplayTopology::formatScale(1000), "100.0");
    EXPECT_EQ(MacDisplayTopology::formatScale(5), "0.5");
    EXPECT_EQ(MacDisplayTopology::formatScale(0), "0.0");
}

// isStillCurrent compares a captured record against the live displays. Resolution, position,
// rotation and presence all count, while name, scale and the primary flag do not.
TEST(DisplayTopology, StillCurrentUntilSomethingChanges) {
    platform::SimulatedDisplays displays;
    displays.setDisplays(
        {display(1, "A", {0, 0, 1440, 900}, 2.0), display(2, std::nullopt, {1440, 0, 1920, 1080})},
        1);
    auto before = MacDisplayTopology::current(displays);
    ASSERT_EQ(before.size(), 2u);
    // The record is picked by its id rather than by position, so the test does not depend on the
    // order current returns.
    const MacDisplayInfo a = before[0].id == "A" ? before[0] : before[1];
    const MacDisplayInfo no_uuid = before[0].id == "A" ? before[1] : before[0];
    EXPECT_TRUE(MacDisplayTopology::isStillCurrent(a, displays));
    EXPECT_FALSE(MacDisplayTopology::isStillCurrent(no_uuid, displays)) << "no UUID: never current";

    MacDisplayInfo renamed = a;
    renamed.name = "other";
    renamed.scaleMilli = 1000;
    renamed.primary = false;
    EXPECT_TRUE(MacDisplayTopology::isStillCurrent(renamed, displays)) << "not compared";

    struct Change {
        const char* why;
        std::function<void()> apply;
    };
    const Change changes[] = {
        {"resolution",
         [&] {
             displays.setMode(1, {1920, 1200});
         }},
        {"arrangement", [&] { displays.move(1, -1440, 0); }},
        {"rotation", [&] { displays.rotate(1, 90); }},
        {"removed", [&] { displays.remove(1); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.why);
        // Each change starts from a reset configuration so it is judged on its own. The ASSERT
        // shows the reset really restores a matching display.
        displays.setDisplays({display(1, "A", {0, 0, 1440, 900}, 2.0)}, 1);
        ASSERT_TRUE(MacDisplayTopology::isStillCurrent(a, displays));
        c.apply();
        EXPECT_FALSE(MacDisplayTopology::isStillCurrent(a, displays));
    }
    // After the loop, the last change, the removal, is still in effect.
    EXPECT_FALSE(MacDisplayTopology::isStillCurrent(a, displays));
}

// The Binding ties the loop to this thread while registering. Callbacks are posted to that loop
// and run only when runUntilIdle drains it.
TEST(SimulatedDisplays, ReconfigurationCallbacksRunOnTheRegisteringLoop) {
    platform::FakeClock clock;
    auto loop = platform::RunLoop::create(clock);
    platform::RunLoop::Binding binding(loop);
    platform::SimulatedDisplays displays;
    std::vector<std::pair<platform::DisplayId, std::uint32_t>> heard;
    auto token = displays.registerReconfiguration(
        [&](platform::DisplayId id, std::uint32_t flags) { heard.emplace_back(id, flags); });
    displays.setMode(1, {1920, 1200});
    EXPECT_TRUE(heard.empty()) << "delivered by the loop, not inline";
    loop->runUntilIdle();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0],
              (std::pair<platform::DisplayId, std::uint32_t>{1, platform::kDisplaySetMode}));

    displays.move(1, 10, 10);
    // The move's delivery is already queued, but removing the token before the loop runs means no
    // callback hears it.
    displays.removeReconfiguration(token);
    loop->runUntilIdle();
    EXPECT_EQ(heard.size(), 1u) << "removed before its turn: not delivered";
}

// With no setup, liveDisplays is a desktop with a single primary display at scale 2.0. The
// one-argument isStillCurrent checks a record against that same live set.
TEST(SimulatedDisplays, DefaultDesktopHasOneBuiltInDisplay) {
    auto infos = MacDisplayTopology::current(platform::liveDisplays());
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_TRUE(infos[0].primary);
    EXPECT_EQ(infos[0].scaleMilli, 2000u);
    EXPECT_TRUE(MacDisplayTopology::isStillCurrent(infos[0]));
}

} // namespace
