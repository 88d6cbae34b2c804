/*
 * Runs TLS over a socket, with the TLS library's I/O routed through Link by a custom BIO. A socket
 * failure therefore keeps its real kind, and input read early is fed back to the library first.
 * SecureStream owns the Link and the TLS state. It is opened, then handshaken either in one go or
 * step by step, and after that reads and writes through the BIO. Each TLS call starts by clearing
 * the Link's per-call state, and a failure is turned into a px::Error by failure. The
 * certificate-file endpoints build contexts that pin one trusted peer certificate and one
 * application protocol. They then accept or connect, handshake, and compare the peer's certificate
 * byte for byte.
 */
#include "transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <variant>

#include "text.hpp"

namespace transport {

using px::ErrorKind;

// The socket under a TLS connection, reached by the TLS library through our own BIO so that a
// socket failure keeps its real kind (time-out, cancellation) instead of a generic TLS error.
struct Link {
    using Moved = px::Result<std::optional<std::size_t>>; // none: the socket would block

    // A plain descriptor waits through socket time-outs. A cancellable socket carries an attempt
    // whose cancellation and deadlines the stream checks.
    std::variant<files::Fd, network::CancellableSocket> socket;
    bool single_call = false;       // one system call per read or write, waiting for nothing
    std::optional<px::Error> error; // the socket error behind the last failed TLS call
    bool would_block = false;       // the socket had nothing (or no room) on the last call
    std::string verify_failure;     // why a caller-supplied verifier refused the peer
    // Bytes a polling reader took from the socket before the TLS library asked for them; they are
    // handed to the library ahead of the socket.
    std::vector<std::uint8_t> ahead;
    // The unread part of ahead runs from ahead_at to ahead_end; the two are equal when nothing
    // waits.
    std::size_t ahead_at = 0;
    std::size_t ahead_end = 0;
    // Starts true because nothing is known yet about what the library has buffered.
    bool tls_may_hold = true; // bytes were handed to the TLS library that it may still hold

    // Forgets what the last TLS call left behind.
    void begin_call() {
        // Without this reset, failure could report a socket error or block left behind by an
        // earlier call.
        error.reset();
        would_block = false;
    }

    network::CancellableSocket* cancellable() {
        return std::get_if<network::CancellableSocket>(&socket);
    }
    int fd() const {
        if (const auto* s = std::get_if<network::CancellableSocket>(&socket)) return s->fd();
        return std::get<files::Fd>(socket).get();
    }

    // What the TLS library reads: bytes read ahead first, then the socket.
    Moved read(std::span<std::uint8_t> out) {
        // Bytes read ahead are always handed out before the socket is read again, so their order
        // is kept.
        if (ahead_at == ahead_end) {
            auto n = receive(out);
            // Only a real, non-zero byte count marks the library as possibly holding data. A
            // would-block or the end of the stream does not.
            if (n && *n && **n) tls_may_hold = true;
            return n;
        }
        // Copies as much as fits. For example, with 300 bytes ahead and room for 100, 100 are
        // copied and 200 wait for the next call.
        const std::size_t n = std::min(out.size(), ahead_end - ahead_at);
        std::memcpy(out.data(), ahead.data() + ahead_at, n);
        ahead_at += n;
        tls_may_hold = true;
        return n;
    }
    Moved receive(std::span<std::uint8_t> out) {
        // In single-call mode the read must not wait. Otherwise the blocking read's count is
        // wrapped so it never means would-block.
        if (auto* s = cancellable()) return single_call ? s->try_read(out) : waited(s->read(out));
        // Without single-call mode, a plain socket blocks up to the time-out set on it.
        return plain_call(::recv(fd(), out.data(), out.size(), single_call ? MSG_DONTWAIT : 0),
                          "read");
    }
    bool has_ahead() const { return ahead_at != ahead_end; }
    // The TLS library can hold received bytes only of those it was handed, so it is asked only
    // after it was handed some.
    bool tls_holds_nothing(SSL* ssl) {
        // Once the library reports nothing pending, it is not asked again until read hands it new
        // bytes.
        if (tls_may_hold) tls_may_hold = SSL_has_pending(ssl) != 0;
        return !tls_may_hold;
    }
    // Reads what the socket holds into `ahead` (which is empty): none when nothing has arrived.
    Moved read_ahead() {
        // The buffer is sized once and reused for every later read-ahead.
        if (ahead.empty()) ahead.resize(kAheadCapacity);
        auto n = receive(ahead);
        ahead_at = 0;
        // A would-block, an error or the end of the stream all leave ahead empty.
        ahead_end = n && *n ? **n : 0;
        return n;
    }
    // A few records of input events; a larger record is read on from the socket.
    static constexpr std::size_t kAheadCapacity = 4096;
    Moved write(std::span<const std::uint8_t> bytes) {
        if (auto* s = cancellable())
            return single_call ? s->try_write(bytes) : waited(s->write(bytes));
        // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE.
        const int flags = MSG_NOSIGNAL | (single_call ? MSG_DONTWAIT : 0);
        return plain_call(::send(fd(), bytes.data(), bytes.size(), flags), "write");
    }
    // Only the cancellable socket buffers anything of its own.
    px::Status flush() {
        if (auto* s = cancellable()) return s->flush();
        return {};
    }

