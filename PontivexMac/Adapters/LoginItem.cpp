/*
 * Holds the login-item state and the last change error, read and changed through injected
 * functions whose defaults act on the desktop's autostart entry. Every change rereads the state
 * rather than trusting the request, and observers are told before each assignment.
 */
#include "Adapters/LoginItem.hpp"

#include "Platform/Autostart.hpp"
#include "Platform/Urls.hpp"

// Example: requiresApproval maps to needsApproval, while any status not listed here reads as
// unavailable.
LoginItem::State LoginItem::stateFromStatus(long status) {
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
    return stateFromStatus(platform::AutostartEntry::live().status());
}

px::Status LoginItem::defaultChange(bool enabled) {
    return platform::AutostartEntry::live().setRegistered(enabled);
}

void LoginItem::defaultOpenSettings() {
    // This desktop has no login-item settings of its own: its autostart entry is the setting.
    platform::liveUrlOpener().reveal("file://" + platform::AutostartEntry::live().file().string());
}

LoginItem::LoginItem(Read read, Change change, OpenSettings openSettings)
    : read_(std::move(read)), change_(std::move(change)), openSettings_(std::move(openSettings)) {
    setState(read_());
}

void LoginItem::refresh() {
    setState(read_());
}

void LoginItem::setEnabled(bool enabled) {
    px::Status changed = change_(enabled);
    // A success clears an earlier error; the state is reread either way, so a partly applied
    // change still shows.
    setError(changed ? std::string() : L10n::text(kChangeFailed));
    setState(read_());
}

void LoginItem::openSystemSettings() const {
    if (openSettings_) openSettings_();
}

LoginItem::Token LoginItem::observe(std::function<void()> willChange) {
    observers_.emplace(nextToken_, std::move(willChange));
    return nextToken_++;
}

void LoginItem::unobserve(Token token) {
    observers_.erase(token);
}

// Observers run before the assignment on every call, even when the value stays the same.
void LoginItem::setState(State state) {
    for (auto& [token, observer] : observers_)
        observer();
    state_ = state;
}

void LoginItem::setError(std::string error) {
    for (auto& [token, observer] : observers_)
        observer();
    error_ = std::move(error);
}
