/*
 * Frames pairing messages as a compact JSON body (version, operation, stage, data) behind a fixed
 * 34-byte big-endian header, and on decode checks that the header's stream id and stage repeat the
 * body's. PairControl bounds one run: the 120-second window and a cancellation shared through its
 * connect attempt and an eventfd, with cancel and finish racing under one mutex so that only one
 * of them takes effect. The rest serves code-entry pairing: six-digit codes by rejection sampling,
 * the SPAKE2 password and identity strings, the HKDF confirmation key, the SHA-256 transcript, and
 * the HMAC proof of each stage.
 */
#include "pairing.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "json.hpp"
#include "text.hpp"

namespace pairing {
namespace {

// Header layout, 34 bytes in all: magic at 0 to 3, frame version at 4 to 5, type at 6 to 7, stream
// id at 8 to 15, stage at 16 to 23, eight zero bytes at 24 to 31, and body length at 32 to 33.
constexpr std::uint8_t kMagic[4] = {'P', 'T', 'V', 'X'};
constexpr std::uint16_t kFrameVersion = 1;

// Writes the low `bytes` bytes of v, most significant first; put_be(out, 0x0102, 2) appends 0x01,
// 0x02.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The reverse of put_be with no bounds check, so callers first make sure `in` holds offset + bytes
// bytes.
std::uint64_t get_be(Bytes in, std::size_t offset, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | in[offset + i];
    return v;
}

// Bytes 0 to 7 of the operation id, read as the frame's stream id.
std::uint64_t stream_id_of(const Operation& operation) {
    // Only the first half of the 16-byte operation goes into the header; decode compares it
    // against the body's operation.
    return get_be(operation, 0, 8);
}

// Each byte becomes a JSON integer, so {1, 255} is written as [1,255].
json::Value byte_array(Bytes bytes) {
    auto a = json::Value::array();
    a.reserve(bytes.size());
    for (auto b : bytes)
        a.push(json::Value::integer(b));
    return a;
}

// An array of numbers 0 to 255; none for anything else.
std::optional<std::vector<std::uint8_t>> byte_array(const json::Value* v) {
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(v->items().size());
    for (const auto& item : v->items()) {
        auto b = item.integer<std::uint8_t>();
        if (!b) return std::nullopt;
        out.push_back(*b);
    }
    return out;
}

template <class T>
std::optional<T> integer_member(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    // A missing key and a value that does not fit T both give none.
    return v ? v->integer<T>() : std::nullopt;
}

} // namespace

bool Message::valid() const noexcept {
    // The version picks the highest allowed stage; any other version is invalid.
    std::uint8_t last_stage = 0;
    if (version == kCodeEntryVersion)
        last_stage = kCodeEntryLastStage;
    else if (version == kComparisonVersion)
        last_stage = kComparisonLastStage;
    else
        return false;
    if (stage < 1 || stage > last_stage) return false;
    // An all-zero operation id is refused.
    if (std::all_of(operation.begin(), operation.end(), [](std::uint8_t b) { return b == 0; }))
        return false;
    // Only stages 1 and 2 of code entry carry 33 bytes; every other stage carries exactly 32.
    const bool key_exchange = version == kCodeEntryVersion && (stage == 1 || stage == 2);
    return data.size() == (key_exchange ? kKeyExchangeDataSize : kStageDataSize);
}

px::Result<std::vector<std::uint8_t>> Message::encode(const Message& message) {
    if (!message.valid()) return rejected();
    auto body = json::Value::object();
    body.add("version", json::Value::integer(message.version))
        .add("operation", byte_array(message.operation))
        .add("stage", json::Value::integer(message.stage))
        .add("data", byte_array(message.data));
    const std::string text = json::write(body, json::Form::Compact);
    // The cap keeps the length inside the header's two-byte field, and inside what decode accepts.
    if (text.size() > kMaxBody) return rejected();

    std::vector<std::uint8_t> frame;
    frame.reserve(kHeaderSize + text.size());
    frame.insert(frame.end(), std::begin(kMagic), std::end(kMagic));
    put_be(frame, kFrameVersion, 2);
    put_be(frame, kFrameType, 2);
    put_be(frame, stream_id_of(message.operation), 8);
    put_be(frame, message.stage, 8);
    // Bytes 24 to 31 are always zero; body_length refuses any other value.
    put_be(frame, 0, 8);
    put_be(frame, text.size(), 2);
    frame.insert(frame.end(), text.begin(), text.end());
    return frame;
}

px::Result<std::size_t> body_length(Bytes header) {
    // The size test comes first, so every get_be below reads inside the header.
    if (header.size() < kHeaderSize || std::memcmp(header.data(), kMagic, sizeof kMagic) != 0 ||
        get_be(header, 4, 2) != kFrameVersion || get_be(header, 6, 2) != kFrameType ||
        get_be(header, 24, 8) != 0)
        return rejected();
    const std::size_t length = get_be(header, 32, 2);
    if (length > kMaxBody) return rejected();
    return length;
}

px::Result<Message> Message::decode(Bytes frame) {
    if (frame.size() < kHeaderSize || frame.size() > kMaxFrame) return rejected();
    auto length = body_length(frame);
    // The frame has to be exactly header plus announced body: trailing or missing bytes are
    // refused.
    if (!length || frame.size() != kHeaderSize + *length) return rejected();
    const auto body = frame.subspan(kHeaderSize);
    auto doc = json::parse({reinterpret_cast<const char*>(body.data()), body.size()}, kMaxBody);
    if (!doc || !doc->is_object()) return rejected();

    Message m;
    auto version = integer_member<std::uint16_t>(*doc, "version");
    auto stage = integer_member<std::uint8_t>(*doc, "stage");
    auto operation = byte_array(doc->find("operation"));
    auto data = byte_array(doc->find("data"));
    // The operation must have exactly 16 entries; the data length is checked afterwards by
    // valid().
    if (!version || !stage || !operation || operation->size() != kOperationSize || !data)
        return rejected();
    m.version = *version;
    m.stage = *stage;
    std::copy(operation->begin(), operation->end(), m.operation.begin());
    m.data = std::move(*data);
    if (!m.valid()) return rejected();
    // The header copies of stream id and stage must agree with the body, so a frame cannot
    // announce one stage and carry another.
    if (get_be(frame, 8, 8) != stream_id_of(m.operation) || get_be(frame, 16, 8) != m.stage)
        return rejected();
    return m;
}

std::uint64_t seconds_left(std::uint64_t deadline, std::uint64_t now) noexcept {
    // deadline 10 and now 4 give 6; now 10 or later gives 1, so a caller never gets a zero
    // time-out.
    return deadline > now ? std::max<std::uint64_t>(deadline - now, 1) : 1;
}

// Without a clock, steady_clock::now is used; started_ is declared after clock_, so it is read
// from the clock already chosen. When eventfd fails the descriptor is -1.
PairControl::PairControl(Clock clock)
    : attempt_(std::make_shared<network::ConnectAttempt>()),
      clock_(clock ? std::move(clock) : Clock(std::chrono::steady_clock::now)), started_(clock_()),
      cancel_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

std::shared_ptr<PairControl> PairControl::create(Clock clock) {
    return std::make_shared<PairControl>(std::move(clock));
}

bool PairControl::window_over() const {
    return clock_() - started_ >= kWindow;
}

std::chrono::milliseconds PairControl::window_left() const {
    // Rounds up, so 0.4 ms left reads as 1 ms, and it is clamped at 0 once the window has passed.
    const auto left = kWindow - (clock_() - started_);
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(left),
                    std::chrono::milliseconds{0});
}