    static Moved waited(px::Result<std::size_t> n) {
        if (!n) return px::unexpected(std::move(n.error()));
        return *n;
    }
    // A plain socket's time-out (SO_RCVTIMEO) or a single call that found nothing: would block.
    static Moved plain_call(ssize_t n, const char* what) {
        if (n >= 0) return static_cast<std::size_t>(n);
        // Also reached when SO_RCVTIMEO or SO_SNDTIMEO expires on a plain socket, which then reads
        // as would-block.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
        return px::unexpected(files::os_error(errno, what));
    }
};

namespace {

Link* link_of(BIO* bio) {
    // The data pointer is set by open_link to the Link the stream owns.
    return static_cast<Link*>(BIO_get_data(bio));
}

// What the TLS library gets back from a socket call: the byte count, a retry when the socket
// would block, or -1 with the socket's error kept for the stream to report.
int answer(BIO* bio, Link::Moved moved, bool reading) {
    Link* link = link_of(bio);
    // A count goes straight back, including 0 at the end of the stream.
    if (moved && *moved) return static_cast<int>(**moved);
    if (!moved) {
        // The socket error is kept for failure to return in place of a generic TLS error.
        link->error = std::move(moved.error());
    } else {
        // The retry flag makes the library report WANT_READ or WANT_WRITE. would_block lets the
        // handshake tell a blocked socket apart from the library simply wanting another round.
        link->would_block = true;
        if (reading)
            BIO_set_retry_read(bio);
        else
            BIO_set_retry_write(bio);
    }
    return -1;
}

int link_read(BIO* bio, char* buf, int len) {
    // Cleared on every call so a retry flag from the previous call cannot linger.
    BIO_clear_retry_flags(bio);
    return answer(
        bio,
        link_of(bio)->read({reinterpret_cast<std::uint8_t*>(buf), static_cast<std::size_t>(len)}),
        true);
}

int link_write(BIO* bio, const char* buf, int len) {
    BIO_clear_retry_flags(bio);
    return answer(bio,
                  link_of(bio)->write(
                      {reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(len)}),
                  false);
}

// The library's error queue must be empty before a TLS call for its verdict to be read; it
// usually is, and looking costs less than clearing.
void clear_stale_errors() {
    // Peeks first, since clearing costs more.
    if (ERR_peek_error() != 0) ERR_clear_error();
}

long link_ctrl(BIO* bio, int cmd, long, void*) {
    // Every control other than flush is answered 0, meaning not supported.
    if (cmd != BIO_CTRL_FLUSH) return 0;
    Link* link = link_of(bio);
    auto s = link->flush();
    if (s) return 1;
    // The flush error is kept so SecureStream::flush can report its real kind.
    link->error = std::move(s.error());
    return 0;
}

BIO_METHOD* link_method() {
    // Built once on first use (a thread-safe static) and never freed, so every BIO shares it.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "px-link");
        BIO_meth_set_read(m, link_read);
        BIO_meth_set_write(m, link_write);
        BIO_meth_set_ctrl(m, link_ctrl);
        BIO_meth_set_create(m, [](BIO* b) {
            // Marked initialised at once; the Link pointer is attached afterwards by open_link.
            BIO_set_init(b, 1);
            return 1;
        });
        return m;
    }();
    return method;
}

int alpn_index() {
    // One slot index for the whole process. When a context is freed, its free callback deletes the
    // std::string that set_alpn_server stored there.
    static const int index = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
            delete static_cast<std::string*>(ptr);
        });
    return index;
}

