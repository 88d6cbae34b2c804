// One running copy per user. The copy that holds the "app" lease listens on a local socket in a
// private per-user directory; a later copy connects to it, which asks the running copy to show its
// dashboard, and ends. The socket lives in the file system ($XDG_RUNTIME_DIR/korvan), never in the
// abstract namespace, so only this user can reach it; a socket left behind by a copy that crashed
// is removed only by the holder of the lease.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "Adapters/MacInstanceLease.hpp"
#include "files.hpp"
#include "result.hpp"

namespace single_instance {

inline constexpr const char* kSocketName = "instance.sock";

// $XDG_RUNTIME_DIR/korvan when the variable is an absolute path; else the lease directory (also
// private to this user).
std::filesystem::path socketDirectory();
std::filesystem::path defaultSocketPath();

// The running copy's end: a listening socket, non-blocking.
class Listener {
public:
    // Needs the lease: whatever sits at path (a socket of a copy that ended) is removed first.
    // Fails with ENAMETOOLONG when path does not fit a socket address, or with the error of
    // preparing the 0700 directory or of binding.
    static px::Result<std::unique_ptr<Listener>, std::error_code>
    listen(const std::filesystem::path& path, const MacInstanceLease& lease);
    ~Listener(); // removes the socket file

    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int descriptor() const { return socket_.get(); }
    // Accepts every waiting connection of this user and answers how many there were: each one is
    // a later copy asking for the dashboard.
    int takeRequests();

private:
    Listener(files::Fd socket, std::filesystem::path path)
        : socket_(std::move(socket)), path_(std::move(path)) {}

    files::Fd socket_;
    std::filesystem::path path_;
};

// A later copy's end. The request goes only to a socket of this user in a private folder of this
// user (neither a link), and counts only when the copy that took it runs as this user; anything
// else is refused with the reason, and nothing is sent.
struct Asked {
    enum class Kind { asked, nobody, refused } kind = Kind::nobody;
    std::string problem; // why, when refused
    // True when a running copy of this user took the request.
    explicit operator bool() const { return kind == Kind::asked; }
};
Asked askRunningCopy(const std::filesystem::path& path);

// What a normal start does before it makes the model: either a running copy was asked to show its
// dashboard (this copy ends with 0), or this copy holds the lease and listens. `busy` means the
// lease is held by a copy that does not answer (still starting, or hung); `refused` that the lease
// is held and its socket cannot be trusted or used (`problem` says why).
struct Claim {
    enum class Outcome { first, askedRunningCopy, busy, refused, failed } outcome = Outcome::failed;
    std::unique_ptr<MacInstanceLease> lease;
    std::unique_ptr<Listener> listener;
    std::string problem;
};
struct ClaimPlaces {
    std::filesystem::path socket = defaultSocketPath();
    std::optional<std::filesystem::path> leaseDirectory; // MacInstanceLease's default
};
Claim claim(const ClaimPlaces& places = {});

} // namespace single_instance
