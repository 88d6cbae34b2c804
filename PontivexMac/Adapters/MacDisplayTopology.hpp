// The Mac's own displays as the session describes them to the peer: enumerated and sorted, checked
// for being still current before input is accepted for one, and printed in the status-line form.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "Platform/Displays.hpp"

struct MacDisplayInfo {
    std::string id; // the display's UUID, or "cg:" and the display id when it has none
    std::uint32_t routeId = 0;
    std::string name;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t logicalWidth = 0;
    std::uint32_t logicalHeight = 0;
    std::uint32_t nativeWidth = 0;
    std::uint32_t nativeHeight = 0;
    std::uint32_t scaleMilli = 0;
    std::uint16_t rotationDegrees = 0;
    bool primary = false;

    bool operator==(const MacDisplayInfo&) const = default;
};

namespace MacDisplayTopology {

inline constexpr std::uint32_t kRouteIdMask = 0x7FFFFFFF;

// Every usable display (one with a display number and non-empty bounds), sorted by id.
std::vector<MacDisplayInfo> current(platform::DisplayService& displays = platform::liveDisplays());
// The display with the value's route id is still active with the same UUID, bounds, native pixel
// size and rotation.
bool isStillCurrent(const MacDisplayInfo& display,
                    platform::DisplayService& displays = platform::liveDisplays());
// "Device: Mac topology-generation=<n>", then one "Display: ..." line per display.
void printDisplays(const std::vector<MacDisplayInfo>& displays, std::uint64_t generation);
void printDisplays(const std::vector<MacDisplayInfo>& displays, std::uint64_t generation,
                   std::ostream& out);

// Rotation in degrees rounded half away from zero into 0..359.
std::uint16_t normalizedRotation(double degrees);
// scaleMilli / 10 in its shortest form with at least one digit after the point: 2000 -> "200.0".
std::string formatScale(std::uint32_t scaleMilli);

} // namespace MacDisplayTopology
