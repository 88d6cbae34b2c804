/*
 * Offers files to the paired peer and receives files it offers, one transfer at a time. Offer and
 * cancel messages travel as FileControl frames through encode and decode, which both run the
 * peer-supplied name through safe_name; FileSession queues outgoing messages for next, reacts to
 * decoded ones in receive, and moves through Idle, Incoming, Active, Stopping and Finished. send
 * and accept start a Worker thread running send_worker or receive_worker, which meet on a separate
 * secured data link, stream the content through copy with a SHA-256 digest, and end with a
 * one-byte acknowledgement. The receiver writes to a partial file through DiskWriter and gives it
 * its final name only after the digest matches. next, receive, send and accept each call refresh
 * first, and refresh is what notices expired offers and finished workers.
 */
#include "file_transfer.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "accept_pool.hpp"
#include "crypto.hpp"
#include "json.hpp"
#include "text.hpp"
#include "threads.hpp"

namespace file_transfer {

using protocol::DecodeKind;
using protocol::refuse;

namespace {

// Every payload starts with this version byte, and decode refuses any other value.
constexpr std::uint8_t kPayloadVersion = 1;
// The second payload byte says which of the two messages follows.
constexpr std::uint8_t kOfferKind = 1;
constexpr std::uint8_t kCancelKind = 2;

// Used to refuse names that start or end with one of these characters, and to trim the stem before
// the reserved-name check.
bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Characters that may appear nowhere in a name: the listed code point ranges plus every character
// of kPathCharacters, which holds both slashes, so a name can never reach into a subdirectory.
bool forbidden(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069))
        return true;
    constexpr std::u32string_view kPathCharacters = U"\"*/:<>?\\|";
    return kPathCharacters.find(c) != std::u32string_view::npos;
}

// Takes the stem by value, drops its trailing white space and upper-cases ASCII letters before
// comparing it with the list; e.g. "con .txt" gives the stem "con ", then "con", then "CON", which
// matches and is refused.
bool reserved_stem(std::u32string stem) {
    while (!stem.empty() && white_space(stem.back()))
        stem.pop_back();
    for (auto& c : stem)
        if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
    static const std::u32string_view kReserved[] = {
        U"CON",  U"PRN",  U"AUX",  U"NUL",  U"COM0", U"COM1", U"COM2",   U"COM3",
        U"COM4", U"COM5", U"COM6", U"COM7", U"COM8", U"COM9", U"LPT0",   U"LPT1",
        U"LPT2", U"LPT3", U"LPT4", U"LPT5", U"LPT6", U"LPT7", U"LPT8",   U"LPT9",
        U"COM¹", U"COM²", U"COM³", U"LPT¹", U"LPT²", U"LPT³", U"CONIN$", U"CONOUT$",
    };
    return std::find(std::begin(kReserved), std::end(kReserved), stem) != std::end(kReserved);
}

// encode and decode both refuse an id whose bytes are all zero.
bool zero_id(const TransferId& id) {
    return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

} // namespace

// The same check runs on offers going out in encode, on offers coming in through decode, on the
// sender's own file name in send, and again in publish before the name is used on disk.
bool safe_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxName || !text::valid_utf8(name)) return false;
    const auto cps = text::code_points(name);
    // cps is not empty here: a non-empty valid UTF-8 name has at least one code point, so front
    // and back are defined.
    if (white_space(cps.front()) || white_space(cps.back())) return false;
    if (cps.front() == U'.' || cps.back() == U'.') return false;
    if (std::any_of(cps.begin(), cps.end(), forbidden)) return false;
    // Only the part before the first dot is checked, so "NUL.tar.gz" is refused while "x.NUL"
    // passes.
    const auto dot = std::find(cps.begin(), cps.end(), U'.');
    return !reserved_stem(std::u32string(cps.begin(), dot));
}

// Refuses a zero stream id or sequence and any offer or cancel that decode would refuse, so no
// frame leaves that the peer would drop.
protocol::Decoded<std::vector<std::uint8_t>> encode(const Message& message, std::uint64_t stream_id,
                                                    std::uint64_t sequence) {
    if (stream_id == 0 || sequence == 0) return refuse(DecodeKind::Payload);
    protocol::Writer w(kMaxControlFrame - protocol::kHeaderSize);
    w.u8(kPayloadVersion);
    // Offer payload order: version, kind, id bytes, port, size, then the name, which decode takes
    // as every byte left in the frame.
    if (const auto* offer = std::get_if<Offer>(&message)) {
        if (zero_id(offer->id) || offer->port == 0 || offer->size > kMaxFileSize ||
            !safe_name(offer->name))
            return refuse(DecodeKind::Payload);
        w.u8(kOfferKind);
        w.bytes(offer->id);
        w.u16(offer->port);
        w.u64(offer->size);
        w.text_bytes(offer->name);
    } else {
        const auto& cancel = std::get<Cancel>(message);
        if (zero_id(cancel.id)) return refuse(DecodeKind::Payload);
        w.u8(kCancelKind);
        w.bytes(cancel.id);
    }
    // The timestamp is always 0 for file control; decode refuses any other value.
    return protocol::build_frame(protocol::FrameType::FileControl, stream_id, sequence, 0,
                                 w.buffer());
}

