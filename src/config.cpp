/*
 * Reads, checks and writes the desk arrangement of one device pair and derives where it is stored.
 * Reading goes read_desk → files::read_file_capped → read_json → from_json, then a version 0
 * arrangement is raised to kDeskVersion, checked by validate and, with write-back, saved again.
 * save always runs validate before writing the file form atomically, so no invalid arrangement is
 * written by it. prepare_pair hashes the two device ids into a per-pair path and, while that file
 * does not exist yet, can fill it from the older single desk file. default_for builds a first
 * arrangement from the two topologies, which load_or_create stores when no file exists.
 */
#include "config.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <sys/stat.h>

#include "crypto.hpp"
#include "files.hpp"
#include "text.hpp"

namespace config {
namespace {

using px::ErrorKind;

constexpr std::string_view kInvalidJson = "invalid configuration JSON";
constexpr std::string_view kTooLarge = "configuration too large";
constexpr std::string_view kInvalidSchema = "invalid configuration schema/preferences";
constexpr std::string_view kInvalidIdentity = "invalid or duplicate display identity";
constexpr std::string_view kInvalidPair = "invalid device pair";

// Every parse or shape failure in read_json and from_json ends here with one message, so a caller
// cannot tell which member was wrong.
px::Unexpected<px::Error> invalid_json() {
    return px::fail(ErrorKind::InvalidData, std::string(kInvalidJson));
}

// ---- reading the JSON form ----

// Reads an integer member into out; absent leaves out alone. False for a wrong type or range.
template <class T>
bool read_integer(const json::Value& object, std::string_view key, T& out, bool required) {
    const json::Value* v = object.find(key);
    if (!v) return !required;
    auto n = v->integer<T>();
    if (!n) return false;
    out = *n;
    return true;
}

// Unlike read_integer, an absent member is always a failure here; assign copies the characters so
// the arrangement does not refer into the parsed document.
bool read_string(const json::Value& object, std::string_view key, std::string& out) {
    const json::Value* v = object.find(key);
    if (!v) return false;
    auto s = v->string();
    if (!s) return false;
    out.assign(s->data(), s->size());
    return true;
}

bool read_optional_size(const json::Value& object, std::string_view key,
                        std::optional<std::uint32_t>& out) {
    const json::Value* v = object.find(key);
    // An absent member and a JSON null both leave out unset; to_json omits unset sizes, so a
    // written file never contains null. A zero is accepted here and refused later by validate.
    if (!v || v->is_null()) return true;
    auto n = v->integer<std::uint32_t>();
    if (!n) return false;
    out = *n;
    return true;
}

// Any missing or mistyped field yields nullopt, which from_json turns into the generic JSON error;
// empty ids pass here and are refused by validate.
std::optional<virtual_desk::Placement> read_placement(const json::Value& v) {
    if (!v.is_object()) return std::nullopt;
    virtual_desk::Placement p;
    const json::Value* display = v.find("display");
    if (!display || !display->is_object() ||
        !read_string(*display, "device_id", p.display.device_id) ||
        !read_string(*display, "display_id", p.display.display_id))
        return std::nullopt;
    if (!read_integer(v, "x", p.x, true) || !read_integer(v, "y", p.y, true) ||
        !read_optional_size(v, "virtual_width", p.virtual_width) ||
        !read_optional_size(v, "virtual_height", p.virtual_height))
        return std::nullopt;
    return p;
}

// ---- files ----

} // namespace

std::string_view default_modifier() noexcept {
    return kMacShortcutModifiers;
}

bool valid_modifier(std::string_view policy) noexcept {
    // Exact byte comparison, so "Physical" is not a valid policy.
    return policy == kPhysicalModifiers || policy == kMacShortcutModifiers;
}

px::Status DeskConfig::validate() const {
    // The version must equal kDeskVersion exactly, so a version 0 arrangement fails until
    // read_desk raises it; the scroll scale range 100..5000 is inclusive at both ends.
    if (version != kDeskVersion || placements.size() > virtual_desk::kMaxPlacements ||
        !valid_modifier(modifier_policy) || scroll_scale_permille < kMinScrollScale ||
        scroll_scale_permille > kMaxScrollScale)
        return px::fail(ErrorKind::InvalidData, std::string(kInvalidSchema));
    // The set catches a display placed twice: two placements of the same (device_id, display_id)
    // make the second insert return false. The zero comparisons on the optional sizes are false
    // for unset sizes, so only a stored zero is refused.
    std::set<virtual_desk::ScreenId> seen;
    for (const auto& p : placements) {
        if (p.display.device_id.empty() || p.display.display_id.empty() ||
            !seen.insert(p.display).second || p.virtual_width == 0u || p.virtual_height == 0u)
            return px::fail(ErrorKind::InvalidData, std::string(kInvalidIdentity));
    }
    return {};
}

// Members are added in a fixed order, and unset virtual sizes are left out rather than written as
// null.
json::Value to_json(const DeskConfig& config) {
    json::Value placements = json::Value::array();
    placements.reserve(config.placements.size());
    for (const auto& p : config.placements) {
        json::Value display = json::Value::object();
        display.add("device_id", json::Value::string(p.display.device_id))
            .add("display_id", json::Value::string(p.display.display_id));
        json::Value o = json::Value::object();
        o.add("display", std::move(display))
            .add("x", json::Value::integer(p.x))
            .add("y", json::Value::integer(p.y));
        if (p.virtual_width) o.add("virtual_width", json::Value::integer(*p.virtual_width));
        if (p.virtual_height) o.add("virtual_height", json::Value::integer(*p.virtual_height));
        placements.push(std::move(o));
    }
    json::Value doc = json::Value::object();
    doc.add("version", json::Value::integer(config.version))
        .add("placements", std::move(placements))
        .add("modifier_policy", json::Value::string(config.modifier_policy))
        .add("scroll_scale_permille", json::Value::integer(config.scroll_scale_permille));
    return doc;
}

// Builds without validating, so version 0 and out-of-range values pass through; only the looked-up
// members are examined, and an absent modifier_policy keeps the default "mac-shortcuts".
px::Result<DeskConfig> from_json(const json::Value& doc) {
    if (!doc.is_object()) return invalid_json();
    DeskConfig config;
    if (!read_integer(doc, "version", config.version, true)) return invalid_json();
    const json::Value* placements = doc.find("placements");
    if (!placements || !placements->is_array()) return invalid_json();
    for (const auto& item : placements->items()) {
        auto p = read_placement(item);
        if (!p) return invalid_json();
        config.placements.push_back(std::move(*p));
    }
    if (const json::Value* policy = doc.find("modifier_policy")) {
        auto s = policy->string();
        if (!s) return invalid_json();
        config.modifier_policy.assign(s->data(), s->size());
    }
    if (!read_integer(doc, "scroll_scale_permille", config.scroll_scale_permille, false))
        return invalid_json();
    return config;
}

std::string write_compact(const DeskConfig& config) {
    return json::write(to_json(config), json::Form::Compact);
}

std::string write_file_form(const DeskConfig& config) {
    return json::write(to_json(config), json::Form::File);
}

px::Result<DeskConfig> read_json(std::string_view text) {
    // The size is checked before parsing, and the parser gets the same cap.
    if (text.size() > kMaxDeskFile) return px::fail(ErrorKind::InvalidData, std::string(kTooLarge));
    auto doc = json::parse(text, kMaxDeskFile);
    if (!doc) return invalid_json();
    return from_json(*doc);
}

namespace {

px::Result<DeskConfig> read_desk(const std::filesystem::path& path, bool write_back,
                                 bool* missing) {
    // missing is handed to the reader so load_or_create can tell an absent file from one that
    // failed to read or parse.
    auto text = files::read_file_capped(path, kMaxDeskFile, kTooLarge, missing);
    if (!text) return px::unexpected(std::move(text).error());
    auto config = read_json(*text);
    if (!config) return config;
    // Only version 0 is upgraded; any other version other than kDeskVersion fails validate.
    const bool upgraded = config->version == 0;
    if (upgraded) config->version = kDeskVersion;
    if (auto valid = config->validate(); !valid) return px::unexpected(std::move(valid).error());
    // The write-back happens only after validate succeeded, and a failed save fails the whole read
    // even though the arrangement itself was readable.
    if (upgraded && write_back) {
        if (auto saved = DeskConfig::save(*config, path); !saved)
            return px::unexpected(std::move(saved).error());
    }
    return config;
}

} // namespace

px::Result<DeskConfig> read_desk_file(const std::filesystem::path& path, bool write_back) {
    return read_desk(path, write_back, nullptr);
}

px::Result<DeskConfig> DeskConfig::load(const std::filesystem::path& path) {
    // Loading always writes an upgraded version 0 file back; read_desk_file with false leaves the
    // file untouched.
    return read_desk_file(path, true);
}

px::Result<DeskConfig> DeskConfig::load_or_create(const std::filesystem::path& path,
                                                  const topology::TopologyUpdate& local,
                                                  const topology::TopologyUpdate& remote) {
    bool missing = false;
    auto stored = read_desk(path, true, &missing);
    // A default is created only when the reader reported the file missing; a file that exists but
    // is corrupt or invalid returns its error and is never overwritten.
    if (stored || !missing) return stored;
    auto created = default_for(local, remote);
    if (!created) return created;
    if (auto saved = save(*created, path); !saved) return px::unexpected(std::move(saved).error());
    return created;
}

px::Status DeskConfig::save(const DeskConfig& config, const std::filesystem::path& path) {
    if (auto valid = config.validate(); !valid) return valid;
    const std::string text = write_file_form(config);
    // The size is checked on the exact text to be written, after formatting.
    if (text.size() > kMaxDeskFile) return px::fail(ErrorKind::InvalidData, std::string(kTooLarge));
    return files::write_file_atomically(path, text);
}

px::Result<std::filesystem::path> DeskConfig::pair_path(const std::filesystem::path& base,
                                                        std::string_view id_a,
                                                        std::string_view id_b) {
    // Empty, over-long (more than 256 bytes) or identical ids are refused, so every accepted pair
    // names two distinct devices.
    if (id_a.empty() || id_b.empty() || id_a.size() > kMaxPairIdBytes ||
        id_b.size() > kMaxPairIdBytes || id_a == id_b)
        return px::fail(ErrorKind::InvalidInput, std::string(kInvalidPair));
    // Byte order with the shorter prefix first: exactly string_view's comparison.
    const std::string_view first = std::min(id_a, id_b);
    // Sorting the ids makes the path independent of argument order: ("b", "a") and ("a", "b") both
    // hash "a" first.
    const std::string_view second = std::max(id_a, id_b);
    // Each id is preceded by its four-byte big-endian length, so ("ab", "c") and ("a", "bc") hash
    // different inputs; lengths are at most 256, well within four bytes.
    auto be32 = [](std::size_t n) {
        return std::array<std::uint8_t, 4>{
            static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    };
    const std::uint8_t zero = 0;
    const auto len_first = be32(first.size());
    const auto len_second = be32(second.size());
    const auto digest = crypto::sha256({crypto::bytes(kPairDigestPrefix),
                                        {&zero, 1},
                                        len_first,
                                        crypto::bytes(first),
                                        len_second,
                                        crypto::bytes(second)});
    return base / kPairDirectory / (text::hex(digest, text::Case::Lower) + ".json");
}

px::Result<std::filesystem::path> DeskConfig::prepare_pair(const std::filesystem::path& base,
                                                           std::string_view id_a,
                                                           std::string_view id_b) {
    auto path = pair_path(base, id_a, id_b);
    if (!path) return path;
    struct stat st {};
    // An existing pair file is never replaced, so the takeover below runs at most until the first
    // save to this path succeeds.
    if (::stat(path->c_str(), &st) == 0) return path;
    // Only "no such file" continues; any other stat error is reported.
    if (errno != ENOENT) return px::unexpected(files::os_error(errno, "metadata"));

    // The older file is read without write-back, so it stays unchanged on disk and only the pair
    // file receives the upgraded copy.
    auto older = read_desk_file(base / kOlderDeskFile, false);
    if (!older) return path; // no older file to take over, whatever the reason
    std::set<std::string_view> devices;
    for (const auto& p : older->placements)
        devices.insert(p.display.device_id);
    // The older arrangement is taken over only when its placements name exactly these two devices;
    // one with a single device or a third one is left alone.
    if (devices == std::set<std::string_view>{id_a, id_b}) {
        if (auto saved = save(*older, *path); !saved)
            return px::unexpected(std::move(saved).error());
    }
    return path;
}

px::Result<DeskConfig> DeskConfig::default_for(const topology::TopologyUpdate& local,
                                               const topology::TopologyUpdate& remote) {
    if (!local.validate()) return px::fail(ErrorKind::InvalidData, "invalid local topology");
    if (!remote.validate()) return px::fail(ErrorKind::InvalidData, "invalid remote topology");
    auto invalid_default = [] {
        return px::fail(ErrorKind::InvalidData, "default display arrangement is invalid");
    };

    DeskConfig config;
    // Local displays keep their topology coordinates and no virtual size.
    for (const auto& d : local.displays)
        config.placements.push_back(
            {{local.device_id, d.id}, d.x, d.y, std::nullopt, std::nullopt});

    if (!remote.displays.empty()) {
        // The peer's displays are scaled to the anchor's height; without a local display there is
        // nothing to stand beside.
        if (local.displays.empty()) return invalid_default();
        const topology::DisplayDescriptor* anchor = local.preferred();
        // The row starts at the rightmost end of any local display, computed in 64 bits so the sum
        // cannot wrap.
        std::int64_t cursor = INT64_MIN;
        for (const auto& d : local.displays)
            cursor = std::max(cursor, layout::end_of(d.x, d.logical_width));

        std::vector<const topology::DisplayDescriptor*> order;
        for (const auto& d : remote.displays)
            order.push_back(&d);
        // Primary display first, then by id; the result does not depend on the peer's listing
        // order.
        std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
            if (a->primary != b->primary) return a->primary;
            return a->id < b->id;
        });
        for (const auto* d : order) {
            // Checked before each cast, since each placed display pushes the cursor further right.
            if (cursor > INT32_MAX) return px::fail(ErrorKind::Other, "desk row too wide");
            // Scales each peer display to the anchor's height, keeping its aspect: a 1920x1080
            // display beside an anchor 1440 high gets width 1920 * 1440 / 1080 = 2560.
            std::uint64_t width =
                std::uint64_t{d->logical_width} * anchor->logical_height / d->logical_height;
            if (width > UINT32_MAX) return px::fail(ErrorKind::Other, "display too wide");
            // Integer division can round a very narrow display down to 0, which validate would
            // refuse, so it is raised to 1.
            if (width == 0) width = 1;
            config.placements.push_back({{remote.device_id, d->id},
                                         static_cast<std::int32_t>(cursor),
                                         anchor->y,
                                         static_cast<std::uint32_t>(width),
                                         anchor->logical_height});
            // Each display starts where the previous one ended, so the peer's row has no gaps.
            cursor += static_cast<std::int64_t>(width);
        }
    }
    // The finished arrangement must still be accepted by VirtualDeskV1::resolve against both
    // topologies.
    if (!virtual_desk::VirtualDeskV1::resolve(config.placements, local, remote))
        return invalid_default();
    return config;
}

} // namespace config
