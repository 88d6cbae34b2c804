#include "Platform/Urls.hpp"

#include <atomic>
#include <filesystem>

namespace platform {
namespace {
std::atomic<UrlOpener*> g_live_url_opener{nullptr};
}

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

SimulatedUrlOpener& simulated_url_opener() {
    static SimulatedUrlOpener opener;
    return opener;
}

UrlOpener& live_url_opener() {
    if (UrlOpener* backend = g_live_url_opener.load()) return *backend;
    return simulated_url_opener();
}

void set_live_url_opener(UrlOpener* backend) {
    g_live_url_opener.store(backend);
}

std::string application_url() {
    std::error_code ec;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "file:///";
    return "file://" + program.parent_path().string() + "/";
}

} // namespace platform
