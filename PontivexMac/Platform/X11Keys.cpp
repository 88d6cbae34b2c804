/*
 * Translates between the kernel's evdev key codes, USB HID keyboard usages and the window system's
 * virtual keys through one fixed table of (evdev code, usage) pairs. The evdev lookups scan that
 * table linearly in either direction and return the first match, or none. The X key conversions
 * shift by kEvdevOffset and pass through a usage, so a key converts only when the table has it and
 * virtualKeyOfUsage or usageOfVirtualKey also gives an answer.
 */
#include "Platform/X11Keys.hpp"

#include <array>

#include "Platform/KeyCodes.hpp"

namespace platform::x11 {

namespace {

// Linux input-event codes (KEY_*) and the HID usage the kernel's HID driver maps to each.
constexpr std::array<std::pair<int, std::uint16_t>, 130> kTable{{
    // Letters
    {30, 0x04},
    {48, 0x05},
    {46, 0x06},
    {32, 0x07},
    {18, 0x08},
    {33, 0x09},
    {34, 0x0A},
    {35, 0x0B},
    {23, 0x0C},
    {36, 0x0D},
    {37, 0x0E},
    {38, 0x0F},
    {50, 0x10},
    {49, 0x11},
    {24, 0x12},
    {25, 0x13},
    {16, 0x14},
    {19, 0x15},
    {31, 0x16},
    {20, 0x17},
    {22, 0x18},
    {47, 0x19},
    {17, 0x1A},
    {45, 0x1B},
    {21, 0x1C},
    {44, 0x1D},
    // Digits 1 to 9, then 0
    {2, 0x1E},
    {3, 0x1F},
    {4, 0x20},
    {5, 0x21},
    {6, 0x22},
    {7, 0x23},
    {8, 0x24},
    {9, 0x25},
    {10, 0x26},
    {11, 0x27},
    // Enter, Escape, Backspace, Tab, Space, punctuation
    {28, 0x28},
    {1, 0x29},
    {14, 0x2A},
    {15, 0x2B},
    {57, 0x2C},
    {12, 0x2D},
    {13, 0x2E},
    {26, 0x2F},
    {27, 0x30},
    {43, 0x31},
    {39, 0x33},
    {40, 0x34},
    {41, 0x35},
    {51, 0x36},
    {52, 0x37},
    {53, 0x38},
    {58, 0x39},
    {86, 0x64},
    // F1 to F12
    {59, 0x3A},
    {60, 0x3B},
    {61, 0x3C},
    {62, 0x3D},
    {63, 0x3E},
    {64, 0x3F},
    {65, 0x40},
    {66, 0x41},
    {67, 0x42},
    {68, 0x43},
    {87, 0x44},
    {88, 0x45},
    // Print screen, Scroll Lock, Pause, navigation
    {99, 0x46},
    {70, 0x47},
    {119, 0x48},
    {110, 0x49},
    {102, 0x4A},
    {104, 0x4B},
    {111, 0x4C},
    {107, 0x4D},
    {109, 0x4E},
    {106, 0x4F},
    {105, 0x50},
    {108, 0x51},
    {103, 0x52},
    // Keypad
    {69, 0x53},
    {98, 0x54},
    {55, 0x55},
    {74, 0x56},
    {78, 0x57},
    {96, 0x58},
    {79, 0x59},
    {80, 0x5A},
    {81, 0x5B},
    {75, 0x5C},
    {76, 0x5D},
    {77, 0x5E},
    {71, 0x5F},
    {72, 0x60},
    {73, 0x61},
    {82, 0x62},
    {83, 0x63},
    {117, 0x67},
    {121, 0x85},
    // Menu (compose), power, F13 to F24
    {127, 0x65},
    {116, 0x66},
    {183, 0x68},
    {184, 0x69},
    {185, 0x6A},
    {186, 0x6B},
    {187, 0x6C},
    {188, 0x6D},
    {189, 0x6E},
    {190, 0x6F},
    {191, 0x70},
    {192, 0x71},
    {193, 0x72},
    {194, 0x73},
    // Volume, international keys and languages
    {113, 0x7F},
    {115, 0x80},
    {114, 0x81},
    {89, 0x87},
    {93, 0x88},
    {124, 0x89},
    {92, 0x8A},
    {94, 0x8B},
    {122, 0x90},
    {123, 0x91},
    // Modifiers: left Control, Shift, Alt, Meta, then the right ones
    {29, 0xE0},
    {42, 0xE1},
    {56, 0xE2},
    {125, 0xE3},
    {97, 0xE4},
    {54, 0xE5},
    {100, 0xE6},
    {126, 0xE7},
}};

} // namespace

// Exposes the whole table read-only for callers that need every mapped pair rather than one
// lookup; the span views static storage, so it stays valid for the life of the program.
std::span<const std::pair<int, std::uint16_t>> evdevUsages() {
    return kTable;
}

// Linear scan that returns the usage of the first pair whose code matches; codes with no entry,
// including negative ones, give none.
std::optional<std::uint16_t> usageOfEvdev(int evdevCode) {
    for (const auto& [code, usage] : kTable)
        if (code == evdevCode) return usage;
    return std::nullopt;
}

// The reverse scan: returns the evdev code of the first pair with this usage, or none when no pair
// has it.
std::optional<int> evdevOfUsage(std::uint16_t usage) {
    for (const auto& [code, entry] : kTable)
        if (entry == usage) return code;
    return std::nullopt;
}

// Example: X key code 38 becomes evdev 30 after subtracting kEvdevOffset (8), and the table maps
// 30 to usage 0x04, which virtualKeyOfUsage then turns into a virtual key. X codes below 8 give
// negative evdev codes, which match no entry and yield none.
std::optional<std::uint16_t> virtualKeyOfXKey(int xKeyCode) {
    auto usage = usageOfEvdev(xKeyCode - kEvdevOffset);
    if (!usage) return std::nullopt;
    return virtualKeyOfUsage(*usage);
}

// The inverse path runs virtual key to usage, usage to evdev code, then adds 8, and a failure at
// either step gives none. For usage 0x04 this finds evdev 30 and returns X key 38.
std::optional<int> xKeyOfVirtualKey(std::int64_t virtualKey) {
    auto usage = usageOfVirtualKey(virtualKey);
    if (!usage) return std::nullopt;
    auto code = evdevOfUsage(*usage);
    if (!code) return std::nullopt;
    return *code + kEvdevOffset;
}

} // namespace platform::x11
