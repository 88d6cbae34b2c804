/*
 * Runs one peer session on its own thread and lets the main thread reach it. The constructor fills
 * a shared `State` and starts a thread that takes an instance lease. Depending on the peer policy,
 * that thread builds either a listening server plus advertisement or a client plus browsing, then
 * runs a controller on its own run loop until it stops. `stop`, `withController`,
 * `layoutEditingStarted` and `proposeDesk` read the controller under the `State` lock and post
 * work onto its loop, holding it weakly. Callbacks, answers and the final `finish` (the
 * `onFinished` callback plus queued stop completions) are delivered on the main queue.
 */
#include "Session/MacSessionHost.hpp"

#include "Adapters/MacInstanceLease.hpp"
#include "AppAPI/L10n.hpp"
#include "AppAPI/MacPeerPolicy.hpp"

namespace {

constexpr std::string_view kLeaseBusy =
    L10n::key("Korvan działa już w innym procesie albo blokada procesu jest niedostępna.");
constexpr std::string_view kTrustRevoked =
    L10n::key("Zaufanie odwołane lub sterowanie zatrzymane.");
constexpr std::string_view kDiscoveryUnavailable = L10n::key("Wykrywanie sieci jest niedostępne.");
constexpr std::string_view kSessionUnavailable = L10n::key("Nie można utworzyć sesji.");
constexpr std::string_view kPermissionsMissing =
    L10n::key("Nadaj Accessibility i Input Monitoring, potem uruchom aplikację ponownie.");
constexpr std::uint8_t kDiscoveryModeListener = 1;

// A completion that is answered exactly once: by the block that runs, or with the fallback when
// the block is dropped without running (its loop ended first). Either way on the main queue.
template <class T> class Answer {
public:
    Answer(std::function<void(T)> completion, T fallback, platform::Dispatcher& main)
        : completion_(std::move(completion)), fallback_(fallback), main_(main) {}
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    // If `give` never ran, the destructor delivers the fallback. A block dropped unrun therefore
    // still answers once, for example `false` in `withController`.
    ~Answer() { give(fallback_); }
    void give(T value) {
        if (!completion_) return;
        main_.async([completion = std::move(completion_), value] { completion(value); });
        // A moved-from `std::function` is left valid but unspecified, so it is cleared explicitly.
        // This makes later `give` calls and the destructor do nothing.
        completion_ = nullptr;
    }

private:
    std::function<void(T)> completion_;
    T fallback_;
    platform::Dispatcher& main_;
};

} // namespace

struct MacSessionHost::State {
    std::mutex lock; // guards the four members below only; never held across a call out
    std::shared_ptr<MacSessionController> controller;
    bool stopRequested = false;
    bool finished = false;
    std::vector<Completion> completions;

    // These fields are set in the constructor before the thread starts and are read without the
    // lock afterwards.
    std::shared_ptr<MacVault> vault;
    std::string peer;
    NativeSettings settings;
    std::string configPath;
    std::shared_ptr<AppRunGate> gate;
    std::uint64_t ticket = 0;
    std::function<void(const SessionSnapshot&)> onSnapshot;
    std::function<void(std::optional<std::string>)> onFinished;
    Seams seams;

    // Uses the injected queue when one is given, otherwise the platform main queue.
    platform::Dispatcher& main() const {
        return seams.mainQueue ? *seams.mainQueue : platform::mainQueue();
    }
    // Without a gate every ticket counts as valid.
    bool ticketValid() const { return !gate || gate->isValid(ticket); }
    std::shared_ptr<MacSessionController> current() {
        std::lock_guard guard(lock);
        return controller;
    }

    // Completions are taken under the lock, then run on the main queue outside it: `onFinished`
    // first, then each stop completion. Once `finished` is set, `stop` answers directly instead of
    // queueing.
    void finish(std::optional<std::string> message) {
        std::vector<Completion> taken;
        {
            std::lock_guard guard(lock);
            finished = true;
            controller.reset();
            taken.swap(completions);
        }
        main().async(
            [onFinished = onFinished, message = std::move(message), taken = std::move(taken)] {
                if (onFinished) onFinished(message);
                for (const auto& completion : taken)
                    if (completion) completion();
            });
    }
};

