// Displays on an X server: the RandR 1.5 monitors (name, bounds in root-window pixels, primary,
// rotation of the monitor's first output). Each monitor has a stable UUID from the EDID of its
// first output where the server has one, else from the monitor's name, and its display id is
// drawn from that UUID, so both survive restarts and reordering. A thread with its own connection
// listens for RandR changes and tells registered callbacks on their own run loops.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Displays.hpp"
#include "Platform/X11Connection.hpp"

namespace platform::x11 {

class X11Displays final : public DisplayService {
public:
    struct Monitor {
        DisplayId id = 0;
        std::string uuid;
        std::string name;
        Rect bounds;
        double rotation = 0;
        bool primary = false;
        friend bool operator==(const Monitor&, const Monitor&) = default;
    };

    // nullptr when the server does not answer or has no RandR 1.5.
    static std::unique_ptr<X11Displays> create(const std::string& display = {});
    ~X11Displays() override;

    std::vector<Screen> screens() override;
    std::optional<std::string> displayUuid(DisplayId id) override;
    Rect displayBounds(DisplayId id) override;
    std::optional<DisplayMode> displayMode(DisplayId id) override;
    std::uint32_t pixelsWide(DisplayId id) override;
    std::uint32_t pixelsHigh(DisplayId id) override;
    double rotation(DisplayId id) override;
    bool isActive(DisplayId id) override;
    DisplayId mainDisplay() override;
    Token registerReconfiguration(Reconfiguration callback) override;
    void removeReconfiguration(Token token) override;

    std::vector<Monitor> monitors() const;
    // The id a monitor with this UUID gets (a set that draws the same id twice moves the later
    // one on).
    static DisplayId idOf(const std::string& uuid);

private:
    X11Displays(std::unique_ptr<Connection> connection, int stopFd);
    void watch();
    void refresh(bool tell);
    std::optional<Monitor> find(DisplayId id) const;

    std::unique_ptr<Connection> connection_; // the watcher's
    int randrEventBase_ = 0;
    int stopFd_ = -1;
    mutable std::mutex mutex_;
    std::vector<Monitor> monitors_;
    ReconfigurationRegistry registry_;
    std::thread watcher_;
};

} // namespace platform::x11