// Checks the frame header first, then reads the payload in the order encode writes it, testing the
// overall length before each group of reads.
protocol::Decoded<Message> decode(std::span<const std::uint8_t> bytes) {
    PX_TRY(header,
           protocol::check_frame(bytes, protocol::FrameType::FileControl, kMaxControlFrame));
    if (header->stream_id == 0 || header->sequence == 0 || header->timestamp != 0)
        return refuse(DecodeKind::Payload);
    // A frame shorter than the smallest message is refused as a length fault before any payload
    // byte is read.
    if (bytes.size() < kCancelFrame) return refuse(DecodeKind::Length);
    protocol::Reader r(bytes.subspan(protocol::kHeaderSize));
    const std::uint8_t version = *r.u8();
    if (version != kPayloadVersion) return refuse(DecodeKind::Version, version);
    const std::uint8_t kind = *r.u8();
    TransferId id;
    const auto raw = *r.bytes(id.size());
    std::copy(raw.begin(), raw.end(), id.begin());
    if (zero_id(id)) return refuse(DecodeKind::Payload);
    if (kind == kCancelKind) {
        // A cancel must be exactly kCancelFrame bytes, so trailing bytes are refused.
        if (bytes.size() != kCancelFrame) return refuse(DecodeKind::Length);
        return Message{Cancel{id}};
    }
    // Unknown kinds are refused only after the id has been read and checked, so a zero id reports
    // Payload whatever the kind.
    if (kind != kOfferKind) return refuse(DecodeKind::Payload);
    if (bytes.size() < kMinOfferFrame) return refuse(DecodeKind::Length);
    Offer offer;
    offer.id = id;
    offer.port = *r.u16();
    offer.size = *r.u64();
    // The name is every remaining byte; its length is bounded by the frame limit passed to
    // check_frame and then by kMaxName in safe_name.
    const auto name = *r.bytes(r.remaining());
    offer.name.assign(name.begin(), name.end());
    if (offer.port == 0 || offer.size > kMaxFileSize || !safe_name(offer.name))
        return refuse(DecodeKind::Payload);
    return Message{std::move(offer)};
}

// True when decode accepts the frame; the decoded message is thrown away.
bool validate_frame(std::span<const std::uint8_t> bytes) {
    return bool(decode(bytes));
}

// ---- transfers ----

namespace {

using Clock = std::chrono::steady_clock;

px::Error randomness_unavailable() {
    return {px::ErrorKind::Other, "file transfer randomness unavailable"};
}

// Fills out completely or fails; reaching end of file early means the file is shorter than the
// size offered, which is reported as denied rather than as an I/O error. Interrupted reads are
// retried.
px::Status read_file_exact(int fd, std::span<std::uint8_t> out) {
    std::size_t at = 0;
    while (at < out.size()) {
        const ssize_t n = ::read(fd, out.data() + at, out.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return px::unexpected(files::os_error(errno, "file read"));
        if (n == 0) return identity::denied(); // the file shrank
        at += static_cast<std::size_t>(n);
    }
    return {};
}

// Loops because write may accept fewer bytes than asked; interrupted writes are retried.
px::Status write_file_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return px::unexpected(files::os_error(errno, "file write"));
        at += static_cast<std::size_t>(n);
    }
    return {};
}

using Fill = std::function<px::Status(std::span<std::uint8_t>)>;
using Drain = std::function<px::Status(std::span<const std::uint8_t>)>;

// The state the three stages of one copy share: how many blocks each has finished, and the first
// failure, after which every stage stops.
struct Stages {
    std::mutex mutex;
    std::condition_variable changed;
    // Blocks finished by each stage. Each counter only grows, by one per advance, and block n is
    // done by a stage once its counter exceeds n.
    std::uint64_t filled = 0, hashed = 0, drained = 0;
    // Only the first failure is kept; later ones are dropped.
    std::optional<px::Error> error;

    // Waits until ready() holds; false once a stage failed.
    template <class Ready> bool wait(Ready ready) {
        // The predicate is rechecked under the mutex after every notify, so ready() may read the
        // counters directly.
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return error || ready(); });
        return !error;
    }
    // counter must be one of the three fields. Every waiter is woken because each stage waits on a
    // different condition.
    void advance(std::uint64_t& counter) {
        {
            std::lock_guard lock(mutex);
            ++counter;
        }
        changed.notify_all();
    }
    void fail(px::Error e) {
        {
            std::lock_guard lock(mutex);
            if (!error) error = std::move(e);
        }
        changed.notify_all();
    }
};

