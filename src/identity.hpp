// Device identity and trust: the self-issued TLS identity, the trust records of paired peers and
// the pairing throttle, kept in one vault document that the host stores for us.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "secret.hpp"

namespace identity {

inline constexpr std::string_view kRoleMac = "mac";
inline constexpr std::string_view kRoleWindows = "windows";
// The role certificate DNS names: role, '.', this label, ".local". Shared by the device
// certificate and the paired transport's server name.
inline constexpr std::string_view kCertificateLabel = "pontivex";
inline constexpr std::string_view kMacDnsName = "mac.pontivex.local";
inline constexpr std::string_view kWindowsDnsName = "windows.pontivex.local";

inline constexpr std::size_t kMaxDocument = 262144;
inline constexpr std::size_t kMaxPeers = 64;
inline constexpr std::uint32_t kDocumentVersion = 1;
inline constexpr std::uint32_t kMaxFailures = 5;
inline constexpr std::uint64_t kCooldownSeconds = 300;
inline constexpr std::uint64_t kPairingWindowSeconds = 120;
inline constexpr std::uint64_t kRenewBeforeSeconds = 604800;        // 7 days
inline constexpr std::uint64_t kCertificateBackdate = 300;          // not-before = now - this
inline constexpr std::uint64_t kCertificateLifetime = 2592000;      // 30 days
inline constexpr std::uint64_t kLastCertificateTime = 253402300799; // 9999-12-31 23:59:59
inline constexpr std::chrono::milliseconds kLeaseCacheTime{250};
inline constexpr std::size_t kDeviceIdLength = 64;

using Epoch = std::array<std::uint8_t, 16>;
using Digest = std::array<std::uint8_t, 32>; // SHA-256

enum class TrustState : std::uint8_t { Pending, Active, Revoked };

struct TrustRecord {
    std::string device_id;
    Epoch epoch{};
    TrustState state = TrustState::Pending;
    bool operator==(const TrustRecord&) const = default;
};

// The private key is a wiping buffer; the certificate is public.
struct Credentials {
    std::string role;
    std::vector<std::uint8_t> certificate;
    px::SecretBytes private_key;
};

struct Snapshot {
    std::uint32_t version = kDocumentVersion;
    std::uint64_t revision = 1;
    Credentials identity;
    std::vector<TrustRecord> peers;
    std::uint32_t failures = 0;
    std::uint64_t cooldown_until = 0;
    std::uint64_t busy_until = 0;
    std::uint64_t pairing_generation = 0;
};

// The module's single error. Causes are dropped on purpose: callers see only this.
px::Unexpected<px::Error> denied();
inline bool is_denied(const px::Error& e) {
    return e.kind == px::ErrorKind::PermissionDenied &&
           e.text == "identity or trust operation rejected";
}

Digest hash(std::span<const std::uint8_t> bytes);
std::uint64_t now();
bool valid_id(std::string_view text);
px::Result<std::array<std::uint8_t, 16>> random16();
px::Result<std::array<std::uint8_t, 32>> random32();

// The role's certificate DNS name; empty for anything but "mac" and "windows".
std::string_view role_dns_name(std::string_view role);
inline bool valid_role(std::string_view role) {
    return !role_dns_name(role).empty();
}

// An ECDSA P-256 key pair: an OpenSSL key and its private scalar, which this type keeps in a
// wiping buffer so that the PKCS#8 form is written without OpenSSL's (unwiped) encoder buffers.
class KeyPair {
public:
    static px::Result<KeyPair> generate();
    static px::Result<KeyPair> from_pkcs8(std::span<const std::uint8_t> der);
    // PrivateKeyInfo { 0, ecPublicKey/prime256v1, ECPrivateKey { 1, scalar, [1] public point } }
    px::Result<px::SecretBytes> pkcs8() const;
    // SHA-256 of the public key's SubjectPublicKeyInfo DER, printed as a device id.
    px::Result<std::string> device_id() const;
    void* native() const { return key_.get(); } // EVP_PKEY*

private:
    static px::Result<KeyPair> from_scalar(const std::uint8_t* scalar); // 32 bytes, big-endian

