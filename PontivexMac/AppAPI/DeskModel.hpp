// The layout document: the application's mirror of the desk arrangement the core stores per device
// pair. It travels as JSON text (the session publishes it, the layout editor saves it); member
// names are the document's keys. The core's own value rules are checked by the core on saving.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "result.hpp"

// Which display: the owning computer's device id and the display's id within its topology.
struct DisplayKeyModel {
    std::string device_id;
    std::string display_id;

    bool operator==(const DisplayKeyModel&) const = default;
};

// One display's place on the shared desk, in desk pixels; larger y lies lower.
struct PlacementModel {
    DisplayKeyModel display;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::optional<std::uint32_t> virtual_width{}; // used instead of the display's logical size
    std::optional<std::uint32_t> virtual_height{};

    // device_id, "/", display_id: the same form as SessionDisplay::id().
    std::string id() const { return display.device_id + "/" + display.display_id; }

    bool operator==(const PlacementModel&) const = default;
};

struct DeskModel {
    // The core's limit on a desk document's text.
    static constexpr std::size_t kMaxJsonBytes = 131072;

    std::int64_t version = 1;
    std::vector<PlacementModel> placements; // order kept: the editor selects and snaps in it
    std::string modifier_policy;
    std::uint32_t scroll_scale_permille = 1000;

    // Strict: every member but the two virtual sizes is required with its JSON type and integers
    // within their widths; the virtual sizes may be absent or null; unknown keys are ignored.
    static px::Result<DeskModel> fromJson(const json::Value& value);
    static px::Result<DeskModel> decode(std::string_view text);
    // Compact, in declaration order; an absent virtual size is left out, never written as null.
    json::Value toJson() const;
    // None when the text would not read back (a name that is not UTF-8, or beyond kMaxJsonBytes).
    std::optional<std::string> encode() const;

    bool operator==(const DeskModel&) const = default;
};