// The client's list is a run of length-prefixed names. For example, with id "abc" and list 02 'h'
// '2' 03 'a' 'b' 'c', the first entry does not match, i becomes 3, and the second entry matches.
// An entry whose length runs past the end stops the walk.
int select_alpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
    const auto* id =
        static_cast<const std::string*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), alpn_index()));
    // A context with no id stored agrees to no protocol.
    if (!id) return SSL_TLSEXT_ERR_ALERT_FATAL;
    for (unsigned int i = 0; i < inlen;) {
        const unsigned int len = in[i];
        if (i + 1 + len > inlen) break;
        if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == *id) {
            *out = in + i + 1;
            *outlen = static_cast<unsigned char>(len);
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + len;
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

px::Status check_alpn_id(std::string_view id) {
    // The wire form gives the name a one-byte length, so it must be 1 to 255 bytes long.
    if (id.empty() || id.size() > 255) return px::fail(ErrorKind::InvalidInput, "invalid ALPN id");
    return {};
}

px::Error other(std::string_view fallback) {
    // The library's queued reason, when there is one, takes the place of the fallback text.
    return px::Error{ErrorKind::Other, library_error(fallback)};
}

} // namespace

TlsConfig share(SSL_CTX* ctx) {
    return TlsConfig(ctx, [](SSL_CTX* p) { SSL_CTX_free(p); });
}

// Uses the oldest queued error. Its short reason is preferred, then the library's full error
// string, then the fallback when the queue is empty. The queue is always cleared afterwards.
std::string library_error(std::string_view fallback) {
    const unsigned long code = ERR_peek_error();
    std::string text(fallback);
    if (code != 0) {
        if (const char* reason = ERR_reason_error_string(code))
            text = reason;
        else {
            char buf[256];
            ERR_error_string_n(code, buf, sizeof buf);
            text = buf;
        }
    }
    ERR_clear_error();
    return text;
}

X509Ptr parse_certificate(std::span<const std::uint8_t> der) {
    // The upper bound keeps the size within the long that the parser takes.
    if (der.empty() || der.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // Trailing bytes after the certificate's DER count as invalid too, so the input must be
    // exactly one certificate.
    if (!cert || p != der.data() + der.size()) {
        ERR_clear_error();
        return nullptr;
    }
    return cert;
}

std::vector<std::uint8_t> certificate_der(X509* certificate) {
    // The first call only measures. The second writes into a buffer of that exact length.
    const int len = i2d_X509(certificate, nullptr);
    if (len <= 0) return {};
    std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
    unsigned char* p = der.data();
    i2d_X509(certificate, &p);
    return der;
}

px::Status set_alpn_server(SSL_CTX* ctx, std::string_view id) {
    if (auto s = check_alpn_id(id); !s) return s;
    // A heap copy owned by the context's slot; the free callback in alpn_index deletes it along
    // with the context.
    auto* copy = new std::string(id);
    if (SSL_CTX_set_ex_data(ctx, alpn_index(), copy) != 1) {
        delete copy;
        return px::unexpected(other("ALPN refused"));
    }
    SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
    return {};
}

px::Status set_alpn_client(SSL_CTX* ctx, std::string_view id) {
    if (auto s = check_alpn_id(id); !s) return s;
    // One length byte followed by the name. For example, "abc" becomes 03 'a' 'b' 'c'.
    std::string wire(1, static_cast<char>(id.size()));
    wire += id;
    // Zero means success here.
    if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned int>(wire.size())) != 0)
        return px::unexpected(other("ALPN refused"));
    return {};
}

px::Status use_identity(SSL_CTX* ctx, std::span<const std::uint8_t> certificate,
                        std::span<const std::uint8_t> pkcs8_key) {
    // Cleared so that a later library_error reports only what this parse left behind.
    ERR_clear_error();
    auto own = parse_certificate(certificate);
    if (!own) return px::fail(ErrorKind::Other, "invalid certificate");
    const unsigned char* p = pkcs8_key.data();
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8_key.size())),
        PKCS8_PRIV_KEY_INFO_free);
    // The key must fill the span exactly, as the certificate must.
    if (!info || p != pkcs8_key.data() + pkcs8_key.size()) {
        ERR_clear_error();
        return px::fail(ErrorKind::Other, "invalid private key");
    }
    PkeyPtr key(EVP_PKCS82PKEY(info.get()));
    if (!key) return px::unexpected(other("invalid private key"));
    return use_identity(ctx, own.get(), key.get());
}

