/*
 * Runs one code-entry pairing over TLS. The initiator connects and the responder accepts one
 * connection; both then run a SPAKE2 exchange on the six-digit code and trade proofs under a key
 * bound to the TLS exporter and a transcript. An Attempt holds the vault's pairing ticket and
 * remembers what was prepared, so its destructor can undo an unfinished run. A Channel fixes the
 * stream, attempt, version and operation, so every message is framed, timed against the attempt's
 * deadline and checked for stage and operation. close_run is the shared ending (prepare, swap
 * proofs, activate, swap proofs, finish the control), and the two roles run it in mirror order.
 */
#include "pairing_run.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "paired_transport.hpp"
#include "spake2.hpp"
#include "text.hpp"

namespace pairing {

// ---- attempts ----

Attempt::Attempt(std::shared_ptr<identity::Vault> vault, identity::PairingTicket ticket)
    : vault_(std::move(vault)), ticket_(ticket) {}

// Opens a ticket at the vault's current time. From here the Attempt owns it, so its destructor
// ends the ticket on every path out of a flow.
px::Result<std::unique_ptr<Attempt>> Attempt::begin(std::shared_ptr<identity::Vault> vault) {
    auto ticket = vault->begin_pairing(vault->current_time());
    if (!ticket) return px::unexpected(ticket.error());
    return std::make_unique<Attempt>(std::move(vault), *ticket);
}

// Rollback runs only when prepare succeeded and complete() was never reached. end_pairing runs in
// both cases and is told whether the run completed.
Attempt::~Attempt() {
    // Errors are ignored: the run has already failed or succeeded by now.
    if (!completed_ && prepared_) {
        (void)vault_->rollback_pairing(prepared_->first, prepared_->second, ticket_);
    }
    (void)vault_->end_pairing(ticket_, completed_);
}

// The peer and epoch are recorded only after the vault accepts the preparation, so a failed
// prepare leaves nothing for the destructor to roll back.
px::Status Attempt::prepare(const std::string& peer, const Operation& epoch) {
    auto prepared = vault_->prepare(peer, epoch, ticket_);
    if (!prepared) return prepared;
    prepared_.emplace(peer, epoch);
    return {};
}

// Leaves prepared_ as it is, so a failure after activation still makes the destructor roll back
// the prepared peer unless complete() was called.
px::Status Attempt::activate(const std::string& peer, const Operation& epoch) {
    return vault_->activate(peer, epoch, ticket_);
}

// ---- the end every flow shares ----

px::Status check_control(PairControl* control) {
    // A null control has no cancellation or window to honour, so the check passes.
    return control ? control->check() : px::Status{};
}

px::Status finish_control(PairControl* control) {
    return control ? control->finish() : px::Status{};
}

// Each vault change comes after a control check and after the peer's preceding proof. Initiator
// prepares and sends PreparedA; responder verifies it, prepares and sends PreparedB; initiator
// verifies, activates and sends ActivatedA; responder verifies, activates and sends FinishedB.
px::Status close_run(const Channel& channel, Attempt& attempt, const Key& key,
                     const Digest& transcript, const ClosingStages& stages, bool initiator,
                     const std::string& peer, PairControl* control) {
    if (initiator) {
        PX_TRY(check_control(control));
        PX_TRY(attempt.prepare(peer, channel.operation));
        PX_TRY(channel.send_proof(key, transcript, stages.prepared_initiator));
        PX_TRY(channel.receive_proof(key, transcript, stages.prepared_responder));
        PX_TRY(check_control(control));
        PX_TRY(attempt.activate(peer, channel.operation));
        PX_TRY(channel.send_proof(key, transcript, stages.activated_initiator));
        PX_TRY(channel.receive_proof(key, transcript, stages.finished_responder));
    } else {
        PX_TRY(channel.receive_proof(key, transcript, stages.prepared_initiator));
        PX_TRY(check_control(control));
        PX_TRY(attempt.prepare(peer, channel.operation));
        PX_TRY(channel.send_proof(key, transcript, stages.prepared_responder));
        PX_TRY(channel.receive_proof(key, transcript, stages.activated_initiator));
        PX_TRY(check_control(control));
        PX_TRY(attempt.activate(peer, channel.operation));
        PX_TRY(channel.send_proof(key, transcript, stages.finished_responder));
    }
    // The attempt is marked complete only once the control's finish succeeds; any earlier failure
    // leaves it incomplete, and the destructor rolls it back.
    PX_TRY(finish_control(control));
    attempt.complete();
    return {};
}

// ---- sending and receiving ----

px::Status pairing_timeouts(transport::SecureStream& stream, const Attempt& attempt) {
    // The stream's timeout is the time left before the attempt's deadline, recomputed before each
    // read, so no single read can outlast the attempt.
    const auto left = seconds_left(attempt.deadline(), attempt.now());
    return stream.set_timeout(std::chrono::seconds(left));
}

px::Status send_version(transport::SecureStream& stream, const Attempt& attempt,
                        std::uint16_t version, const Operation& operation, std::uint8_t stage,
                        Bytes data) {
    // Once the attempt has expired nothing more is sent.
    if (attempt.expired()) return rejected();
    const Message m{version, operation, stage, std::vector<std::uint8_t>(data.begin(), data.end())};
    auto frame = Message::encode(m);
    if (!frame) return px::unexpected(frame.error());
    PX_TRY(stream.write_all(*frame));
    return stream.flush();
}

px::Result<Message> receive_version(transport::SecureStream& stream, const Attempt& attempt,
                                    std::uint16_t version, const Operation* expected,
                                    std::uint8_t stage) {
    if (attempt.expired()) return rejected();
    PX_TRY(pairing_timeouts(stream, attempt));
    // The fixed-size header is read first, because it carries the body length.
    std::vector<std::uint8_t> frame(kHeaderSize);
    PX_TRY(stream.read_exact(frame));
    // The announced length is checked before any of the body is read.
    auto length = body_length(frame);
    if (!length) return px::unexpected(length.error());
    // The deadline is checked again and the timeout shortened between header and body, since the
    // header read may have used up most of the remaining time.
    if (attempt.expired()) return rejected();
    PX_TRY(pairing_timeouts(stream, attempt));
    frame.resize(kHeaderSize + *length);
    PX_TRY(stream.read_exact(std::span(frame).subspan(kHeaderSize)));
    auto m = Message::decode(frame);
    if (!m) return m;
    // Version and stage are always checked. The operation is checked only when one is expected:
    // the responder's first read passes null and learns the operation from that message.
    if (attempt.expired() || m->version != version || m->stage != stage ||
        (expected && m->operation != *expected))
        return rejected();
    return m;
}

px::Status Channel::send(std::uint8_t stage, Bytes data) const {
    return send_version(stream, attempt, version, operation, stage, data);
}

// Every reply on a channel must carry the operation the channel was built with.
px::Result<std::vector<std::uint8_t>> Channel::receive(std::uint8_t stage) const {
    auto m = receive_version(stream, attempt, version, &operation, stage);
    if (!m) return px::unexpected(m.error());
    return std::move(m->data);
}

// The proof covers the stage number as well as key and transcript, so a proof sent for one stage
// does not verify at another.
px::Status Channel::send_proof(const Key& key, const Digest& transcript, std::uint8_t stage) const {
    return send(stage, proof(key, transcript, stage));
}

// A failed read and a failed verification both end the run with their own error.
px::Status Channel::receive_proof(const Key& key, const Digest& transcript,
                                  std::uint8_t stage) const {
    auto data = receive(stage);
    if (!data) return px::unexpected(data.error());
    return verify(key, transcript, stage, *data);
}

// ---- connections ----

namespace {

// The attempt's deadline is in whole seconds of the vault's wall clock, which may jump: it is
// looked at again once a second.
constexpr std::chrono::milliseconds kDeadlineCheck{1000};

// Waits until the listener has a connection, the control is cancelled, or the attempt's deadline
// or the control's window may have passed; the caller looks again at all of them.
void wait_for_connection(int listener, PairControl* control) {
    using std::chrono::milliseconds;
    // Starts at one second, shortened to the control's remaining window (at least 1 ms, so an
    // empty window does not spin poll at zero), and to kAcceptPoll when the control gives no
    // cancel descriptor. With 300 ms of window left, the wait is 300 ms.
    milliseconds wait = kDeadlineCheck;
    // poll ignores a negative descriptor, so the second slot counts only once a cancel descriptor
    // is placed in it.
    pollfd fds[2] = {{listener, POLLIN, 0}, {-1, POLLIN, 0}};
    if (control) {
        wait = std::min(wait, std::max(control->window_left(), milliseconds{1}));
        fds[1].fd = control->cancel_descriptor();
        if (fds[1].fd < 0) wait = std::min(wait, milliseconds{kAcceptPoll});
    }
    // A failed poll (an interruption) only sends the caller round once more.
    (void)::poll(fds, 2, static_cast<int>(wait.count()));
}

} // namespace

px::Result<files::Fd> accept_one(int listener, const Attempt& attempt, PairControl* control) {
    // A non-blocking listener makes accept return empty instead of blocking, which lets the loop
    // check the control and the deadline between tries.
    PX_TRY(network::set_nonblocking(listener, true));
    for (;;) {
        if (control) PX_TRY(control->check());
        // Three outcomes: an error ends the loop, an empty result means nothing is pending, and a
        // socket ends the wait.
        auto accepted = network::accept(listener);
        if (!accepted) return px::unexpected(accepted.error());
        if (*accepted) {
            files::Fd socket = std::move(**accepted);
            // Linux does not pass the listener's non-blocking mode on to the accepted socket,
            // other systems do; the TLS layer wants a blocking socket either way.
            PX_TRY(network::set_nonblocking(socket.get(), false));
            return socket;
        }
        // The deadline is checked only after an empty accept, so a connection already waiting is
        // still taken.
        if (attempt.expired())
            return px::unexpected(files::os_error(EWOULDBLOCK, "no pairing connection arrived"));
        wait_for_connection(listener, control);
    }
}

// No expected peer id is given: the peer is learned from the handshake, and the code exchange
// vouches for it.
px::Result<transport::SecureStream> connect(const std::shared_ptr<identity::Vault>& vault,
                                            std::string_view address, PairControl* control,
                                            std::string_view alpn,
                                            paired_transport::ConfigCache* configs) {
    return paired_transport::connect_tls(vault, std::nullopt, address,
                                         control ? control->attempt() : nullptr, alpn, configs);
}

px::Result<transport::SecureStream> accept(const std::shared_ptr<identity::Vault>& vault,
                                           files::Fd socket, PairControl* control,
                                           std::string_view alpn,
                                           paired_transport::ConfigCache* configs) {
    return paired_transport::accept_tls(vault, std::nullopt, std::move(socket),
                                        control ? control->attempt() : nullptr, alpn, configs);
}

// The exported material must be exactly the size of Exporter; any other size rejects the run.
px::Result<Exporter> export_key(transport::SecureStream& stream, std::string_view label) {
    auto exported = paired_transport::export_keying_material(stream, label);
    if (!exported) return px::unexpected(exported.error());
    Exporter out{};
    if (exported->size() != out.size()) return rejected();
    std::copy(exported->span().begin(), exported->span().end(), out.begin());
    return out;
}

// ---- code-entry flows ----

namespace {

// Stage numbers of the code-entry messages, in the order they are exchanged. A stages are sent by
// the initiator and B stages by the responder, and both sides must use the same values.
enum : std::uint8_t {
    kMessageA = 1,
    kMessageB = 2,
    kProofA = 3,
    kProofB = 4,
    kConfirmA = 5,
    kConfirmB = 6,
    kPreparedA = 7,
    kPreparedB = 8,
    kActivatedA = 9,
    kFinishedB = 10,
};
// Maps the last four stages onto close_run's prepared, activated and finished roles.
constexpr ClosingStages kClosing{kPreparedA, kPreparedB, kActivatedA, kFinishedB};

// The user's refusal and a deadline that passed while they decided both reject the run.
px::Status confirm_peer(const Callback& callback, const std::string& peer, const Attempt& attempt) {
    if (!callback(Event::ConfirmPeer, peer.c_str(), {}) || attempt.expired()) return rejected();
    return {};
}

// What both sides derive from the finished exchange.
struct Keys {
    Key key;
    Digest transcript{};
};

// A failed SPAKE2 finish is reported as a rejection. The confirmation key also mixes in the TLS
// exporter, tying the key to this connection. Both sides must pass the ids and messages in
// initiator-then-responder order, or the transcripts differ and every proof fails.
px::Result<Keys> derive(spake2::Exchange& exchange, Bytes peer_message, const Operation& operation,
                        const std::string& initiator_id, const std::string& responder_id,
                        const Exporter& exporter, Bytes message_a, Bytes message_b) {
    auto spake_key = exchange.finish(peer_message);
    if (!spake_key) return rejected();
    auto key = confirmation_key(*spake_key, exporter);
    if (!key) return px::unexpected(key.error());
    return Keys{std::move(*key),
                transcript(operation, initiator_id, responder_id, exporter, message_a, message_b)};
}

// The six digits typed on the listening side, asked for through event 3. The reply buffer is
// wiped on return.
px::Result<px::SecretBytes> typed_code(const Callback& callback) {
    // The byte right after the six digits must be zero, and the digits must be valid UTF-8, before
    // they are turned into a password.
    px::SecretBytes reply(kReplyCapacity);
    const bool accepted = callback(Event::EnterCode, nullptr, reply.span());
    const std::string_view digits = reply.view().substr(0, kCodeDigits);
    if (!accepted || reply[kCodeDigits] != 0 || !text::valid_utf8(digits)) return rejected();
    return password(digits);
}

} // namespace

// The code is checked before any ticket is opened, so a bad code costs no vault state.
px::Result<std::string> initiator(std::shared_ptr<identity::Vault> vault, std::string_view address,
                                  std::string_view code, const Callback& callback,
                                  const std::shared_ptr<PairControl>& control,
                                  paired_transport::ConfigCache* configs) {
    PairControl* const ctl = control.get();
    PX_TRY(check_control(ctl));
    auto pw = password(code);
    if (!pw) return rejected();
    auto attempt = Attempt::begin(vault);
    if (!attempt) return px::unexpected(attempt.error());
    auto stream = connect(vault, address, ctl, kCodeEntryAlpn, configs);
    if (!stream) return px::unexpected(stream.error());
    // The first timeout is set as soon as the stream exists, covering the reads below.
    PX_TRY(pairing_timeouts(*stream, **attempt));

    auto own = vault->device_id();
    if (!own) return px::unexpected(own.error());
    auto peer = paired_transport::peer_id(*stream);
    if (!peer) return px::unexpected(peer.error());
    auto exporter = export_key(*stream, kCodeEntryExporterLabel);
    if (!exporter) return px::unexpected(exporter.error());
    // The initiator's own id goes first, as side A; the responder passes the same pair in the same
    // order.
    const auto [id_a, id_b] = identities(*own, *peer, *exporter);
    auto exchange = spake2::Exchange::start(spake2::Side::A, pw->span(), crypto::bytes(id_a),
                                            crypto::bytes(id_b));
    // The password is wiped straight after the exchange starts, before its result is even checked.
    pw->clear();
    if (!exchange) return rejected();
    // The initiator picks a random operation, and every later message in both directions must
    // carry it.
    auto operation = identity::random16();
    if (!operation) return px::unexpected(operation.error());

    const Channel channel{*stream, **attempt, kCodeEntryVersion, *operation};
    const auto message_a = exchange->message();
    PX_TRY(channel.send(kMessageA, message_a));
    auto message_b = channel.receive(kMessageB);
    if (!message_b) return px::unexpected(message_b.error());
    auto keys =
        derive(*exchange, *message_b, *operation, *own, *peer, *exporter, message_a, *message_b);
    if (!keys) return px::unexpected(keys.error());

    PX_TRY(channel.send_proof(keys->key, keys->transcript, kProofA));
    PX_TRY(channel.receive_proof(keys->key, keys->transcript, kProofB));
    PX_TRY(confirm_peer(callback, *peer, **attempt));
    PX_TRY(channel.send_proof(keys->key, keys->transcript, kConfirmA));
    PX_TRY(channel.receive_proof(keys->key, keys->transcript, kConfirmB));
    PX_TRY(close_run(channel, **attempt, keys->key, keys->transcript, kClosing, true, *peer, ctl));
    return std::move(*peer);
}

px::Result<std::string> responder(std::shared_ptr<identity::Vault> vault, files::Fd listener,
                                  const Callback& callback,
                                  const std::shared_ptr<PairControl>& control,
                                  paired_transport::ConfigCache* configs) {
    PairControl* const ctl = control.get();
    PX_TRY(check_control(ctl));
    auto attempt = Attempt::begin(vault);
    if (!attempt) return px::unexpected(attempt.error());
    // The listener is closed right after accept_one returns, whatever the outcome, so a second
    // connection is never taken.
    auto socket = accept_one(listener.get(), **attempt, ctl);
    listener.reset(); // one connection per run
    if (!socket) return px::unexpected(socket.error());
    auto stream = accept(vault, std::move(*socket), ctl, kCodeEntryAlpn, configs);
    if (!stream) return px::unexpected(stream.error());
    PX_TRY(pairing_timeouts(*stream, **attempt));

    // Message A is read before the code is asked for, so the user is asked to type it only once a
    // peer has connected and spoken.
    auto first = receive_version(*stream, **attempt, kCodeEntryVersion, nullptr, kMessageA);
    if (!first) return px::unexpected(first.error());
    const Operation operation = first->operation;
    auto peer = paired_transport::peer_id(*stream);
    if (!peer) return px::unexpected(peer.error());
    auto own = vault->device_id();
    if (!own) return px::unexpected(own.error());
    auto exporter = export_key(*stream, kCodeEntryExporterLabel);
    if (!exporter) return px::unexpected(exporter.error());

    auto pw = typed_code(callback);
    if (!pw) return px::unexpected(pw.error());
    // The peer comes first here, mirroring the initiator, so id_a is always the initiator's
    // identity.
    const auto [id_a, id_b] = identities(*peer, *own, *exporter);
    auto exchange = spake2::Exchange::start(spake2::Side::B, pw->span(), crypto::bytes(id_a),
                                            crypto::bytes(id_b));
    pw->clear();
    if (!exchange) return rejected();
    const auto message_b = exchange->message();
    // Message A serves both as the peer message to finish the exchange and as the transcript's
    // first message.
    auto keys =
        derive(*exchange, first->data, operation, *peer, *own, *exporter, first->data, message_b);
    if (!keys) return px::unexpected(keys.error());

    const Channel channel{*stream, **attempt, kCodeEntryVersion, operation};
    // Message B goes out only after the keys are derived, and the initiator derives its own keys
    // from it.
    PX_TRY(channel.send(kMessageB, message_b));
    PX_TRY(channel.receive_proof(keys->key, keys->transcript, kProofA));
    PX_TRY(channel.send_proof(keys->key, keys->transcript, kProofB));
    // The responder asks for confirmation after sending ProofB, at the same point in the run as
    // the initiator.
    PX_TRY(confirm_peer(callback, *peer, **attempt));
    PX_TRY(channel.receive_proof(keys->key, keys->transcript, kConfirmA));
    PX_TRY(channel.send_proof(keys->key, keys->transcript, kConfirmB));
    PX_TRY(close_run(channel, **attempt, keys->key, keys->transcript, kClosing, false, *peer, ctl));
    return std::move(*peer);
}

} // namespace pairing
