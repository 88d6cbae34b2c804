/*
 * Runs the attempt state machine over a variant state. start opens a Connecting attempt with a
 * fresh id, either from Idle or from Waiting once retry_at has come. connected and acknowledged
 * advance only when their id matches the current attempt. failed and network_changed both go
 * through back_off, which computes an exponential, capped and jittered delay and moves to Waiting.
 * Every id comes from px::next_nonzero over last_id_, so results carrying an earlier attempt's id
 * no longer match the state.
 */
#include "lifecycle.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "wrapping.hpp"

namespace lifecycle {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Bounds the shift in back_off. With the default policy, 250 ms reaches the 8000 ms maximum after
// five doublings.
constexpr unsigned kMaxDoublings = 20;

// Prints the violated condition and aborts. It never returns when the condition is false.
void require(bool holds, const char* condition) {
    if (holds) return;
    std::fprintf(stderr, "lifecycle policy violates %s\n", condition);
    std::abort();
}

// b > kMax - a is exactly the case where a + b would wrap, so the sum sticks at kMax.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > kMax - a ? kMax : a + b;
}

// The a != 0 test keeps kMax / a from dividing by zero; a zero factor gives 0.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    return (a != 0 && b > kMax / a) ? kMax : a * b;
}

// Gives 0 rather than a wrapped value when the clock has not advanced past `since`.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) {
    return now > since ? now - since : 0;
}

// Non-null only when the state holds alternative S and that alternative carries this id.
template <class S> const S* holding(const LifecycleState& state, std::uint64_t id) {
    const auto* s = std::get_if<S>(&state);
    return s && s->id == id ? s : nullptr;
}

} // namespace

std::uint64_t jitter_percent(std::uint64_t id) {
    // The modulo gives 0 to 30, so the result is 85 to 115.
    return (id * 1103515245ULL + 12345ULL) % 31 + 85; // wraps on purpose
}

Lifecycle::Lifecycle(LifecyclePolicy policy) : policy_(policy) {
    require(policy.initial_ms > 0, "initial_ms > 0");
    require(policy.maximum_ms >= policy.initial_ms, "maximum_ms >= initial_ms");
    require(policy.heartbeat_timeout_ms > 0, "heartbeat_timeout_ms > 0");
}

std::uint64_t Lifecycle::next_id() {
    last_id_ = px::next_nonzero(last_id_);
    return last_id_;
}

// Refused (0) while Connecting or Connected, and while Waiting before retry_at.
std::uint64_t Lifecycle::start(std::uint64_t now) {
    const auto* waiting = std::get_if<Waiting>(&state_);
    if (!std::holds_alternative<Idle>(state_) && !(waiting && now >= waiting->retry_at)) return 0;
    const auto id = next_id();
    state_ = Connecting{id};
    return id;
}

bool Lifecycle::connected(std::uint64_t id, std::uint64_t now) {
    if (!holding<Connecting>(state_, id)) return false;
    state_ = Connected{id};
    // connected_at_ anchors the stability check in acknowledged; last_ack_ starts the heartbeat
    // clock that expired reads.
    connected_at_ = last_ack_ = now;
    return true;
}

bool Lifecycle::acknowledged(std::uint64_t id, std::uint64_t now) {
    if (!holding<Connected>(state_, id)) return false;
    last_ack_ = now;
    if (elapsed(now, connected_at_) >= kStableConnectionMs) failures_ = 0;
    return true;
}

bool Lifecycle::expired(std::uint64_t now) const {
    return std::holds_alternative<Connected>(state_) &&
           elapsed(now, last_ack_) >= policy_.heartbeat_timeout_ms;
}

// Example with the default policy, 3 earlier failures and jitter 100: 250 * 8 = 2000, under the
// 8000 cap, delay 2000. At the cap with jitter 115, 9200 is clamped back to 8000.
std::uint64_t Lifecycle::back_off(std::uint64_t id, std::uint64_t now) {
    const unsigned doublings = std::min<std::uint32_t>(failures_, kMaxDoublings);
    const std::uint64_t base = saturating_mul(policy_.initial_ms, std::uint64_t{1} << doublings);
    const std::uint64_t capped = std::min(base, policy_.maximum_ms);
    const std::uint64_t delay =
        std::min(saturating_mul(capped, jitter_percent(id)) / 100, policy_.maximum_ms);
    // Saturates instead of wrapping to 0, which would restart the back-off from initial_ms.
    if (failures_ != std::numeric_limits<std::uint32_t>::max()) ++failures_;
    state_ = Waiting{id, saturating_add(now, delay)};
    return delay;
}

std::uint64_t Lifecycle::failed(std::uint64_t id, std::uint64_t now) {
    if (!holding<Connecting>(state_, id) && !holding<Connected>(state_, id)) return 0;
    return back_off(id, now);
}

// The fresh id is taken first, so results of the interrupted attempt are stale from now on. A
// running attempt backs off and its Waiting state is relabelled; an Idle state only consumes an
// id.
void Lifecycle::network_changed(std::uint64_t now) {
    const std::uint64_t previous = last_id_;
    const std::uint64_t fresh = next_id();
    if (holding<Connecting>(state_, previous) || holding<Connected>(state_, previous)) {
        back_off(previous, now);
        // back_off always leaves Waiting, so this std::get cannot throw.
        std::get<Waiting>(state_).id = fresh;
    } else if (auto* waiting = std::get_if<Waiting>(&state_)) {
        waiting->id = fresh;
    }
}

// Consuming an id makes any in-flight result of the cancelled attempt stale; the id is returned to
// the caller.
std::uint64_t Lifecycle::cancel() {
    const auto id = next_id();
    state_ = Idle{};
    failures_ = 0;
    return id;
}

} // namespace lifecycle
