/*
 * Runs one pairing attempt on a background thread, either dialling the given addresses toward an
 * intended peer or listening once as the receiving side. start fills every unset service with a
 * default, builds the operation and hands run to the background runner, whose captured shared
 * reference keeps the operation alive until run ends. The compare service reports events through
 * callback and handle on that thread: a listening event advertises the port, and a compare event
 * publishes the code and blocks until approve, cancel or the deadline. mutex_ and condition_ guard
 * the flags shared with the main thread's approve and cancel calls. View states and the final
 * result go out through the main queue, and the completion receives a peer id only on success.
 */
#include "App/MacPairOperation.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Each piece of work gets its own detached thread, so whatever the work captures lives until the
// work ends.
void detached(std::function<void()> work) {
    std::thread(std::move(work)).detach();
}

} // namespace

static_assert(PairComparison::kPeerLength == MacVault::kDeviceIdLength);

std::shared_ptr<MacPairOperation> MacPairOperation::start(std::shared_ptr<MacVault> vault,
                                                          std::vector<std::string> addresses,
                                                          std::string intendedPeer, bool receiving,
                                                          Publish publish, Complete complete,
                                                          MacPairServices services) {
    // Services the caller supplied are kept; each one left unset gets its default.
    if (!services.compare) services.compare = px_pair_compare;
    if (!services.advertise) services.advertise = MdnsDiscovery::advertise;
    if (!services.mainQueue) services.mainQueue = &platform::mainQueue();
    if (!services.clock) services.clock = &platform::systemClock();
    if (!services.background) services.background = detached;
    auto background = services.background;
    auto operation = std::make_shared<MacPairOperation>(
        Passkey{}, std::move(vault), std::move(addresses), std::move(intendedPeer), receiving,
        std::move(publish), std::move(complete), std::move(services));
    // The work holds the operation, so it runs to its end even when the caller lets go.
    background([operation] { operation->run(); });
    return operation;
}

// The deadline is fixed here as now plus kWindowNs, so every address and the wait for approval
// share one window.
MacPairOperation::MacPairOperation(Passkey, std::shared_ptr<MacVault> vault,
                                   std::vector<std::string> addresses, std::string intendedPeer,
                                   bool receiving, Publish publish, Complete complete,
                                   MacPairServices services)
    : services_(std::move(services)), clock_(services_.clock), mainQueue_(services_.mainQueue),
      deadlineNs_(clock_->nowNs() + kWindowNs), vault_(std::move(vault)),
      addresses_(std::move(addresses)), intendedPeer_(std::move(intendedPeer)),
      receiving_(receiving), publish_(std::move(publish)), complete_(std::move(complete)) {}

MacPairOperation::~MacPairOperation() = default;

void MacPairOperation::approve(bool approved) {
    std::lock_guard lock(mutex_);
    // The first decision wins, a rejection included. Decisions made while no comparison is
    // waiting, or after a cancel, are dropped.
    if (!waitingApproval_ || approved_ || cancelled_) return;
    approved_ = approved;
    condition_.notify_all();
}

void MacPairOperation::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    // Cancels the core's control for the address in flight, if there is one, and wakes the wait
    // for approval.
    if (control_) px_pair_control_cancel(control_);
    condition_.notify_all();
}

void MacPairOperation::run() {
    if (vault_) localID_ = vault_->deviceID().value_or("");
    char output[kOutputCapacity] = {};
    std::int64_t result = -1;
    for (std::size_t i = 0; i < addresses_.size(); ++i) {
        PxPairControl* control = nullptr;
        {
            std::lock_guard lock(mutex_);
            // No further address is tried after a cancel, once a comparison has started, or past
            // the deadline.
            if (cancelled_ || comparisonStarted_ || !beforeDeadline()) break;
            // A fresh control per address: a control whose connection failed stays cancelled, so
            // reusing it would make every later address fail at once.
            control = px_pair_control_new();
            if (!control) break; // pairing cannot run without one
            control_ = control;
        }
        result =
            services_.compare(vault_ ? vault_->handle() : nullptr, addresses_[i].c_str(),
                              receiving_ ? nullptr : intendedPeer_.c_str(), receiving_ ? 1 : 0,
                              this, &MacPairOperation::callback, output, sizeof output, control);
        {
            std::lock_guard lock(mutex_);
            control_ = nullptr;
        }
        px_pair_control_free(control);
        // 64 is the only result taken as success. A receiver makes a single attempt.
        if (result == 64 || receiving_) break;
    }
    announcement_.reset(); // ends the pairing advertisement
    std::optional<std::string> peer;
    // The peer id ends at the first zero byte or at the buffer's end.
    if (result == 64) peer = std::string(output, strnlen(output, sizeof output));
    // The peer list is read on this thread, after a success, so the model can apply it without
    // reading the vault again.
    if (peer && vault_) peersAfter_ = vault_->peers();
    // The view is reset before the completion runs, both in one main-queue turn.
    mainQueue_->async([publish = publish_, complete = complete_, peer] {
        publish(PairViewState{});
        complete(peer);
    });
}

