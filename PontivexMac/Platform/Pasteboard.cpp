/*
 * Implements the scriptable pasteboard over one map from type to value, guarded by a recursive
 * mutex, with a change count and a count of writes. A client takes ownership with clearContents,
 * fills items with setString and hands them to writeObjects, while userCopies plays another
 * application replacing everything. One-shot hooks let a test copy in the middle of a read or
 * right after a write.
 */
#include "Platform/Pasteboard.hpp"
#include "Platform/Live.hpp"

#include <utility>

namespace platform {
std::int64_t SimulatedPasteboard::changeCount() {
    std::lock_guard lock(mutex_);
    return changeCount_;
}

std::vector<std::string> SimulatedPasteboard::types() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [type, value] : contents_)
        out.push_back(type);
    return out;
}

// The hook is taken out and cleared under the lock but run unlocked, before the lookup, so it
// fires once and whatever it copies is what this read sees.
std::optional<std::string> SimulatedPasteboard::stringForType(const std::string& type) {
    std::function<void()> action;
    {
        std::lock_guard lock(mutex_);
        action = std::exchange(duringRead_, nullptr);
    }
    if (action) action();
    std::lock_guard lock(mutex_);
    auto found = contents_.find(type);
    if (found == contents_.end()) return std::nullopt;
    return found->second;
}

bool SimulatedPasteboard::setString(PasteboardItem& item, const std::string& text,
                                    const std::string& type) {
    if (refuseSetString) return false;
    item.values[type] = text;
    return true;
}

std::int64_t SimulatedPasteboard::clearContents() {
    std::lock_guard lock(mutex_);
    contents_.clear();
    return ++changeCount_;
}

// Values merge into the current contents and a type already present keeps its earlier value; the
// change count does not move here. The hook is taken under the same lock as the write count and
// runs only after that lock is released.
bool SimulatedPasteboard::writeObjects(const std::vector<PasteboardItem>& items) {
    if (refuseWrites) return false;
    std::function<void()> action;
    {
        std::lock_guard lock(mutex_);
        for (const auto& item : items) {
            for (const auto& [type, value] : item.values)
                contents_.emplace(type, value);
        }
        ++writes_;
        action = std::exchange(afterWrite_, nullptr);
    }
    if (action) action();
    return true;
}

// Like a copy in another application, it empties the contents and advances the change count; an
// extra type gets an empty value and, being emplaced, never overwrites the plain text.
void SimulatedPasteboard::userCopies(std::optional<std::string> text,
                                     std::vector<std::string> extraTypes) {
    std::lock_guard lock(mutex_);
    contents_.clear();
    ++changeCount_;
    if (text) contents_[kPasteboardTypeString] = *text;
    for (auto& type : extraTypes)
        contents_.emplace(std::move(type), "");
}

void SimulatedPasteboard::duringNextRead(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    duringRead_ = std::move(action);
}

void SimulatedPasteboard::afterNextWrite(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    afterWrite_ = std::move(action);
}

std::optional<std::string> SimulatedPasteboard::text() {
    std::lock_guard lock(mutex_);
    auto found = contents_.find(kPasteboardTypeString);
    if (found == contents_.end()) return std::nullopt;
    return found->second;
}

int SimulatedPasteboard::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

void SimulatedPasteboard::reset() {
    std::lock_guard lock(mutex_);
    contents_.clear();
    ++changeCount_;
    duringRead_ = nullptr;
    afterWrite_ = nullptr;
    refuseSetString = false;
    refuseWrites = false;
    writes_ = 0;
}

using LivePasteboard = Live<Pasteboard, SimulatedPasteboard>;

SimulatedPasteboard& simulatedPasteboard() {
    return LivePasteboard::simulated();
}

Pasteboard& livePasteboard() {
    return LivePasteboard::get();
}

void setLivePasteboard(Pasteboard* backend) {
    LivePasteboard::install(backend);
}

} // namespace platform
