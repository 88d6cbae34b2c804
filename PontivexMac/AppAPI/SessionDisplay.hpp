// One display of either computer as the pages show it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json.hpp"
#include "result.hpp"

struct SessionDisplay {
    static constexpr std::size_t kMaxJsonBytes = 16384;

    std::string deviceID;  // the computer the display belongs to
    std::string displayID; // the display's id within that computer
    std::string name;
    std::uint32_t logicalWidth = 0; // points
    std::uint32_t logicalHeight = 0;
    std::uint32_t nativeWidth = 0; // pixels
    std::uint32_t nativeHeight = 0;
    std::uint32_t scaleMilli = 0; // backing scale in thousandths
    bool primary = false;
    bool local = false; // the display belongs to this Mac

    // deviceID, "/", displayID: the same form as a layout placement's id.
    std::string id() const { return deviceID + "/" + displayID; }

    // Keys are the member names; every one is required when decoding.
    json::Value toJson() const;
    static px::Result<SessionDisplay> fromJson(const json::Value& value);
    std::string encode() const;
    static px::Result<SessionDisplay> decode(std::string_view text);

    bool operator==(const SessionDisplay&) const = default;
};
