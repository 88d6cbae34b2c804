#include "Platform/Urls.hpp"
#include "Platform/Live.hpp"

#include <filesystem>

namespace platform {

bool SimulatedUrlOpener::open_url(const std::string& url) {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return !refuse_all_ && !refused_.contains(url);
}

void SimulatedUrlOpener::reveal(const std::string& file_url) {
    std::lock_guard lock(mutex_);
    revealed_.push_back(file_url);
}

void SimulatedUrlOpener::refuse(const std::string& url) {
    std::lock_guard lock(mutex_);
    refused_.insert(url);
}

void SimulatedUrlOpener::refuse_all(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_all_ = refuse;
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
    refused_.clear();
    refuse_all_ = false;
    opened_.clear();
    revealed_.clear();
}

using LiveUrlOpener = Live<UrlOpener, SimulatedUrlOpener>;

SimulatedUrlOpener& simulated_url_opener() {
    return LiveUrlOpener::simulated();
}

UrlOpener& live_url_opener() {
    return LiveUrlOpener::get();
}

void set_live_url_opener(UrlOpener* backend) {
    LiveUrlOpener::install(backend);
}

std::string application_url() {
    std::error_code ec;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "file:///";
    return "file://" + program.parent_path().string() + "/";
}

} // namespace platform