MacSessionHost::MacSessionHost(std::shared_ptr<MacVault> vault, std::string peer,
                               NativeSettings settings, std::string configPath,
                               std::shared_ptr<AppRunGate> gate, std::uint64_t ticket,
                               std::function<void(const SessionSnapshot&)> onSnapshot,
                               std::function<void(std::optional<std::string>)> onFinished,
                               Seams seams)
    : state_(std::make_shared<State>()) {
    state_->vault = std::move(vault);
    state_->peer = std::move(peer);
    state_->settings = std::move(settings);
    state_->configPath = std::move(configPath);
    state_->gate = std::move(gate);
    state_->ticket = ticket;
    state_->onSnapshot = std::move(onSnapshot);
    state_->onFinished = std::move(onFinished);
    state_->seams = std::move(seams);
    // The thread holds its own reference to `State`, independent of the host object.
    thread_ = std::thread([state = state_] { runSession(state); });
}

// Blocks until `runSession` has returned, which needs the controller's loop to stop.
MacSessionHost::~MacSessionHost() {
    stop([] {});
    if (thread_.joinable()) thread_.join();
}

bool MacSessionHost::isFinished() const {
    std::lock_guard guard(state_->lock);
    return state_->finished;
}

// A completion given after the session has finished is posted right away. Otherwise it waits for
// `finish`. `stopRequested` covers the case where no controller exists yet: `runSession` reads it
// when it publishes the controller.
void MacSessionHost::stop(Completion completion) {
    std::shared_ptr<MacSessionController> controller;
    {
        std::unique_lock guard(state_->lock);
        if (state_->finished) {
            guard.unlock();
            state_->main().async([completion = std::move(completion)] {
                if (completion) completion();
            });
            return;
        }
        state_->stopRequested = true;
        state_->completions.push_back(std::move(completion));
        controller = state_->controller;
    }
    if (!controller) return;
    std::weak_ptr<MacSessionController> weak = controller;
    // The block holds the controller weakly so a queued stop does not keep it alive. The loop is
    // stopped only after the controller's own stop completes.
    controller->perform([weak, loop = controller->runLoop()] {
        if (auto c = weak.lock()) c->stop([loop] { loop->stop(); });
    });
}

// Answers `false` at once without a controller. Otherwise the body runs on the controller's loop,
// and the answer is `false` when the controller is gone, stopping, or the body returns `false`.
void MacSessionHost::withController(std::function<bool(MacSessionController&)> body,
                                    std::function<void(bool)> completion) {
    auto controller = state_->current();
    if (!controller) {
        if (completion) completion(false);
        return;
    }
    auto answer = std::make_shared<Answer<bool>>(std::move(completion), false, state_->main());
    std::weak_ptr<MacSessionController> weak = controller;
    controller->perform([weak, body = std::move(body), answer] {
        auto c = weak.lock();
        // Short-circuit evaluation means the body is never called on a stopping controller.
        answer->give(c && !c->isStopping() && body(*c));
    });
}

void MacSessionHost::layoutEditingStarted() {
    auto controller = state_->current();
    if (!controller) return;
    std::weak_ptr<MacSessionController> weak = controller;
    controller->perform([weak] {
        if (auto c = weak.lock()) c->layoutEditingStarted();
    });
}

// The answer is `kNothingToApply` without a controller, when it is gone or stopping, or when the
// block is dropped unrun. Otherwise it is whatever code `applyEditedLayout` reports.
void MacSessionHost::proposeDesk(std::vector<std::uint8_t> document, std::uint64_t localGeneration,
                                 std::uint64_t remoteGeneration,
                                 std::function<void(int)> completion) {
    auto controller = state_->current();
    if (!controller) {
        if (completion) completion(kNothingToApply);
        return;
    }
    auto answer =
        std::make_shared<Answer<int>>(std::move(completion), kNothingToApply, state_->main());
    std::weak_ptr<MacSessionController> weak = controller;
    controller->perform(
        [weak, document = std::move(document), localGeneration, remoteGeneration, answer] {
            auto c = weak.lock();
            if (!c || c->isStopping()) return answer->give(kNothingToApply);
            c->applyEditedLayout(document, localGeneration, remoteGeneration,
                                 [answer](int code) { answer->give(code); });
        });
}

