// File transfer control: the offer and cancel messages that travel in the session connection
// (type-19 frames), the transfer id's text form and the rule a received file name must pass.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "identity.hpp"
#include "network.hpp"
#include "paired_transport.hpp"
#include "protocol.hpp"
#include "result.hpp"

namespace file_transfer {

inline constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 31; // 2 GiB, inclusive
inline constexpr std::size_t kMaxName = 200;
inline constexpr std::size_t kCancelFrame = 68;
inline constexpr std::size_t kMinOfferFrame = 79;
inline constexpr std::size_t kMaxControlFrame = 278;

using TransferId = std::array<std::uint8_t, 32>;

struct Offer {
    std::string name;
    TransferId id{};
    std::uint64_t size = 0;
    std::uint16_t port = 0; // the sender's data listener
};

struct Cancel {
    TransferId id{};
};

using Message = std::variant<Offer, Cancel>;

// Whether a file name is safe to create on either system: 1 to 200 bytes of UTF-8, no outer white
// space, no leading or trailing dot, no control, bidirectional-override or path characters, and
// no reserved device name as its stem.
bool safe_name(std::string_view name);

protocol::Decoded<std::vector<std::uint8_t>> encode(const Message& message, std::uint64_t stream_id,
                                                    std::uint64_t sequence);
// A control message only when every rule of the wire form holds.
protocol::Decoded<Message> decode(std::span<const std::uint8_t> bytes);
bool validate_frame(std::span<const std::uint8_t> bytes);

// ---- transfers ----

// An offer waits this long for the receiving user; the sender waits as long for the receiver.
inline constexpr auto kDecisionWindow = std::chrono::seconds(120);
// Each read or write of the data link must progress within this time.
inline constexpr auto kLinkTimeout = std::chrono::seconds(10);
// How often a sender waiting for its receiver looks at the session lease again.
inline constexpr auto kLeaseRecheck = std::chrono::milliseconds(500);
inline constexpr std::size_t kBlock = std::size_t{1} << 20;
// Blocks in flight between reading, hashing and writing.
inline constexpr std::size_t kRingBlocks = 8;
// A receiver starts writing its file back to the disk every this many bytes.
inline constexpr std::uint64_t kWriteBackWindow = std::uint64_t{8} << 20;
// Control messages queued beyond this many get no busy or expiry cancel.
inline constexpr std::size_t kQueueLimit = 8;
// Alternatives "1 - name" to "999 - name" are tried when the name is taken.
inline constexpr int kMaxAlternatives = 999;
inline constexpr std::string_view kPartialPrefix = ".korvan-";
inline constexpr std::string_view kPartialSuffix = ".part";

// What one transfer's worker shares with the session object.
struct Transfer {
    std::shared_ptr<network::ConnectAttempt> session_attempt;
    std::shared_ptr<network::ConnectAttempt> attempt; // this transfer's own, runs the data link
    std::shared_ptr<identity::SessionLease> lease;
    std::atomic<std::uint64_t> moved{0};

    Transfer(std::shared_ptr<network::ConnectAttempt> session,
             std::shared_ptr<identity::SessionLease> session_lease);
    // Interrupted once either attempt is cancelled, else the lease's verdict.
    px::Status check() const;
};

// A partly received file: its name is removed when this is dropped.
class Temporary {
public:
    explicit Temporary(std::filesystem::path path) : path_(std::move(path)) {}
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// How a partial file gets its final name; replaceable so that file systems without hard links
// can be tried. Answers 0 or an errno value.
struct PublishOps {
    std::function<int(int dir, const char* partial, const char* name)> link;
    std::function<int(int dir, const char* partial, const char* name)> rename_exclusive;
    static PublishOps live();
};

// Gives the partial file (inside directory) the offered name there, or "N - name" when that is
// taken; never overwrites. Hard link first, exclusive rename where links are not supported.
// Answers the final path.
px::Result<std::filesystem::path> publish(const std::filesystem::path& partial,
                                          const std::filesystem::path& directory,
                                          std::string_view name,
                                          const PublishOps& ops = PublishOps::live());

// How a received file reaches the disk; replaceable so that a failing disk can be tried. Each
// answers 0 or an errno value.
struct SyncOps {
    std::function<int(int fd, std::uint64_t offset, std::uint64_t length, unsigned flags)> range;
    std::function<int(int fd)> data;
    static SyncOps live();
};

// Writes a received file and keeps it flowing to the disk while it grows, so that the final sync
// has little left: the write-back of each window starts at once and the window before is waited
// for (little stays dirty), and a flusher thread syncs whatever was written so far (the disk's
// own cache drains during the transfer, not after it). The kernel reports a write-back error to
// an open file only once, to whichever sync comes first, so every sync's error is kept and
// finish() reports it even when the final sync then succeeds.
class DiskWriter {
public:
    explicit DiskWriter(int fd, SyncOps ops = SyncOps::live());
    DiskWriter(const DiskWriter&) = delete;
    DiskWriter& operator=(const DiskWriter&) = delete;
    // Stops the flusher (after the sync it is in, if any).
    ~DiskWriter();

