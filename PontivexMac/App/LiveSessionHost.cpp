/*
 * Adapts MacSessionHost to the model's AppSessionHost interface. Each call forwards to the owned
 * host as it came. The two file calls are wrapped as work run against the host's
 * MacSessionController, and the controller's boolean answer goes to the completion. The factory
 * builds one MacSessionHost per request, moving the request's vault, peer, settings, config path,
 * gate and callbacks into it.
 */
#include "App/LiveSessionHost.hpp"

AppSessionHost::Factory LiveSessionHost::factory(MacSessionHost::Seams seams) {
    // The seams are copied into the lambda once, so every host this factory makes gets the same
    // set. The request arrives by value so its members can be moved out.
    return [seams](Request request) -> std::unique_ptr<AppSessionHost> {
        return std::make_unique<LiveSessionHost>(std::make_unique<MacSessionHost>(
            std::move(request.vault), std::move(request.peer), std::move(request.settings),
            std::move(request.configPath), std::move(request.gate), request.ticket,
            std::move(request.onSnapshot), std::move(request.onFinished), seams));
    };
}

void LiveSessionHost::stop(std::function<void()> completion) {
    host_->stop(std::move(completion));
}

void LiveSessionHost::layoutEditingStarted() {
    host_->layoutEditingStarted();
}

void LiveSessionHost::proposeDesk(std::vector<std::uint8_t> document, std::uint64_t localGeneration,
                                  std::uint64_t remoteGeneration,
                                  std::function<void(int)> completion) {
    host_->proposeDesk(std::move(document), localGeneration, remoteGeneration,
                       std::move(completion));
}

// File requests go through the controller's loop like any other operation; the controller
// answers false while it has no file-transfer session (the core creates none).
void LiveSessionHost::sendFile(std::string path, std::function<void(bool)> completion) {
    // The path is moved into the work lambda, so the caller's string is not needed once this
    // returns.
    host_->withController(
        [path = std::move(path)](MacSessionController& c) { return c.sendFile(path); },
        std::move(completion));
}

void LiveSessionHost::decideFile(std::string id, std::optional<std::string> destination,
                                 std::function<void(bool)> completion) {
    host_->withController([id = std::move(id), destination = std::move(destination)](
                              MacSessionController& c) { return c.decideFile(id, destination); },
                          std::move(completion));
}
