// Pairing runs: the attempt that holds the vault's pairing window, messages sent and received
// under its deadline, the pairing connection, and the code-entry flows.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "identity.hpp"
#include "network.hpp"
#include "pairing.hpp"
#include "transport.hpp"

namespace paired_transport {
class ConfigCache;
}

namespace pairing {

// One pairing run's hold on the vault's pairing window. Ending it (destruction) sets a record
// that the run prepared but did not complete back to pending and closes the window.
class Attempt {
public:
    // Opens the vault's pairing window; the vault's error when it refuses (throttled or busy).
    static px::Result<std::unique_ptr<Attempt>> begin(std::shared_ptr<identity::Vault> vault);
    ~Attempt();
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;

    // The wall-clock deadline of every send and receive, in Unix seconds.
    std::uint64_t deadline() const noexcept { return ticket_.busy_until; }
    std::uint64_t now() const { return vault_->current_time(); }
    bool expired() const { return now() >= deadline(); }

    // prepare, recorded so that a failed run sets the record back to pending.
    px::Status prepare(const std::string& peer, const Operation& epoch);
    px::Status activate(const std::string& peer, const Operation& epoch);
    void complete() noexcept { completed_ = true; }

    Attempt(std::shared_ptr<identity::Vault> vault, identity::PairingTicket ticket);

private:
    std::shared_ptr<identity::Vault> vault_;
    identity::PairingTicket ticket_;
    std::optional<std::pair<std::string, Operation>> prepared_;
    bool completed_ = false;
};

// ---- sending and receiving under the attempt's deadline ----

// Read time-out of the stream: the time left until the deadline, at least one second.
px::Status pairing_timeouts(transport::SecureStream& stream, const Attempt& attempt);
px::Status send_version(transport::SecureStream& stream, const Attempt& attempt,
                        std::uint16_t version, const Operation& operation, std::uint8_t stage,
                        Bytes data);
// expected: the operation id the message must carry, or null to take it from the message.
px::Result<Message> receive_version(transport::SecureStream& stream, const Attempt& attempt,
                                    std::uint16_t version, const Operation* expected,
                                    std::uint8_t stage);

// The messages of one run: one version, one operation id, one stream, the attempt's deadline.
struct Channel {
    transport::SecureStream& stream;
    const Attempt& attempt;
    std::uint16_t version;
    Operation operation{};

    px::Status send(std::uint8_t stage, Bytes data) const;
    px::Result<std::vector<std::uint8_t>> receive(std::uint8_t stage) const;
    px::Status send_proof(const Key& key, const Digest& transcript, std::uint8_t stage) const;
    px::Status receive_proof(const Key& key, const Digest& transcript, std::uint8_t stage) const;
};

// ---- the end every flow shares ----

// A run's control, when it has one: its cancellation, and marking the run finished.
px::Status check_control(PairControl* control);
px::Status finish_control(PairControl* control);

// The stages of the closing exchange as one flow numbers them.
struct ClosingStages {
    std::uint8_t prepared_initiator;
    std::uint8_t prepared_responder;
    std::uint8_t activated_initiator;
    std::uint8_t finished_responder;
};

// Prepares, then activates the pairing with peer, each step confirmed by proofs over the
// transcript, and completes the attempt. The initiator proves each step first; the responder takes
// a step only once the initiator proved it. The control is checked before each step.
px::Status close_run(const Channel& channel, Attempt& attempt, const Key& key,
                     const Digest& transcript, const ClosingStages& stages, bool initiator,
                     const std::string& peer, PairControl* control);

// ---- connections ----

// Waits for the one connection of a run on a listener it switches to non-blocking mode, in poll
// beside the control's cancel descriptor (when given), until the attempt's deadline.
px::Result<files::Fd> accept_one(int listener, const Attempt& attempt, PairControl* control);

// The TLS connection of a pairing run, made and accepted without an expected peer and tied to the
// control's connect attempt when there is a control. With a cache the side's TLS configuration
// is taken from it.
px::Result<transport::SecureStream> connect(const std::shared_ptr<identity::Vault>& vault,
                                            std::string_view address, PairControl* control,
                                            std::string_view alpn,
                                            paired_transport::ConfigCache* configs = nullptr);
px::Result<transport::SecureStream> accept(const std::shared_ptr<identity::Vault>& vault,
                                           files::Fd socket, PairControl* control,
                                           std::string_view alpn,
                                           paired_transport::ConfigCache* configs = nullptr);
px::Result<Exporter> export_key(transport::SecureStream& stream, std::string_view label);

// ---- code-entry flows ----

px::Result<std::string> initiator(std::shared_ptr<identity::Vault> vault, std::string_view address,
                                  std::string_view code, const Callback& callback,
                                  const std::shared_ptr<PairControl>& control,
                                  paired_transport::ConfigCache* configs = nullptr);
// Owns the bound listener and closes it on every path.
px::Result<std::string> responder(std::shared_ptr<identity::Vault> vault, files::Fd listener,
                                  const Callback& callback,
                                  const std::shared_ptr<PairControl>& control,
                                  paired_transport::ConfigCache* configs = nullptr);

} // namespace pairing
