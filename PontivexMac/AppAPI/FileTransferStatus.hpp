// The current file transfer as the core's file-transfer status document reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json.hpp"
#include "result.hpp"

struct FileTransferStatus {
    static constexpr std::size_t kMaxJsonBytes = 16384;

    // "idle", "incoming" (an offer waits for a decision), "sending" (with moved 0 still waiting for
    // the receiver), "receiving", "stopping", "done", "failed", "cancelled" or "expired".
    std::string phase;
    std::string name;
    std::string id;
    std::uint64_t total = 0; // bytes
    std::uint64_t moved = 0;

    // All five keys are required.
    static px::Result<FileTransferStatus> fromJson(const json::Value& value);
    static px::Result<FileTransferStatus> decode(std::string_view text);

    bool operator==(const FileTransferStatus&) const = default;
};
