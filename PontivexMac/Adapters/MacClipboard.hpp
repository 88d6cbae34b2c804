// The Mac end of clipboard text sync: notices new plain text the user copied, reads it within the
// limits the sync accepts, and writes the peer's text without overwriting anything newer. Its own
// writes are recognised by the pasteboard's change count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Platform/Pasteboard.hpp"

class MacClipboard {
public:
    static constexpr std::size_t kMaxTextBytes = 1048576;

    // Whatever the pasteboard holds now is never reported as new.
    explicit MacClipboard(platform::Pasteboard& board = platform::livePasteboard());
    static platform::Pasteboard& defaultBoard() { return platform::livePasteboard(); }

    struct ReadResult {
        bool changed = false;            // new contents were seen and consumed
        std::optional<std::string> text; // usable plain text among them
        bool operator==(const ReadResult&) const = default;
    };
    ReadResult read();
    void markCurrentSeen();
    // Writes text unless stillValid says otherwise or the user copied something not yet read.
    bool write(
        const std::string& text, const std::function<bool()>& stillValid = [] { return true; });

    std::int64_t version() const { return version_; }

private:
    platform::Pasteboard& board_;
    std::int64_t version_;
};
