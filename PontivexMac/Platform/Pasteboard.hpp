// The pasteboard shared by every application: typed contents, a change count that every new owner
// increments, and items written whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

inline constexpr const char* kPasteboardTypeString = "public.utf8-plain-text";
inline constexpr const char* kPasteboardTypeFileURL = "public.file-url";
inline constexpr const char* kPasteboardTypeConcealed = "org.nspasteboard.ConcealedType";

// One item: a value per type.
struct PasteboardItem {
    std::map<std::string, std::string> values;
};

class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    virtual std::int64_t changeCount() = 0;
    // The types of the current contents (empty when none).
    virtual std::vector<std::string> types() = 0;
    virtual std::optional<std::string> stringForType(const std::string& type) = 0;
    // Sets a value on an item not yet written; false when the pasteboard refuses it.
    virtual bool setString(PasteboardItem& item, const std::string& text,
                           const std::string& type) = 0;
    // Empties the pasteboard and takes it over: the change count moves. Answers the new count.
    virtual std::int64_t clearContents() = 0;
    virtual bool writeObjects(const std::vector<PasteboardItem>& items) = 0;
};

// A scriptable pasteboard: other applications copy to it, and each step can be made to fail or to
// race with another copy.
class SimulatedPasteboard final : public Pasteboard {
public:
    std::int64_t changeCount() override;
    std::vector<std::string> types() override;
    std::optional<std::string> stringForType(const std::string& type) override;
    bool setString(PasteboardItem& item, const std::string& text, const std::string& type) override;
    std::int64_t clearContents() override;
    bool writeObjects(const std::vector<PasteboardItem>& items) override;

    // Another application copies: text (as plain text unless no_text), under extra types.
    void userCopies(std::optional<std::string> text, std::vector<std::string> extraTypes = {});
    // Runs once, inside the next read of a value (to copy something in the middle of a read).
    void duringNextRead(std::function<void()> action);
    // Runs once, right after the next successful write (another copy, or a changed read-back).
    void afterNextWrite(std::function<void()> action);
    std::atomic<bool> refuseSetString{false};
    std::atomic<bool> refuseWrites{false};
    // The current plain text, if any.
    std::optional<std::string> text();
    int writes() const;
    void reset();

private:
    mutable std::recursive_mutex mutex_;
    std::int64_t changeCount_ = 1;
    std::map<std::string, std::string> contents_;
    std::function<void()> duringRead_;
    std::function<void()> afterWrite_;
    int writes_ = 0;
};

Pasteboard& livePasteboard();
SimulatedPasteboard& simulatedPasteboard();
void setLivePasteboard(Pasteboard* backend);

} // namespace platform