// Moves exactly size bytes from fill to drain in blocks, hashing them on the way. Filling, hashing
// and draining run on three threads over a ring of blocks, so reading, the digest and writing
// overlap. A failure anywhere cancels the transfer's own attempt, which wakes a stage blocked on
// the data link.
px::Result<crypto::Digest> copy(Transfer& transfer, std::uint64_t size, const Fill& fill,
                                const Drain& drain) {
    // Rounds up: for a kBlock of 4 and a size of 10 there are 3 blocks, the last of 2 bytes; a
    // size of 0 gives 0 blocks and no stage does any work.
    const std::uint64_t blocks = (size + kBlock - 1) / kBlock;
    // The ring has as many slots as blocks, capped at kRingBlocks and never fewer than 1, so a
    // small file allocates no more slots than it needs.
    std::vector<std::vector<std::uint8_t>> ring(
        static_cast<std::size_t>(std::clamp<std::uint64_t>(blocks, 1, kRingBlocks)));
    for (auto& b : ring)
        b.resize(kBlock);
    // Block n lives in ring slot n modulo the ring size and is cut to the bytes left; e.g. with a
    // kBlock of 4 and a size of 10, block 2 sits in slot 2 of 3 and is 10 - 8 = 2 bytes long.
    const auto block = [&](std::uint64_t n) {
        return std::span<std::uint8_t>(
            ring[n % ring.size()].data(),
            static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - n * kBlock)));
    };
    Stages stages;
    // Cancelling the transfer's attempt releases a stage stuck in a call on the data link, so
    // every stage can get back to its wait and see the error.
    const auto fail = [&](px::Error e) {
        stages.fail(std::move(e));
        transfer.attempt->cancel();
    };
    // Runs a stage body, turning anything it throws into a failure.
    const auto guarded = [&](auto body) {
        // Captures body by value and everything else by reference; only std::exception is turned
        // into a failure.
        return [&, body] {
            try {
                body();
            } catch (const std::exception& e) {
                fail(px::Error{px::ErrorKind::Other, e.what()});
            }
        };
    };

    // Written only by the hashing thread, and read only after stop_helpers has joined it.
    crypto::Digest digest{};
    std::vector<std::thread> helpers;
    // The helpers reference ring, stages, fill and this frame's locals, so they must be joined
    // before copy returns on any path.
    const auto stop_helpers = [&] {
        for (auto& t : helpers)
            t.join();
    };
    // If starting a helper throws, fail records it; the drain loop then returns at its first wait,
    // and stop_helpers joins whichever helper did start.
    try {
        helpers.emplace_back(guarded([&] {
            for (std::uint64_t n = 0; n < blocks; ++n) {
                // The filler may run at most ring-size blocks ahead of the slower of hashing and
                // draining, so it never overwrites a slot either still needs; e.g. with 4 slots,
                // block 6 waits until both have finished block 2.
                if (!stages.wait(
                        [&] { return n - std::min(stages.hashed, stages.drained) < ring.size(); }))
                    return;
                // Checked once per block, so a cancel or an ended lease stops the copy even while
                // data keeps flowing.
                if (auto s = transfer.check(); !s) return fail(s.error());
                if (auto s = fill(block(n)); !s) return fail(s.error());
                stages.advance(stages.filled);
            }
        }));
        helpers.emplace_back(guarded([&] {
            // If hashing cannot start, the failure stops every stage; the digest is taken only
            // after the last block.
            auto sha = crypto::Sha256::start();
            if (!sha) return fail(sha.error());
            for (std::uint64_t n = 0; n < blocks; ++n) {
                if (!stages.wait([&] { return n < stages.filled; })) return;
                if (auto s = sha->update(block(n)); !s) return fail(s.error());
                stages.advance(stages.hashed);
            }
            auto d = sha->finish();
            if (!d) return fail(d.error());
            digest = *d;
        }));
    } catch (const std::system_error& e) {
        fail(px::Error{px::ErrorKind::Other, e.what()});
    }
    // Draining runs on the calling thread and waits only for the filler, not the hasher; a lagging
    // hasher is held back by the filler's ring limit instead.
    guarded([&] {
        for (std::uint64_t n = 0; n < blocks; ++n) {
            if (!stages.wait([&] { return n < stages.filled; })) return;
            if (auto s = drain(block(n)); !s) return fail(s.error());
            stages.advance(stages.drained);
            // Progress for status: bytes drained so far, capped at size for the short last block,
            // e.g. min(10, 12) = 10 after block 2 in the example above.
            transfer.moved.store(std::min(size, (n + 1) * kBlock), std::memory_order_relaxed);
        }
    })();
    stop_helpers();
    // Read without the mutex because every helper has been joined.
    if (stages.error) return px::unexpected(*stages.error);
    return digest;
}

