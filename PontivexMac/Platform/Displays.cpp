/*
 * SimulatedDisplays keeps a list of Display records under mutex_ and answers each query by a
 * linear search through find(). Each scripting method changes the list under the lock, then calls
 * notify() after releasing it. ReconfigurationRegistry stores each callback with a weak reference
 * to the run loop that was current when it registered. notify() posts one closure per callback to
 * that loop. The registry's state sits behind a shared_ptr, so closures already posted can still
 * check it after the registry is gone.
 */
#include "Platform/Displays.hpp"
#include "Platform/Live.hpp"

namespace platform {
SimulatedDisplays::SimulatedDisplays() {
    // The list starts with the built-in display, whose id 1 matches the default main_.
    displays_ = {builtIn()};
}

SimulatedDisplays::Display SimulatedDisplays::builtIn() {
    Display d;
    d.id = 1;
    d.uuid = "37D8832A-2D66-02CA-B9F7-8F30A301B230";
    d.name = "Built-in Retina Display";
    d.bounds = {0, 0, 1440, 900};
    d.backingScale = 2.0;
    d.mode = DisplayMode{2880, 1800};
    d.pixelsWide = 1440;
    d.pixelsHigh = 900;
    return d;
}

// The caller must hold mutex_. With duplicate ids the first match wins. The pointer is invalid
// once displays_ is reassigned or resized.
SimulatedDisplays::Display* SimulatedDisplays::find(DisplayId id) {
    for (auto& d : displays_) {
        if (d.id == id) return &d;
    }
    return nullptr;
}

std::vector<Screen> SimulatedDisplays::screens() {
    std::lock_guard lock(mutex_);
    std::vector<Screen> out;
    for (const auto& d : displays_) {
        // Inactive displays and displays without a screen are left out, so this list can be
        // shorter than displays_.
        if (!d.hasScreen || !d.active) continue;
        Screen s;
        // With no number set, the display id fills the uint32 alternative. For example, id 2 reads
        // as the number 2.
        s.number = std::holds_alternative<std::monostate>(d.screenNumber) ? decltype(s.number){d.id}
                                                                          : d.screenNumber;
        s.localizedName = d.name;
        // With no frame set, the screen's frame is the display bounds.
        s.frame = d.frame.value_or(d.bounds);
        s.backingScale = d.backingScale;
        out.push_back(std::move(s));
    }
    return out;
}

std::optional<std::string> SimulatedDisplays::displayUuid(DisplayId id) {
    std::lock_guard lock(mutex_);
    Display* d = find(id);
    return d ? d->uuid : std::nullopt;
}

Rect SimulatedDisplays::displayBounds(DisplayId id) {
    std::lock_guard lock(mutex_);
    Display* d = find(id);
    return d ? d->bounds : Rect{};
}

std::optional<DisplayMode> SimulatedDisplays::displayMode(DisplayId id) {
    std::lock_guard lock(mutex_);
    Display* d = find(id);
    // An inactive display answers no mode even when one is stored.
    return d && d->active ? d->mode : std::nullopt;
}

std::uint32_t SimulatedDisplays::pixelsWide(DisplayId id) {
    std::lock_guard lock(mutex_);
    Display* d = find(id);
    return d ? d->pixelsWide : 0;
}

std::uint32_t SimulatedDisplays::pixelsHigh(DisplayId id) {
    std::lock_guard lock(mutex_);
    Display* d = find(id);
    return d ? d->pixelsHigh : 0;
}

double SimulatedDisplays::rotation(DisplayId id) {
    std::lock_guard lock(mutex_);
    Display* d = find(id);
    return d ? d->rotation : 0;
}

bool SimulatedDisplays::isActive(DisplayId id) {
    std::lock_guard lock(mutex_);
    Display* d = find(id);
    return d && d->active;
}

DisplayId SimulatedDisplays::mainDisplay() {
    std::lock_guard lock(mutex_);
    return main_;
}

DisplayService::Token ReconfigurationRegistry::add(DisplayService::Reconfiguration callback) {
    std::lock_guard lock(state_->mutex);
    DisplayService::Token token = state_->nextToken++;
    // RunLoop::current() is taken here, on the registering thread, and kept only as a weak_ptr.
    state_->callbacks.emplace(
        token, Registration{RunLoop::current(), std::make_shared<DisplayService::Reconfiguration>(
                                                    std::move(callback))});
    return token;
}

void ReconfigurationRegistry::remove(DisplayService::Token token) {
    std::lock_guard lock(state_->mutex);
    state_->callbacks.erase(token);
}

std::size_t ReconfigurationRegistry::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->callbacks.size();
}

void ReconfigurationRegistry::clear() {
    std::lock_guard lock(state_->mutex);
    state_->callbacks.clear();
}

