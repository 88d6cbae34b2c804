#include "Adapters/MacClipboard.hpp"

#include <algorithm>

#include "ffi_support.hpp"

MacClipboard::MacClipboard(platform::Pasteboard& board)
    : board_(board), version_(board.change_count()) {}

MacClipboard::ReadResult MacClipboard::read() {
    const std::int64_t count = board_.change_count();
    if (count == version_) return {false, std::nullopt};
    const std::vector<std::string> types = board_.types();
    const bool withheld = std::any_of(types.begin(), types.end(), [](const std::string& type) {
        return type == platform::kPasteboardTypeConcealed ||
               type == platform::kPasteboardTypeFileURL;
    });
    std::optional<std::string> text;
    if (!withheld) text = board_.string_for_type(platform::kPasteboardTypeString);
    // Changed while we read: leave it for the next read, which sees the change again.
    if (board_.change_count() != count) return {false, std::nullopt};
    version_ = count;
    if (text && text->size() <= kMaxTextBytes && text->find('\0') == std::string::npos &&
        ffi::valid_utf8(*text)) {
        return {true, std::move(text)};
    }
    return {true, std::nullopt};
}

void MacClipboard::markCurrentSeen() {
    version_ = board_.change_count();
}

bool MacClipboard::write(const std::string& text, const std::function<bool()>& stillValid) {
    if (!stillValid()) return false;
    // The user copied something we have not read: newer local contents win.
    if (board_.change_count() != version_) return false;
    platform::PasteboardItem item;
    if (!board_.set_string(item, text, platform::kPasteboardTypeString) || !stillValid()) {
        return false;
    }
    board_.clear_contents();
    const bool written = board_.write_objects({item});
    const std::int64_t new_count = board_.change_count();
    if (!written) return false;
    // When the read-back differs, the old version stays, so the next read reports the contents.
    if (board_.string_for_type(platform::kPasteboardTypeString) == text) version_ = new_count;
    return true;
}