// The data link sends every record at once (no-delay): while the content flows, the socket is
// corked so that records leave in full segments, a quarter of the packets on loopback. Failing
// to cork costs only speed.
void cork(int socket, bool on) {
    const int value = on ? 1 : 0;
    (void)::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// Errors meaning the file system or kernel cannot make hard links here; publish falls back to an
// exclusive rename on these.
bool links_unsupported(int err) {
    return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EXDEV;
}

// Sets the port of an IPv4 or IPv6 address in network byte order; no address stays none, and any
// other family gives none.
std::optional<network::SocketAddress> with_port(std::optional<network::SocketAddress> address,
                                                std::uint16_t port) {
    if (!address) return address;
    auto* sa = reinterpret_cast<sockaddr*>(&address->storage);
    if (sa->sa_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(port);
    else if (sa->sa_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(port);
    else
        return std::nullopt;
    return address;
}

// Accepts the text only as the exact lower-case hex of the current id, so upper case or any other
// form is refused.
std::optional<TransferId> parse_id(const TransferId& id, std::string_view text) {
    if (text == text::hex(id, text::Case::Lower)) return id;
    return std::nullopt;
}

} // namespace

// Each transfer gets its own attempt, so cancelling it stops only this transfer, while
// session_attempt lets a cancel of the whole session stop it as well.
Transfer::Transfer(std::shared_ptr<network::ConnectAttempt> session,
                   std::shared_ptr<identity::SessionLease> session_lease)
    : session_attempt(std::move(session)), attempt(std::make_shared<network::ConnectAttempt>()),
      lease(std::move(session_lease)) {}

// Either cancel is reported as Interrupted first; a missing lease is denied, otherwise the lease
// decides.
px::Status Transfer::check() const {
    if ((session_attempt && session_attempt->cancelled()) || attempt->cancelled())
        return px::fail(px::ErrorKind::Interrupted, "file transfer cancelled");
    if (!lease) return identity::denied();
    return lease->check();
}

// Publishing by hard link leaves the partial name behind, which this removes; after a rename
// nothing remains at the path, so the error is ignored.
Temporary::~Temporary() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

// Each op answers 0 or the errno of its call, so publish compares codes without reading errno
// itself.
PublishOps PublishOps::live() {
    PublishOps ops;
    ops.link = [](int dir, const char* partial, const char* name) {
        // linkat fails with EEXIST rather than replacing an existing name, which keeps publish
        // from overwriting.
        return ::linkat(dir, partial, dir, name, 0) == 0 ? 0 : errno;
    };
    ops.rename_exclusive = [](int dir, const char* partial, const char* name) {
        return ::renameat2(dir, partial, dir, name, RENAME_NOREPLACE) == 0 ? 0 : errno;
    };
    return ops;
}

// Tries the name, then "1 - name", "2 - name" and so on, taking the first that does not exist yet;
// the answer is the path actually used.
px::Result<std::filesystem::path> publish(const std::filesystem::path& partial,
                                          const std::filesystem::path& directory,
                                          std::string_view name, const PublishOps& ops) {
    // The offered name comes from the peer: it must stay one plain name inside the directory.
    if (!safe_name(name)) return identity::denied();
    // Both names are resolved through this one directory descriptor, so source and target stay in
    // the same directory.
    files::Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return px::unexpected(files::os_error(errno, "receive folder"));
    const std::string source = partial.filename().string();
    bool renaming = false;
    // n runs from 0 to kMaxAlternatives inclusive, so kMaxAlternatives + 1 names are tried.
    for (int n = 0; n <= kMaxAlternatives; ++n) {
        const std::string candidate =
            n == 0 ? std::string(name) : std::to_string(n) + " - " + std::string(name);
        // Once renaming has been chosen it stays for every later candidate, and linking is not
        // tried again.
        int err = renaming ? ops.rename_exclusive(dir.get(), source.c_str(), candidate.c_str())
                           : ops.link(dir.get(), source.c_str(), candidate.c_str());
        if (!renaming && links_unsupported(err)) {
            // No hard links here: an exclusive rename never overwrites either.
            renaming = true;
            err = ops.rename_exclusive(dir.get(), source.c_str(), candidate.c_str());
        }
        if (err == 0) return directory / candidate;
        // Only EEXIST moves on to the next candidate; any other error ends the publish.
        if (err != EEXIST) return px::unexpected(files::os_error(err, "publish file"));
    }
    return px::fail(px::ErrorKind::AlreadyExists, "every alternative file name is taken");
}

// ---- DiskWriter ----

SyncOps SyncOps::live() {
    // Both ops answer 0 or errno, the same convention as PublishOps.
    SyncOps ops;
    ops.range = [](int fd, std::uint64_t offset, std::uint64_t length, unsigned flags) {
        return ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                                 flags) == 0
                   ? 0
                   : errno;
    };
    ops.data = [](int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; };
    return ops;
}

DiskWriter::DiskWriter(int fd, SyncOps ops) : fd_(fd), ops_(std::move(ops)) {}

// Stops and joins the flusher so it never runs against a destroyed writer.
DiskWriter::~DiskWriter() {
    stop_flusher();
}

// Taken under the mutex because the flusher thread sets error_.
std::optional<px::Error> DiskWriter::failure() {
    std::lock_guard lock(mutex_);
    return error_;
}

// Every kWriteBackWindow bytes, queues the newest window for write-back and waits on the window
// before it, so unwritten data stays near two windows. With window W, after 2W bytes it starts [W,
// 2W) and waits on [0, W). It also asks the flusher for an fdatasync up to written_.
px::Status DiskWriter::write(std::span<const std::uint8_t> bytes) {
    if (auto s = write_file_all(fd_, bytes); !s) return s;
    written_ += bytes.size();
    // Until a full window has been written since the last start, the bytes only go through write.
    if (written_ - started_ < kWriteBackWindow) return {};
    if (ranges_) {
        // A waiting call can be the one that hears of a failed write-back: its error is final.
        int err = ops_.range(fd_, started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
        if (err == 0 && started_ > settled_)
            err = ops_.range(fd_, settled_, started_ - settled_,
                             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                 SYNC_FILE_RANGE_WAIT_AFTER);
        // Without sync_file_range, windows are skipped from then on and only the fdatasync calls
        // remain.
        if (err == ENOSYS)
            ranges_ = false;
        else if (err != 0)
            return px::unexpected(files::os_error(err, "file write-back"));
    }
    settled_ = started_;
    started_ = written_;
    // A failed background sync surfaces on the next write that completes a window.
    if (auto e = failure()) return px::unexpected(*e);
    // The flusher starts with the first full window, so a file smaller than one window is synced
    // only by finish.
    if (!flusher_.joinable()) {
        try {
            flusher_ = std::thread([this] { flush_loop(); });
        } catch (const std::system_error&) {
            return {}; // only speed is lost: the final sync does it all
        }
    }
    {
        std::lock_guard lock(mutex_);
        // pending_ only grows; the flusher syncs up to the latest value it sees, so several
        // requests between two syncs cost one fdatasync.
        pending_ = written_;
    }
    changed_.notify_one();
    return {};
}

// Holds the mutex except around fdatasync, so write can raise pending_ while a sync runs. After
// the first sync error it records it and exits; the writer reports it.
void DiskWriter::flush_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || pending_ > synced_; });
        if (stop_) return;
        const std::uint64_t target = pending_;
        lock.unlock();
        const int err = ops_.data(fd_);
        lock.lock();
        if (err != 0) {
            if (!error_) error_ = files::os_error(err, "file sync");
            return;
        }
        // Set to the pending_ taken before the sync, so writes made during the sync ask for
        // another one.
        synced_ = target;
    }
}

