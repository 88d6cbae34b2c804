/*
 * Carries NativeSettings between the core's settings file and JSON. load and read fetch the text
 * through px_app_settings_load and decode it with a JsonObjectReader; save encodes the members and
 * hands the text to px_app_settings_save.
 */
#include "AppAPI/NativeSettings.hpp"

#include <system_error>

#include "AppAPI/JsonObjectReader.hpp"
#include "pontivex.h"

namespace {

json::Value stringList(const std::vector<std::string>& list) {
    json::Value a = json::Value::array();
    a.reserve(list.size());
    for (const std::string& item : list)
        a.push(json::Value::string(item));
    return a;
}

} // namespace

px::Result<NativeSettings::Loaded, NativeSettings::LoadError>
NativeSettings::load(const std::filesystem::path& path) {
    // Asked before the core runs: it creates the file when there is none.
    std::error_code ignored;
    // An error from exists counts as not existing, so created is then true.
    const bool existed = std::filesystem::exists(path, ignored);
    auto settings = read(path);
    if (!settings) return px::unexpected(std::move(settings).error());
    return Loaded{std::move(*settings), !existed};
}

px::Result<NativeSettings, NativeSettings::LoadError>
NativeSettings::read(const std::filesystem::path& path) {
    std::vector<char> buffer(kLoadBufferSize, 0);
    const std::int64_t length = px_app_settings_load(path.c_str(), buffer.data(), buffer.size());
    // Zero or a negative length is the core's refusal. A positive length is used only for this
    // check, because the text is taken up to its first zero byte.
    if (length < 1) return px::unexpected(LoadError{AppError::settings});
    std::string_view text(buffer.data()); // up to the first zero byte
    auto decoded = decode(text);
    if (!decoded) return px::unexpected(LoadError{std::move(decoded).error()});
    return std::move(*decoded);
}

px::Result<void, AppError> NativeSettings::save(const std::filesystem::path& path) const {
    const std::string text = encode();
    if (!px_app_settings_save(path.c_str(), reinterpret_cast<const std::uint8_t*>(text.data()),
                              text.size()))
        return px::unexpected(AppError::settings);
    return {};
}

px::Result<NativeSettings> NativeSettings::fromJson(const json::Value& value) {
    JsonObjectReader r(value);
    NativeSettings s;
    // After a failure the reader keeps answering zero values, so every field is read and status is
    // checked once at the end; the error names the first bad key in this order.
    s.version = r.integer<std::int64_t>("version");
    s.selected_peer = r.optionalString("selected_peer");
    s.mac_peers = r.optionalStringList("mac_peers");
    s.inbound_mac_peers = r.optionalStringList("inbound_mac_peers");
    s.auto_connect = r.boolean("auto_connect");
    s.paused = r.boolean("paused");
    s.modifier_policy = r.string("modifier_policy");
    s.scroll_scale_permille = r.integer<std::uint32_t>("scroll_scale_permille");
    s.clipboard_enabled = r.boolean("clipboard_enabled");
    // The field is a uint8_t, so a setup_step of 256 or -1 fails the whole document.
    s.setup_step = r.integer<std::uint8_t>("setup_step");
    s.setup_completed = r.boolean("setup_completed");
    s.language = r.string("language");
    if (auto ok = r.status(); !ok) return px::unexpected(std::move(ok).error());
    return s;
}

px::Result<NativeSettings> NativeSettings::decode(std::string_view text) {
    return decodeJson<NativeSettings>(text, kMaxJsonBytes);
}

json::Value NativeSettings::toJson() const {
    json::Value o = json::Value::object();
    // Twelve: one per member, the three optional ones included.
    o.reserve(12);
    o.add("version", json::Value::integer(version));
    if (selected_peer) o.add("selected_peer", json::Value::string(*selected_peer));
    if (mac_peers) o.add("mac_peers", stringList(*mac_peers));
    if (inbound_mac_peers) o.add("inbound_mac_peers", stringList(*inbound_mac_peers));
    o.add("auto_connect", json::Value::boolean(auto_connect))
        .add("paused", json::Value::boolean(paused))
        .add("modifier_policy", json::Value::string(modifier_policy))
        .add("scroll_scale_permille", json::Value::integer(scroll_scale_permille))
        .add("clipboard_enabled", json::Value::boolean(clipboard_enabled))
        .add("setup_step", json::Value::integer(setup_step))
        .add("setup_completed", json::Value::boolean(setup_completed))
        .add("language", json::Value::string(language));
    return o;
}

std::string NativeSettings::encode() const {
    return encodeJson(toJson());
}
