// Start at login on this desktop: an XDG autostart entry (<config home>/autostart/<name>.desktop)
// that runs the program's executable, quoted in its Exec line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "result.hpp"

namespace platform {

class AutostartEntry {
public:
    // The registration status, numbered as the login-item service numbers it.
    enum Status : int { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

    AutostartEntry(std::filesystem::path directory, std::string name,
                   std::filesystem::path executable);
    // korvan.desktop in <config home>/autostart for the running program.
    static AutostartEntry live();

    // notRegistered: no entry for this executable; enabled: the entry starts it; requiresApproval:
    // the entry exists but the desktop's settings switched it off (Hidden or
    // X-GNOME-Autostart-enabled=false); notFound: the executable or the entry cannot be read.
    int status() const;
    px::Status setRegistered(bool registered) const;

    std::filesystem::path file() const { return directory_ / (name_ + ".desktop"); }
    // The Exec value that starts executable: quoted, with the desktop-entry escapes; none when the
    // path cannot be written in an entry (a control character).
    static std::optional<std::string> execValue(const std::filesystem::path& executable);

private:
    std::filesystem::path directory_;
    std::string name_;
    std::filesystem::path executable_;
};

} // namespace platform