// Can run twice, from finish and then the destructor; the second join is skipped.
void DiskWriter::stop_flusher() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_one();
    if (flusher_.joinable()) flusher_.join();
}

// Call after the last write: stops the flusher, reports any error it recorded, then runs one last
// fdatasync covering everything written.
px::Status DiskWriter::finish() {
    stop_flusher();
    if (error_) return px::unexpected(*error_);
    if (const int err = ops_.data(fd_); err != 0)
        return px::unexpected(files::os_error(err, "file sync"));
    return {};
}

// ---- Worker ----

px::Result<Worker> Worker::start(const char* thread_name, std::function<px::Status()> body) {
    // Runs body on a named thread; its status, or the message of any std::exception it throws,
    // reaches join through the packaged task's future.
    Worker w;
    std::packaged_task<px::Status()> task([body = std::move(body)]() -> px::Status {
        try {
            return body();
        } catch (const std::exception& e) {
            return px::fail(px::ErrorKind::Other, e.what());
        }
    });
    // The future is taken before the task moves into the thread.
    w.result_ = task.get_future();
    try {
        w.thread_ = std::thread([task = std::move(task), thread_name]() mutable {
            threads::name_current_thread(thread_name);
            task();
        });
    } catch (const std::system_error& e) {
        return px::fail(px::ErrorKind::Other, e.what());
    }
    return w;
}

// Joins rather than detaches, so destroying a Worker blocks until its body returns.
Worker::~Worker() {
    if (thread_.joinable()) thread_.join();
}