    px::Status write(std::span<const std::uint8_t> bytes);
    // Stops the flusher and syncs the file's data: the first error any sync met.
    px::Status finish();

private:
    void flush_loop();
    void stop_flusher();
    std::optional<px::Error> failure();

    int fd_;
    SyncOps ops_;
    bool ranges_ = true; // false where ranged write-back is not supported
    std::uint64_t written_ = 0, started_ = 0, settled_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t pending_ = 0, synced_ = 0; // bytes handed to the flusher, bytes it synced
    bool stop_ = false;
    std::optional<px::Error> error_;
    std::thread flusher_;
};

// The worker of one side; its result is polled without blocking.
class Worker {
public:
    static px::Result<Worker> start(const char* thread_name, std::function<px::Status()> body);
    Worker(Worker&&) noexcept = default;
    Worker& operator=(Worker&&) noexcept = default;
    ~Worker();

    bool finished() const;
    // Waits for the end; an escaped exception counts as failure.
    px::Status join();

private:
    Worker() = default;
    std::thread thread_;
    std::future<px::Status> result_;
};

px::Status send_worker(files::Fd listener,
                       std::shared_ptr<const paired_transport::Endpoint> endpoint,
                       std::shared_ptr<Transfer> transfer, std::filesystem::path path,
                       TransferId id, std::uint64_t size);
px::Status receive_worker(std::optional<network::SocketAddress> address,
                          std::shared_ptr<const paired_transport::Endpoint> endpoint,
                          std::shared_ptr<Transfer> transfer, std::filesystem::path directory,
                          Offer offer);

struct Idle {};
struct Incoming {
    Offer offer;
    std::chrono::steady_clock::time_point expiry;
};
struct Active {
    Offer offer;
    std::shared_ptr<Transfer> transfer;
    Worker worker;
    bool receiving = false;
};
struct Stopping {
    std::string reason;
    Worker worker;
};
struct Finished {
    std::string result; // "done", "failed", "expired" or "cancelled"
};
using TransferState = std::variant<Idle, Incoming, Active, Stopping, Finished>;

// One session's file transfers: one at a time, driven by the session controller through queued
// control messages.
class FileSession {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    FileSession(std::shared_ptr<const paired_transport::Endpoint> endpoint,
                std::shared_ptr<identity::SessionLease> lease,
                std::shared_ptr<network::ConnectAttempt> attempt,
                std::optional<network::SocketAddress> peer, Clock clock = {});
    FileSession(const FileSession&) = delete;
    FileSession& operator=(const FileSession&) = delete;
    // Stops a running transfer and waits for its worker.
    ~FileSession();

    void refresh();
    std::optional<std::vector<std::uint8_t>> next(std::uint64_t stream_id, std::uint64_t sequence);
    void receive(std::span<const std::uint8_t> frame);
    px::Status send(const std::filesystem::path& path);
    px::Status accept(std::string_view id_text, const std::filesystem::path& directory);
    void reject(std::string_view id_text);
    std::string status() const;
    void stop(std::string reason);

    const TransferState& state() const { return state_; }
    std::size_t queued() const { return messages_.size(); }

private:
    std::chrono::steady_clock::time_point now() const;
    void remove_offers(const TransferId& id);
    void queue_cancel(const TransferId& id);

    std::deque<Message> messages_;
    TransferState state_;
    std::optional<network::SocketAddress> peer_;
    std::shared_ptr<const paired_transport::Endpoint> endpoint_;
    std::shared_ptr<identity::SessionLease> lease_;
    std::shared_ptr<network::ConnectAttempt> attempt_;
    Clock clock_;
};

} // namespace file_transfer
