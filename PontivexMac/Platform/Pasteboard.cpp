#include "Platform/Pasteboard.hpp"
#include "Platform/Live.hpp"

#include <utility>

namespace platform {
std::int64_t SimulatedPasteboard::change_count() {
    std::lock_guard lock(mutex_);
    return change_count_;
}

std::vector<std::string> SimulatedPasteboard::types() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [type, value] : contents_)
        out.push_back(type);
    return out;
}

std::optional<std::string> SimulatedPasteboard::string_for_type(const std::string& type) {
    std::function<void()> action;
    {
        std::lock_guard lock(mutex_);
        action = std::exchange(during_read_, nullptr);
    }
    if (action) action();
    std::lock_guard lock(mutex_);
    auto found = contents_.find(type);
    if (found == contents_.end()) return std::nullopt;
    return found->second;
}

bool SimulatedPasteboard::set_string(PasteboardItem& item, const std::string& text,
                                     const std::string& type) {
    if (refuse_set_string) return false;
    item.values[type] = text;
    return true;
}

std::int64_t SimulatedPasteboard::clear_contents() {
    std::lock_guard lock(mutex_);
    contents_.clear();
    return ++change_count_;
}

bool SimulatedPasteboard::write_objects(const std::vector<PasteboardItem>& items) {
    if (refuse_writes) return false;
    std::function<void()> action;
    {
        std::lock_guard lock(mutex_);
        for (const auto& item : items) {
            for (const auto& [type, value] : item.values)
                contents_.emplace(type, value);
        }
        ++writes_;
        action = std::exchange(after_write_, nullptr);
    }
    if (action) action();
    return true;
}

void SimulatedPasteboard::user_copies(std::optional<std::string> text,
                                      std::vector<std::string> extra_types) {
    std::lock_guard lock(mutex_);
    contents_.clear();
    ++change_count_;
    if (text) contents_[kPasteboardTypeString] = *text;
    for (auto& type : extra_types)
        contents_.emplace(std::move(type), "");
}

void SimulatedPasteboard::during_next_read(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    during_read_ = std::move(action);
}

void SimulatedPasteboard::after_next_write(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    after_write_ = std::move(action);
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
    ++change_count_;
    during_read_ = nullptr;
    after_write_ = nullptr;
    refuse_set_string = false;
    refuse_writes = false;
    writes_ = 0;
}

using LivePasteboard = Live<Pasteboard, SimulatedPasteboard>;

SimulatedPasteboard& simulated_pasteboard() {
    return LivePasteboard::simulated();
}

Pasteboard& live_pasteboard() {
    return LivePasteboard::get();
}

void set_live_pasteboard(Pasteboard* backend) {
    LivePasteboard::install(backend);
}

} // namespace platform