// Does not block: true only while a result is waiting to be taken.
bool Worker::finished() const {
    return result_.valid() &&
           result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Blocks until the body ends; a second join answers a failure because the future has already been
// consumed.
px::Status Worker::join() {
    if (thread_.joinable()) thread_.join();
    if (!result_.valid()) return px::fail(px::ErrorKind::Other, "worker result taken");
    return result_.get();
}

// ---- workers ----

namespace {

// The data link to the expected receiver: connections are accepted and their handshakes run side
// by side until one completes the pinned handshake, so a stranger who connects first costs only
// its own handshake. Waits in poll, woken by a cancel of the transfer or its session.
px::Result<transport::SecureStream>
receiver_link(int listener, const paired_transport::Endpoint& endpoint, Transfer& transfer) {
    // The receiver has kDecisionWindow, counted from the start of this wait, to complete a
    // handshake.
    const auto deadline = Clock::now() + kDecisionWindow;
    accept_pool::AcceptPool pool([&endpoint](files::Fd socket) {
        return paired_transport::file_accept_open(endpoint, std::move(socket));
    });
    std::vector<int> wake;
    // The cancel descriptors of the transfer and, when present, of its session wake the poll.
    for (auto* attempt : {transfer.attempt.get(), transfer.session_attempt.get()})
        if (attempt && attempt->cancel_fd() >= 0) wake.push_back(attempt->cancel_fd());
    for (;;) {
        if (auto s = transfer.check(); !s) return px::unexpected(s.error());
        const auto now = Clock::now();
        if (now >= deadline) return px::fail(px::ErrorKind::TimedOut, "no receiver");
        // The session lease has no descriptor to wait on: it is looked at again now and then.
        auto ended = pool.next(listener, std::min(deadline, now + kLeaseRecheck), wake);
        if (!ended) return px::unexpected(ended.error());
        // Nothing usable this round: loop to recheck the transfer and the deadline.
        if (!*ended || !**ended) continue;
        auto stream = paired_transport::file_accept_checks(endpoint, std::move(***ended));
        // A connection that fails the pinned checks is dropped and the wait goes on.
        if (!stream) continue;
        // The transfer's cancel now shuts this link down.
        if (auto s = transfer.attempt->attach(stream->fd()); !s) return px::unexpected(s.error());
        return stream;
    }
}

} // namespace

// Waits for the receiver, checks that it asks for this transfer's id, then sends exactly size
// bytes followed by their digest and waits for an acknowledgement byte of 1.
px::Status send_worker(files::Fd listener,
                       std::shared_ptr<const paired_transport::Endpoint> endpoint,
                       std::shared_ptr<Transfer> transfer, std::filesystem::path path,
                       TransferId id, std::uint64_t size) {
    auto stream = receiver_link(listener.get(), *endpoint, *transfer);
    if (!stream) return px::unexpected(stream.error());
    // kLinkTimeout bounds the wait for the receiver's id.
    if (auto s = stream->set_timeout(kLinkTimeout); !s) return s;
    TransferId asked{};
    if (auto s = stream->read_exact(asked); !s) return s;
    // A link asking for any other id is denied, so it cannot fetch a different transfer's file.
    if (asked != id) return identity::denied();
    stream->set_deadline(std::nullopt);
    if (auto s = transfer->check(); !s) return s;

    // The file is opened again at send time; InvalidData from open_regular is reported as denied.
    auto opened = files::open_regular(path);
    if (!opened) {
        if (opened.error().kind == px::ErrorKind::InvalidData) return identity::denied();
        return px::unexpected(std::move(opened).error());
    }
    files::Fd file = std::move(*opened);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return px::unexpected(files::os_error(errno, "file"));
    // The size must still equal the offered one, since the receiver expects exactly that many
    // bytes followed by the digest.
    if (static_cast<std::uint64_t>(st.st_size) != size) return identity::denied();

    (void)::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    cork(stream->fd(), true);
    auto digest = copy(
        *transfer, size,
        [&](std::span<std::uint8_t> out) { return read_file_exact(file.get(), out); },
        [&](std::span<const std::uint8_t> bytes) { return stream->write_all(bytes); });
    if (!digest) return px::unexpected(digest.error());
    // The digest follows the content with no length, so the receiver reads it right after
    // offer.size bytes.
    if (auto s = stream->write_all(*digest); !s) return s;
    cork(stream->fd(), false); // sends what is held back at once
    if (auto s = stream->flush(); !s) return s;
    std::uint8_t ack = 0;
    if (auto s = stream->read_exact(std::span(&ack, 1)); !s) return s;
    // Any byte other than 1 counts as a refusal.
    if (ack != 1) return identity::denied();
    return {};
}

px::Status receive_worker(std::optional<network::SocketAddress> address,
                          std::shared_ptr<const paired_transport::Endpoint> endpoint,
                          std::shared_ptr<Transfer> transfer, std::filesystem::path directory,
                          Offer offer) {
    if (auto s = transfer->check(); !s) return s;
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) return px::fail(px::ErrorKind::Other, "receive folder: " + ec.message());

    // A random 32-byte nonce names the partial file so the peer cannot pick it, and O_EXCL with
    // O_NOFOLLOW refuses to reuse or follow anything already at that path.
    std::array<std::uint8_t, 32> nonce{};
    if (!crypto::random_bytes(nonce)) return px::unexpected(randomness_unavailable());
    const auto partial =
        directory / (std::string(kPartialPrefix) + text::hex(nonce, text::Case::Lower) +
                     std::string(kPartialSuffix));
    files::Fd file(
        ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return px::unexpected(files::os_error(errno, "partial file"));
    // From here on, every return removes the partial file.
    Temporary temporary(partial);

    auto stream = paired_transport::file_connect(
        *endpoint, px::Result<std::optional<network::SocketAddress>>(address), transfer->attempt);
    if (!stream) return px::unexpected(stream.error());
    if (auto s = stream->set_timeout(kLinkTimeout); !s) return s;
    if (auto s = transfer->check(); !s) return s;
    // The receiver opens by naming the offer id; the sender refuses a link that asks for any
    // other.
    if (auto s = stream->write_all(offer.id); !s) return s;
    if (auto s = stream->flush(); !s) return s;
    stream->set_deadline(std::nullopt);

    // Whole records per read instead of a header read and a body read each.
    SSL_set_read_ahead(stream->ssl(), 1);
    DiskWriter writer(file.get());
    auto digest = copy(
        *transfer, offer.size, [&](std::span<std::uint8_t> out) { return stream->read_exact(out); },
        [&](std::span<const std::uint8_t> bytes) { return writer.write(bytes); });
    if (!digest) return px::unexpected(digest.error());
    crypto::Digest sent{};
    if (auto s = stream->read_exact(sent); !s) return s;
    // A digest mismatch is denied before finish and publish, so the file never gets its final
    // name.
    if (sent != *digest) return identity::denied();
    // Data is synced and the close is checked before the file gets its name.
    if (auto s = writer.finish(); !s) return s;
    if (::close(file.release()) != 0) return px::unexpected(files::os_error(errno, "file close"));
    // A cancel that arrives after the copy still stops the publish.
    if (auto s = transfer->check(); !s) return s;

    auto published = publish(partial, directory, offer.name);
    if (!published) return px::unexpected(published.error());
    // The ack goes out only after publishing, so the sender's success means the file is in place.
    const std::uint8_t ack = 1;
    if (auto s = stream->write_all(std::span(&ack, 1)); !s) return s;
    return stream->flush();
}

// ---- FileSession ----

FileSession::FileSession(std::shared_ptr<const paired_transport::Endpoint> endpoint,
                         std::shared_ptr<identity::SessionLease> lease,
                         std::shared_ptr<network::ConnectAttempt> attempt,
                         std::optional<network::SocketAddress> peer, Clock clock)
    : state_(Idle{}), peer_(std::move(peer)), endpoint_(std::move(endpoint)),
      lease_(std::move(lease)), attempt_(std::move(attempt)), clock_(std::move(clock)) {
    // Without a given attempt each session makes its own, so every transfer has a session attempt
    // to share.
    if (!attempt_) attempt_ = std::make_shared<network::ConnectAttempt>();
}

// A running worker is cancelled through stop and joined here, so the destructor waits for it to
// end.
FileSession::~FileSession() {
    stop("cancelled");
    if (auto* stopping = std::get_if<Stopping>(&state_)) (void)stopping->worker.join();
}

// An injected clock replaces steady_clock when it is set.
std::chrono::steady_clock::time_point FileSession::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// Drops queued offers with this id that have not gone out yet, so a cancelled send is never
// offered later.
void FileSession::remove_offers(const TransferId& id) {
    std::erase_if(messages_, [&](const Message& m) {
        const auto* offer = std::get_if<Offer>(&m);
        return offer && offer->id == id;
    });
}

void FileSession::queue_cancel(const TransferId& id) {
    // Once kQueueLimit messages are queued, further cancels are dropped.
    if (messages_.size() < kQueueLimit) messages_.push_back(Cancel{id});
}

// Moves the state on: an expired incoming offer is cancelled toward the peer, and a finished
// worker is joined so its result becomes Finished "done" or "failed", or the stopping reason.
void FileSession::refresh() {
    if (auto* incoming = std::get_if<Incoming>(&state_)) {
        if (now() >= incoming->expiry) {
            const TransferId id = incoming->offer.id;
            remove_offers(id);
            queue_cancel(id);
            stop("expired");
        }
    } else if (auto* active = std::get_if<Active>(&state_)) {
        if (active->worker.finished()) {
            const bool ok = active->worker.join().has_value();
            state_ = Finished{ok ? "done" : "failed"};
        }
    } else if (auto* stopping = std::get_if<Stopping>(&state_)) {
        if (stopping->worker.finished()) {
            (void)stopping->worker.join();
            state_ = Finished{std::move(stopping->reason)};
        }
    }
}

// While already stopping, the first reason is kept. An active worker is cancelled but not joined,
// so this returns at once and refresh joins it later; any other state, Incoming included, ends as
// Finished with the reason.
void FileSession::stop(std::string reason) {
    if (std::holds_alternative<Stopping>(state_)) return;
    if (auto* active = std::get_if<Active>(&state_)) {
        active->transfer->attempt->cancel();
        Worker worker = std::move(active->worker);
        state_ = Stopping{std::move(reason), std::move(worker)};
        return;
    }
    state_ = Finished{std::move(reason)};
}

// Sends at most one queued message per call; a message encode refuses is dropped, and that call
// sends nothing.
std::optional<std::vector<std::uint8_t>> FileSession::next(std::uint64_t stream_id,
                                                           std::uint64_t sequence) {
    refresh();
    if (messages_.empty()) return std::nullopt;
    auto frame = encode(messages_.front(), stream_id, sequence);
    messages_.pop_front();
    if (!frame) return std::nullopt;
    return std::move(*frame);
}

void FileSession::receive(std::span<const std::uint8_t> frame) {
    refresh();
    auto message = decode(frame);
    // Frames that do not decode are ignored.
    if (!message) return;
    if (const auto* cancel = std::get_if<Cancel>(&*message)) {
        const Offer* current = nullptr;
        if (const auto* incoming = std::get_if<Incoming>(&state_)) current = &incoming->offer;
        if (const auto* active = std::get_if<Active>(&state_)) current = &active->offer;
        // A cancel counts only for the offer being decided or moved now; one for any other id is
        // ignored.
        if (current && current->id == cancel->id) stop("cancelled");
        return;
    }
    auto& offer = std::get<Offer>(*message);
    // A new offer replaces a finished result, and the user has kDecisionWindow to accept it.
    if (std::holds_alternative<Idle>(state_) || std::holds_alternative<Finished>(state_)) {
        state_ = Incoming{std::move(offer), now() + kDecisionWindow};
        return;
    }
    queue_cancel(offer.id); // busy: one transfer at a time
}

// Checks the file, opens a listening port, starts the sending worker, then queues the offer ahead
// of anything else already queued.
px::Status FileSession::send(const std::filesystem::path& path) {
    refresh();
    if (!std::holds_alternative<Idle>(state_) && !std::holds_alternative<Finished>(state_))
        return identity::denied();
    const std::string name = path.filename().string();
    // The file name becomes the offer name, so it must pass the same check the receiver applies.
    if (!text::valid_utf8(name) || !safe_name(name)) return identity::denied();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return px::unexpected(files::os_error(errno, "file"));
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxFileSize)
        return identity::denied();
    const auto size = static_cast<std::uint64_t>(st.st_size);

    // Port 0 lets the system choose; the chosen port goes into the offer.
    auto listener = network::bind_dual_stack(0);
    if (!listener) return px::unexpected(listener.error());
    if (auto s = network::set_nonblocking(listener->get(), true); !s) return s;
    TransferId id{};
    if (!crypto::random_bytes(id)) return px::unexpected(randomness_unavailable());
    auto local = network::local_address(listener->get());
    if (!local) return px::unexpected(local.error());
    const std::uint16_t port = network::port_of(*local);

    auto transfer = std::make_shared<Transfer>(attempt_, lease_);
    // The listener is held in a shared_ptr so the lambda stays copyable for std::function while
    // still owning the descriptor.
    auto worker = Worker::start(
        "korvan-file-tx", [listener = std::make_shared<files::Fd>(std::move(*listener)),
                           endpoint = endpoint_, transfer, path, id, size]() mutable {
            return send_worker(std::move(*listener), endpoint, transfer, path, id, size);
        });
    if (!worker) return px::unexpected(worker.error());
    Offer offer{name, id, size, port};
    // push_front puts the offer ahead of any queued cancels.
    messages_.push_front(offer);
    state_ = Active{std::move(offer), std::move(transfer), std::move(*worker), false};
    return {};
}