px::Status use_identity(SSL_CTX* ctx, X509* certificate, EVP_PKEY* key) {
    // The final check refuses a key that does not belong to the certificate.
    if (SSL_CTX_use_certificate(ctx, certificate) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1)
        return px::unexpected(other("certificate and key refused"));
    return {};
}

void note_verify_failure(SSL* ssl, std::string_view text) {
    // Reached through the read BIO, which open_link makes the link BIO for both directions.
    // failure then reports this text in place of the library's reason.
    if (BIO* bio = SSL_get_rbio(ssl)) link_of(bio)->verify_failure = text;
}

// ---- SecureStream ----

SecureStream::SecureStream(std::unique_ptr<Link> link, SslPtr ssl, bool server)
    : link_(std::move(link)), ssl_(std::move(ssl)), server_(server) {}
// Moving keeps the BIO valid: the Link lives on the heap, and only the pointer to it moves.
SecureStream::SecureStream(SecureStream&&) noexcept = default;
SecureStream& SecureStream::operator=(SecureStream&&) noexcept = default;
SecureStream::~SecureStream() {
    // The TLS state goes first: its BIO refers to the link. No closure alert is sent.
    ssl_.reset();
}

px::Result<SecureStream> SecureStream::open_link(std::unique_ptr<Link> link, SslPtr ssl,
                                                 bool server) {
    // Without a TLS state there is nothing to attach the link to.
    if (!ssl) return px::fail(ErrorKind::Other, "no TLS connection state");
    BIO* bio = BIO_new(link_method());
    if (!bio) return px::unexpected(other("BIO refused"));
    BIO_set_data(bio, link.get());
    // One BIO serves both directions, and the TLS state takes ownership of it.
    SSL_set_bio(ssl.get(), bio, bio);
    if (server)
        SSL_set_accept_state(ssl.get());
    else
        SSL_set_connect_state(ssl.get());
    return SecureStream(std::move(link), std::move(ssl), server);
}

px::Result<SecureStream> SecureStream::open(SslPtr ssl, bool server, files::Fd socket) {
    auto link = std::make_unique<Link>();
    link->socket = std::move(socket);
    return open_link(std::move(link), std::move(ssl), server);
}

px::Result<SecureStream> SecureStream::open(SslPtr ssl, bool server,
                                            network::CancellableSocket socket) {
    auto link = std::make_unique<Link>();
    link->socket = std::move(socket);
    return open_link(std::move(link), std::move(ssl), server);
}

px::Result<SecureStream>
SecureStream::cancellable(SecureStream stream, std::shared_ptr<network::ConnectAttempt> attempt) {
    // A stream that is not cancellable must hold a plain descriptor, because the variant has only
    // these two alternatives.
    if (stream.is_cancellable()) return stream;
    files::Fd fd = std::move(std::get<files::Fd>(stream.link_->socket));
    auto socket = network::CancellableSocket::wrap(std::move(fd), std::move(attempt));
    if (!socket) return px::unexpected(socket.error());
    stream.link_->socket = std::move(*socket);
    return stream;
}

px::Error SecureStream::failure(int rc, std::string_view what) {
    // Errors are checked in order: no common protocol, an unexpected end (reported by the socket
    // error when one was kept), a verifier's own text, a failed certificate check, then the
    // library's reason. Outside SSL_ERROR_SSL, a kept socket error comes first, then a blocked
    // socket as TimedOut, then the peer's close.
    const int code = SSL_get_error(ssl_.get(), rc);
    if (code == SSL_ERROR_SSL) {
        const int reason = ERR_GET_REASON(ERR_peek_error());
        if (reason == SSL_R_NO_APPLICATION_PROTOCOL ||
            reason == SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL) {
            ERR_clear_error();
            return {ErrorKind::InvalidData, std::string(kNoCommonProtocol),
                    px::Cause::NoCommonProtocol};
        }
        if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            ERR_clear_error();
            if (link_->error) return *std::exchange(link_->error, std::nullopt);
            return {ErrorKind::ConnectionAborted, "end of stream"};
        }
        if (!link_->verify_failure.empty()) {
            ERR_clear_error();
            return {ErrorKind::InvalidData, link_->verify_failure};
        }
        if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
            ERR_clear_error();
            return {ErrorKind::InvalidData,
                    std::string("certificate verify failed: ") +
                        X509_verify_cert_error_string(SSL_get_verify_result(ssl_.get()))};
        }
        return {ErrorKind::InvalidData, library_error(what)};
    }
    ERR_clear_error();
    if (link_->error) return *std::exchange(link_->error, std::nullopt);
    // A blocked socket is reported as a time-out carrying kWouldBlock, which callers can
    // recognise.
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE)
        return {ErrorKind::TimedOut, std::string(network::kWouldBlock)};
    if (code == SSL_ERROR_ZERO_RETURN) return {ErrorKind::ConnectionAborted, "closed by peer"};
    return {ErrorKind::ConnectionAborted, "end of stream"};
}

