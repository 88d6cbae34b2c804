// The vault document's text: compact JSON with keys in declaration order, byte strings as arrays
// of numbers. Reading is strict about types and repeated keys and skips keys it does not know.
#include "identity.hpp"
#include "json.hpp"

namespace identity {
namespace {

// Index order must match the TrustState enumerators (Pending, Active, Revoked): read_state casts a
// found index back to the enum and peer_value indexes this array by the enum, so reordering either
// side silently swaps states.
constexpr std::string_view kStateNames[] = {"pending", "active", "revoked"};

// Gives none both when the key is absent and when the member's integer<T> gives none, so callers
// cannot tell a missing field from a mistyped one; either way the document is denied.
template <class T>
std::optional<T> integer_member(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    return v ? v->integer<T>() : std::nullopt;
}

std::optional<std::string_view> string_member(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    return v ? v->string() : std::nullopt;
}

// Appends the bytes of a JSON array of 0..255 to out; false for anything else.
template <class Out> bool read_bytes(const json::Value* v, Out& out) {
    // An absent member fails like a non-array, while an empty array succeeds and appends nothing;
    // each item must read as a uint8_t, so 256 or -1 fails. On failure `out` may hold a partial
    // prefix, which callers drop with the rejected snapshot.
    if (!v || !v->is_array()) return false;
    for (const json::Value& item : v->items()) {
        auto byte = item.integer<std::uint8_t>();
        if (!byte) return false;
        out.push_back(*byte);
    }
    return true;
}

// Linear search over the three names; any other text, including a different letter case, gives
// none and rejects the whole document.
std::optional<TrustState> read_state(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kStateNames); ++i)
        if (text == kStateNames[i]) return static_cast<TrustState>(i);
    return std::nullopt;
}

std::optional<TrustRecord> read_peer(const json::Value& v) {
    if (!v.is_object()) return std::nullopt;
    auto id = string_member(v, "device_id");
    auto state_text = string_member(v, "state");
    const json::Value* epoch = v.find("epoch");
    // The length check runs before reading so that exactly 16 items are accepted, e.g. a 15- or
    // 17-item epoch is rejected; read_bytes then rejects non-byte items.
    if (!id || !state_text || !epoch || epoch->items().size() != std::tuple_size_v<Epoch>)
        return std::nullopt;
    auto state = read_state(*state_text);
    if (!state) return std::nullopt;
    TrustRecord record{std::string(*id), {}, *state};
    std::vector<std::uint8_t> bytes;
    if (!read_bytes(epoch, bytes)) return std::nullopt;
    // `bytes` holds exactly 16 values here: one per item of a 16-item array, or read_bytes would
    // have failed.
    std::copy(bytes.begin(), bytes.end(), record.epoch.begin());
    return record;
}

// Collects into a wiping buffer reserved up front, so no unwiped copy of the key is left behind.
struct SecretSink {
    px::SecretBytes& bytes;
    // Gives read_bytes the push_back it needs, appending one byte at a time to the wiping buffer.
    void push_back(std::uint8_t b) { bytes.append(std::span<const std::uint8_t>(&b, 1)); }
};

// Each byte becomes a JSON integer, e.g. bytes {1, 255} become [1,255].
json::Value bytes_value(std::span<const std::uint8_t> bytes) {
    json::Value array = json::Value::array();
    array.reserve(bytes.size());
    for (const std::uint8_t b : bytes)
        array.push(json::Value::integer(b));
    return array;
}

json::Value peer_value(const TrustRecord& r) {
    json::Value o = json::Value::object();
    o.reserve(3);
    // Written in the order device_id, epoch, state; read_peer looks members up by key, so it does
    // not depend on this order.
    o.add("device_id", json::Value::string(r.device_id))
        .add("epoch", bytes_value(r.epoch))
        .add("state", json::Value::string(kStateNames[static_cast<std::size_t>(r.state)]));
    return o;
}

json::Value peers_value(std::span<const TrustRecord> peers) {
    json::Value array = json::Value::array();
    array.reserve(peers.size());
    for (const auto& r : peers)
        array.push(peer_value(r));
    return array;
}

} // namespace

// The parse is in situ, so the JSON values refer into `text`, which is why the caller's buffer
// must outlive the parse. Every required member that is missing or mistyped ends in the one
// denied() error.
px::Result<Snapshot> read_snapshot(std::span<std::uint8_t> text) {
    auto doc =
        json::parse_in_situ({reinterpret_cast<char*>(text.data()), text.size()}, kMaxDocument);
    if (!doc || !doc->is_object()) return denied();

    Snapshot s;
    auto version = integer_member<std::uint32_t>(*doc, "version");
    auto revision = integer_member<std::uint64_t>(*doc, "revision");
    auto failures = integer_member<std::uint32_t>(*doc, "failures");
    auto cooldown = integer_member<std::uint64_t>(*doc, "cooldown_until");
    auto busy = integer_member<std::uint64_t>(*doc, "busy_until");
    if (!version || !revision || !failures || !cooldown || !busy) return denied();
    s.version = *version;
    s.revision = *revision;
    s.failures = *failures;
    s.cooldown_until = *cooldown;
    s.busy_until = *busy;
    // pairing_generation may be absent, leaving 0, but when present it must be an integer like the
    // rest.
    if (doc->find("pairing_generation")) {
        auto generation = integer_member<std::uint64_t>(*doc, "pairing_generation");
        if (!generation) return denied();
        s.pairing_generation = *generation;
    }

    const json::Value* id = doc->find("identity");
    if (!id || !id->is_object()) return denied();
    auto role = string_member(*id, "role");
    if (!role) return denied();
    s.identity.role = std::string(*role);
    if (!read_bytes(id->find("certificate"), s.identity.certificate)) return denied();
    const json::Value* key = id->find("private_key");
    if (!key) return denied();
    // Reserving the full size first means appends never reallocate, so no unwiped intermediate
    // copy of the key bytes is left in freed memory.
    s.identity.private_key.reserve(key->items().size());
    SecretSink sink{s.identity.private_key};
    if (!read_bytes(key, sink)) return denied();

    const json::Value* peers = doc->find("peers");
    if (!peers || !peers->is_array()) return denied();
    s.peers.reserve(peers->items().size());
    for (const json::Value& item : peers->items()) {
        auto record = read_peer(item);
        if (!record) return denied();
        s.peers.push_back(std::move(*record));
    }
    return s;
}

// Writes all eight top-level keys, pairing_generation included, so every document this writer
// produces also satisfies the reader's required members.
px::Result<px::SecretBytes> write_snapshot(const Snapshot& s) {
    json::Value identity = json::Value::object();
    identity.reserve(3);
    identity.add("role", json::Value::string(s.identity.role))
        .add("certificate", bytes_value(s.identity.certificate))
        .add("private_key", bytes_value(s.identity.private_key.span()));

    json::Value doc = json::Value::object();
    doc.reserve(8);
    doc.add("version", json::Value::integer(s.version))
        .add("revision", json::Value::integer(s.revision))
        .add("identity", std::move(identity))
        .add("peers", peers_value(s.peers))
        .add("failures", json::Value::integer(s.failures))
        .add("cooldown_until", json::Value::integer(s.cooldown_until))
        .add("busy_until", json::Value::integer(s.busy_until))
        .add("pairing_generation", json::Value::integer(s.pairing_generation));
    // The whole text, key bytes included, comes back in a wiping buffer rather than a plain
    // string.
    return json::write_secret(doc, json::Form::Compact);
}

std::string write_peers(std::span<const TrustRecord> peers) {
    return json::write(peers_value(peers), json::Form::Compact);
}

} // namespace identity