    struct Free {
        void operator()(void* key) const noexcept;
    };
    std::unique_ptr<void, Free> key_;
    px::SecretBytes scalar_;
};

px::Result<std::string> certificate_id(std::span<const std::uint8_t> der);
// The same id of a certificate that is known to decode whole (the caller or the TLS library has
// decoded it), read from its DER without decoding the key again.
px::Result<std::string> decoded_certificate_id(std::span<const std::uint8_t> der);
// Not-after of a DER certificate in Unix seconds.
px::Result<std::uint64_t> certificate_not_after(std::span<const std::uint8_t> der);
px::Result<std::vector<std::uint8_t>> issue_certificate(const KeyPair& key, std::string_view role,
                                                        std::uint64_t now);
px::Status validate_snapshot(const Snapshot& snapshot, std::string_view role);
// The epoch of the peer's active trust record; none when the peer has no active record.
std::optional<Epoch> active_epoch(const Snapshot& snapshot, std::string_view peer);
// As validate_snapshot, answering the own device id it computed on the way.
px::Result<std::string> validate_snapshot_id(const Snapshot& snapshot, std::string_view role);
// The two halves of that check. The identity's: the key, the certificate and that they belong
// together, answering the own id; a pure function of the credentials and the role.
px::Result<std::string> validate_identity(const Credentials& identity, std::string_view role);
// The rest of the document, given the own id of its (checked) identity.
px::Status validate_records(const Snapshot& snapshot, std::string_view role, std::string_view own);

// Document text. The reader parses in place, so the caller's buffer (which it wipes) holds the
// only copy of the text; the writer's output is a wiping buffer.
px::Result<Snapshot> read_snapshot(std::span<std::uint8_t> text);
px::Result<px::SecretBytes> write_snapshot(const Snapshot& snapshot);
// The peer objects of the document as one compact JSON array.
std::string write_peers(std::span<const TrustRecord> peers);

// ---- storage ----

class VaultStorage {
public:
    virtual ~VaultStorage() = default;
    // The stored document, none when nothing is stored, or the module error.
    virtual px::Result<std::optional<px::SecretBytes>> load() = 0;
    // Replaces the document only when `expected` is the digest of what is stored (or absent and
    // nothing is stored), atomically with respect to every other writer.
    virtual px::Status compare_exchange(const std::optional<Digest>& expected,
                                        std::span<const std::uint8_t> bytes) = 0;
};

class MemoryStorage final : public VaultStorage {
public:
    px::Result<std::optional<px::SecretBytes>> load() override;
    px::Status compare_exchange(const std::optional<Digest>& expected,
                                std::span<const std::uint8_t> bytes) override;

private:
    std::mutex mutex_;
    std::optional<px::SecretBytes> document_;
};

// ---- vault ----

struct PairingTicket {
    std::uint64_t busy_until = 0;
    std::uint64_t generation = 0;
};

struct TlsIdentity {
    px::SecretBytes private_key; // PKCS#8 DER
    std::vector<std::uint8_t> certificate;
};

class Vault {
public:
    using Clock = std::function<std::uint64_t()>; // Unix seconds

    struct Loaded {
        Snapshot snapshot;
        Digest digest{};
        std::string device_id;       // the own id, computed while validating
        std::uint64_t not_after = 0; // of the own certificate, in Unix seconds
        // Changes whenever the own certificate or key does (a renewal, a replaced document), so
        // that whatever was built from the identity knows when to build it again.
        std::uint64_t identity_generation = 0;
    };
    using Verified = std::shared_ptr<const Loaded>;

