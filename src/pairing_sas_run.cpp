// The two numeric-comparison flows over a pairing connection.
#include "paired_transport.hpp"
#include "pairing_run.hpp"
#include "pairing_sas.hpp"

namespace pairing_sas {
namespace {

using pairing::Channel;
using pairing::rejected;

// The stage number each message carries, in the order the flows exchange them: commitments,
// reveals, key proofs, acceptance proofs, then the four closing stages. The suffix names the side
// that sends the message.
enum : std::uint8_t {
    kCommitI = 1,
    kCommitR = 2,
    kRevealI = 3,
    kRevealR = 4,
    kKeyProofI = 5,
    kKeyProofR = 6,
    kAcceptedI = 7,
    kAcceptedR = 8,
    kPreparedI = 9,
    kPreparedR = 10,
    kActivatedI = 11,
    kFinishedR = 12,
};
// Hands the last four stage numbers to close_run, which numbers the closing exchange with them.
constexpr pairing::ClosingStages kClosing{kPreparedI, kPreparedR, kActivatedI, kFinishedR};

px::Status check(const std::shared_ptr<pairing::PairControl>& control) {
    return pairing::check_control(control.get());
}

// Raises event 5. The serialised document and the callback's NUL-terminated copy are both wiped
// once the callback has returned.
px::Status compare(const pairing::Callback& callback, const std::string& code,
                   const std::string& peer) {
    // The callback receives a C string, so the document is copied into a buffer one byte longer to
    // hold the terminator.
    const px::SecretBytes document = comparison_document(code, peer);
    px::SecretBytes text(document.size() + 1);
    std::copy(document.span().begin(), document.span().end(), text.data());
    // A false return from the callback ends the run with the rejection error, before any
    // acceptance proof is sent.
    if (!callback(pairing::Event::Compare, reinterpret_cast<const char*>(text.data()), {}))
        return rejected();
    return {};
}

// What both sides hold once the values are revealed.
struct Derived {
    Digest transcript{};
    pairing::Key key;
    std::string code;
    // The code is wiped when Derived is destroyed, on success and on every early return alike.
    ~Derived() { px::wipe(code); }
};

px::Result<Derived> derive(const Context& context, const Value& ni, const Value& nr) {
    Derived d;
    // Both flows pass the initiator's value first, so the two sides reach the same transcript, key
    // and code.
    d.transcript = context.transcript(ni, nr);
    auto key = context.key(kKeyConfirmationLabel);
    if (!key) return px::unexpected(key.error());
    d.key = std::move(*key);
    auto code = context.code(d.transcript);
    if (!code) return px::unexpected(code.error());
    d.code = std::move(*code);
    return d;
}

} // namespace

px::Result<std::string> initiator(std::shared_ptr<identity::Vault> vault, std::string_view address,
                                  std::string_view intended_peer, const pairing::Callback& callback,
                                  const std::shared_ptr<pairing::PairControl>& control,
                                  paired_transport::ConfigCache* configs) {
    // A cancelled control ends the run before the vault's pairing window is opened.
    PX_TRY(check(control));
    if (!identity::valid_id(intended_peer)) return rejected();
    // The Attempt holds the pairing window until it is destroyed on return. Its deadline bounds
    // every send and receive below.
    auto attempt = pairing::Attempt::begin(vault);
    if (!attempt) return px::unexpected(attempt.error());
    auto stream = pairing::connect(vault, address, control.get(), kAlpn, configs);
    if (!stream) return px::unexpected(stream.error());
    PX_TRY(pairing::pairing_timeouts(*stream, **attempt));
    // Nothing is sent to a peer other than the one the user chose.
    auto peer = paired_transport::peer_id(*stream);
    if (!peer || *peer != intended_peer) return rejected();

    // The initiator picks the operation id; the responder takes it from the first message.
    auto operation = identity::random16();
    if (!operation) return px::unexpected(operation.error());
    auto own = vault->device_id();
    if (!own) return px::unexpected(own.error());
    auto exporter = pairing::export_key(*stream, kExporterLabel);
    if (!exporter) return px::unexpected(exporter.error());
    // This side's id goes in as initiator and the connected peer's id as responder. The responder
    // builds the same Context with the roles read from its side.
    const Context context{*own, *peer, *operation, *exporter};

    auto ni = identity::random32();
    if (!ni) return px::unexpected(ni.error());
    const Channel channel{*stream, **attempt, pairing::kComparisonVersion, *operation};
    // Only the commitment to ni goes out first. ni itself is revealed only after the responder's
    // commitment has arrived, so the responder's value is fixed before it sees ours.
    PX_TRY(channel.send(kCommitI, context.commitment(kInitiatorRole, *ni)));
    auto cr = channel.receive(kCommitR);
    if (!cr) return px::unexpected(cr.error());
    PX_TRY(channel.send(kRevealI, *ni));
    auto revealed = channel.receive(kRevealR);
    if (!revealed) return px::unexpected(revealed.error());
    // The responder's revealed value must hash to the commitment it sent earlier; a mismatch ends
    // the run.
    auto nr = check_commitment(context, kResponderRole, *cr, *revealed);
    if (!nr) return px::unexpected(nr.error());

    auto d = derive(context, *ni, *nr);
    if (!d) return px::unexpected(d.error());
    // The initiator proves the confirmation key first, and the responder checks that proof before
    // answering with its own.
    PX_TRY(channel.send_proof(d->key, d->transcript, kKeyProofI));
    PX_TRY(channel.receive_proof(d->key, d->transcript, kKeyProofR));
    PX_TRY(compare(callback, d->code, *peer));
    // Checking the control again after the comparison stops a cancelled run before acceptance is
    // proved.
    PX_TRY(check(control));
    PX_TRY(channel.send_proof(d->key, d->transcript, kAcceptedI));
    PX_TRY(channel.receive_proof(d->key, d->transcript, kAcceptedR));
    // true makes this side prove each closing step first.
    PX_TRY(pairing::close_run(channel, **attempt, d->key, d->transcript, kClosing, true, *peer,
                              control.get()));
    return std::move(*peer);
}

px::Result<std::string> responder(std::shared_ptr<identity::Vault> vault, files::Fd listener,
                                  const pairing::Callback& callback,
                                  const std::shared_ptr<pairing::PairControl>& control,
                                  paired_transport::ConfigCache* configs) {
    PX_TRY(check(control));
    auto attempt = pairing::Attempt::begin(vault);
    if (!attempt) return px::unexpected(attempt.error());
    auto socket = pairing::accept_one(listener.get(), **attempt, control.get());
    // The listener is closed right after the one accept, whether that accept succeeded or not.
    listener.reset(); // one connection per run
    if (!socket) return px::unexpected(socket.error());
    auto stream = pairing::accept(vault, std::move(*socket), control.get(), kAlpn, configs);
    if (!stream) return px::unexpected(stream.error());
    PX_TRY(pairing::pairing_timeouts(*stream, **attempt));

    // With nullptr, the operation id is taken from this first message, which carries the
    // initiator's commitment.
    auto first = pairing::receive_version(*stream, **attempt, pairing::kComparisonVersion, nullptr,
                                          kCommitI);
    if (!first) return px::unexpected(first.error());
    auto peer = paired_transport::peer_id(*stream);
    if (!peer) return px::unexpected(peer.error());
    auto own = vault->device_id();
    if (!own) return px::unexpected(own.error());
    auto exporter = pairing::export_key(*stream, kExporterLabel);
    if (!exporter) return px::unexpected(exporter.error());
    // The side that connected is the initiator, so the peer's id comes first.
    const Context context{*peer, *own, first->operation, *exporter};
    // The initiator's commitment is kept until its value is revealed.
    const std::vector<std::uint8_t> ci = std::move(first->data);

    auto nr = identity::random32();
    if (!nr) return px::unexpected(nr.error());
    const Channel channel{*stream, **attempt, pairing::kComparisonVersion, context.operation};
    PX_TRY(channel.send(kCommitR, context.commitment(kResponderRole, *nr)));
    auto revealed = channel.receive(kRevealI);
    if (!revealed) return px::unexpected(revealed.error());
    // A value that does not match its commitment ends the run before ours is revealed.
    auto ni = check_commitment(context, kInitiatorRole, ci, *revealed);
    if (!ni) return px::unexpected(ni.error());
    // nr is revealed only after the initiator's value has matched its commitment.
    PX_TRY(channel.send(kRevealR, *nr));

    auto d = derive(context, *ni, *nr);
    if (!d) return px::unexpected(d.error());
    // This is the mirror of the initiator's order: the peer's key proof is checked before ours is
    // sent.
    PX_TRY(channel.receive_proof(d->key, d->transcript, kKeyProofI));
    PX_TRY(channel.send_proof(d->key, d->transcript, kKeyProofR));
    PX_TRY(compare(callback, d->code, *peer));
    PX_TRY(check(control));
    PX_TRY(channel.receive_proof(d->key, d->transcript, kAcceptedI));
    PX_TRY(channel.send_proof(d->key, d->transcript, kAcceptedR));
    PX_TRY(pairing::close_run(channel, **attempt, d->key, d->transcript, kClosing, false, *peer,
                              control.get()));
    return std::move(*peer);
}

} // namespace pairing_sas