px::Status SecureStream::handshake() {
    // Cancellation is checked on every pass. The loop repeats only when the library wants another
    // round while the socket neither failed nor blocked. A blocked socket here ends the handshake
    // as a time-out.
    for (;;) {
        if (auto a = attempt(); a && a->cancelled())
            return px::fail(ErrorKind::Interrupted, "cancelled");
        link_->begin_call();
        ERR_clear_error();
        const int rc = SSL_do_handshake(ssl_.get());
        if (rc == 1) break;
        const int code = SSL_get_error(ssl_.get(), rc);
        if ((code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) && !link_->error &&
            !link_->would_block)
            continue;
        return px::unexpected(failure(rc, "handshake failed"));
    }
    // The operation deadline, such as the handshake limit set by file_stream, is dropped once the
    // handshake is done.
    if (auto* s = link_->cancellable()) {
        if (auto c = s->check(); !c) return c;
        s->set_operation_timeout(std::nullopt);
    }
    return {};
}

// Non-waiting variant of handshake. false means call again once the socket is ready, and true
// means the handshake is done.
px::Result<bool> SecureStream::handshake_step() {
    if (auto a = attempt(); a && a->cancelled())
        return px::fail(ErrorKind::Interrupted, "cancelled");
    link_->begin_call();
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_.get());
    if (rc == 1) {
        if (auto* s = link_->cancellable()) {
            if (auto c = s->check(); !c) return px::unexpected(c.error());
            s->set_operation_timeout(std::nullopt);
        }
        return true;
    }
    const int code = SSL_get_error(ssl_.get(), rc);
    // Unlike handshake, a blocked socket is not an error here.
    if ((code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) && !link_->error) {
        ERR_clear_error();
        return false;
    }
    return px::unexpected(failure(rc, "handshake failed"));
}

px::Result<std::optional<std::size_t>> SecureStream::read_once(std::span<std::uint8_t> out) {
    // A cancelled or expired cancellable socket stops the read before the library runs.
    if (auto* s = link_->cancellable())
        if (auto c = s->check(); !c) return px::unexpected(c.error());
    // An empty buffer gives 0 without touching the TLS state, the same value a closed stream
    // gives.
    if (out.empty()) return std::size_t{0};
    link_->begin_call();
    clear_stale_errors();
    std::size_t n = 0;
    const int rc = SSL_read_ex(ssl_.get(), out.data(), out.size(), &n);
    if (rc == 1) return n;
    const int code = SSL_get_error(ssl_.get(), rc);
    // The peer's close alert reads as a 0-byte result, like a socket end.
    if (code == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    // No value means would-block: the library wants more bytes and the socket had none.
    if ((code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) && !link_->error)
        return std::optional<std::size_t>();
    return px::unexpected(failure(rc, "read failed"));
}

px::Result<std::size_t> SecureStream::read(std::span<std::uint8_t> out) {
    auto n = read_once(out);
    if (!n) return px::unexpected(std::move(n.error()));
    // Would-block becomes a time-out, so callers that wait get a single error kind.
    if (!*n) return px::fail(ErrorKind::TimedOut, std::string(network::kWouldBlock));
    return **n;
}

px::Result<std::optional<std::size_t>> SecureStream::try_read(std::span<std::uint8_t> out) {
    // Single-call mode is forced for this call only, and the caller's setting is restored
    // afterwards.
    const bool single_call = std::exchange(link_->single_call, true);
    auto n = [&]() -> px::Result<std::optional<std::size_t>> {
        // With nothing buffered on either side of the TLS state, one read of the socket tells
        // whether anything arrived, and the TLS library runs only when something did (the end of
        // the stream included, which its own read then meets again).
        if (!out.empty() && !link_->has_ahead() && link_->tls_holds_nothing(ssl_.get())) {
            link_->begin_call();
            auto got = link_->read_ahead();
            if (!got) return px::unexpected(std::move(got.error()));
            if (!*got) return std::optional<std::size_t>();
        }
        return read_once(out);
    }();
    link_->single_call = single_call;
    return n;
}

px::Status SecureStream::read_exact(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // read reports a would-block as a time-out, so read_exact fails rather than spins.
        auto n = read(out.subspan(done));
        if (!n) return px::unexpected(n.error());
        // A 0-byte read is the end of the stream, which means the exact length cannot be met.
        if (*n == 0) return px::fail(ErrorKind::ConnectionAborted, "end of stream");
        done += *n;
    }
    return {};
}

