// The pasteboard on an X server: the CLIPBOARD selection, served and read by a thread of its own
// with its own connection and window. Texts travel as UTF-8 (UTF8_STRING), large ones
// incrementally (INCR). The change count moves whenever another client takes the selection and
// whenever this pasteboard takes it (its own writes count once). Password managers' concealed
// copies (x-kde-passwordManagerHint) and file lists (text/uri-list, x-special/gnome-copied-files)
// show as the concealed and file-URL types.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Pasteboard.hpp"
#include "Platform/X11Connection.hpp"

namespace platform::x11 {

class X11Pasteboard final : public Pasteboard {
public:
    // A read of another client's contents gives up after this long without an answer.
    static constexpr int kReadTimeoutMs = 2000;
    // Texts beyond this read as none.
    static constexpr std::size_t kMaxReadBytes = 16u << 20;

    // nullptr when the server does not answer or has no XFIXES.
    static std::unique_ptr<X11Pasteboard> create(const std::string& display = {});
    ~X11Pasteboard() override;

    std::int64_t changeCount() override;
    std::vector<std::string> types() override;
    std::optional<std::string> stringForType(const std::string& type) override;
    bool setString(PasteboardItem& item, const std::string& text, const std::string& type) override;
    std::int64_t clearContents() override;
    bool writeObjects(const std::vector<PasteboardItem>& items) override;

    // Whether this pasteboard holds the selection now.
    bool ownsSelection();

private:
    struct Worker;
    explicit X11Pasteboard(std::unique_ptr<Worker> worker);
    std::unique_ptr<Worker> worker_;
};

} // namespace platform::x11
