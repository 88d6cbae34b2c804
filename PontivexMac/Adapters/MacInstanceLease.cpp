/*
 * Takes an exclusive lock on one file per name in a private directory, and keeps the open
 * descriptor as the lease until destruction unlocks it. Failures come back as the directory's
 * system error, or as unavailable (bad name, unopenable file) or occupied (another holder).
 */
#include "Adapters/MacInstanceLease.hpp"

std::filesystem::path MacInstanceLease::defaultDirectory() {
    return platform::dataHome() / "Tandemdesk" / "runtime";
}

px::Result<std::unique_ptr<MacInstanceLease>, MacInstanceLease::InitError>
MacInstanceLease::acquire(std::string_view name, std::optional<std::filesystem::path> directory) {
    std::filesystem::path folder = directory ? *directory : defaultDirectory();
    if (auto failed = platform::createPrivateDirectory(folder)) {
        return px::unexpected(InitError{failed});
    }
    // The name becomes one file name in the directory, never a path of its own.
    if (name.empty() || name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos ||
        name == "." || name == "..") {
        return px::unexpected(InitError{LeaseError::unavailable});
    }
    std::filesystem::path file = folder / (std::string(name) + std::string(kLockSuffix));
    files::Fd descriptor = platform::openLockFile(file);
    if (!descriptor.valid()) return px::unexpected(InitError{LeaseError::unavailable});
    // The lock is tried, not waited for: while another descriptor holds it, this returns occupied
    // at once.
    if (!platform::tryLockExclusive(descriptor.get())) {
        return px::unexpected(InitError{LeaseError::occupied});
    }
    return std::unique_ptr<MacInstanceLease>(new MacInstanceLease(std::move(descriptor)));
}

MacInstanceLease::~MacInstanceLease() {
    if (descriptor_.valid()) platform::unlock(descriptor_.get());
}
