/*
 * Converts the layout document between JSON and DeskModel. Reading checks the top-level object,
 * then each placement through placementFromJson, and stops at the first failure with an
 * InvalidData error naming the offending key. Writing builds the object in member order, and
 * encode parses its own output again with the same byte limit before handing it out.
 */
#include "AppAPI/DeskModel.hpp"

#include <utility>

namespace {

// The message names only the key, not the value, as in "invalid layout document: x".
px::Unexpected<px::Error> invalid(std::string_view key) {
    return px::fail(px::ErrorKind::InvalidData, "invalid layout document: " + std::string(key));
}

// A missing key and a non-string value both fail with the key's name.
px::Result<std::string> requiredString(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    auto s = v ? v->string() : std::nullopt;
    if (!s) return invalid(key);
    return std::string(*s);
}

// integer<T> yields none when the number does not fit T, so an x of 3000000000 read as int32 fails
// just like a missing x.
template <class T> px::Result<T> requiredInteger(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    auto n = v ? v->integer<T>() : std::nullopt;
    if (!n) return invalid(key);
    return *n;
}

// Absent and null read alike as none; anything else must be an integer within 32 bits unsigned.
px::Result<std::optional<std::uint32_t>> optionalSize(const json::Value& object,
                                                      std::string_view key) {
    const json::Value* v = object.find(key);
    if (!v || v->is_null()) return std::optional<std::uint32_t>{};
    auto n = v->integer<std::uint32_t>();
    if (!n) return invalid(key);
    return std::optional<std::uint32_t>{*n};
}

// All six fields are read before any is checked, and the checks run in a fixed order. With several
// faults, the error names the first of device_id, display_id, x, y, virtual_width and
// virtual_height; a missing or non-object display is reported before all of them.
px::Result<PlacementModel> placementFromJson(const json::Value& value) {
    if (!value.is_object()) return invalid("placements");
    const json::Value* display = value.find("display");
    if (!display || !display->is_object()) return invalid("display");
    auto device = requiredString(*display, "device_id");
    auto id = requiredString(*display, "display_id");
    auto x = requiredInteger<std::int32_t>(value, "x");
    auto y = requiredInteger<std::int32_t>(value, "y");
    auto width = optionalSize(value, "virtual_width");
    auto height = optionalSize(value, "virtual_height");
    if (!device) return px::unexpected(std::move(device).error());
    if (!id) return px::unexpected(std::move(id).error());
    if (!x) return px::unexpected(std::move(x).error());
    if (!y) return px::unexpected(std::move(y).error());
    if (!width) return px::unexpected(std::move(width).error());
    if (!height) return px::unexpected(std::move(height).error());
    return PlacementModel{{std::move(*device), std::move(*id)}, *x, *y, *width, *height};
}

} // namespace

px::Result<DeskModel> DeskModel::fromJson(const json::Value& value) {
    // The checks run in the order version, placements, each placement, modifier_policy,
    // scroll_scale_permille; the first failure is returned and no partial desk escapes.
    if (!value.is_object()) return invalid("document");
    auto version = requiredInteger<std::int64_t>(value, "version");
    if (!version) return px::unexpected(std::move(version).error());
    const json::Value* list = value.find("placements");
    if (!list || !list->is_array()) return invalid("placements");
    DeskModel desk;
    desk.version = *version;
    desk.placements.reserve(list->items().size());
    // Placements keep document order, and one bad entry fails the whole document.
    for (const json::Value& item : list->items()) {
        auto placement = placementFromJson(item);
        if (!placement) return px::unexpected(std::move(placement).error());
        desk.placements.push_back(std::move(*placement));
    }
    auto policy = requiredString(value, "modifier_policy");
    if (!policy) return px::unexpected(std::move(policy).error());
    auto scroll = requiredInteger<std::uint32_t>(value, "scroll_scale_permille");
    if (!scroll) return px::unexpected(std::move(scroll).error());
    desk.modifier_policy = std::move(*policy);
    desk.scroll_scale_permille = *scroll;
    return desk;
}

px::Result<DeskModel> DeskModel::decode(std::string_view text) {
    // Malformed text fails here, before any key is checked; the parser gets the same byte limit
    // that encode uses.
    auto document = json::parse(text, kMaxJsonBytes);
    if (!document) return px::unexpected(std::move(document).error());
    return fromJson(*document);
}

json::Value DeskModel::toJson() const {
    json::Value list = json::Value::array();
    list.reserve(placements.size());
    for (const PlacementModel& p : placements) {
        json::Value display = json::Value::object();
        display.add("device_id", json::Value::string(p.display.device_id))
            .add("display_id", json::Value::string(p.display.display_id));
        json::Value item = json::Value::object();
        item.add("display", std::move(display))
            .add("x", json::Value::integer(p.x))
            .add("y", json::Value::integer(p.y));
        // Absent sizes are left out, and fromJson reads them back as none, so toJson followed by
        // fromJson keeps them absent.
        if (p.virtual_width) item.add("virtual_width", json::Value::integer(*p.virtual_width));
        if (p.virtual_height) item.add("virtual_height", json::Value::integer(*p.virtual_height));
        list.push(std::move(item));
    }
    json::Value desk = json::Value::object();
    desk.add("version", json::Value::integer(version))
        .add("placements", std::move(list))
        .add("modifier_policy", json::Value::string(modifier_policy))
        .add("scroll_scale_permille", json::Value::integer(scroll_scale_permille));
    return desk;
}

std::optional<std::string> DeskModel::encode() const {
    std::string text = json::write(toJson(), json::Form::Compact);
    // The writer copies string bytes as they are; reading the text back is what the core will do.
    if (!json::parse(text, kMaxJsonBytes)) return std::nullopt;
    return text;
}