    // The clock serves every time rule that reads the current time itself; empty means now().
    static px::Result<std::shared_ptr<Vault>> open(std::shared_ptr<VaultStorage> storage,
                                                   std::string_view role, Clock clock = {});

    // The stored document, verified. Storage is read on every call, so a changed or replaced
    // document counts at once; only parsing and verifying are skipped while the digest of the
    // stored bytes matches the last document verified.
    px::Result<Verified> verified() const;
    // A copy of verified() that the caller may edit.
    px::Result<Loaded> load_verified() const;
    px::Status renew(std::uint64_t now);
    // The verified document after renewing the certificate when due.
    px::Result<Verified> renewed();
    px::Result<TlsIdentity> tls_identity();
    px::Result<Epoch> active_epoch(std::string_view peer) const;
    px::Result<std::string> device_id() const;
    px::Result<std::vector<TrustRecord>> peers() const;
    px::Status revoke(std::string_view peer);
    px::Result<PairingTicket> begin_pairing(std::uint64_t now);
    px::Status prepare(std::string_view peer, const Epoch& epoch, const PairingTicket& ticket);
    px::Status activate(std::string_view peer, const Epoch& epoch, const PairingTicket& ticket);
    px::Status rollback_pairing(std::string_view peer, const Epoch& epoch,
                                const PairingTicket& ticket);
    px::Status end_pairing(const PairingTicket& ticket, bool completed);

    const std::string& role() const { return role_; }
    std::uint64_t generation() const { return generation_.load(); }
    std::uint64_t current_time() const { return clock_ ? clock_() : identity::now(); }

    Vault(std::string role, std::shared_ptr<VaultStorage> storage, Clock clock);

private:
    struct IdentityFacts {
        std::string device_id;
        std::uint64_t not_after = 0;
    };
    // The whole document check, answering what its identity told.
    px::Result<IdentityFacts> checked(const Snapshot& snapshot) const;
    // Keeps a verified document as the last one, moving the identity generation when its
    // credentials differ from the one kept before.
    Verified remember(std::shared_ptr<Loaded> loaded) const;
    template <class F> px::Status write(F&& change);
    // Checks and stores the document (moved from once stored).
    px::Status store(Snapshot& snapshot, const Digest& expected);

    std::string role_;
    std::shared_ptr<VaultStorage> storage_;
    std::mutex lock_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> poisoned_{false};
    Clock clock_;
    // The last document verified; its secrets live in wiping buffers, wiped when it is replaced
    // or the vault goes.
    mutable std::mutex cache_lock_;
    mutable Verified cache_;
    mutable std::uint64_t identity_generation_ = 0;
};

// Binds one live session to (own id, peer id, the peer's epoch) and answers before every use
// whether that still holds. Once a check fails, the lease stays invalid.
class SessionLease {
public:
    using Instant = std::chrono::steady_clock::time_point;
    // Where the lease reads the time for its cache; empty: the steady clock.
    using Now = std::function<Instant()>;

    static px::Result<std::unique_ptr<SessionLease>> create(std::shared_ptr<Vault> vault,
                                                            std::string peer_id, Now now = {});
    px::Status check();

    const std::string& peer_id() const { return peer_id_; }
    const std::string& own_id() const { return own_id_; }
    const Epoch& epoch() const { return epoch_; }
    const std::shared_ptr<Vault>& vault() const { return vault_; }

    SessionLease(std::string peer_id, std::string own_id, std::shared_ptr<Vault> vault,
                 const Epoch& epoch, std::uint64_t generation, Now now = {});

private:
    Instant now() const { return now_ ? now_() : std::chrono::steady_clock::now(); }

    std::string peer_id_;
    std::string own_id_;
    std::shared_ptr<Vault> vault_;
    Epoch epoch_{};
    Now now_;
    std::mutex mutex_;
    Instant checked_at_;
    std::uint64_t checked_generation_ = 0;
    bool valid_ = true;
    bool poisoned_ = false;
};

} // namespace identity
