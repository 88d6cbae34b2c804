// Pairing: the messages both pairing protocols exchange, the attempt and control that bound a
// run, and code-entry pairing (SPAKE2 over a six-digit code, protocol version 1).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto.hpp"
#include "network.hpp"
#include "result.hpp"
#include "secret.hpp"

namespace pairing {

inline constexpr std::size_t kOperationSize = 16;
inline constexpr std::size_t kExporterSize = 32;
inline constexpr std::size_t kProofSize = 32;
inline constexpr std::size_t kCodeDigits = 6;
// Random values at or above this bound would bias the code, so they are drawn again.
inline constexpr std::uint32_t kCodeDrawBound = 4'294'000'000u;

using Operation = std::array<std::uint8_t, kOperationSize>;
using Exporter = std::array<std::uint8_t, kExporterSize>;
using Digest = crypto::Digest;
using Bytes = std::span<const std::uint8_t>;

inline constexpr std::string_view kRejectedText = "identity or trust operation rejected";

// The one error every pairing refusal answers.
inline px::Unexpected<px::Error> rejected() {
    return px::fail(px::ErrorKind::PermissionDenied, std::string(kRejectedText));
}

// HMAC-SHA256 key bytes; wiped when released.
using Key = px::SecretBytes;

// ---- messages ----

inline constexpr std::uint16_t kFrameType = 12;
inline constexpr std::size_t kHeaderSize = 34;
inline constexpr std::size_t kMaxBody = 2014;
inline constexpr std::size_t kMaxFrame = kHeaderSize + kMaxBody;
inline constexpr std::uint16_t kCodeEntryVersion = 1;
inline constexpr std::uint16_t kComparisonVersion = 2;
inline constexpr std::uint8_t kCodeEntryLastStage = 10;
inline constexpr std::uint8_t kComparisonLastStage = 12;
inline constexpr std::size_t kKeyExchangeDataSize = 33;
inline constexpr std::size_t kStageDataSize = 32;

struct Message {
    std::uint16_t version = 0;
    Operation operation{};
    std::uint8_t stage = 0;
    std::vector<std::uint8_t> data;

    bool valid() const noexcept;
    // A whole type-12 frame; the rejection error for an invalid message or a body over the cap.
    static px::Result<std::vector<std::uint8_t>> encode(const Message& message);
    // A whole frame, header included; every fault is the rejection error.
    static px::Result<Message> decode(Bytes frame);
};

// The payload length a frame header announces, once its fixed fields have been checked.
px::Result<std::size_t> body_length(Bytes header);

// ---- deadlines, attempts and the control ----

// Every pairing run ends within this window.
inline constexpr std::chrono::seconds kWindow{120};
// How often a listener waiting for its one connection looks at its control when the control has
// no cancel descriptor to wait on (the descriptor could not be made).
inline constexpr std::chrono::milliseconds kAcceptPoll{50};

// Whole seconds left until the deadline, at least one.
std::uint64_t seconds_left(std::uint64_t deadline, std::uint64_t now) noexcept;

// The application's handle on a running pairing: cancels it from any thread and bounds it to
// 120 seconds from the control's creation.
class PairControl {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Not cancelled, not finished, a fresh connect attempt; the window starts now.
    static std::shared_ptr<PairControl> create(Clock clock = {});

    // Cancels once the window has passed; the rejection error once the attempt is cancelled.
    px::Status check();
    // Marks the run finished so that later cancels have no effect.
    px::Status finish();
    // True when the cancellation took effect; false once finished.
    bool cancel();

    bool window_over() const;
    // Time left in the window, zero once it has passed.
    std::chrono::milliseconds window_left() const;
    // Readable once cancelled, so that a run waiting in poll wakes at once; -1 when it could not
    // be made.
    int cancel_descriptor() const noexcept { return cancel_fd_.get(); }
    const std::shared_ptr<network::ConnectAttempt>& attempt() const noexcept { return attempt_; }

    explicit PairControl(Clock clock);

private:
    std::mutex mutex_;
    bool cancelled_ = false;
    bool finished_ = false;
    std::shared_ptr<network::ConnectAttempt> attempt_;
    Clock clock_;
    std::chrono::steady_clock::time_point started_;
    files::Fd cancel_fd_;
};

// ---- the caller's callback ----

enum class Event : std::uint32_t {
    ShowCode = 1,    // code entry, connecting side: the code to show
    ConfirmPeer = 2, // code entry, both sides: the peer's device id
    EnterCode = 3,   // code entry, listening side: reply with the six typed digits and a NUL
    Listening = 4,   // every listening side: the listener's address
    Compare = 5,     // numeric comparison: the document {"code","peer"}
};
inline constexpr std::size_t kReplyCapacity = 7;

// Answers whether the user accepts; reply is empty except for EnterCode.
using Callback = std::function<bool(Event, const char* text, std::span<std::uint8_t> reply)>;

// Proof of one stage: HMAC-SHA256(key, transcript || stage).
Digest proof(const Key& key, const Digest& transcript, std::uint8_t stage);
// Checks a received proof in constant time; the rejection error when it differs.
px::Status verify(const Key& key, const Digest& transcript, std::uint8_t stage, Bytes received);

// ---- code entry (protocol version 1) ----

inline constexpr std::string_view kCodeEntryAlpn = "tandemdesk-pairing/1";
inline constexpr std::string_view kCodeEntryExporterLabel = "EXPORTER-Tandemdesk-pairing-v1";
inline constexpr std::string_view kKeyConfirmationLabel = "Tandemdesk/PAIRING_V1/key-confirmation";
inline constexpr std::string_view kTranscriptLabel = "Tandemdesk/PAIRING_V1/transcript";

// A fresh six-digit code from the operating system's random source.
px::Result<px::SecretBytes> new_code();
// The same with the 32-bit draws supplied by the caller (a failed draw is an empty result).
px::Result<px::SecretBytes> new_code(const std::function<px::Result<std::uint32_t>()>& draw);

// The SPAKE2 password of a code: exactly six ASCII digits, taken as those bytes.
px::Result<px::SecretBytes> password(std::string_view code);

// SPAKE2 identities A and B, bound to both device ids and the TLS session.
std::pair<std::string, std::string>
identities(std::string_view initiator_id, std::string_view responder_id, const Exporter& exporter);

// Confirmation key from the SPAKE2 key; the SPAKE2 key is wiped.
px::Result<Key> confirmation_key(px::SecretBytes& spake_key, const Exporter& exporter);

Digest transcript(const Operation& operation, std::string_view initiator_id,
                  std::string_view responder_id, const Exporter& exporter, Bytes message_a,
                  Bytes message_b);

} // namespace pairing
