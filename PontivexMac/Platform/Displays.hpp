// Displays: the screens of the desktop in their order, and per display its UUID, bounds in global
// points, current mode, rotation, whether it is active and which one is main; reconfiguration
// callbacks tell of every change, on the run loop of the thread that registered them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Events.hpp"
#include "Platform/RunLoop.hpp"

namespace platform {

using DisplayId = std::uint32_t;

struct DisplayMode {
    std::uint32_t pixelWidth = 0;
    std::uint32_t pixelHeight = 0;
};

// One screen as the screen list shows it. Its display number may be missing or not a number.
struct Screen {
    std::variant<std::monostate, std::string, std::uint32_t> number;
    std::string localizedName;
    Rect frame; // size in points
    double backingScale = 1.0;
};

// Reconfiguration flags, as the display services number them.
inline constexpr std::uint32_t kDisplayBeginConfiguration = 1u << 0;
inline constexpr std::uint32_t kDisplayMoved = 1u << 1;
inline constexpr std::uint32_t kDisplaySetMain = 1u << 2;
inline constexpr std::uint32_t kDisplaySetMode = 1u << 3;
inline constexpr std::uint32_t kDisplayAdd = 1u << 4;
inline constexpr std::uint32_t kDisplayRemove = 1u << 5;

class DisplayService {
public:
    virtual ~DisplayService() = default;
    virtual std::vector<Screen> screens() = 0;
    // Unknown displays answer none, an empty rectangle, zero pixels, rotation 0, inactive.
    virtual std::optional<std::string> displayUuid(DisplayId id) = 0;
    virtual Rect displayBounds(DisplayId id) = 0;
    virtual std::optional<DisplayMode> displayMode(DisplayId id) = 0;
    virtual std::uint32_t pixelsWide(DisplayId id) = 0;
    virtual std::uint32_t pixelsHigh(DisplayId id) = 0;
    virtual double rotation(DisplayId id) = 0;
    virtual bool isActive(DisplayId id) = 0;
    virtual DisplayId mainDisplay() = 0;

    using Reconfiguration = std::function<void(DisplayId, std::uint32_t flags)>;
    using Token = std::uint64_t;
    // The callback runs on the calling thread's run loop; none runs once it is removed.
    virtual Token registerReconfiguration(Reconfiguration callback) = 0;
    virtual void removeReconfiguration(Token token) = 0;
};

// Reconfiguration callbacks, each with the run loop of the thread that registered it. A notice
// posted to a loop is dropped when its callback was removed before it ran (also after the
// registry itself is gone).
class ReconfigurationRegistry {
public:
    DisplayService::Token add(DisplayService::Reconfiguration callback);
    void remove(DisplayService::Token token);
    std::size_t size() const;
    void clear();
    void notify(DisplayId id, std::uint32_t flags);

private:
    struct Registration {
        std::weak_ptr<RunLoop> loop;
        std::shared_ptr<DisplayService::Reconfiguration> callback;
    };
    struct State {
        std::mutex mutex;
        std::map<DisplayService::Token, Registration> callbacks;
        DisplayService::Token nextToken = 1;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A scriptable set of displays. By default one built-in Retina display of 1440 x 900 points.
class SimulatedDisplays final : public DisplayService {
public:
    struct Display {
        DisplayId id = 1;
        std::optional<std::string> uuid;
        std::string name;
        Rect bounds;               // global points
        std::optional<Rect> frame; // the screen's frame; bounds when none
        double backingScale = 1.0;
        std::optional<DisplayMode> mode; // none: no current mode
        std::uint32_t pixelsWide = 0;
        std::uint32_t pixelsHigh = 0;
        double rotation = 0;
        bool active = true;
        bool hasScreen = true;
        // The screen's display number: by default the display id.
        std::variant<std::monostate, std::string, std::uint32_t> screenNumber = std::monostate{};
    };

    SimulatedDisplays();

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

    // Scripting. Each change tells every registered callback (for the display it concerns).
    static Display builtIn();
    void setDisplays(std::vector<Display> displays, DisplayId main); // in screen-list order
    void setMode(DisplayId id, DisplayMode mode);
    void move(DisplayId id, double x, double y);
    void rotate(DisplayId id, double degrees);
    void add(Display display);
    void remove(DisplayId id);
    void setMain(DisplayId id);
    std::size_t callbackCount() const;
    void reset();

private:
    Display* find(DisplayId id);
    void notify(DisplayId id, std::uint32_t flags);

    mutable std::mutex mutex_;
    std::vector<Display> displays_;
    DisplayId main_ = 1;
    ReconfigurationRegistry registry_;
};

DisplayService& liveDisplays();
SimulatedDisplays& simulatedDisplays();
void setLiveDisplays(DisplayService* backend);

} // namespace platform
