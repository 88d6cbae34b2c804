#include "Adapters/LoginItem.hpp"

#include "Platform/Autostart.hpp"
#include "Platform/Urls.hpp"

LoginItem::State LoginItem::state_from_status(long status) {
    switch (status) {
    case platform::AutostartEntry::notRegistered:
        return State::disabled;
    case platform::AutostartEntry::enabled:
        return State::enabled;
    case platform::AutostartEntry::requiresApproval:
        return State::needsApproval;
    default:
        return State::unavailable;
    }
}

LoginItem::State LoginItem::defaultRead() {
    return state_from_status(platform::AutostartEntry::live().status());
}

px::Status LoginItem::defaultChange(bool enabled) {
    return platform::AutostartEntry::live().set_registered(enabled);
}

void LoginItem::defaultOpenSettings() {
    platform::live_url_opener().open_url(kLoginItemsSettings);
}

LoginItem::LoginItem(Read read, Change change, OpenSettings open_settings)
    : read_(std::move(read)), change_(std::move(change)), open_settings_(std::move(open_settings)) {
    set_state(read_());
}

void LoginItem::refresh() {
    set_state(read_());
}

void LoginItem::setEnabled(bool enabled) {
    px::Status changed = change_(enabled);
    set_error(changed ? std::string() : L10n::text(kChangeFailed));
    set_state(read_());
}

void LoginItem::openSystemSettings() const {
    if (open_settings_) open_settings_();
}

LoginItem::Token LoginItem::observe(std::function<void()> will_change) {
    observers_.emplace(next_token_, std::move(will_change));
    return next_token_++;
}

void LoginItem::unobserve(Token token) {
    observers_.erase(token);
}

void LoginItem::set_state(State state) {
    for (auto& [token, observer] : observers_)
        observer();
    state_ = state;
}

void LoginItem::set_error(std::string error) {
    for (auto& [token, observer] : observers_)
        observer();
    error_ = std::move(error);
}