// Accepts only the current incoming offer, named by its exact lower-case hex id; the receiving
// worker connects to the peer's address at the offered port.
px::Status FileSession::accept(std::string_view id_text, const std::filesystem::path& directory) {
    refresh();
    auto* incoming = std::get_if<Incoming>(&state_);
    if (!incoming || !parse_id(incoming->offer.id, id_text)) return identity::denied();
    auto transfer = std::make_shared<Transfer>(attempt_, lease_);
    auto address = with_port(peer_, incoming->offer.port);
    auto worker = Worker::start("korvan-file-rx", [address, endpoint = endpoint_, transfer,
                                                   directory, offer = incoming->offer]() {
        return receive_worker(address, endpoint, transfer, directory, offer);
    });
    if (!worker) return px::unexpected(worker.error());
    Offer offer = std::move(incoming->offer);
    state_ = Active{std::move(offer), std::move(transfer), std::move(*worker), true};
    return {};
}

// Declines an incoming offer or cancels an active transfer with this id and tells the peer; a
// wrong or stale id does nothing.
void FileSession::reject(std::string_view id_text) {
    const Offer* current = nullptr;
    if (const auto* incoming = std::get_if<Incoming>(&state_)) current = &incoming->offer;
    if (const auto* active = std::get_if<Active>(&state_)) current = &active->offer;
    if (!current || !parse_id(current->id, id_text)) return;
    const TransferId id = current->id;
    remove_offers(id);
    queue_cancel(id);
    stop("cancelled");
}

