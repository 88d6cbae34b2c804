// The desk arrangement of one device pair (which display sits where on the shared desk, the
// modifier policy, the scroll scale), its JSON file per pair, and the one atomic file writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "result.hpp"
#include "topology.hpp"
#include "virtual_desk.hpp"

namespace config {

inline constexpr std::size_t kMaxDeskFile = 131072;
inline constexpr std::size_t kMaxPairIdBytes = 256;
inline constexpr std::uint16_t kDeskVersion = 1;
inline constexpr std::uint32_t kMinScrollScale = 100;
inline constexpr std::uint32_t kMaxScrollScale = 5000;
inline constexpr std::uint32_t kDefaultScrollScale = 1000;
inline constexpr std::string_view kPhysicalModifiers = "physical";
inline constexpr std::string_view kMacShortcutModifiers = "mac-shortcuts";
inline constexpr std::string_view kPairDirectory = "desk-pairs-v1";
inline constexpr std::string_view kOlderDeskFile = "desk-v1.json";
// Digest input prefix of a pair file name, followed by one zero byte.
inline constexpr std::string_view kPairDigestPrefix = "Pontivex desk pair v1";

std::string_view default_modifier() noexcept; // "mac-shortcuts"
bool valid_modifier(std::string_view policy) noexcept;

struct DeskConfig {
    std::uint16_t version = kDeskVersion;
    std::vector<virtual_desk::Placement> placements;
    std::string modifier_policy{kMacShortcutModifiers};
    std::uint32_t scroll_scale_permille = kDefaultScrollScale;

    bool operator==(const DeskConfig&) const = default;

    px::Status validate() const;

    // The pair file's path: base/desk-pairs-v1/<sha-256 hex>.json, whichever id comes first.
    static px::Result<std::filesystem::path>
    pair_path(const std::filesystem::path& base, std::string_view id_a, std::string_view id_b);
    // The pair path after taking over base/desk-v1.json when it names exactly these two devices.
    static px::Result<std::filesystem::path>
    prepare_pair(const std::filesystem::path& base, std::string_view id_a, std::string_view id_b);
    // Local displays where their topology puts them, the peer's in one row to their right.
    static px::Result<DeskConfig> default_for(const topology::TopologyUpdate& local,
                                              const topology::TopologyUpdate& remote);
    // The stored arrangement; a version 0 file is upgraded and written back.
    static px::Result<DeskConfig> load(const std::filesystem::path& path);
    // As load; a missing file is replaced by the default arrangement, stored first.
    static px::Result<DeskConfig> load_or_create(const std::filesystem::path& path,
                                                 const topology::TopologyUpdate& local,
                                                 const topology::TopologyUpdate& remote);
    static px::Status save(const DeskConfig& config, const std::filesystem::path& path);
};

// JSON form. Reading takes a parsed value and fails with "invalid configuration JSON"; it keeps
// version 0 as read (the file reader upgrades it).
json::Value to_json(const DeskConfig& config);
px::Result<DeskConfig> from_json(const json::Value& document);
std::string write_compact(const DeskConfig& config);
std::string write_file_form(const DeskConfig& config);
// Parses and reads a text of at most kMaxDeskFile bytes ("configuration too large" beyond).
px::Result<DeskConfig> read_json(std::string_view text);

// Reading a desk file; with write_back a version 0 file is stored again as version 1.
px::Result<DeskConfig> read_desk_file(const std::filesystem::path& path, bool write_back);

} // namespace config
