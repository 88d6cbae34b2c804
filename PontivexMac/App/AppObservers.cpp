/*
 * Keeps observers in a shared map under increasing ids. A token holds only a weak reference and
 * its id, so releasing it erases the entry only while the map still exists. notify gathers the
 * matching ids first, then calls them one by one.
 */
#include "App/AppObservers.hpp"

#include <vector>

struct AppObservers::Token::State {
    struct Entry {
        std::optional<AppProperty> only;
        std::shared_ptr<Callback> callback;
    };
    std::map<std::uint64_t, Entry> entries;
    std::uint64_t next = 1;
};

AppObservers::Token::Token(Token&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
    other.id_ = 0;
}

AppObservers::Token& AppObservers::Token::operator=(Token&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

AppObservers::Token::~Token() {
    release();
}

void AppObservers::Token::release() {
    if (auto state = state_.lock()) state->entries.erase(id_);
    state_.reset();
    id_ = 0;
}

AppObservers::AppObservers() : state_(std::make_shared<Token::State>()) {}

AppObservers::Token AppObservers::observe(AppProperty property, std::function<void()> callback) {
    std::uint64_t id = state_->next++;
    // The single-property callback is wrapped to ignore the property, so both kinds of entry share
    // one callback type.
    state_->entries[id] = {property, std::make_shared<Callback>([callback = std::move(callback)](
                                                                    AppProperty) { callback(); })};
    return Token(state_, id);
}

AppObservers::Token AppObservers::observeAll(Callback callback) {
    std::uint64_t id = state_->next++;
    state_->entries[id] = {std::nullopt, std::make_shared<Callback>(std::move(callback))};
    return Token(state_, id);
}

void AppObservers::notify(AppProperty property) const {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, entry] : state_->entries)
        if (!entry.only || *entry.only == property) ids.push_back(id);
    auto state = state_; // an observer may release the model's last reference
    for (std::uint64_t id : ids) {
        // Each id is looked up again because an earlier callback may have removed it; the
        // callback's shared pointer is copied so it stays alive even if its own entry is erased
        // while it runs.
        auto it = state->entries.find(id);
        if (it == state->entries.end()) continue;
        auto callback = it->second.callback;
        (*callback)(property);
    }
}
