/*
 * Turns the settings document into JSON and back, checking its rules both ways. decode caps the
 * size, parses, and lets from_json fill a default AppSettings. In from_json, absent keys keep
 * their defaults, keys it does not name are never read, and a wrong type refuses the document.
 * validate then applies the cross-list and range rules. save validates and caps the file form
 * before writing it atomically, and load creates a defaults file when none exists.
 */
#include "app_settings.hpp"

#include <algorithm>

#include "config.hpp"
#include "files.hpp"

namespace app {
namespace {

px::Unexpected<px::Error> invalid() {
    return px::fail(px::ErrorKind::InvalidData, "");
}

bool contains(const std::vector<std::string>& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

// Rejects more than kMaxPeersPerList ids, any malformed id and any repeated id. The repeat check
// compares each id with all earlier ones, at most 2016 comparisons for 64 ids.
bool valid_list(const std::vector<std::string>& list) {
    if (list.size() > kMaxPeersPerList) return false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!valid_device_id(list[i])) return false;
        for (std::size_t j = 0; j < i; ++j)
            if (list[j] == list[i]) return false;
    }
    return true;
}

// The read helpers return true for an absent key and leave out at its default. A present key of
// the wrong kind returns false and refuses the document, and out is written only on success.
bool read_bool(const json::Value& doc, std::string_view key, bool& out) {
    const json::Value* v = doc.find(key);
    if (!v) return true;
    auto b = v->boolean();
    if (b) out = *b;
    return b.has_value();
}

// A value that integer<T> does not yield for T, a number too large for the field for instance,
// refuses the document.
template <class T> bool read_integer(const json::Value& doc, std::string_view key, T& out) {
    const json::Value* v = doc.find(key);
    if (!v) return true;
    auto n = v->integer<T>();
    if (n) out = *n;
    return n.has_value();
}

bool read_string(const json::Value& doc, std::string_view key, std::string& out) {
    const json::Value* v = doc.find(key);
    if (!v) return true;
    auto s = v->string();
    if (s) out.assign(s->data(), s->size());
    return s.has_value();
}

// Items are appended to out, which from_json starts empty. A single non-string item refuses the
// whole list.
bool read_list(const json::Value& doc, std::string_view key, std::vector<std::string>& out) {
    const json::Value* v = doc.find(key);
    if (!v) return true;
    if (!v->is_array()) return false;
    for (const auto& item : v->items()) {
        auto s = item.string();
        if (!s) return false;
        out.emplace_back(s->data(), s->size());
    }
    return true;
}

json::Value list_value(const std::vector<std::string>& list) {
    json::Value a = json::Value::array();
    a.reserve(list.size());
    for (const auto& id : list)
        a.push(json::Value::string(id));
    return a;
}

px::Result<AppSettings> from_json(const json::Value& doc) {
    if (!doc.is_object()) return invalid();
    AppSettings s;
    // An absent or null selected_peer leaves no peer selected; any other non-string value refuses
    // the document.
    if (const json::Value* selected = doc.find("selected_peer"); selected && !selected->is_null()) {
        auto id = selected->string();
        if (!id) return invalid();
        s.selected_peer.emplace(id->data(), id->size());
    }
    // || stops at the first failed read. Fields read before it stay set, but s is discarded.
    if (!read_integer(doc, "version", s.version) ||
        !read_list(doc, "outbound_peers", s.outbound_peers) ||
        !read_list(doc, "windows_peers", s.windows_peers) ||
        !read_list(doc, "mac_peers", s.mac_peers) ||
        !read_list(doc, "inbound_mac_peers", s.inbound_mac_peers) ||
        !read_bool(doc, "auto_connect", s.auto_connect) || !read_bool(doc, "paused", s.paused) ||
        !read_string(doc, "modifier_policy", s.modifier_policy) ||
        !read_integer(doc, "scroll_scale_permille", s.scroll_scale_permille) ||
        !read_bool(doc, "clipboard_enabled", s.clipboard_enabled) ||
        !read_integer(doc, "setup_step", s.setup_step) ||
        !read_bool(doc, "setup_completed", s.setup_completed) ||
        !read_string(doc, "language", s.language))
        return invalid();
    return s;
}

} // namespace

// Example: 64 characters of 0-9 and A-F pass; a single lower-case 'a' or a length of 63 fails.
bool valid_device_id(std::string_view id) noexcept {
    constexpr std::size_t kDeviceIdLength = 64;
    return id.size() == kDeviceIdLength && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
           });
}

