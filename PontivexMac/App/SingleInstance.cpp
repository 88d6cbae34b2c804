/*
 * Keeps one copy of the app per user through a lease plus a Unix socket in a private folder. A new
 * copy first connects to the socket, and that connection alone is the request. The copy that wins
 * the lease listens and counts pending connections from the same user. Both ends check that the
 * folder is private and that the other side runs as this user, and claim decides which copy runs
 * and why the others stop.
 */
#include "App/SingleInstance.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "App/MacAppModel.hpp"
#include "Platform/Files.hpp"

namespace single_instance {

namespace {

std::error_code lastError() {
    return {errno, std::system_category()};
}

// The file-system address of path; none when it does not fit (no silent truncation).
std::optional<sockaddr_un> address(const std::filesystem::path& path) {
    // The address is zero-filled, so the copied path ends in a NUL. The size check keeps at least
    // one byte for it, so a path of exactly sizeof(sun_path) characters is refused.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // A leading NUL would name the abstract namespace; the path is absolute, so it never has one.
    if (text.empty() || text.size() >= sizeof(addr.sun_path) || text.front() != '/')
        return std::nullopt;
    std::memcpy(addr.sun_path, text.data(), text.size());
    return addr;
}

files::Fd unixSocket() {
    return files::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

} // namespace

std::filesystem::path socketDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute runtime folder is used, with a fixed subfolder; a relative or missing value
    // falls back to the lease's default folder.
    if (runtime && runtime[0] == '/') return std::filesystem::path(runtime) / "korvan";
    return MacInstanceLease::defaultDirectory();
}

std::filesystem::path defaultSocketPath() {
    return socketDirectory() / kSocketName;
}

px::Result<std::unique_ptr<Listener>, std::error_code>
Listener::listen(const std::filesystem::path& path, const MacInstanceLease&) {
    // The lease is taken only as proof that the caller holds it. The path length is checked before
    // any folder is created.
    const auto addr = address(path);
    if (!addr) return px::unexpected(std::make_error_code(std::errc::filename_too_long));
    const auto folder = path.parent_path();
    if (auto failed = platform::createPrivateDirectory(folder)) return px::unexpected(failed);
    auto status = platform::directoryStatus(folder);
    if (!status) return px::unexpected(status.error());
    if (!platform::isPrivate(*status))
        return px::unexpected(std::make_error_code(std::errc::permission_denied));

    // The caller holds the lease, so nothing else listens here: a file in the way is left over.
    struct stat existing {};
    // A leftover socket is removed so bind does not fail on it; any other kind of file in that
    // place is refused rather than deleted.
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode))
            return px::unexpected(std::make_error_code(std::errc::file_exists));
        if (::unlink(path.c_str()) != 0) return px::unexpected(lastError());
    }

    files::Fd socket = unixSocket();
    if (!socket) return px::unexpected(lastError());
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0)
        return px::unexpected(lastError());
    ::chmod(path.c_str(), 0600);
    // The file exists once bind succeeds, so a failed listen removes it before returning.
    if (::listen(socket.get(), 8) != 0) {
        const auto failed = lastError();
        ::unlink(path.c_str());
        return px::unexpected(failed);
    }
    return std::unique_ptr<Listener>(new Listener(std::move(socket), path));
}

Listener::~Listener() {
    ::unlink(path_.c_str());
}

int Listener::takeRequests() {
    int requests = 0;
    for (;;) {
        // The socket is non-blocking, so accept fails with EAGAIN once the queue is drained.
        // Interrupted or aborted accepts are retried, and any other error also ends the loop with
        // the count so far.
        files::Fd peer(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return requests; // EAGAIN: nothing more waits
        }
        ucred credentials{};
        socklen_t size = sizeof(credentials);
        // Only connections whose peer runs as this user are counted; nothing is read, because the
        // connection is itself the request.
        if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
            credentials.uid == ::getuid())
            ++requests;
    }
}

Asked askRunningCopy(const std::filesystem::path& path) {
    const auto refused = [](std::string problem) {
        return Asked{Asked::Kind::refused, std::move(problem)};
    };
    const auto addr = address(path);
    if (!addr) return refused("the instance socket path " + path.string() + " is too long");
    // The same checks the listening side makes: a private folder of this user, not a link.
    const auto folder = path.parent_path();
    auto status = platform::directoryStatus(folder);
    if (!status) {
        // A missing folder means no copy has set up the socket yet, so the default answer comes
        // back instead of a refusal.
        if (status.error() == std::errc::no_such_file_or_directory) return {};
        return refused("cannot inspect " + folder.string() + ": " + status.error().message());
    }
    if (!platform::isPrivate(*status))
        return refused(folder.string() + " is not a private folder of this user");
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return refused("cannot inspect " + path.string() + ": " + lastError().message());
    }
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid())
        return refused(path.string() + " is not a socket of this user");

    // Unlike the listener's socket, this one is blocking, and connect is retried whenever a signal
    // interrupts it.
    files::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return refused("no socket: " + lastError().message());
    int result;
    do {
        result = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
    } while (result != 0 && errno == EINTR);
    if (result != 0) return {}; // left behind by a copy that ended
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    // The listener's identity is checked too, so a listener run by another user gets a refusal and
    // no request.
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        credentials.uid != ::getuid())
        return refused("the program listening at " + path.string() + " is not run by this user");
    return {Asked::Kind::asked, {}};
}

Claim claim(const ClaimPlaces& places) {
    Claim claim;
    Asked asked = askRunningCopy(places.socket);
    if (asked) {
        claim.outcome = Claim::Outcome::askedRunningCopy;
        return claim;
    }
    auto lease = MacInstanceLease::acquire(MacAppModel::kLeaseName, places.leaseDirectory);
    if (!lease) {
        const auto* held = std::get_if<MacInstanceLease::LeaseError>(&lease.error());
        // Only an occupied lease leads to a second ask, to busy or to refused; any other lease
        // failure ends as failed.
        const bool occupied = held && *held == MacInstanceLease::LeaseError::occupied;
        // The holder may have begun listening since the first attempt.
        if (occupied && asked.kind == Asked::Kind::nobody) asked = askRunningCopy(places.socket);
        if (asked) {
            claim.outcome = Claim::Outcome::askedRunningCopy;
        } else if (occupied && asked.kind == Asked::Kind::refused) {
            claim.outcome = Claim::Outcome::refused;
            claim.problem = std::move(asked.problem);
        } else {
            // For example, an occupied lease with a second ask that finds nobody gives busy, while
            // a lease that fails for another reason gives failed even if the ask was refused.
            claim.outcome = occupied ? Claim::Outcome::busy : Claim::Outcome::failed;
        }
        return claim;
    }
    claim.lease = std::move(*lease);
    auto listener = Listener::listen(places.socket, *claim.lease);
    // A failed listen still gives first, holding the lease without a listener, so later copies
    // find no one to ask and report busy.
    if (listener) claim.listener = std::move(*listener);
    claim.outcome = Claim::Outcome::first;
    return claim;
}

} // namespace single_instance
