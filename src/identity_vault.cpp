// The identity vault: every operation loads the stored document and uses it only once it is
// verified; writes go back whole through a compare-and-swap on the digest of what was loaded.
// The last verified document is kept, keyed by that digest, so unchanged bytes are not parsed
// and verified again.
#include "identity.hpp"

#include <limits>

namespace identity {

// ---- memory storage ----

px::Result<std::optional<px::SecretBytes>> MemoryStorage::load() {
    // Hands back a copy, so the caller owns and wipes its own bytes while the stored document
    // stays intact for later compare_exchange digests.
    std::lock_guard guard(mutex_);
    if (!document_) return std::optional<px::SecretBytes>{};
    return std::optional<px::SecretBytes>(*document_);
}

px::Status MemoryStorage::compare_exchange(const std::optional<Digest>& expected,
                                           std::span<const std::uint8_t> bytes) {
    std::lock_guard guard(mutex_);
    // With a digest, a document must be stored and hash to it; with none, nothing may be stored.
    // create_document relies on the second case: if two openers race, only the first store wins.
    const bool matches = expected ? document_ && hash(document_->span()) == *expected : !document_;
    if (!matches) return denied();
    document_ = px::SecretBytes(bytes); // the move assignment wipes the replaced bytes
    return {};
}

// Only an Active record counts; a Pending or Revoked record for the same peer gives none.
std::optional<Epoch> active_epoch(const Snapshot& snapshot, std::string_view peer) {
    for (const auto& r : snapshot.peers)
        if (r.device_id == peer && r.state == TrustState::Active) return r.epoch;
    return std::nullopt;
}

// ---- vault ----

Vault::Vault(std::string role, std::shared_ptr<VaultStorage> storage, Clock clock)
    : role_(std::move(role)), storage_(std::move(storage)), clock_(std::move(clock)) {}

namespace {

px::Result<px::SecretBytes> document_text(const Snapshot& snapshot) {
    auto text = write_snapshot(snapshot);
    // Rejects empty output and anything over kMaxDocument (262144 bytes), the same limit
    // verified() applies, so the vault never stores a document it would later refuse to load.
    if (!text || text->empty() || text->size() > kMaxDocument) return denied();
    return text;
}

// Generates a fresh key, issues its certificate and checks the result before storing it with an
// empty expectation, so it only ever creates the first document; losing a race to another creator
// is a failure, and open then denies.
px::Status create_document(VaultStorage& storage, std::string_view role, std::uint64_t now) {
    auto key = KeyPair::generate();
    if (!key) return denied();
    auto certificate = issue_certificate(*key, role, now);
    auto private_key = key->pkcs8();
    if (!certificate || !private_key) return denied();
    Snapshot snapshot;
    snapshot.identity.role = std::string(role);
    snapshot.identity.certificate = std::move(*certificate);
    snapshot.identity.private_key = std::move(*private_key);
    if (!validate_snapshot(snapshot, role)) return denied();
    auto text = document_text(snapshot);
    if (!text) return denied();
    if (!storage.compare_exchange(std::nullopt, text->span())) return denied();
    return {};
}

// Returns the first record with this id, or null; the pointer is valid only until `s.peers` is
// resized.
TrustRecord* find_peer(Snapshot& s, std::string_view peer) {
    for (auto& r : s.peers)
        if (r.device_id == peer) return &r;
    return nullptr;
}

bool ticket_matches(const Snapshot& s, const PairingTicket& ticket) {
    // Generation 0 never matches; revoke and end_pairing reset the document's generation to 0,
    // which voids every ticket handed out before.
    return ticket.generation != 0 && s.pairing_generation == ticket.generation &&
           s.busy_until == ticket.busy_until;
}

} // namespace

px::Result<std::shared_ptr<Vault>> Vault::open(std::shared_ptr<VaultStorage> storage,
                                               std::string_view role, Clock clock) {
    if (!valid_role(role) || !storage) return denied();
    auto vault = std::make_shared<Vault>(std::string(role), std::move(storage), std::move(clock));
    {
        // Only the presence of a document is looked at here; its contents are checked below by
        // verified().
        auto present = vault->storage_->load();
        if (!present) return denied();
        if (!present->has_value() &&
            !create_document(*vault->storage_, vault->role_, vault->current_time()))
            return denied();
    } // a present document is wiped here: only its presence counted
    if (!vault->verified()) return denied();
    // A freshly opened vault already holds a certificate with more than seven days left, or open
    // fails.
    if (!vault->renew(vault->current_time())) return denied();
    return vault;
}

namespace {

bool same_identity(const Credentials& a, const Credentials& b) {
    // The role is not compared here; two credentials are the same identity when both certificate
    // and private key bytes are equal.
    return a.certificate == b.certificate && a.private_key == b.private_key;
}

} // namespace

px::Result<Vault::Verified> Vault::verified() const {
    auto stored = storage_->load();
    if (!stored || !stored->has_value()) return denied();
    px::SecretBytes& bytes = **stored; // wiped when `stored` goes, on every path
    if (bytes.size() > kMaxDocument) return denied();
    // The digest is taken first because read_snapshot parses in place and alters the buffer, after
    // which hashing would give a different key.
    const Digest digest = hash(bytes.span()); // before the in-place reader touches the text
    {
        std::lock_guard guard(cache_lock_);
        // A cache hit returns the shared, already verified document without parsing; any change to
        // the stored bytes changes the digest and forces a full read.
        if (cache_ && cache_->digest == digest) return cache_;
    }
    auto loaded = std::make_shared<Loaded>();
    loaded->digest = digest;
    auto snapshot = read_snapshot(bytes.span());
    if (!snapshot) return denied();
    auto facts = checked(*snapshot);
    if (!facts) return denied();
    loaded->snapshot = std::move(*snapshot);
    loaded->device_id = std::move(facts->device_id);
    loaded->not_after = facts->not_after;
    return remember(std::move(loaded));
}

Vault::Verified Vault::remember(std::shared_ptr<Loaded> loaded) const {
    std::lock_guard guard(cache_lock_);
    // The first remembered document raises the identity generation from 0 to 1; a later one with a
    // new certificate (e.g. after a renewal) raises it to 2, while peer-only edits leave it
    // unchanged.
    if (!cache_ || !same_identity(cache_->snapshot.identity, loaded->snapshot.identity))
        ++identity_generation_;
    loaded->identity_generation = identity_generation_;
    cache_ = loaded; // the replaced document is wiped once its last reader lets it go
    return loaded;
}

px::Result<Vault::IdentityFacts> Vault::checked(const Snapshot& snapshot) const {
    IdentityFacts facts;
    Verified last;
    {
        std::lock_guard guard(cache_lock_);
        last = cache_;
    }
    // The identity checks depend on nothing but the credentials and the role, so bytes equal to
    // the last verified document's need no second look; the rest is checked every time.
    if (last && same_identity(last->snapshot.identity, snapshot.identity)) {
        facts = {last->device_id, last->not_after};
    } else {
        auto id = validate_identity(snapshot.identity, role_);
        if (!id) return denied();
        auto not_after = certificate_not_after(snapshot.identity.certificate);
        if (!not_after) return denied();
        facts = {std::move(*id), *not_after};
    }
    if (!validate_records(snapshot, role_, facts.device_id)) return denied();
    return facts;
}

px::Result<Vault::Loaded> Vault::load_verified() const {
    auto loaded = verified();
    if (!loaded) return denied();
    // Copies the shared, immutable document so that write() can edit the snapshot without touching
    // readers of the cache.
    return **loaded;
}

px::Status Vault::store(Snapshot& snapshot, const Digest& expected) {
    // Refuses to wrap the revision at 2^64-1, since a wrapped revision would repeat earlier values
    // such as pairing generations.
    if (snapshot.revision == std::numeric_limits<std::uint64_t>::max()) return denied();
    ++snapshot.revision;
    // The edited document is checked before it is written, so a change that breaks a rule is never
    // stored.
    auto facts = checked(snapshot);
    if (!facts) return denied();
    auto text = document_text(snapshot);
    if (!text) return denied();
    // Fails when another writer stored between load and here, because the stored digest no longer
    // equals `expected`; the edit is then dropped, not retried.
    if (!storage_->compare_exchange(expected, text->span())) return denied();
    // Moves only after a successful store; SessionLease compares against it to skip its cached
    // check.
    generation_.fetch_add(1);
    // The stored bytes are the text of this checked document (the reader gives back exactly what
    // the writer wrote), so it is kept under their digest; the next load still reads storage and
    // meets it only while nobody else has written since.
    auto loaded = std::make_shared<Loaded>();
    loaded->digest = hash(text->span());
    loaded->snapshot = std::move(snapshot);
    loaded->device_id = std::move(facts->device_id);
    loaded->not_after = facts->not_after;
    remember(std::move(loaded));
    return {};
}

// The write protocol: under the lock, load, let `change` check and edit, then store. An
// exception escaping a write poisons the vault's writes for good, as a panicked lock would.
template <class F> px::Status Vault::write(F&& change) {
    // The lock serialises this vault's own writers; writers elsewhere are still caught by the
    // compare-and-swap in store.
    std::lock_guard guard(lock_);
    if (poisoned_.load()) return denied();
    try {
        auto loaded = load_verified();
        if (!loaded) return denied();
        if (!change(loaded->snapshot, loaded->device_id)) return denied();
        return store(loaded->snapshot, loaded->digest);
    } catch (...) {
        poisoned_.store(true);
        throw;
    }
}

namespace {

bool renewal_due(const Vault::Loaded& loaded, std::uint64_t now) {
    // The first test comes first so that the subtraction below cannot underflow. Example:
    // not_after = now + 604800 is due, now + 604801 is not.
    return loaded.not_after <= now || loaded.not_after - now <= kRenewBeforeSeconds;
}

} // namespace

// Reads without the write lock to skip the common not-due case. The write keeps the stored private
// key and only reissues its certificate, so the device id stays the same.
px::Status Vault::renew(std::uint64_t now) {
    {
        auto loaded = verified();
        if (!loaded) return denied();
        if (!renewal_due(**loaded, now)) return {};
    }
    return write([&](Snapshot& s, const std::string&) -> px::Status {
        auto key = KeyPair::from_pkcs8(s.identity.private_key.span());
        if (!key) return denied();
        auto certificate = issue_certificate(*key, role_, now);
        if (!certificate) return denied();
        s.identity.certificate = std::move(*certificate);
        return {};
    });
}

px::Result<Vault::Verified> Vault::renewed() {
    const std::uint64_t now = current_time();
    auto loaded = verified();
    if (!loaded) return denied();
    // When due, renews and then reads again, so the caller gets the document with the new
    // certificate.
    if (!renewal_due(**loaded, now)) return loaded;
    if (!renew(now)) return denied();
    return verified();
}

px::Result<TlsIdentity> Vault::tls_identity() {
    auto loaded = renewed();
    if (!loaded) return denied();
    // Both the key and the certificate are copied out of the shared document; the key copy stays
    // in a wiping buffer.
    return TlsIdentity{(*loaded)->snapshot.identity.private_key,
                       (*loaded)->snapshot.identity.certificate};
}

// Denies both when the peer is unknown and when it has no Active record.
px::Result<Epoch> Vault::active_epoch(std::string_view peer) const {
    auto loaded = verified();
    if (!loaded) return denied();
    auto epoch = identity::active_epoch((*loaded)->snapshot, peer);
    if (!epoch) return denied();
    return *epoch;
}

px::Result<std::string> Vault::device_id() const {
    auto loaded = verified();
    if (!loaded) return denied();
    return (*loaded)->device_id;
}

px::Result<std::vector<TrustRecord>> Vault::peers() const {
    auto loaded = verified();
    if (!loaded) return denied();
    return (*loaded)->snapshot.peers;
}

px::Status Vault::revoke(std::string_view peer) {
    // Revoking gives the record a fresh random epoch, so a SessionLease bound to the old epoch
    // fails its next full check. It also clears the pairing window and generation, voiding any
    // outstanding ticket.
    return write([&](Snapshot& s, const std::string&) -> px::Status {
        TrustRecord* record = find_peer(s, peer);
        if (!record) return denied();
        auto epoch = random16();
        if (!epoch) return denied();
        record->state = TrustState::Revoked;
        record->epoch = *epoch;
        s.busy_until = 0;
        s.pairing_generation = 0;
        return {};
    });
}

// Counts each started attempt; a completed end_pairing resets the count. Example: failures 4
// becomes 5, which sets cooldown_until = now + 300, yet this attempt still goes ahead; calls
// before then are denied; the first call afterwards clears the cooldown and starts the count at 1.
px::Result<PairingTicket> Vault::begin_pairing(std::uint64_t now) {
    PairingTicket ticket;
    auto written = write([&](Snapshot& s, const std::string&) -> px::Status {
        // Also denies while a previous pairing window is still open.
        if (now < s.cooldown_until || now < s.busy_until) return denied();
        if (s.cooldown_until != 0) {
            s.cooldown_until = 0;
            s.failures = 1;
        } else {
            s.failures += 1;
            if (s.failures >= kMaxFailures) s.cooldown_until = now + kCooldownSeconds;
        }
        s.busy_until = now + kPairingWindowSeconds;
        // store() increments the revision before writing, so the stored revision equals this
        // generation, making it unique among stored documents.
        s.pairing_generation = s.revision + 1; // the revision this write stores
        ticket = {s.busy_until, s.pairing_generation};
        return {};
    });
    if (!written) return denied();
    return ticket;
}

px::Status Vault::prepare(std::string_view peer, const Epoch& epoch, const PairingTicket& ticket) {
    return write([&](Snapshot& s, const std::string& own) -> px::Status {
        // Besides the window, the peer id must be 64 characters long, pass valid_id and differ
        // from the own id; a record already present for this peer, whatever its state, is replaced
        // by a Pending one carrying the new epoch.
        if (ticket.generation == 0 || current_time() >= ticket.busy_until) return denied();
        if (peer.size() != kDeviceIdLength || !ticket_matches(s, ticket)) return denied();
        if (!valid_id(peer) || peer == own) return denied();
        TrustRecord record{std::string(peer), epoch, TrustState::Pending};
        if (TrustRecord* existing = find_peer(s, peer))
            *existing = std::move(record);
        else
            s.peers.push_back(std::move(record));
        return {};
    });
}

// Only a Pending record whose epoch equals the given one is promoted; a mismatched epoch or an
// already Active record denies.
px::Status Vault::activate(std::string_view peer, const Epoch& epoch, const PairingTicket& ticket) {
    return write([&](Snapshot& s, const std::string&) -> px::Status {
        if (ticket.generation == 0 || current_time() >= ticket.busy_until) return denied();
        if (!ticket_matches(s, ticket)) return denied();
        for (auto& r : s.peers) {
            if (r.device_id == peer && r.epoch == epoch && r.state == TrustState::Pending) {
                r.state = TrustState::Active;
                return {};
            }
        }
        return denied();
    });
}

// Unlike prepare and activate, no time check is made, and finding no matching record still
// succeeds; a matching record goes back to Pending whatever its state.
px::Status Vault::rollback_pairing(std::string_view peer, const Epoch& epoch,
                                   const PairingTicket& ticket) {
    return write([&](Snapshot& s, const std::string&) -> px::Status {
        if (!ticket_matches(s, ticket)) return denied();
        for (auto& r : s.peers) {
            if (r.device_id == peer && r.epoch == epoch) {
                r.state = TrustState::Pending;
                break;
            }
        }
        return {};
    });
}

// Closing the window with `completed` also clears the failure count and cooldown; without it the
// count from begin_pairing stays.
px::Status Vault::end_pairing(const PairingTicket& ticket, bool completed) {
    return write([&](Snapshot& s, const std::string&) -> px::Status {
        if (!ticket_matches(s, ticket)) return denied();
        s.busy_until = 0;
        s.pairing_generation = 0;
        if (completed) {
            s.failures = 0;
            s.cooldown_until = 0;
        }
        return {};
    });
}

// ---- session lease ----

SessionLease::SessionLease(std::string peer_id, std::string own_id, std::shared_ptr<Vault> vault,
                           const Epoch& epoch, std::uint64_t generation, Now now)
    : peer_id_(std::move(peer_id)), own_id_(std::move(own_id)), vault_(std::move(vault)),
      epoch_(epoch), now_(std::move(now)), checked_at_(this->now() - std::chrono::seconds(1)),
      checked_generation_(generation) {}

px::Result<std::unique_ptr<SessionLease>> SessionLease::create(std::shared_ptr<Vault> vault,
                                                               std::string peer_id, Now now) {
    if (!vault) return denied();
    // The generation is read before the document, so a write landing in between leaves the lease
    // with an old generation and forces a full check on its first use.
    const std::uint64_t generation = vault->generation();
    auto loaded = vault->verified();
    if (!loaded) return denied();
    auto epoch = active_epoch((*loaded)->snapshot, peer_id);
    if (!epoch) return denied();
    return std::make_unique<SessionLease>(std::move(peer_id), (*loaded)->device_id,
                                          std::move(vault), *epoch, generation, std::move(now));
}

// Skips the vault for 250 ms while no write has happened through this vault. The constructor sets
// the last check one second back, so the first call always does the full check.
px::Status SessionLease::check() {
    const Instant t = now();
    std::lock_guard guard(mutex_);
    if (poisoned_ || !valid_) return denied();
    const std::uint64_t g = vault_->generation();
    // Clamps to zero if the injected clock goes backwards, which then counts as within the cache
    // time.
    const auto elapsed = t > checked_at_ ? t - checked_at_ : Instant::duration::zero();
    if (elapsed < kLeaseCacheTime && checked_generation_ == g) return {};

    bool holds = false;
    try {
        auto loaded = vault_->verified();
        // Holds only if the vault still reports the same own id and an Active record for this peer
        // with the same epoch; a failed load also counts as not holding.
        if (loaded && (*loaded)->device_id == own_id_) {
            for (const auto& r : (*loaded)->snapshot.peers) {
                if (r.device_id == peer_id_ && r.epoch == epoch_ && r.state == TrustState::Active) {
                    holds = true;
                    break;
                }
            }
        }
    } catch (...) {
        poisoned_ = true;
        throw;
    }
    checked_at_ = t;
    checked_generation_ = g;
    if (!holds) {
        // The failure is permanent: later calls deny at once without reading the vault.
        valid_ = false;
        return denied();
    }
    return {};
}

} // namespace identity
