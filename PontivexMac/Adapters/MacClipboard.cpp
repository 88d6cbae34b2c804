#include "Adapters/MacClipboard.hpp"

#include <algorithm>

#include "text.hpp"

MacClipboard::MacClipboard(platform::Pasteboard& board)
    : board_(board), version_(board.changeCount()) {}

MacClipboard::ReadResult MacClipboard::read() {
    const std::int64_t count = board_.changeCount();
    if (count == version_) return {false, std::nullopt};
    const std::vector<std::string> types = board_.types();
    const bool withheld = std::any_of(types.begin(), types.end(), [](const std::string& type) {
        return type == platform::kPasteboardTypeConcealed ||
               type == platform::kPasteboardTypeFileURL;
    });
    std::optional<std::string> text;
    if (!withheld) text = board_.stringForType(platform::kPasteboardTypeString);
    // Changed while we read: leave it for the next read, which sees the change again.
    if (board_.changeCount() != count) return {false, std::nullopt};
    version_ = count;
    if (text && text->size() <= kMaxTextBytes && text->find('\0') == std::string::npos &&
        text::valid_utf8(*text)) {
        return {true, std::move(text)};
    }
    return {true, std::nullopt};
}

void MacClipboard::markCurrentSeen() {
    version_ = board_.changeCount();
}

bool MacClipboard::write(const std::string& text, const std::function<bool()>& stillValid) {
    if (!stillValid()) return false;
    // The user copied something we have not read: newer local contents win.
    if (board_.changeCount() != version_) return false;
    platform::PasteboardItem item;
    if (!board_.setString(item, text, platform::kPasteboardTypeString) || !stillValid()) {
        return false;
    }
    board_.clearContents();
    const bool written = board_.writeObjects({item});
    const std::int64_t newCount = board_.changeCount();
    if (!written) return false;
    // When the read-back differs, the old version stays, so the next read reports the contents.
    if (board_.stringForType(platform::kPasteboardTypeString) == text) version_ = newCount;
    return true;
}
