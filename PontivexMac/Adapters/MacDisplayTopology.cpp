/*
 * Turns the display service's screens into MacDisplayInfo records, checks those records against
 * the service again, and prints them. current keeps each screen that has a numeric display id and
 * positive bounds. It fills the record from the bounds, the screen frame, the display mode and the
 * backing scale, then orders the records by id. isStillCurrent looks a record up again by its
 * route id and compares the fields that affect input. Rotation is normalized the same way when a
 * record is built and when it is checked.
 */
#include "Adapters/MacDisplayTopology.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

namespace MacDisplayTopology {
namespace {

// Truncates toward zero; values beyond the field's range (which real displays never report) are
// clamped to it.
template <class T> T truncated(double value) {
    // NaN passes through std::clamp unchanged, so it is mapped to 0 first; infinities are clamped.
    // Example: -3.7 gives -3 as int32, while -1.5 as uint32 truncates to -1 and clamps to 0.
    if (std::isnan(value)) return 0;
    double t = std::trunc(value);
    t = std::clamp(t, static_cast<double>(std::numeric_limits<T>::min()),
                   static_cast<double>(std::numeric_limits<T>::max()));
    return static_cast<T>(t);
}

std::uint32_t scaleMilli(double backingScale) {
    // Rounds to the nearest thousandth before truncating, so 2.0 becomes 2000 and 1.5 becomes
    // 1500, which formatScale prints as "200.0" and "150.0".
    return truncated<std::uint32_t>(std::round(backingScale * 1000.0));
}

} // namespace

std::uint16_t normalizedRotation(double degrees) {
    if (!std::isfinite(degrees)) return 0;
    // Rounding first turns 359.6 into 360 and then 0. Example: -90 leaves a remainder of -90,
    // which is raised to 270 below, and 450 gives 90.
    double r = std::fmod(std::round(degrees), 360.0); // truncated remainder, sign of the dividend
    if (r < 0) r += 360.0;
    return static_cast<std::uint16_t>(r);
}

std::string formatScale(std::uint32_t scaleMilli) {
    // A tenth's shortest decimal form is its whole part, a point and its last digit.
    return std::to_string(scaleMilli / 10) + "." + std::to_string(scaleMilli % 10);
}

std::vector<MacDisplayInfo> current(platform::DisplayService& displays) {
    std::vector<MacDisplayInfo> out;
    const platform::DisplayId main = displays.mainDisplay();
    for (const platform::Screen& screen : displays.screens()) {
        const auto* number = std::get_if<std::uint32_t>(&screen.number);
        // Screens without a numeric display number cannot be addressed through the display
        // service, so they are skipped.
        if (!number) continue;
        const platform::DisplayId id = *number;
        const platform::Rect bounds = displays.displayBounds(id);
        // The comparisons are negated so that a NaN width or height also counts as empty.
        if (!(bounds.width > 0) || !(bounds.height > 0)) continue;

        MacDisplayInfo info;
        auto uuid = displays.displayUuid(id);
        info.id = uuid ? *uuid : "cg:" + std::to_string(id);
        // Keeps the low 31 bits of the display id; isStillCurrent looks the display up by this
        // value.
        info.routeId = id & kRouteIdMask;
        info.name = screen.localizedName;
        info.x = truncated<std::int32_t>(bounds.x);
        info.y = truncated<std::int32_t>(bounds.y);
        info.width = truncated<std::uint32_t>(bounds.width);
        info.height = truncated<std::uint32_t>(bounds.height);
        info.logicalWidth = truncated<std::uint32_t>(screen.frame.width);
        info.logicalHeight = truncated<std::uint32_t>(screen.frame.height);
        // The mode's pixel size is preferred, and the display's raw pixel counts are used when
        // there is no mode.
        if (auto mode = displays.displayMode(id)) {
            info.nativeWidth = mode->pixelWidth;
            info.nativeHeight = mode->pixelHeight;
        } else {
            info.nativeWidth = displays.pixelsWide(id);
            info.nativeHeight = displays.pixelsHigh(id);
        }
        info.scaleMilli = scaleMilli(screen.backingScale);
        info.rotationDegrees = normalizedRotation(displays.rotation(id));
        info.primary = id == main;
        out.push_back(std::move(info));
    }
    // A stable sort by the id string keeps screens with equal ids in the service's order, and
    // "cg:" ids sort among the UUIDs by plain character order.
    std::stable_sort(out.begin(), out.end(),
                     [](const MacDisplayInfo& a, const MacDisplayInfo& b) { return a.id < b.id; });
    return out;
}

bool isStillCurrent(const MacDisplayInfo& display, platform::DisplayService& displays) {
    const platform::DisplayId d = display.routeId;
    // Returns false at the first mismatch. Logical size, scale, name and the primary flag are not
    // compared.
    if (!displays.isActive(d)) return false;
    auto mode = displays.displayMode(d);
    if (!mode) return false;
    auto uuid = displays.displayUuid(d);
    // A display that has no UUID now fails here, even when its record holds a "cg:" id.
    if (!uuid || *uuid != display.id) return false;
    // The service's double bounds are compared exactly with the truncated integers in the record.
    const platform::Rect bounds = displays.displayBounds(d);
    if (bounds.x != display.x || bounds.y != display.y || bounds.width != display.width ||
        bounds.height != display.height) {
        return false;
    }
    if (mode->pixelWidth != display.nativeWidth || mode->pixelHeight != display.nativeHeight) {
        return false;
    }
    return normalizedRotation(displays.rotation(d)) == display.rotationDegrees;
}

void printDisplays(const std::vector<MacDisplayInfo>& displays, std::uint64_t generation,
                   std::ostream& out) {
    out << "Device: Mac topology-generation=" << generation << '\n';
    for (const MacDisplayInfo& d : displays) {
        out << "Display: id=" << d.id << " name=" << d.name << " local=(" << d.x << ',' << d.y
            << ") " << d.width << 'x' << d.height << " logical=" << d.logicalWidth << 'x'
            << d.logicalHeight << " native=" << d.nativeWidth << 'x' << d.nativeHeight
            << " scale=" << formatScale(d.scaleMilli) << "% rotation=" << d.rotationDegrees
            << " primary=" << (d.primary ? "true" : "false") << '\n';
    }
}

void printDisplays(const std::vector<MacDisplayInfo>& displays, std::uint64_t generation) {
    printDisplays(displays, generation, std::cout);
    // Flushed so that a reader of standard output gets the status lines at once.
    std::cout.flush();
}

} // namespace MacDisplayTopology