px::Status SecureStream::write_all(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Each call adds what it wrote until everything is sent. Any failure, a blocked socket
        // included, ends the whole write through failure.
        link_->begin_call();
        clear_stale_errors();
        std::size_t n = 0;
        const int rc = SSL_write_ex(ssl_.get(), bytes.data() + done, bytes.size() - done, &n);
        if (rc != 1) return px::unexpected(failure(rc, "write failed"));
        done += n;
    }
    return {};
}

px::Status SecureStream::flush() {
    link_->begin_call();
    // The flush reaches the socket through link_ctrl.
    if (BIO_flush(SSL_get_wbio(ssl_.get())) > 0) return {};
    if (link_->error) return px::unexpected(*std::exchange(link_->error, std::nullopt));
    return px::fail(ErrorKind::Other, "flush failed");
}

px::Status SecureStream::set_timeout(network::Duration timeout) {
    // A cancellable socket gets both the per-operation deadline and the limit. A plain socket gets
    // only its receive time-out.
    if (auto* s = link_->cancellable()) {
        s->set_operation_timeout(timeout);
        s->set_operation_limit(timeout);
        return {};
    }
    return network::set_read_timeout(link_->fd(), timeout);
}

void SecureStream::set_deadline(std::optional<network::Duration> from_now) {
    // Has no effect on a plain socket.
    if (auto* s = link_->cancellable()) s->set_operation_timeout(from_now);
}

void SecureStream::set_clock(network::Now now) {
    if (auto* s = link_->cancellable()) s->set_clock(std::move(now));
}

void SecureStream::set_single_call(bool on) {
    link_->single_call = on;
}

SecureStream::Kind SecureStream::kind() const noexcept {
    if (is_cancellable()) return server_ ? Kind::CancellableServer : Kind::CancellableClient;
    return server_ ? Kind::PlainServer : Kind::PlainClient;
}

bool SecureStream::is_cancellable() const noexcept {
    return std::holds_alternative<network::CancellableSocket>(link_->socket);
}

std::shared_ptr<network::ConnectAttempt> SecureStream::attempt() const {
    if (auto* s = link_->cancellable()) return s->attempt();
    return nullptr;
}

bool SecureStream::cancelled() const noexcept {
    const auto* s = link_->cancellable();
    return s && s->attempt()->cancelled();
}

int SecureStream::fd() const noexcept {
    return link_->fd();
}

// The view points into the TLS state and stays valid only while the stream lives. It is empty when
// no protocol was chosen.
std::string_view SecureStream::alpn() const {
    const unsigned char* data = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl_.get(), &data, &len);
    if (!data) return {};
    return {reinterpret_cast<const char*>(data), len};
}

std::optional<std::vector<std::uint8_t>> SecureStream::peer_certificate() const {
    X509* cert = SSL_get0_peer_certificate(ssl_.get());
    if (!cert) return std::nullopt;
    auto der = certificate_der(cert);
    // A certificate that cannot be encoded is reported like an absent one.
    if (der.empty()) return std::nullopt;
    return der;
}

void SecureStream::keep(std::shared_ptr<const void> object) {
    // Holds these objects alive for as long as the stream lives.
    kept_.push_back(std::move(object));
}

// ---- certificate-file endpoints ----

