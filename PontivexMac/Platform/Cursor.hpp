// The cursor: hide and show, each answering whether the window system took it, and the warp that
// moves the pointer to a point in global display coordinates without posting an event.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "Platform/Events.hpp"

namespace platform {

class CursorService {
public:
    virtual ~CursorService() = default;
    virtual bool hideCursor() = 0;
    virtual bool showCursor() = 0;
    virtual bool warpCursor(Point to) = 0;
};

class SimulatedEventSystem;

// Hides nest as the window system counts them: the cursor shows again once every hide has had its
// show. A refused call changes nothing. A warp moves the pointer of `pointer` (by default the
// process-wide simulated event system) and is recorded.
class SimulatedCursor final : public CursorService {
public:
    explicit SimulatedCursor(SimulatedEventSystem* pointer = nullptr) : pointer_(pointer) {}

    bool hideCursor() override;
    bool showCursor() override;
    bool warpCursor(Point to) override;

    bool visible() const;
    int hideCalls() const;
    int showCalls() const;
    // Every accepted warp, in order, and whether the cursor was hidden when it landed.
    std::vector<Point> warps() const;
    std::vector<bool> warpsWhileHidden() const;
    void reset();

    std::atomic<bool> failHide{false};
    std::atomic<bool> failShow{false};
    std::atomic<bool> failWarp{false};

private:
    mutable std::mutex mutex_;
    int depth_ = 0;
    int hides_ = 0;
    int shows_ = 0;
    std::vector<Point> warps_;
    std::vector<bool> warpsWhileHidden_;
    SimulatedEventSystem* pointer_;
};

CursorService& liveCursor();
SimulatedCursor& simulatedCursor();
void setLiveCursor(CursorService* backend);

} // namespace platform
