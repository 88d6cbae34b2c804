/*
 * Decodes the vault's peer list and the discovery snapshot from size-capped JSON, failing the
 * whole document when any one record is malformed, and answers pairing and label questions about a
 * nearby device. Required members are read through stringMember and direct type checks. Optional
 * ones go through optionalMember, which accepts absence or null but not a wrong type.
 */
#include "App/PeerRow.hpp"

#include "json.hpp"

namespace {

constexpr std::size_t kMaxPeerListBytes = 32768;
constexpr std::size_t kMaxSnapshotBytes = 262144;

px::Error invalid(std::string_view what) {
    return px::Error{px::ErrorKind::InvalidData, std::string(what)};
}

// Returns none both when the key is absent and when its value is not a string; every caller treats
// either case as a missing member.
std::optional<std::string> stringMember(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    if (!v) return std::nullopt;
    auto s = v->string();
    if (!s) return std::nullopt;
    return std::string(*s);
}

// Absent and null are none; any other type fails the document.
template <class T, class Read>
bool optionalMember(const json::Value& object, std::string_view key, std::optional<T>& out,
                    Read read) {
    const json::Value* v = object.find(key);
    if (!v || v->is_null()) return true;
    auto value = read(*v);
    // A value of the wrong type, such as "platform": 3, makes read return none, so the caller
    // rejects the whole device instead of leaving the member unset.
    if (!value) return false;
    out = T(*value);
    return true;
}

std::optional<NearbyDevice> nearbyDevice(const json::Value& object) {
    if (!object.is_object()) return std::nullopt;
    NearbyDevice device;
    auto id = stringMember(object, "device_id");
    auto role = stringMember(object, "role");
    auto purpose = stringMember(object, "purpose");
    const json::Value* addresses = object.find("addresses");
    const json::Value* input = object.find("input_compatible");
    // input_compatible must be a boolean, but false is accepted, because only its presence is
    // tested here; the value itself is copied below.
    if (!id || !role || !purpose || !addresses || !addresses->is_array() || !input ||
        !input->boolean())
        return std::nullopt;
    device.device_id = *id;
    device.role = *role;
    device.purpose = *purpose;
    device.input_compatible = *input->boolean();
    // Every address must be a string, so one number among them rejects the device. An empty array
    // passes here but makes isPairable false.
    for (const auto& address : addresses->items()) {
        auto text = address.string();
        if (!text) return std::nullopt;
        device.addresses.emplace_back(*text);
    }
    auto readString = [](const json::Value& v) { return v.string(); };
    auto readBool = [](const json::Value& v) { return v.boolean(); };
    if (!optionalMember(object, "platform", device.platform, readString) ||
        !optionalMember(object, "pairing_compatible", device.pairing_compatible, readBool) ||
        !optionalMember(object, "comparison_compatible", device.comparison_compatible, readBool))
        return std::nullopt;
    return device;
}

} // namespace

px::Result<std::vector<PeerRow>> PeerRow::decodeList(std::string_view text) {
    auto document = json::parse(text, kMaxPeerListBytes);
    if (!document) return px::unexpected(std::move(document).error());
    if (!document->is_array()) return px::unexpected(invalid("peer list is not an array"));
    std::vector<PeerRow> rows;
    for (const auto& item : document->items()) {
        // One bad record fails the whole list instead of being skipped, so the caller never gets a
        // partial peer list.
        if (!item.is_object()) return px::unexpected(invalid("peer record is not an object"));
        auto id = stringMember(item, "device_id");
        auto state = stringMember(item, "state");
        if (!id || !state) return px::unexpected(invalid("peer record without id or state"));
        rows.push_back({*id, *state});
    }
    return rows;
}

bool NearbyDevice::isPairable() const {
    // An absent comparison_compatible counts as false, so a pairing device that never states it is
    // not offered.
    return purpose == "pairing" && comparison_compatible.value_or(false) && !addresses.empty();
}

std::string NearbyDevice::platformLabel() const {
    // An absent platform never equals "mac", so a receiver without one is labelled Windows, while
    // a controller is labelled Mac whatever its platform says.
    return (platform == "mac" || role == "controller") ? "Mac" : "Windows";
}

px::Result<BrowserSnapshot> BrowserSnapshot::decode(std::string_view text) {
    auto document = json::parse(text, kMaxSnapshotBytes);
    if (!document) return px::unexpected(std::move(document).error());
    if (!document->is_object()) return px::unexpected(invalid("snapshot is not an object"));
    const json::Value* devices = document->find("devices");
    if (!devices || !devices->is_array())
        return px::unexpected(invalid("snapshot without devices"));
    BrowserSnapshot snapshot;
    for (const auto& item : devices->items()) {
        auto device = nearbyDevice(item);
        // A single device that fails to decode rejects the whole snapshot, in line with the
        // whole-document rule.
        if (!device) return px::unexpected(invalid("snapshot device does not decode"));
        snapshot.devices.push_back(std::move(*device));
    }
    auto readString = [](const json::Value& v) { return v.string(); };
    // A null last_error is left as none, the same as an absent one.
    if (!optionalMember(*document, "last_error", snapshot.last_error, readString))
        return px::unexpected(invalid("snapshot last_error is not a text"));
    return snapshot;
}