namespace {

// A path as the C caller handed it: null or text that is not UTF-8 names no file.
bool usable_path(const char* path) {
    // The path is read up to its first NUL and must be valid UTF-8.
    return path && text::valid_utf8(path);
}

// Reads a whole file through sink(bytes); false on any failure.
template <class Sink> bool read_file(const char* path, Sink&& sink) {
    if (!usable_path(path)) return false;
    // Only regular files are opened through files::open_regular.
    auto fd = files::open_regular(path);
    if (!fd) return false;
    std::uint8_t chunk[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd->get(), chunk, sizeof chunk);
        // Interrupted reads are retried; any other error stops the loop and makes the result
        // false.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        // Bytes already passed to the sink stay there even when a later read fails.
        sink(std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(n)));
    }
    // The chunk may have held key bytes, so it is wiped before the stack frame goes.
    px::wipe(chunk, sizeof chunk);
    return ok;
}

px::Result<TlsConfig> file_config(const FileIdentity& identity,
                                  std::span<const std::uint8_t> trusted, bool server) {
    // Cleared so that any error text comes from this setup alone.
    ERR_clear_error();
    TlsConfig ctx = share(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    if (!ctx) return px::unexpected(other("TLS configuration refused"));
    if (auto s = use_identity(ctx.get(), identity.certificate, identity.key.span()); !s)
        return px::unexpected(s.error());

    auto anchor = parse_certificate(trusted);
    if (!anchor) return px::fail(ErrorKind::Other, "invalid trusted certificate");
    // The single trusted certificate is the only anchor added.
    if (X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), anchor.get()) != 1)
        return px::unexpected(other("trusted certificate refused"));
    // The trusted certificate is the anchor even when it is not self-issued.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx.get()), X509_V_FLAG_PARTIAL_CHAIN);
    // A server refuses clients that present no certificate; a client always checks the server's
    // certificate.
    SSL_CTX_set_verify(ctx.get(),
                       server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER,
                       nullptr);
    auto alpn =
        server ? set_alpn_server(ctx.get(), kFileAlpn) : set_alpn_client(ctx.get(), kFileAlpn);
    if (!alpn) return px::unexpected(alpn.error());
    return ctx;
}

bool valid_dns_name(std::string_view name) {
    // Labels are 1 to 63 letters, digits, hyphens or underscores. ".a" and "a..b" fail on an empty
    // label, while a trailing dot, as in "a.", passes.
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-' && c != '_') return false;
        if (++label > 63) return false;
    }
    return true;
}

bool is_ip_address(const std::string& text) {
    // The buffer fits either address family.
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, text.c_str(), buf) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// The TLS state over the socket on a fresh attempt of its own, with 3 seconds for the handshake.
px::Result<SecureStream> file_stream(SslPtr ssl, bool server, files::Fd socket) {
    auto cancellable = network::CancellableSocket::wrap(
        std::move(socket), std::make_shared<network::ConnectAttempt>());
    if (!cancellable) return px::unexpected(cancellable.error());
    // This deadline limits the handshake. handshake clears it once the handshake succeeds.
    cancellable->set_operation_timeout(kHandshakeTimeout);
    return SecureStream::open(std::move(ssl), server, std::move(*cancellable));
}

// After the handshake: the application protocol and the byte-for-byte pin of the peer's
// certificate.
px::Result<SecureStream> file_checks(SecureStream stream, std::span<const std::uint8_t> trusted,
                                     const char* unpaired) {
    // Even a correct handshake fails without the exact protocol.
    if (stream.alpn() != kFileAlpn)
        return px::fail(ErrorKind::InvalidData, "incorrect application protocol");
    auto peer = stream.peer_certificate();
    // The peer must present exactly the pinned certificate. Any other certificate, even one that
    // verified, fails as PermissionDenied with the caller's text.
    if (!peer || !std::equal(peer->begin(), peer->end(), trusted.begin(), trusted.end()))
        return px::fail(ErrorKind::PermissionDenied, unpaired);
    return stream;
}

px::Result<SecureStream> file_handshake(SslPtr ssl, bool server, files::Fd socket,
                                        std::span<const std::uint8_t> trusted,
                                        const char* unpaired) {
    auto stream = file_stream(std::move(ssl), server, std::move(socket));
    if (!stream) return stream;
    if (auto s = stream->handshake(); !s) return px::unexpected(s.error());
    return file_checks(std::move(*stream), trusted, unpaired);
}

} // namespace

std::optional<std::vector<std::uint8_t>> read_path_bytes(const char* path) {
    std::vector<std::uint8_t> bytes;
    // Bytes are appended chunk by chunk; any read failure or unusable path gives none.
    if (!read_file(path, [&](std::span<const std::uint8_t> b) {
            bytes.insert(bytes.end(), b.begin(), b.end());
        }))
        return std::nullopt;
    return bytes;
}

