// The discovery browser as the app model reads it once a second: the snapshot of nearby devices
// and the network epoch. Closing may block while discovery's threads end, so the model closes it
// off the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Session/MdnsDiscovery.hpp"

class AppBrowser {
public:
    virtual ~AppBrowser() = default;
    virtual std::optional<std::string> snapshot() const = 0;
    virtual std::uint64_t epoch() const = 0;
    virtual void close() = 0;
};

// The core's discovery handle as the browser.
class MdnsBrowser final : public AppBrowser {
public:
    explicit MdnsBrowser(std::unique_ptr<MdnsDiscovery> discovery)
        : discovery_(std::move(discovery)) {}
    std::optional<std::string> snapshot() const override { return discovery_->snapshot(); }
    std::uint64_t epoch() const override { return discovery_->epoch(); }
    void close() override { discovery_->close(); }

private:
    std::unique_ptr<MdnsDiscovery> discovery_;
};
