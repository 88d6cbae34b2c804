// The application's settings document: paired peers, control and clipboard switches, modifier
// policy, scroll scale, setup progress and language; its JSON forms, rules, loading and saving.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "result.hpp"

namespace app {

inline constexpr std::size_t kMaxSettingsBytes = 16384;
inline constexpr std::size_t kMaxPeersPerList = 64;
inline constexpr std::uint16_t kSettingsVersion = 1;
inline constexpr std::uint8_t kLastSetupStep = 4;
inline constexpr std::uint32_t kMinScrollScale = 100;
inline constexpr std::uint32_t kMaxScrollScale = 5000;

// 64 characters, each 0-9 or upper-case A-F.
bool valid_device_id(std::string_view id) noexcept;

struct AppSettings {
    std::uint16_t version = kSettingsVersion;
    std::optional<std::string> selected_peer;
    std::vector<std::string> outbound_peers;
    std::vector<std::string> windows_peers;
    std::vector<std::string> mac_peers;
    std::vector<std::string> inbound_mac_peers;
    bool auto_connect = true;
    bool paused = true;
    std::string modifier_policy = "mac-shortcuts";
    std::uint32_t scroll_scale_permille = 1000;
    bool clipboard_enabled = true;
    std::uint8_t setup_step = 0;
    bool setup_completed = false;
    std::string language = "auto";

    bool operator==(const AppSettings&) const = default;

    // Every failure is kind invalid data without a text.
    px::Status validate() const;
    // Reads a JSON text of at most kMaxSettingsBytes bytes and validates it.
    static px::Result<AppSettings> decode(std::string_view text);
    // The stored settings; a missing file is first created with the defaults. A file that exists
    // but does not read is an error and stays as it is.
    static px::Result<AppSettings> load(const std::filesystem::path& path);
    // Validates and writes the file form atomically; a file form over kMaxSettingsBytes is
    // refused like an invalid document, so whatever is saved loads again.
    static px::Status save(const AppSettings& settings, const std::filesystem::path& path);
};

json::Value to_json(const AppSettings& settings);
std::string write_compact(const AppSettings& settings);
std::string write_file_form(const AppSettings& settings);

} // namespace app
