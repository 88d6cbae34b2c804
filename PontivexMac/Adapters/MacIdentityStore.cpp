/*
 * Opens and guards the keychain item that holds the identity document. open makes sure the store's
 * directory exists and is private before it builds a store. load and save each run under the
 * store's mutex and an exclusive lock on the lock file in that directory. They reach the item only
 * through read and the keychain's update or add. load hands out its last read again while the
 * keychain reports the same item version. save drops that kept copy before it compares the stored
 * bytes' digest with the caller's.
 */
#include "Adapters/MacIdentityStore.hpp"

#include <algorithm>

#include "Platform/Files.hpp"
#include "crypto.hpp"

namespace {

using StoreError = MacIdentityStore::StoreError;

} // namespace

std::filesystem::path MacIdentityStore::defaultDirectory() {
    return platform::dataHome() / "Tandemdesk" / "identity-v1";
}

px::Result<std::unique_ptr<MacIdentityStore>, MacIdentityStore::InitError>
MacIdentityStore::open(std::string nameSpace, std::optional<std::filesystem::path> directory,
                       std::optional<platform::Keychain> keychain) {
    std::filesystem::path folder = directory ? *directory : defaultDirectory();
    if (auto failed = platform::createPrivateDirectory(folder)) {
        // An existing non-directory (a symbolic link included) is refused like any other intruder.
        if (failed == std::errc::not_a_directory)
            return px::unexpected(InitError{StoreError::access()});
        return px::unexpected(InitError{failed});
    }
    auto status = platform::directoryStatus(folder);
    if (!status) return px::unexpected(InitError{status.error()});
    // Also checked for a directory that already existed, so one that is not private is refused
    // with access.
    if (!platform::isPrivate(*status)) return px::unexpected(InitError{StoreError::access()});
    platform::Keychain calls = keychain ? std::move(*keychain) : platform::liveKeychain();
    return std::unique_ptr<MacIdentityStore>(
        new MacIdentityStore(std::move(nameSpace), std::move(calls), std::move(folder)));
}

platform::KeychainQuery MacIdentityStore::itemQuery(std::string_view nameSpace) {
    // The item is named by the namespace and the fixed account, so stores with different
    // namespaces never share an item.
    return {std::string(nameSpace), std::string(kAccount)};
}

platform::KeychainQuery MacIdentityStore::query() const {
    return itemQuery(nameSpace_);
}

std::optional<std::uint64_t> MacIdentityStore::version() const {
    // Without a version callback this is always none, so load never keeps what it read.
    return keychain_.version ? keychain_.version(query()) : std::nullopt;
}

// The caller holds mutex_.
template <class Body> auto MacIdentityStore::fileLocked(Body&& body) -> decltype(body()) {
    files::Fd file = platform::openLockFile(directory_ / kLockFile);
    // Failing to open or lock the file is reported as access, not busy, even for a load under
    // AtOnce.
    if (!file.valid()) return px::unexpected(StoreError::access());
    // Nothing waits for another process: it holds the lock only for one load or save.
    if (!platform::tryLockExclusive(file.get())) return px::unexpected(StoreError::access());
    auto result = body();
    platform::unlock(file.get());
    return result;
}

px::Result<std::optional<px::SecretBytes>, StoreError> MacIdentityStore::read() {
    platform::KeychainRead found = keychain_.copy(query(), allowInteraction_);
    // A missing item counts as a successful load of nothing, which save matches only with no
    // expected digest.
    if (found.status == platform::errSecItemNotFound) return std::optional<px::SecretBytes>{};
    if (found.status != platform::errSecSuccess) {
        return px::unexpected(StoreError::unavailable(found.status));
    }
    // Missing data, or more than kMaxDocument (262144) bytes, is reported as unavailable with
    // status 0 because there is no keychain status to pass on.
    if (!found.data || found.data->size() > kMaxDocument) {
        return px::unexpected(StoreError::unavailable(0));
    }
    return std::optional<px::SecretBytes>(std::move(*found.data));
}

px::Result<std::optional<px::SecretBytes>, StoreError> MacIdentityStore::load() {
    const bool atOnce = AtOnce::active();
    std::unique_lock guard(mutex_, std::defer_lock);
    // Under AtOnce the mutex is only tried, so a load or save running on another thread makes this
    // fail with busy instead of waiting.
    if (!atOnce)
        guard.lock();
    else if (!guard.try_lock())
        return px::unexpected(StoreError::busy());
    // Taken before reading: a change while the read runs moves it, so that read is not kept.
    const std::optional<std::uint64_t> before = version();
    if (before && kept_ && kept_->version == *before) return kept_->document;
    // The kept copy is tried first, so an AtOnce load can still succeed while the keychain would
    // not answer at once.
    if (atOnce && !(keychain_.immediate && keychain_.immediate(query())))
        return px::unexpected(StoreError::busy());
    kept_.reset();
    auto loaded = fileLocked([&] { return read(); });
    // The copy is kept under the version taken before the read. If the item changed meanwhile, the
    // next load sees a different version and reads again.
    if (loaded && before) kept_ = Kept{*before, *loaded};
    return loaded;
}

px::Result<void, StoreError>
MacIdentityStore::save(std::optional<std::span<const std::uint8_t>> expected,
                       std::span<const std::uint8_t> data) {
    // Checked before any lock is taken; an oversized document is refused with access.
    if (data.size() > kMaxDocument) return px::unexpected(StoreError::access());
    std::lock_guard guard(mutex_);
    // Cleared first so that no load can hand out the old document once the item may change.
    kept_.reset();
    return fileLocked([&]() -> px::Result<void, StoreError> {
        auto current = read(); // a SecretBytes: the old bytes are wiped on every way out
        if (!current) return px::unexpected(current.error());
        if (current->has_value()) {
            crypto::Digest digest = crypto::sha256({(*current)->span()});
            // The four-iterator std::equal also compares lengths, so an expected value that is not
            // exactly 32 bytes never matches.
            if (!expected ||
                !std::equal(digest.begin(), digest.end(), expected->begin(), expected->end())) {
                return px::unexpected(StoreError::stale());
            }
        } else if (expected) {
            // Expecting a document where none exists is also stale. Under the file lock this means
            // two saves that expect no item cannot both add one.
            return px::unexpected(StoreError::stale());
        }
        // An existing item is updated in place; otherwise a new one is added with kLabel.
        std::int32_t status = current->has_value() ? keychain_.update(query(), data)
                                                   : keychain_.add(query(), kLabel, data);
        if (status != platform::errSecSuccess)
            return px::unexpected(StoreError::unavailable(status));
        return {};
    });
}
