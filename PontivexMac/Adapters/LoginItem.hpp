// Start at login: the registration of the application as a login item, observable by the settings
// views, with switching on and off and a way into the system's login-item settings.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "AppAPI/L10n.hpp"
#include "result.hpp"

class LoginItem {
public:
    enum class State : std::uint8_t { disabled, enabled, needsApproval, unavailable };

    using Read = std::function<State()>;
    using Change = std::function<px::Status(bool)>;
    using OpenSettings = std::function<void()>;

    static constexpr std::string_view kChangeFailed =
        L10n::key("Nie można zmienić autostartu. Sprawdź, czy wpis autostartu pulpitu można "
                  "zapisać.");

    // The status numbers of the login-item service: 0 not registered, 1 enabled, 2 requires
    // approval, 3 not found; any other number reads as unavailable.
    static State stateFromStatus(long status);
    // The live calls: the desktop's autostart entry of this program.
    static State defaultRead();
    static px::Status defaultChange(bool enabled);
    // The desktop's login-item setting: its autostart entry, shown in the file viewer.
    static void defaultOpenSettings();

    explicit LoginItem(Read read = defaultRead, Change change = defaultChange,
                       OpenSettings openSettings = defaultOpenSettings);
    LoginItem(const LoginItem&) = delete;
    LoginItem& operator=(const LoginItem&) = delete;

    State state() const { return state_; }
    // The text (already localised) of the last failed change; empty otherwise.
    const std::string& error() const { return error_; }
    bool isOn() const { return state_ == State::enabled || state_ == State::needsApproval; }

    void refresh();
    // Registers or unregisters; a failure shows in error(), never reaches the caller.
    void setEnabled(bool enabled);
    void openSystemSettings() const;

    // Observers hear of every assignment to state or error, before the value changes.
    using Token = std::uint64_t;
    Token observe(std::function<void()> willChange);
    void unobserve(Token token);

private:
    void setState(State state);
    void setError(std::string error);

    State state_ = State::disabled;
    std::string error_;
    Read read_;
    Change change_;
    OpenSettings openSettings_;
    std::map<Token, std::function<void()>> observers_;
    Token nextToken_ = 1;
};
