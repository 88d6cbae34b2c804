/*
 * Converts one SessionDisplay to and from compact JSON, each member under its own name; decoding
 * is checked by a JsonObjectReader.
 */
#include "AppAPI/SessionDisplay.hpp"

#include "AppAPI/JsonObjectReader.hpp"

json::Value SessionDisplay::toJson() const {
    json::Value o = json::Value::object();
    // Ten: one per member.
    o.reserve(10);
    o.add("deviceID", json::Value::string(deviceID))
        .add("displayID", json::Value::string(displayID))
        .add("name", json::Value::string(name))
        .add("logicalWidth", json::Value::integer(logicalWidth))
        .add("logicalHeight", json::Value::integer(logicalHeight))
        .add("nativeWidth", json::Value::integer(nativeWidth))
        .add("nativeHeight", json::Value::integer(nativeHeight))
        .add("scaleMilli", json::Value::integer(scaleMilli))
        .add("primary", json::Value::boolean(primary))
        .add("local", json::Value::boolean(local));
    return o;
}

px::Result<SessionDisplay> SessionDisplay::fromJson(const json::Value& value) {
    JsonObjectReader r(value);
    // Braced initialisation evaluates its elements left to right, so status reports the first bad
    // key in member order; the zero values read after it are discarded.
    SessionDisplay d{r.string("deviceID"),
                     r.string("displayID"),
                     r.string("name"),
                     r.integer<std::uint32_t>("logicalWidth"),
                     r.integer<std::uint32_t>("logicalHeight"),
                     r.integer<std::uint32_t>("nativeWidth"),
                     r.integer<std::uint32_t>("nativeHeight"),
                     r.integer<std::uint32_t>("scaleMilli"),
                     r.boolean("primary"),
                     r.boolean("local")};
    // A missing or mistyped key, or a dimension outside uint32_t such as -1, fails the whole
    // display.
    if (auto ok = r.status(); !ok) return px::unexpected(std::move(ok).error());
    return d;
}

std::string SessionDisplay::encode() const {
    return encodeJson(toJson());
}

px::Result<SessionDisplay> SessionDisplay::decode(std::string_view text) {
    return decodeJson<SessionDisplay>(text, kMaxJsonBytes);
}