// Reports the state as compact JSON. name, total and id are empty or 0 unless an offer is incoming
// or active, moved is non-zero only while active, and Finished shows its reason as the phase. It
// does not call refresh, so it shows the state as of the last call that did.
std::string FileSession::status() const {
    std::string phase;
    const Offer* offer = nullptr;
    std::uint64_t moved = 0;
    if (std::holds_alternative<Idle>(state_)) {
        phase = "idle";
    } else if (const auto* incoming = std::get_if<Incoming>(&state_)) {
        phase = "incoming";
        offer = &incoming->offer;
    } else if (const auto* active = std::get_if<Active>(&state_)) {
        phase = active->receiving ? "receiving" : "sending";
        offer = &active->offer;
        moved = active->transfer->moved.load(std::memory_order_relaxed);
    } else if (std::holds_alternative<Stopping>(state_)) {
        phase = "stopping";
    } else {
        phase = std::get<Finished>(state_).result;
    }
    auto doc = json::Value::object();
    doc.add("phase", json::Value::string(phase));
    doc.add("name", json::Value::string(offer ? std::string_view(offer->name) : ""));
    doc.add("total", json::Value::integer(offer ? offer->size : 0));
    doc.add("moved", json::Value::integer(moved));
    doc.add("id",
            json::Value::string(offer ? text::hex(offer->id, text::Case::Lower) : std::string()));
    return json::write(doc, json::Form::Compact);
}

} // namespace file_transfer
