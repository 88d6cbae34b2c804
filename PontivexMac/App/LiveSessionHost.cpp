#include "App/LiveSessionHost.hpp"

AppSessionHost::Factory LiveSessionHost::factory(MacSessionHost::Seams seams) {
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

// The session never obtains a file-transfer object from the core, so a file request is refused;
// it still goes through the controller's loop, so the answer arrives like any other.
void LiveSessionHost::sendFile(std::string, std::function<void(bool)> completion) {
    host_->withController([](MacSessionController&) { return false; }, std::move(completion));
}

void LiveSessionHost::decideFile(std::string, std::optional<std::string>,
                                 std::function<void(bool)> completion) {
    host_->withController([](MacSessionController&) { return false; }, std::move(completion));
}