void ReconfigurationRegistry::notify(DisplayId id, std::uint32_t flags) {
    std::vector<std::pair<DisplayService::Token, Registration>> targets;
    {
        std::lock_guard lock(state_->mutex);
        // The registrations are copied so that posting happens without the registry lock held.
        targets.assign(state_->callbacks.begin(), state_->callbacks.end());
    }
    for (auto& [token, registration] : targets) {
        auto loop = registration.loop.lock();
        // If that run loop no longer exists, this notice is skipped for the callback, but the
        // registration remains.
        if (!loop) continue;
        // A callback removed before its turn does not hear of the change.
        loop->post([state = state_, token = token, callback = registration.callback, id, flags] {
            {
                std::lock_guard lock(state->mutex);
                if (!state->callbacks.contains(token)) return;
            }
            (*callback)(id, flags);
        });
    }
}

DisplayService::Token SimulatedDisplays::registerReconfiguration(Reconfiguration callback) {
    return registry_.add(std::move(callback));
}

void SimulatedDisplays::removeReconfiguration(Token token) {
    registry_.remove(token);
}

std::size_t SimulatedDisplays::callbackCount() const {
    return registry_.size();
}

void SimulatedDisplays::notify(DisplayId id, std::uint32_t flags) {
    registry_.notify(id, flags);
}

void SimulatedDisplays::setDisplays(std::vector<Display> displays, DisplayId main) {
    // Ids from both the old and the new list are collected, so removed and added displays are both
    // told. An id in both lists is notified twice.
    std::vector<DisplayId> ids;
    {
        std::lock_guard lock(mutex_);
        for (const auto& d : displays_)
            ids.push_back(d.id);
        displays_ = std::move(displays);
        main_ = main;
        for (const auto& d : displays_)
            ids.push_back(d.id);
    }
    for (DisplayId id : ids)
        notify(id, kDisplayBeginConfiguration | kDisplaySetMode);
}

void SimulatedDisplays::setMode(DisplayId id, DisplayMode mode) {
    {
        std::lock_guard lock(mutex_);
        Display* d = find(id);
        if (!d) return;
        // A new resolution: the mode's pixels and the points of the bounds change together.
        if (d->mode && d->mode->pixelWidth && d->mode->pixelHeight) {
            // For example, bounds 1440 wide with a mode 2880 wide, changed to 1920 wide, give 1440
            // * 1920 / 2880 = 960. Clearing frame makes screens() report the scaled bounds. With
            // no old mode, or zero old pixels, only the mode is set, which also avoids dividing by
            // zero.
            d->bounds.width = d->bounds.width * mode.pixelWidth / d->mode->pixelWidth;
            d->bounds.height = d->bounds.height * mode.pixelHeight / d->mode->pixelHeight;
            d->frame.reset();
        }
        d->mode = mode;
    }
    notify(id, kDisplaySetMode);
}

void SimulatedDisplays::move(DisplayId id, double x, double y) {
    {
        std::lock_guard lock(mutex_);
        Display* d = find(id);
        if (!d) return;
        d->bounds.x = x;
        d->bounds.y = y;
        // A custom frame follows the move in position only; its size is kept.
        if (d->frame) {
            d->frame->x = x;
            d->frame->y = y;
        }
    }
    notify(id, kDisplayMoved);
}

void SimulatedDisplays::rotate(DisplayId id, double degrees) {
    {
        std::lock_guard lock(mutex_);
        Display* d = find(id);
        if (!d) return;
        d->rotation = degrees;
    }
    notify(id, kDisplaySetMode);
}

void SimulatedDisplays::add(Display display) {
    DisplayId id = display.id;
    {
        std::lock_guard lock(mutex_);
        // Ids are not checked for duplicates. A repeated id appears in screens(), but per-id
        // queries see the earlier entry.
        displays_.push_back(std::move(display));
    }
    notify(id, kDisplayAdd);
}

void SimulatedDisplays::remove(DisplayId id) {
    {
        std::lock_guard lock(mutex_);
        // Every display with this id goes, and the notice is sent even when none matched.
        std::erase_if(displays_, [id](const Display& d) { return d.id == id; });
    }
    notify(id, kDisplayRemove);
}

void SimulatedDisplays::setMain(DisplayId id) {
    {
        std::lock_guard lock(mutex_);
        // The id is not checked against the list.
        main_ = id;
    }
    notify(id, kDisplaySetMain);
}

void SimulatedDisplays::reset() {
    std::lock_guard lock(mutex_);
    displays_ = {builtIn()};
    main_ = 1;
    // Clearing the callbacks also drops notices already posted, because each one finds its token
    // gone when it runs.
    registry_.clear();
}

using LiveDisplays = Live<DisplayService, SimulatedDisplays>;

SimulatedDisplays& simulatedDisplays() {
    return LiveDisplays::simulated();
}

DisplayService& liveDisplays() {
    return LiveDisplays::get();
}

void setLiveDisplays(DisplayService* backend) {
    LiveDisplays::install(backend);
}

} // namespace platform
