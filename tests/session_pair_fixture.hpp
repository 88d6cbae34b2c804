// Test helper: the two-controller fixture with input on it. A connects and coordinates the layout
// (a 1440 x 900 built-in display); B listens (a 2560 x 1440 studio display). The frames each
// controller dispatches are recorded, the input each desktop sees is read from what reached its
// applications, and A's pointer can be moved across onto B.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

#include "Adapters/EventTap.hpp"
#include "session_fixture.hpp"

namespace session_fixture {

inline constexpr std::uint16_t kKeyCodeA = 0; // the "a" key; USB usage 4

// One event that reached the applications of a desktop.
struct Seen {
    platform::EventType type;
    std::int64_t keyCode = 0;
    platform::Point location{};
    bool injected = false; // posted by the session's injector
};

class SessionPairTest : public PairFixture {
protected:
    // Options of both sides before the controllers are made (capability subsets, gates, ...).
    virtual void configure(MacSessionController::Options&, MacSessionController::Options&) {}

    void SetUp() override {
        PairFixture::SetUp();
        b.desk.displays.setDisplays({studioDisplay()}, kStudioRoute);
        startPair([this](auto& client, auto& listener) { configure(client, listener); });
        observe();
    }

    // Records what each side's controller dispatches and what reaches each desktop's
    // applications (again after startPair for a next session).
    void observe() {
        for (Side* side : {&a, &b}) {
            auto* seen = side == &a ? &aSeen : &bSeen;
            auto* frames = side == &a ? &aFrames : &bFrames;
            side->controller->setFrameObserver(
                [this, frames](const std::vector<std::uint8_t>& frame, std::uint64_t) {
                    std::lock_guard guard(lock);
                    frames->push_back(frame);
                });
            side->desk.events.setDeliveryObserver([this, seen](const platform::Event& e) {
                std::lock_guard guard(lock);
                seen->push_back(Seen{e.type(), e.integer(platform::EventField::KeyboardKeycode),
                                     e.location(), EventTap::isOwnInjection(e)});
            });
        }
    }

    // A few receive pump periods, one at a time, so frames sent during one are read in the next.
    void settle(int periods = 4) {
        for (int i = 0; i < periods; ++i)
            step(MacSessionController::kPumpPeriodMs);
    }
    // Both sides connected with each other's topology, then a few pump periods for the layout.
    bool connectPair() {
        auto& ca = *a.controller;
        auto& cb = *b.controller;
        if (!connectWithin(3000)) return false;
        if (!stepUntil([&] { return ca.hasDesk() && cb.hasDesk(); }, 500)) return false;
        settle(8);
        return ca.isConnected() && cb.isConnected();
    }

    // The user at a desktop; the events pass the side's tap on its loop, at the current time.
    void key(Side& side, std::uint16_t keyCode, bool down, bool autorepeat = false) {
        side.desk.events.userKey(keyCode, down, autorepeat);
        step(0);
    }
    void move(Side& side, double dx, double dy) {
        side.desk.events.userMove(dx, dy);
        step(1);
    }
    // Moves A's pointer to the middle of its display (arming the edge), then right across its
    // right edge onto B; settles until B's injector took the entry.
    bool crossRight() {
        a.desk.events.setCursorLocation({720, 450});
        move(a, -10, 0);
        // The simulated cursor is not held inside the display: the last steps are single pixels.
        for (int i = 0; i < 80 && !a.controller->tap()->isRemoteActive(); ++i)
            move(a, a.desk.events.cursorLocation().x < 1430 ? 10 : 1, 0);
        return stepUntil([&] { return b.controller->injector().isEntered(); }, 500);
    }

    // What reached the applications of a desktop, and the frames a controller handled.
    std::vector<Seen> seen(const Side& side) {
        std::lock_guard guard(lock);
        return &side == &a ? aSeen : bSeen;
    }
    std::vector<Bytes> frames(const Side& side) {
        std::lock_guard guard(lock);
        return &side == &a ? aFrames : bFrames;
    }
    // Key events (down and up) that reached the side's applications, injected or not.
    std::vector<Seen> keys(const Side& side, bool injected) {
        std::vector<Seen> out;
        for (const auto& e : seen(side))
            if ((e.type == platform::EventType::KeyDown || e.type == platform::EventType::KeyUp) &&
                e.injected == injected)
                out.push_back(e);
        return out;
    }
    void clearSeen() {
        std::lock_guard guard(lock);
        aSeen.clear();
        bSeen.clear();
        aFrames.clear();
        bFrames.clear();
    }

    std::mutex lock;
    std::vector<Seen> aSeen, bSeen;
    std::vector<Bytes> aFrames, bFrames;
};

inline std::uint64_t frameTimestamp(const Bytes& f) {
    std::uint64_t v = 0;
    for (int i = 24; i < 32; ++i)
        v = (v << 8) | f[static_cast<std::size_t>(i)];
    return v;
}

} // namespace session_fixture
