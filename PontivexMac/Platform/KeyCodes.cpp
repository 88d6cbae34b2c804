/*
 * Holds the one table pairing window-system virtual key codes with HID keyboard usages and answers
 * lookups in both directions. Code-to-usage goes through an unordered_map built from the table on
 * first use; usage-to-code scans the table in order. virtualKeyUsages exposes the table itself,
 * and modifierFlagOfUsage turns the eight modifier usages into event flags.
 */
#include "Platform/KeyCodes.hpp"

#include "Platform/Events.hpp"

#include <array>
#include <unordered_map>

namespace platform {

namespace {

// Entries are grouped by kind of key, not sorted by either column; order matters only to
// virtualKeyOfUsage, which returns the first entry with the given usage.
constexpr std::array<std::pair<std::int64_t, std::uint16_t>, 102> kTable{{
    // Letters
    {0, 0x04},
    {11, 0x05},
    {8, 0x06},
    {2, 0x07},
    {14, 0x08},
    {3, 0x09},
    {5, 0x0A},
    {4, 0x0B},
    {34, 0x0C},
    {38, 0x0D},
    {40, 0x0E},
    {37, 0x0F},
    {46, 0x10},
    {45, 0x11},
    {31, 0x12},
    {35, 0x13},
    {12, 0x14},
    {15, 0x15},
    {1, 0x16},
    {17, 0x17},
    {32, 0x18},
    {9, 0x19},
    {13, 0x1A},
    {7, 0x1B},
    {16, 0x1C},
    {6, 0x1D},
    // Digits
    {18, 0x1E},
    {19, 0x1F},
    {20, 0x20},
    {21, 0x21},
    {23, 0x22},
    {22, 0x23},
    {26, 0x24},
    {28, 0x25},
    {25, 0x26},
    {29, 0x27},
    // Control and punctuation
    {36, 0x28},
    {53, 0x29},
    {51, 0x2A},
    {48, 0x2B},
    {49, 0x2C},
    {27, 0x2D},
    {24, 0x2E},
    {33, 0x2F},
    {30, 0x30},
    {42, 0x31},
    {41, 0x33},
    {39, 0x34},
    {50, 0x35},
    {43, 0x36},
    {47, 0x37},
    {44, 0x38},
    {57, 0x39},
    {10, 0x64},
    // Function keys
    {122, 0x3A},
    {120, 0x3B},
    {99, 0x3C},
    {118, 0x3D},
    {96, 0x3E},
    {97, 0x3F},
    {98, 0x40},
    {100, 0x41},
    {101, 0x42},
    {109, 0x43},
    {103, 0x44},
    {111, 0x45},
    // Navigation
    {114, 0x49},
    {115, 0x4A},
    {116, 0x4B},
    {117, 0x4C},
    {119, 0x4D},
    {121, 0x4E},
    {124, 0x4F},
    {123, 0x50},
    {125, 0x51},
    {126, 0x52},
    // Keypad
    {71, 0x53},
    {75, 0x54},
    {67, 0x55},
    {78, 0x56},
    {69, 0x57},
    {76, 0x58},
    {83, 0x59},
    {84, 0x5A},
    {85, 0x5B},
    {86, 0x5C},
    {87, 0x5D},
    {88, 0x5E},
    {89, 0x5F},
    {91, 0x60},
    {92, 0x61},
    {82, 0x62},
    {65, 0x63},
    {81, 0x67},
    // Modifiers
    {59, 0xE0},
    {56, 0xE1},
    {58, 0xE2},
    {55, 0xE3},
    {62, 0xE4},
    {60, 0xE5},
    {61, 0xE6},
    {54, 0xE7},
}};

const std::unordered_map<std::int64_t, std::uint16_t>& byKeyCode() {
    // Built once; a function-local static is initialised thread-safely.
    static const std::unordered_map<std::int64_t, std::uint16_t> map(kTable.begin(), kTable.end());
    return map;
}

} // namespace

std::span<const std::pair<std::int64_t, std::uint16_t>> virtualKeyUsages() {
    // The span views a static array, so it stays valid for the whole run and needs no copy.
    return kTable;
}

std::optional<std::uint16_t> usageOfVirtualKey(std::int64_t keyCode) {
    const auto& map = byKeyCode();
    auto it = map.find(keyCode);
    // A code not in the table gives none rather than a default usage.
    if (it == map.end()) return std::nullopt;
    return it->second;
}

std::optional<std::uint16_t> virtualKeyOfUsage(std::uint16_t usage) {
    // A linear scan over the table; every code in it lies between 0 and 126, so the narrowing cast
    // keeps the value.
    for (const auto& [code, entry] : kTable)
        if (entry == usage) return static_cast<std::uint16_t>(code);
    return std::nullopt;
}

std::uint64_t modifierFlagOfUsage(std::uint16_t usage) {
    // The left and right usage of each pair share one flag, so 0xE0 and 0xE4 both give
    // kFlagControl and the side cannot be told from the flag; Caps Lock and every other usage fall
    // to 0.
    switch (usage) {
    case 0xE0:
    case 0xE4:
        return kFlagControl;
    case 0xE1:
    case 0xE5:
        return kFlagShift;
    case 0xE2:
    case 0xE6:
        return kFlagAlternate;
    case 0xE3:
    case 0xE7:
        return kFlagCommand;
    default:
        return 0;
    }
}

} // namespace platform