bool MacPairOperation::callback(void* context, std::uint32_t event, const char* text, char*,
                                std::size_t) {
    // Without a context or text the event is refused. The output buffer arguments are not used.
    if (!context || !text) return false;
    return static_cast<MacPairOperation*>(context)->handle(event, text);
}

bool MacPairOperation::handle(std::uint32_t event, std::string_view payload) {
    std::unique_lock lock(mutex_);
    // Every event that comes after a cancel or after the deadline is refused.
    if (cancelled_ || !beforeDeadline()) return false;
    switch (event) {
    case PX_PAIR_EVENT_LISTENING:
        return listening(payload);
    case PX_PAIR_EVENT_COMPARE:
        return compare(payload, lock);
    default:
        return false;
    }
}

// Only a receiver advertises. For example, "[::1]:5000" gives port 5000 and is advertised as IPv6
// because of its bracket. Trailing colons are stripped first, and port 0 or text that is not
// entirely a number is refused.
bool MacPairOperation::listening(std::string_view address) {
    if (!receiving_) return false;
    // The port is the last piece after a colon, also behind a bracketed IPv6 host.
    std::string_view port = address;
    while (!port.empty() && port.back() == ':')
        port.remove_suffix(1);
    if (auto colon = port.rfind(':'); colon != std::string_view::npos)
        port = port.substr(colon + 1);
    if (port.empty()) return false;
    std::uint16_t number = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (error != std::errc{} || end != port.data() + port.size() || number == 0) return false;
    auto announcement =
        services_.advertise(localID_, kPairingAdvertisement, number, address.starts_with("["));
    if (!announcement) return false;
    announcement_ = std::move(announcement);
    mainQueue_->async([publish = publish_] { publish(PairViewState{"listening", "", ""}); });
    return true;
}

bool MacPairOperation::compare(std::string_view payload, std::unique_lock<std::mutex>& lock) {
    auto comparison = PairComparison::decode(payload);
    if (!comparison) return false;
    // Outbound pairing accepts only the intended peer.
    if (!receiving_ && comparison->peer != intendedPeer_) return false;
    if (!comparison->isValid()) return false;
    waitingApproval_ = true;
    comparisonStarted_ = true;
    std::weak_ptr<MacPairOperation> weak = weak_from_this();
    mainQueue_->async([weak, publish = publish_, code = comparison->code, peer = comparison->peer] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            // The state is checked again on the main queue, because a cancel or the deadline may
            // have passed since the comparison was queued.
            if (self->cancelled_ || !self->beforeDeadline()) return;
        }
        publish(PairViewState{"compare", code, peer});
    });
    // wait_for releases mutex_ while it sleeps, so approve and cancel can take the lock and wake
    // this loop.
    while (!approved_) {
        if (cancelled_ || !beforeDeadline()) {
            waitingApproval_ = false;
            return false;
        }
        // Sliced, so the deadline is noticed within a slice even without a wake-up.
        std::uint64_t slice = std::min<std::uint64_t>(kWaitSliceNs, deadlineNs_ - clock_->nowNs());
        condition_.wait_for(lock, std::chrono::nanoseconds(slice));
    }
    waitingApproval_ = false;
    // Succeeds only for an approval that is still uncancelled and within the deadline when the
    // loop ends.
    return *approved_ && !cancelled_ && beforeDeadline();
}