px::Status PairControl::check() {
    // Once the window has passed this cancels, unless the run is already finished, in which case
    // cancel does nothing and the check succeeds.
    if (window_over()) cancel();
    if (attempt_->cancelled()) return rejected();
    return {};
}

px::Status PairControl::finish() {
    std::lock_guard lock(mutex_);
    // finish and cancel both take mutex_, so a run is either finished or cancelled, never both.
    if (cancelled_ || window_over()) return rejected();
    // An attempt cancelled directly, not through this control, reports Interrupted rather than the
    // rejection error.
    if (attempt_->cancelled()) return px::fail(px::ErrorKind::Interrupted, "");
    finished_ = true;
    return {};
}

bool PairControl::cancel() {
    std::lock_guard lock(mutex_);
    if (finished_) return false;
    cancelled_ = true;
    attempt_->cancel();
    if (cancel_fd_) {
        const std::uint64_t one = 1;
        // Adding 1 to the eventfd counter makes it readable, which wakes any poll on
        // cancel_descriptor(); a failed write is ignored.
        [[maybe_unused]] auto n = ::write(cancel_fd_.get(), &one, sizeof one);
    }
    return true;
}

Digest proof(const Key& key, const Digest& transcript, std::uint8_t stage) {
    const std::uint8_t stage_byte[1] = {stage};
    // The HMAC input is the 32-byte transcript followed by a single stage byte.
    auto tag = crypto::hmac_sha256(key.span(), {transcript, stage_byte});
    // HMAC over fixed sizes fails only when OpenSSL cannot allocate.
    if (!tag) throw std::bad_alloc();
    return *tag;
}

