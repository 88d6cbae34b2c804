// The key table between Mac key codes and HID usages.
#include <gtest/gtest.h>

#include <set>

#include "Adapters/PhysicalKey.hpp"

// Each entry must map both ways, and with 102 distinct codes and 102 distinct usages the table
// pairs them one to one.
TEST(PhysicalKey, EveryEntryRoundTripsAndTheTableIsOneToOne) {
    auto entries = PhysicalKey::entries();
    ASSERT_EQ(entries.size(), 102u);
    std::set<std::int64_t> codes;
    std::set<std::uint16_t> usages;
    for (const auto& [code, usage] : entries) {
        SCOPED_TRACE(code);
        codes.insert(code);
        usages.insert(usage);
        EXPECT_EQ(PhysicalKey::usage(code), usage);
        EXPECT_EQ(PhysicalKey::macKeyCode(usage), code);
    }
    EXPECT_EQ(codes.size(), 102u);
    EXPECT_EQ(usages.size(), 102u);
}

TEST(PhysicalKey, KnownAndUnknownCodesAndUsages) {
    struct Case {
        const char* why;
        std::int64_t code;
        std::optional<std::uint16_t> usage;
    };
    // Codes 0..127 that have no entry, plus codes outside that range, must give no usage.
    const Case cases[] = {
        {"ISO section key", 10, 0x64},
        {"Help is Insert", 114, 0x49},
        {"keypad Clear", 71, 0x53},
        {"letter A", 0, 0x04},
        {"right command", 54, 0xE7},
        {"fn has no entry", 63, std::nullopt},
        {"F13 has no entry", 105, std::nullopt},
        {"negative code", -1, std::nullopt},
        {"beyond 127", 128, std::nullopt},
        {"JIS Eisu", 102, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(PhysicalKey::usage(c.code), c.usage);
    }
    EXPECT_EQ(PhysicalKey::macKeyCode(0x64), 10);
    // Usages with no Mac key code, including 0x00, must give none.
    for (std::uint16_t usage : {0x32, 0x46, 0x47, 0x48, 0x65, 0x68, 0x00, 0xE8})
        EXPECT_EQ(PhysicalKey::macKeyCode(usage), std::nullopt) << usage;
    // Every code 0 to 127 not in the table answers none.
    std::size_t known = 0;
    // The 102 entries are distinct and all 102 are found in 0..127, so every code in the table
    // lies in that range.
    for (std::int64_t code = 0; code < 128; ++code)
        known += PhysicalKey::usage(code).has_value();
    EXPECT_EQ(known, 102u);
}

// HID usages 0xE0..0xE3 are the left-hand modifiers and give location 1; 0xE4..0xE7 are the
// right-hand ones and give 2; every other usage gives 0.
TEST(PhysicalKey, LocationsOfModifiersAndOthers) {
    for (std::uint16_t usage = 0xE0; usage <= 0xE3; ++usage)
        EXPECT_EQ(PhysicalKey::location(usage), 1);
    for (std::uint16_t usage = 0xE4; usage <= 0xE7; ++usage)
        EXPECT_EQ(PhysicalKey::location(usage), 2);
    EXPECT_EQ(PhysicalKey::location(0x39), 0);
    EXPECT_EQ(PhysicalKey::location(0x04), 0);
    EXPECT_EQ(PhysicalKey::location(0xE8), 0); // not in the table: standard
}
