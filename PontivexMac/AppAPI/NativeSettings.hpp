// The application's mirror of the core's settings document. Members carry the document's keys;
// the value rules (device ids, list sizes, ranges, allowed words) are the core's, which checks
// the whole document on every save. The core's further keys (outbound and Windows peers) are
// neither read nor written here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "AppAPI/AppError.hpp"
#include "json.hpp"
#include "result.hpp"

struct NativeSettings {
    // The core's limit on the document text; the load buffer holds it and a terminating zero.
    static constexpr std::size_t kMaxJsonBytes = 16384;
    static constexpr std::size_t kLoadBufferSize = kMaxJsonBytes + 1;

    std::int64_t version = 1;
    std::optional<std::string> selected_peer;
    std::optional<std::vector<std::string>> mac_peers;         // absent counts as empty
    std::optional<std::vector<std::string>> inbound_mac_peers; // Mac peers this Mac listens for
    bool auto_connect = true;
    bool paused = true;
    std::string modifier_policy = "mac-shortcuts"; // or "physical"
    std::uint32_t scroll_scale_permille = 1000;
    bool clipboard_enabled = true;
    std::uint8_t setup_step = 0;
    bool setup_completed = false;
    std::string language = "auto"; // "auto", "pl" or "en"

    // The core refuses the file (AppError::settings), or its text does not decode (the decoder's
    // error); callers treat both alike.
    using LoadError = std::variant<AppError, px::Error>;
    struct Loaded;

    // Loads through the core, which writes the default document first when no file exists;
    // `created` tells whether the file was missing before the call.
    static px::Result<Loaded, LoadError> load(const std::filesystem::path& path);
    // The same load without the existence answer.
    static px::Result<NativeSettings, LoadError> read(const std::filesystem::path& path);
    // Hands the compact encoding to the core, which validates it and writes the file atomically in
    // its own form. AppError::settings when the core refuses; the file is then unchanged.
    px::Result<void, AppError> save(const std::filesystem::path& path) const;

    // Strict: the nine required keys must be present with their JSON types and integers within
    // their widths; the three optional ones may be absent or null; unknown keys are ignored.
    static px::Result<NativeSettings> fromJson(const json::Value& value);
    static px::Result<NativeSettings> decode(std::string_view text);
    // Compact, in declaration order; an absent optional member is left out, not written as null.
    json::Value toJson() const;
    std::string encode() const;

    bool operator==(const NativeSettings&) const = default;
};

struct NativeSettings::Loaded {
    NativeSettings settings;
    bool created = false;
};