px::Status verify(const Key& key, const Digest& transcript, std::uint8_t stage, Bytes received) {
    // The proof is computed again from the key and transcript and compared with crypto::equal.
    const Digest expected = proof(key, transcript, stage);
    if (!crypto::equal(expected, received)) return rejected();
    return {};
}

px::Result<px::SecretBytes> new_code(const std::function<px::Result<std::uint32_t>()>& draw) {
    for (;;) {
        auto v = draw();
        if (!v) return rejected();
        // 4,294,000,000 is 4294 times 1,000,000, so draws below it give every remainder equally
        // often. Draws above it (about 0.02% of them) are drawn again.
        if (*v >= kCodeDrawBound) continue;
        char text[kCodeDigits + 1];
        // The draw 123456789 gives "456789"; the draw 5 gives "000005".
        std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(*v % 1'000'000u));
        px::SecretBytes code{std::string_view(text, kCodeDigits)};
        // The digits are wiped from the stack once copied into the secret.
        px::wipe(text, sizeof text);
        return code;
    }
}

px::Result<px::SecretBytes> new_code() {
    return new_code([]() -> px::Result<std::uint32_t> {
        std::uint8_t b[4];
        // The outer overload turns this error, like any failed draw, into the rejection error.
        if (!crypto::random_bytes(b)) return px::fail(px::ErrorKind::Other, "random source failed");
        // The four random bytes are read big-endian into one 32-bit draw.
        const std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                (std::uint32_t{b[2]} << 8) | b[3];
        px::wipe(b, sizeof b);
        return v;
    });
}

px::Result<px::SecretBytes> password(std::string_view code) {
    if (code.size() != kCodeDigits) return rejected();
    // Any non-digit, such as the "a" in "12345a", rejects the code.
    for (char c : code)
        if (c < '0' || c > '9') return rejected();
    return px::SecretBytes{code};
}

std::pair<std::string, std::string>
identities(std::string_view initiator_id, std::string_view responder_id, const Exporter& exporter) {
    // The initiator takes the "mac=" place whatever platform it runs on.
    std::string base = "Tandemdesk/PAIRING_V1/mac=";
    base += initiator_id;
    base += "/windows=";
    base += responder_id;
    base += "/tls=";
    base += text::hex(exporter);
    // The two identities differ only in their "A/" or "B/" prefix, so both sides need the same
    // initiator and responder ids, in the same order, and the same exporter.
    return {"A/" + base, "B/" + base};
}

px::Result<Key> confirmation_key(px::SecretBytes& spake_key, const Exporter& exporter) {
    Key key(crypto::kSha256Size);
    // The key is derived from the exporter, the SPAKE2 key and the key-confirmation label, and
    // fills all 32 bytes.
    auto derived = crypto::hkdf_sha256(exporter, spake_key.span(),
                                       crypto::bytes(kKeyConfirmationLabel), key.span());
    // The SPAKE2 key is cleared before the result is checked, so it is wiped on failure as well as
    // on success.
    spake_key.clear();
    if (!derived) return rejected();
    return key;
}

Digest transcript(const Operation& operation, std::string_view initiator_id,
                  std::string_view responder_id, const Exporter& exporter, Bytes message_a,
                  Bytes message_b) {
    // The fields are joined in a fixed order with no separators; both sides must pass the same
    // messages in the same A, B order.
    return crypto::sha256({crypto::bytes(kTranscriptLabel), operation, crypto::bytes(initiator_id),
                           crypto::bytes(responder_id), exporter, message_a, message_b});
}

} // namespace pairing
