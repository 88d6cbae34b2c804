/*
 * Keeps callbacks in a map shared by the model and its tokens. add hands out increasing ids along
 * with a token that holds only a weak reference, so releasing a token after the model is gone does
 * nothing.
 */
#include "App/ModelObservers.hpp"

#include <vector>

struct ModelObservers::Token::State {
    std::uint64_t next = 1;
    std::map<std::uint64_t, Callback> callbacks;
};

// Releases the old registration first, so reassigning a token never leaves an observer behind.
ModelObservers::Token& ModelObservers::Token::operator=(Token&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        id_ = other.id_;
        other.state_.reset();
    }
    return *this;
}

ModelObservers::Token::~Token() {
    release();
}

void ModelObservers::Token::release() {
    if (auto state = state_.lock()) state->callbacks.erase(id_);
    state_.reset();
}

ModelObservers::ModelObservers() : state_(std::make_shared<Token::State>()) {}

ModelObservers::Token ModelObservers::add(Callback callback) {
    const std::uint64_t id = state_->next++;
    state_->callbacks.emplace(id, std::move(callback));
    return Token(state_, id);
}

void ModelObservers::notify(ModelProperty property) const {
    // Takes a snapshot of the ids first, so callbacks may add or drop observers during the round;
    // observers added now are first called on the next notify.
    std::vector<std::uint64_t> ids;
    for (const auto& entry : state_->callbacks)
        ids.push_back(entry.first);
    for (std::uint64_t id : ids) {
        auto it = state_->callbacks.find(id);
        if (it == state_->callbacks.end()) continue;
        Callback callback = it->second; // the observer may drop its token while it runs
        callback(property);
    }
}
