/*
 * Implements the simulated URL opener, which records under one mutex every URL it is asked to open
 * or reveal and answers refusals scripted per URL or for all URLs. It also exposes the live and
 * simulated openers through Live<UrlOpener, SimulatedUrlOpener>, and derives the application URL
 * from the executable's directory.
 */
#include "Platform/Urls.hpp"
#include "Platform/Live.hpp"

#include <filesystem>

namespace platform {

bool SimulatedUrlOpener::openUrl(const std::string& url) {
    std::lock_guard lock(mutex_);
    // A URL is recorded even when it is refused, so opened() lists every attempt.
    opened_.push_back(url);
    // refuseAll takes precedence over the per-URL refusal set.
    return !refuseAll_ && !refused_.contains(url);
}

void SimulatedUrlOpener::reveal(const std::string& fileUrl) {
    std::lock_guard lock(mutex_);
    revealed_.push_back(fileUrl);
}

void SimulatedUrlOpener::refuse(const std::string& url) {
    std::lock_guard lock(mutex_);
    refused_.insert(url);
}

void SimulatedUrlOpener::refuseAll(bool refuse) {
    std::lock_guard lock(mutex_);
    refuseAll_ = refuse;
}

std::vector<std::string> SimulatedUrlOpener::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::vector<std::string> SimulatedUrlOpener::revealed() const {
    std::lock_guard lock(mutex_);
    return revealed_;
}

void SimulatedUrlOpener::reset() {
    std::lock_guard lock(mutex_);
    // Scripted refusals are cleared along with the records.
    refused_.clear();
    refuseAll_ = false;
    opened_.clear();
    revealed_.clear();
}

using LiveUrlOpener = Live<UrlOpener, SimulatedUrlOpener>;

SimulatedUrlOpener& simulatedUrlOpener() {
    return LiveUrlOpener::simulated();
}

UrlOpener& liveUrlOpener() {
    return LiveUrlOpener::get();
}

void setLiveUrlOpener(UrlOpener* backend) {
    LiveUrlOpener::install(backend);
}

std::string applicationUrl() {
    std::error_code ec;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "file:///";
    return "file://" + program.parent_path().string() + "/";
}

} // namespace platform
