// Opening URLs with the desktop: a system settings pane, a web page, or files shown selected in the
// file viewer.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace platform {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Answers whether something opened the URL.
    virtual bool openUrl(const std::string& url) = 0;
    // Shows the file viewer with the file URL selected.
    virtual void reveal(const std::string& fileUrl) = 0;
};

// Opens every URL except those scripted as refused; records what it was asked.
class SimulatedUrlOpener final : public UrlOpener {
public:
    bool openUrl(const std::string& url) override;
    void reveal(const std::string& fileUrl) override;

    void refuse(const std::string& url);
    void refuseAll(bool refuse);
    std::vector<std::string> opened() const;
    std::vector<std::string> revealed() const;
    void reset();

private:
    mutable std::mutex mutex_;
    std::set<std::string> refused_;
    bool refuseAll_ = false;
    std::vector<std::string> opened_;
    std::vector<std::string> revealed_;
};

UrlOpener& liveUrlOpener();
SimulatedUrlOpener& simulatedUrlOpener();
void setLiveUrlOpener(UrlOpener* backend);

// The URL of this program's bundle: the directory that holds its executable.
std::string applicationUrl();

} // namespace platform