// outbound_peers must be a subset of windows_peers and inbound_mac_peers a subset of mac_peers.
// mac_peers and windows_peers must not share an id, so an id listed in both is refused.
px::Status AppSettings::validate() const {
    for (const auto* list : {&outbound_peers, &windows_peers, &mac_peers, &inbound_mac_peers})
        if (!valid_list(*list)) return invalid();
    for (const auto& id : outbound_peers)
        if (!contains(windows_peers, id)) return invalid();
    for (const auto& id : inbound_mac_peers)
        if (!contains(mac_peers, id)) return invalid();
    for (const auto& id : mac_peers)
        if (contains(windows_peers, id)) return invalid();
    if (version != kSettingsVersion) return invalid();
    // setup_step runs from 0 to kLastSetupStep (4). The scroll scale is checked below against
    // 100..5000 inclusive.
    if ((language != "pl" && language != "en" && language != "auto") || setup_step > kLastSetupStep)
        return invalid();
    if (selected_peer && !valid_device_id(*selected_peer)) return invalid();
    if (!config::valid_modifier(modifier_policy) || scroll_scale_permille < kMinScrollScale ||
        scroll_scale_permille > kMaxScrollScale)
        return invalid();
    return {};
}

json::Value to_json(const AppSettings& s) {
    json::Value doc = json::Value::object();
    // Reserves room for the 14 keys added below.
    doc.reserve(14);
    doc.add("version", json::Value::integer(s.version))
        .add("selected_peer",
             s.selected_peer ? json::Value::string(*s.selected_peer) : json::Value::null())
        .add("outbound_peers", list_value(s.outbound_peers))
        .add("windows_peers", list_value(s.windows_peers))
        .add("mac_peers", list_value(s.mac_peers))
        .add("inbound_mac_peers", list_value(s.inbound_mac_peers))
        .add("auto_connect", json::Value::boolean(s.auto_connect))
        .add("paused", json::Value::boolean(s.paused))
        .add("modifier_policy", json::Value::string(s.modifier_policy))
        .add("scroll_scale_permille", json::Value::integer(s.scroll_scale_permille))
        .add("clipboard_enabled", json::Value::boolean(s.clipboard_enabled))
        .add("setup_step", json::Value::integer(s.setup_step))
        .add("setup_completed", json::Value::boolean(s.setup_completed))
        .add("language", json::Value::string(s.language));
    return doc;
}

std::string write_compact(const AppSettings& s) {
    return json::write(to_json(s), json::Form::Compact);
}

std::string write_file_form(const AppSettings& s) {
    return json::write(to_json(s), json::Form::File);
}

px::Result<AppSettings> AppSettings::decode(std::string_view text) {
    // The size is checked before parsing, and json::parse is given the same limit. A parse failure
    // is reported as invalid data.
    if (text.size() > kMaxSettingsBytes) return invalid();
    auto doc = json::parse(text, kMaxSettingsBytes);
    if (!doc) return invalid();
    auto settings = from_json(*doc);
    // A from_json failure is returned as it is; validate runs only on a fully read document.
    if (!settings) return settings;
    if (auto valid = settings->validate(); !valid) return px::unexpected(std::move(valid).error());
    return settings;
}

px::Result<AppSettings> AppSettings::load(const std::filesystem::path& path) {
    bool missing = false;
    // Only a missing file is replaced by the defaults. Any other read error is returned unchanged
    // and leaves the file alone. If saving the defaults fails, that error is returned instead.
    auto text = files::read_file_capped(path, kMaxSettingsBytes, "", &missing);
    if (!text) {
        if (!missing) return px::unexpected(std::move(text).error());
        AppSettings defaults;
        if (auto saved = save(defaults, path); !saved)
            return px::unexpected(std::move(saved).error());
        return defaults;
    }
    return decode(*text);
}

px::Status AppSettings::save(const AppSettings& settings, const std::filesystem::path& path) {
    if (auto valid = settings.validate(); !valid) return valid;
    const std::string text = write_file_form(settings);
    // The file form is what is written and reread, so its size, not the compact form's, is checked
    // against the cap that decode applies.
    if (text.size() > kMaxSettingsBytes) return invalid();
    return files::write_file_atomically(path, text);
}

} // namespace app
