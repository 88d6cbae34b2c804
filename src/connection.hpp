// Clients that connect out, servers that accept in, and the connections they produce. A connection
// is usable until its attempt is cancelled or its session lease fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "accept_pool.hpp"
#include "frame_reader.hpp"
#include "identity.hpp"
#include "network.hpp"
#include "paired_transport.hpp"
#include "protocol.hpp"
#include "result.hpp"
#include "transport.hpp"

namespace connection {

struct Client {
    std::variant<transport::ClientSetup, paired_transport::Endpoint> identity;
};

// Alive while the connection most recently accepted from a server lives.
struct LivenessToken {};

// Polling gives a peer this long to complete a frame.
inline constexpr auto kPollLimit = std::chrono::seconds(3);
// Buffer sizes the entry points require.
inline constexpr std::size_t kPollCapacity = protocol::kMaxFrame;
inline constexpr std::size_t kReceiveCapacity = 64;
// Connections a busy server turns away per accept call.
inline constexpr int kTurnAwayPerCall = 16;

struct Server {
    std::variant<transport::ServerSetup, paired_transport::Endpoint> identity;
    std::weak_ptr<LivenessToken> active_token;
    files::Fd listener;
    // Handshakes of the connections accepted so far, made at the first accept.
    std::unique_ptr<accept_pool::AcceptPool> handshakes;
};

struct Connection {
    protocol::SequenceRule receive_state;
    transport::SecureStream stream;
    frame_reader::Assembler incoming{protocol::Channel::ConnectionPoll};
    std::optional<network::Clock::time_point> poll_started;
    std::shared_ptr<LivenessToken> server_token;
    std::shared_ptr<identity::SessionLease> lease;
    bool poll_failed = false; // a refused poll stays refused
    network::Now now{};       // the clock of the poll limit; empty: network::Clock
};

using ConnectionPtr = std::unique_ptr<Connection>;

// False once the connection's attempt was cancelled or its session lease fails.
bool usable(const Connection& connection);

px::Result<Client> file_client(const char* certificate_path, const char* key_path,
                               const char* trusted_server_path);
px::Result<Client> stored_client(const std::shared_ptr<identity::Vault>& vault,
                                 std::string_view peer_id);
px::Result<Server> file_server(std::string_view listen_address, const char* certificate_path,
                               const char* key_path, const char* trusted_client_path);
// Listens on every address on the port (0: any free port), or on "host:port" when given.
px::Result<Server> stored_server(const std::shared_ptr<identity::Vault>& vault,
                                 std::string_view peer_id,
                                 std::variant<std::uint16_t, std::string_view> where);

// The server name is needed by certificate-file clients only.
px::Result<ConnectionPtr> connect(const Client& client, std::string_view address,
                                  std::optional<std::string_view> server_name);
// Stored-identity clients only. Writes the phases into the attempt; on failure the failure phase,
// and the attempt is cancelled.
px::Result<ConnectionPtr> connect_attempt(const Client& client, std::string_view address,
                                          const std::shared_ptr<network::ConnectAttempt>& attempt);
// Null when nothing is waiting or the server is busy. Returns at once: each call takes what waits
// and moves every pending handshake one step, waiting for none; a handshake that ended is
// answered (a completed one first), the others are kept for the next call, each within its own
// 3 seconds. progress receives 4 and then 5 or the failure phase, once a handshake ended.
px::Result<ConnectionPtr> accept(Server& server, const std::function<void(std::uint8_t)>& progress);

// The frame length, or 0 while no whole frame is ready. Never blocks.
px::Result<std::size_t> poll(Connection& connection, std::span<std::uint8_t> out);
px::Result<std::size_t> receive(Connection& connection, std::span<std::uint8_t> out);
px::Status send(Connection& connection, std::span<const std::uint8_t> frame);
std::uint8_t peer_platform(const Connection& connection);
// An attempt whose cancel stops this connection.
px::Result<std::shared_ptr<network::ConnectAttempt>> cancellation(const Connection& connection);

std::uint16_t local_port(const Server& server);
bool supports_ipv6(const Server& server);

} // namespace connection