// The lambda returns a message key to report, or none for a silent end. Leaving it releases, in
// reverse order, the loop binding, the lease and any other local held there.
void MacSessionHost::runSession(const std::shared_ptr<State>& state) {
    auto message = [&]() -> std::optional<std::string_view> {
        auto lease = MacInstanceLease::acquire(kLeaseName, state->seams.leaseDirectory);
        if (!lease) return kLeaseBusy;
        // An invalidated ticket ends the session without a message.
        if (!state->ticketValid()) return std::nullopt;

        const MacPeerPolicy policy(state->peer, state->settings);
        const std::optional<std::string> deviceId =
            state->vault ? state->vault->deviceID() : std::nullopt;
        if (!deviceId) return kSessionUnavailable;
        PxVault* vault = state->vault->handle();
        auto& seams = state->seams;

        MacSessionController::Options options;
        std::shared_ptr<MdnsDiscovery> discovery;
        // A receiving peer listens and advertises its port; otherwise this side connects as a
        // client and browses.
        if (policy.receiving) {
            options.server = seams.makeListener
                                 ? seams.makeListener(vault, state->peer)
                                 : px_stored_server_auto_new(vault, 0, state->peer.c_str());
            if (!options.server) return kTrustRevoked;
            const auto port = px_server_local_port(options.server);
            const bool ipv6 = px_server_supports_ipv6(options.server);
            discovery =
                seams.advertise
                    ? seams.advertise(*deviceId, port, ipv6)
                    : MdnsDiscovery::advertise(*deviceId, kDiscoveryModeListener, port, ipv6);
            if (!discovery) {
                // These failure paths free the server or client here, since no controller exists
                // yet.
                px_server_free(options.server);
                return kDiscoveryUnavailable;
            }
        } else {
            options.client = seams.makeClient ? seams.makeClient(vault, state->peer)
                                              : px_stored_client_new(vault, state->peer.c_str());
            if (!options.client) return kTrustRevoked;
            discovery = seams.browse ? seams.browse() : MdnsDiscovery::browse(std::nullopt);
            if (!discovery) {
                px_client_free(options.client);
                return kDiscoveryUnavailable;
            }
        }

        auto loop = platform::RunLoop::create(seams.clock ? *seams.clock : platform::systemClock());
        platform::RunLoop::Binding binding(loop);
        SessionServices services = seams.services ? seams.services(loop) : SessionServices::live();
        services.runLoop = loop;

        options.deviceId = *deviceId;
        options.expectedPeerId = state->peer;
        // The connecting side is both automatic and the layout coordinator.
        options.automatic = !policy.receiving;
        options.discovery = std::move(discovery);
        options.coordinator = !policy.receiving;
        options.preferredModifier = policy.modifier;
        options.modifierOverride = policy.modifier;
        options.scrollScale = state->settings.scroll_scale_permille;
        options.scrollOverride = state->settings.scroll_scale_permille;
        options.configPath = state->configPath;
        options.gate = state->gate;
        options.ticket = state->ticket;
        options.clipboardEnabled = state->settings.clipboard_enabled;
        options.logs = seams.logs;
        // Holds `State` weakly and posts a copy of each snapshot to the main queue.
        options.onSnapshot = [weak = std::weak_ptr<State>(state)](const SessionSnapshot& s) {
            auto st = weak.lock();
            if (!st || !st->onSnapshot) return;
            st->main().async([onSnapshot = st->onSnapshot, s] { onSnapshot(s); });
        };
        // The raw pointers are kept because `options` is moved into `create`; they are freed if
        // creation fails.
        PxClient* client = options.client;
        PxServer* server = options.server;
        auto controller = MacSessionController::create(std::move(options), std::move(services));
        if (!controller) {
            px_client_free(client);
            px_server_free(server);
            return kSessionUnavailable;
        }

        // The controller is published under the same lock that `stop` reads. A stop that came
        // earlier only set the flag and is honoured here; a later one finds the controller and
        // posts to it.
        bool stopRequested = false;
        {
            std::lock_guard guard(state->lock);
            state->controller = controller;
            stopRequested = state->stopRequested;
        }
        std::optional<std::string_view> result;
        auto stopLoop = [loop] { loop->stop(); };
        if (stopRequested || !state->ticketValid()) {
            controller->stop(stopLoop);
        } else if (!controller->start(false)) {
            // Failed start is reported as missing permissions only while the ticket is still
            // valid.
            if (state->ticketValid()) result = kPermissionsMissing;
            controller->stop(stopLoop);
        }
        // Blocks until some stop path calls `loop->stop()`.
        loop->run();

        // No more blocks reach the loop once the controller is cleared; those that came just
        // before are still answered (the stopped controller declines them).
        {
            std::lock_guard guard(state->lock);
            state->controller.reset();
        }
        // Drains blocks queued just before the controller was cleared, so their answers are given.
        loop->runUntilIdle();
        controller.reset();
        return result;
    }();
    // The key is turned into localized text; `finish` is reached on every path.
    state->finish(message ? std::optional<std::string>(L10n::text(*message)) : std::nullopt);
}