std::optional<FileIdentity> load_file_identity(const char* certificate_path, const char* key_path) {
    auto certificate = read_path_bytes(certificate_path);
    // An empty certificate file counts as missing.
    if (!certificate || certificate->empty()) return std::nullopt;
    FileIdentity identity{std::move(*certificate), px::SecretBytes()};
    // Sized up front so the key is never copied by a growing buffer.
    struct stat st {};
    // The size is only a hint for reserve. If stat fails, the key is read all the same.
    if (usable_path(key_path) && ::stat(key_path, &st) == 0 && st.st_size > 0)
        identity.key.reserve(static_cast<std::size_t>(st.st_size));
    if (!read_file(key_path, [&](std::span<const std::uint8_t> b) { identity.key.append(b); }) ||
        identity.key.empty())
        return std::nullopt;
    return identity;
}

px::Result<ClientSetup> client_config(const FileIdentity& identity,
                                      std::span<const std::uint8_t> trusted_server) {
    auto config = file_config(identity, trusted_server, false);
    if (!config) return px::unexpected(config.error());
    // The trusted certificate's bytes are copied into the setup so file_checks can compare against
    // them later.
    return ClientSetup{{trusted_server.begin(), trusted_server.end()}, std::move(*config)};
}

px::Result<ServerSetup> server_config(const FileIdentity& identity,
                                      std::span<const std::uint8_t> trusted_client) {
    auto config = file_config(identity, trusted_client, true);
    if (!config) return px::unexpected(config.error());
    return ServerSetup{{trusted_client.begin(), trusted_client.end()}, std::move(*config)};
}

px::Status configure_socket(int fd) {
    // Plain sockets rely on these time-outs, which plain_call turns into would-block.
    if (auto s = network::set_nodelay(fd); !s) return s;
    if (auto s = network::set_read_timeout(fd, network::kOperationTimeout); !s) return s;
    return network::set_write_timeout(fd, network::kOperationTimeout);
}

// Split into three steps, so a caller can drive handshake_step itself and then call accept_checks.
// accept runs all three in order.
px::Result<SecureStream> accept_open(files::Fd socket, const ServerSetup& setup) {
    if (auto s = configure_socket(socket.get()); !s) return px::unexpected(s.error());
    ERR_clear_error();
    SslPtr ssl(SSL_new(setup.config.get()));
    if (!ssl) return px::unexpected(other("TLS connection refused"));
    return file_stream(std::move(ssl), true, std::move(socket));
}

px::Result<SecureStream> accept_checks(SecureStream stream, const ServerSetup& setup) {
    return file_checks(std::move(stream), setup.trusted_client, "unpaired client identity");
}

px::Result<SecureStream> accept(files::Fd socket, const ServerSetup& setup) {
    auto stream = accept_open(std::move(socket), setup);
    if (!stream) return stream;
    if (auto s = stream->handshake(); !s) return px::unexpected(s.error());
    return accept_checks(std::move(*stream), setup);
}

px::Result<SecureStream> connect(const ClientSetup& setup, std::string_view address,
                                 std::string_view server_name) {
    auto addresses = network::resolve(address);
    if (!addresses) return px::unexpected(addresses.error());
    // Only the first resolved address is tried.
    auto socket = network::connect(addresses->front(), network::kConnectTimeout, nullptr);
    if (!socket) return px::unexpected(socket.error());
    if (auto s = configure_socket(socket->get()); !s) return px::unexpected(s.error());

    ERR_clear_error();
    SslPtr ssl(SSL_new(setup.config.get()));
    if (!ssl) return px::unexpected(other("TLS connection refused"));
    const std::string name(server_name);
    // An IP literal is matched against the certificate's IP address. A DNS name is sent as the
    // server name and matched as a host. Anything else is refused before any handshake.
    if (is_ip_address(name)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str()) != 1)
            return px::unexpected(other("invalid server name"));
    } else if (valid_dns_name(name)) {
        if (SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1 ||
            SSL_set1_host(ssl.get(), name.c_str()) != 1)
            return px::unexpected(other("invalid server name"));
    } else {
        return px::fail(ErrorKind::Other, "invalid server name");
    }
    // The certificate must pass both the host check and the byte-for-byte pin.
    return file_handshake(std::move(ssl), false, std::move(*socket), setup.trusted_server,
                          "unpaired server identity");
}

} // namespace transport
