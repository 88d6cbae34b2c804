/*
 * Sets up clients and servers from identity files or from a stored vault identity, opens
 * connections by connecting or accepting, and moves checked frames in and out of a Connection. A
 * Connection bundles the secure stream, a frame assembler for poll, the poll start time, an
 * optional liveness token and an optional session lease; usable gates every operation. A server
 * serves one connection at a time: active_token watches the token of the connection it last
 * accepted, and while that token lives new arrivals are turned away. Incoming frames pass admit
 * before being copied to the caller, and outgoing frames must pass the protocol decoders before
 * they are written.
 */
#include "connection.hpp"

#include <sys/socket.h>

#include <cstring>

#include "connection_status.hpp"

namespace connection {

bool usable(const Connection& connection) {
    // Either the stream was cancelled or, for a connection with a lease, the lease check fails;
    // file-identity connections have no lease and depend on cancellation alone.
    if (connection.stream.cancelled()) return false;
    if (connection.lease && !connection.lease->check()) return false;
    return true;
}

using connection_status::ConnectionPhase;
using px::ErrorKind;

namespace {

px::Error invalid(std::string_view text) {
    return {ErrorKind::InvalidInput, std::string(text)};
}

ConnectionPtr make_connection(transport::SecureStream stream, std::shared_ptr<LivenessToken> token,
                              std::shared_ptr<identity::SessionLease> lease) {
    // The assembler is tied to the ConnectionPoll channel used by poll, and the poll start time
    // begins unset.
    return std::unique_ptr<Connection>(
        new Connection{{},
                       std::move(stream),
                       frame_reader::Assembler(protocol::Channel::ConnectionPoll),
                       std::nullopt,
                       std::move(token),
                       std::move(lease)});
}

// Client connections carry no liveness token; only accept passes one, which is what keeps a server
// busy.
ConnectionPtr from_session(paired_transport::Endpoint::Session session,
                           std::shared_ptr<LivenessToken> token = nullptr) {
    return make_connection(std::move(session.stream), std::move(token), std::move(session.lease));
}

px::Status listen_nonblocking(files::Fd& listener) {
    // Non-blocking so the accept pool and the turn-away loop never stall on an empty queue.
    return network::set_nonblocking(listener.get(), true);
}

std::uint16_t frame_type(std::span<const std::uint8_t> frame) {
    // Bytes 6 and 7 hold the type big-endian: 0x00, 0x0E gives 14. The caller must have checked
    // that the frame has at least 8 bytes.
    return static_cast<std::uint16_t>((frame[6] << 8) | frame[7]);
}

} // namespace

// ---- clients and servers ----

px::Result<Client> file_client(const char* certificate_path, const char* key_path,
                               const char* trusted_server_path) {
    auto identity = transport::load_file_identity(certificate_path, key_path);
    auto trusted = transport::read_path_bytes(trusted_server_path);
    // Both files are read first; either failure gives the same error and drops the underlying
    // cause.
    if (!identity || !trusted) return px::unexpected(invalid("unreadable identity files"));
    auto setup = transport::client_config(*identity, *trusted);
    if (!setup) return px::unexpected(setup.error());
    return Client{std::move(*setup)};
}

px::Result<Client> stored_client(const std::shared_ptr<identity::Vault>& vault,
                                 std::string_view peer_id) {
    auto endpoint = paired_transport::Endpoint::create(vault, std::string(peer_id));
    if (!endpoint) return px::unexpected(endpoint.error());
    return Client{std::move(*endpoint)};
}

px::Result<Server> file_server(std::string_view listen_address, const char* certificate_path,
                               const char* key_path, const char* trusted_client_path) {
    auto identity = transport::load_file_identity(certificate_path, key_path);
    auto trusted = transport::read_path_bytes(trusted_client_path);
    if (!identity || !trusted) return px::unexpected(invalid("unreadable identity files"));
    auto setup = transport::server_config(*identity, *trusted);
    if (!setup) return px::unexpected(setup.error());
    auto listener = network::listen_on(listen_address);
    if (!listener) return px::unexpected(listener.error());
    if (auto s = listen_nonblocking(*listener); !s) return px::unexpected(s.error());
    return Server{std::move(*setup), {}, std::move(*listener), nullptr};
}

px::Result<Server> stored_server(const std::shared_ptr<identity::Vault>& vault,
                                 std::string_view peer_id,
                                 std::variant<std::uint16_t, std::string_view> where) {
    auto endpoint = paired_transport::Endpoint::create(vault, std::string(peer_id));
    if (!endpoint) return px::unexpected(endpoint.error());
    // A bare port binds a dual-stack listener; a string is treated as a listen address.
    auto listener = std::holds_alternative<std::uint16_t>(where)
                        ? network::bind_dual_stack(std::get<std::uint16_t>(where))
                        : network::listen_on(std::get<std::string_view>(where));
    if (!listener) return px::unexpected(listener.error());
    if (auto s = listen_nonblocking(*listener); !s) return px::unexpected(s.error());
    return Server{std::move(*endpoint), {}, std::move(*listener), nullptr};
}

std::uint16_t local_port(const Server& server) {
    auto address = network::local_address(server.listener.get());
    // 0 when the local address cannot be read.
    return address ? network::port_of(*address) : 0;
}

bool supports_ipv6(const Server& server) {
    auto address = network::local_address(server.listener.get());
    return address && address->storage.ss_family == AF_INET6;
}

// ---- connecting and accepting ----

px::Result<ConnectionPtr> connect(const Client& client, std::string_view address,
                                  std::optional<std::string_view> server_name) {
    // A stored-identity client ignores server_name; the file-based path requires one.
    if (const auto* endpoint = std::get_if<paired_transport::Endpoint>(&client.identity)) {
        auto session = endpoint->connect(address);
        if (!session) return px::unexpected(session.error());
        return from_session(std::move(*session));
    }
    if (!server_name) return px::unexpected(invalid("no server name"));
    auto stream = transport::connect(std::get<transport::ClientSetup>(client.identity), address,
                                     *server_name);
    if (!stream) return px::unexpected(stream.error());
    return make_connection(std::move(*stream), nullptr, nullptr);
}

px::Result<ConnectionPtr> connect_attempt(const Client& client, std::string_view address,
                                          const std::shared_ptr<network::ConnectAttempt>& attempt) {
    const auto* endpoint = std::get_if<paired_transport::Endpoint>(&client.identity);
    if (!endpoint) return px::unexpected(invalid("not a stored-identity client"));
    auto session = endpoint->connect_attempt(address, attempt);
    // On failure the attempt records the failure phase and is cancelled, so anyone watching it
    // sees the outcome before the error returns.
    if (!session) {
        attempt->set_phase(ConnectionPhase::failure(session.error()));
        attempt->cancel();
        return px::unexpected(session.error());
    }
    return from_session(std::move(*session));
}

px::Result<ConnectionPtr> accept(Server& server,
                                 const std::function<void(std::uint8_t)>& progress) {
    // While the last accepted connection still holds its token, pending handshakes are dropped and
    // up to kTurnAwayPerCall queued sockets are accepted and released; the call returns an empty
    // pointer rather than an error.
    if (!server.active_token.expired()) {
        // One connection at a time: the ones waiting meanwhile are closed at once.
        if (server.handshakes) server.handshakes->clear();
        for (int i = 0; i < kTurnAwayPerCall; ++i) {
            auto turned_away = network::accept(server.listener.get());
            if (!turned_away || !*turned_away) break;
        }
        return ConnectionPtr();
    }
    // The handshake pool is created on first use and keeps its own copy of the server identity.
    if (!server.handshakes) {
        server.handshakes = std::make_unique<accept_pool::AcceptPool>(
            [identity = server.identity](files::Fd socket) {
                if (const auto* endpoint = std::get_if<paired_transport::Endpoint>(&identity))
                    return endpoint->accept_open(std::move(socket));
                return transport::accept_open(std::move(socket),
                                              std::get<transport::ServerSetup>(identity));
            });
    }
    auto& pool = *server.handshakes;
    auto failed = [&](px::Error e) -> px::Result<ConnectionPtr> {
        progress(ConnectionPhase::failure(e));
        return px::unexpected(std::move(e));
    };
    // One pass that waits for no handshake; phase 4 once a handshake has ended, then its
    // outcome. A call that ends none reports nothing.
    auto ended = pool.next(server.listener.get(), network::Clock::now());
    if (!ended) return failed(ended.error());
    if (!*ended) return ConnectionPtr();
    progress(ConnectionPhase::kAuthenticating);
    // kAuthenticating was reported just before, so a failed handshake reports that phase and then
    // its failure.
    if (!**ended) return failed((**ended).error());
    transport::SecureStream stream = std::move(***ended);

    auto token = std::make_shared<LivenessToken>();
    ConnectionPtr connection;
    if (const auto* endpoint = std::get_if<paired_transport::Endpoint>(&server.identity)) {
        auto session = endpoint->accept_checks(std::move(stream));
        if (!session) return failed(session.error());
        connection = from_session(std::move(*session), token);
    } else {
        auto checked = transport::accept_checks(std::move(stream),
                                                std::get<transport::ServerSetup>(server.identity));
        if (!checked) return failed(checked.error());
        connection = make_connection(std::move(*checked), token, nullptr);
    }
    // The token is recorded only after the checks succeed, so a failed handshake never blocks
    // later ones.
    server.active_token = token;
    progress(ConnectionPhase::kConnected);
    return connection;
}

// ---- frames ----

namespace {

// The sequence rule and the last usability check before a frame is handed out.
px::Status admit(Connection& c, const protocol::FrameHeader& header) {
    // Usability is checked again at delivery, since the lease or cancellation may have changed
    // while the frame was being read.
    if (!usable(c)) return px::fail(ErrorKind::PermissionDenied, "not usable");
    if (!c.receive_state.accept(header.stream_id, header.sequence))
        return px::fail(ErrorKind::InvalidData, "stream id or sequence refused");
    return {};
}

} // namespace

px::Result<std::size_t> poll(Connection& c, std::span<std::uint8_t> out) {
    auto result = [&]() -> px::Result<std::size_t> {
        // After any failure poll_failed stays set, so every later poll fails at once without
        // touching the stream.
        if (c.poll_failed || !usable(c))
            return px::fail(ErrorKind::ConnectionAborted, "connection refused");
        // Whatever has arrived is read before the time limit is judged, so frames waiting for a
        // late caller are still delivered; the clock is read only by a poll that found no frame.
        auto frame = c.incoming.poll(c.stream);
        if (!frame) return px::unexpected(frame.error());
        if (!*frame) {
            const auto now = c.now ? c.now() : network::Clock::now();
            // The limit runs from the first empty poll after the last delivered frame:
            // poll_started is set here and cleared on delivery, so a steady stream of frames never
            // times out. c.now, when set, replaces the system clock.
            if (!c.poll_started) c.poll_started = now;
            if (now - *c.poll_started >= kPollLimit)
                return px::fail(ErrorKind::TimedOut, "no frame within the time limit");
            // 0 means no complete frame yet, not an error.
            return std::size_t{0};
        }
        if (auto s = admit(c, (*frame)->header); !s) return px::unexpected(s.error());
        const std::size_t length = (*frame)->bytes.size();
        std::memcpy(out.data(), (*frame)->bytes.data(), length);
        c.poll_started.reset();
        return length;
    }();
    if (!result) c.poll_failed = true;
    return result;
}

px::Result<std::size_t> receive(Connection& c, std::span<std::uint8_t> out) {
    if (!usable(c)) return px::fail(ErrorKind::ConnectionAborted, "not usable");
    // Reads one frame through receive_frame, bypassing the poll assembler, and does not set
    // poll_failed on error.
    auto frame = frame_reader::receive_frame(c.stream);
    if (!frame) return px::unexpected(frame.error());
    // The size is checked before admit, so a too-small buffer leaves the sequence state unchanged.
    if (frame->bytes.size() > out.size())
        return px::fail(ErrorKind::InvalidInput, "buffer too small");
    if (auto s = admit(c, frame->header); !s) return px::unexpected(s.error());
    std::memcpy(out.data(), frame->bytes.data(), frame->bytes.size());
    return frame->bytes.size();
}

px::Status send(Connection& c, std::span<const std::uint8_t> frame) {
    // The order of checks matters: the length cap, then usability, then the 8-byte minimum, which
    // frame_type needs before it reads bytes 6 and 7.
    if (frame.size() > protocol::kMaxFrame) return px::fail(ErrorKind::InvalidInput, "too long");
    if (!usable(c)) return px::fail(ErrorKind::ConnectionAborted, "not usable");
    if (frame.size() < 8) return px::fail(ErrorKind::InvalidInput, "too short");
    const std::uint16_t type = frame_type(frame);
    if (protocol::is_event_type(type) ||
        !protocol::accepts(protocol::Channel::ConnectionSend, type)) {
        // Events, and every type no session message has, go through the event decoder. A frame
        // it accepts is byte for byte what its encoder writes, so the caller's bytes go out.
        if (auto event = protocol::decode(frame); !event)
            return px::unexpected(frame_reader::protocol_error(event.error()));
    } else if (auto v = frame_reader::validate(frame); !v) {
        return px::unexpected(frame_reader::protocol_error(v.error()));
    }
    // Written whole and then flushed, so the frame leaves the stream buffer before send returns.
    if (auto s = c.stream.write_all(frame); !s) return s;
    return c.stream.flush();
}

std::uint8_t peer_platform(const Connection& c) {
    // 0 for a connection without a lease, one no longer usable, or a peer whose platform is
    // unknown.
    if (!c.lease || !usable(c)) return 0;
    auto platform = paired_transport::peer_platform(c.stream);
    return platform ? *platform : 0;
}

px::Result<std::shared_ptr<network::ConnectAttempt>> cancellation(const Connection& c) {
    // Reuses the attempt the stream already carries; otherwise a new attempt is attached to the
    // stream's descriptor.
    if (auto attempt = c.stream.attempt()) return attempt;
    auto attempt = std::make_shared<network::ConnectAttempt>();
    if (auto s = attempt->attach(c.stream.fd()); !s) return px::unexpected(s.error());
    return attempt;
}

} // namespace connection
