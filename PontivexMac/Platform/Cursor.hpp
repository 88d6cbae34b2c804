// The cursor of the main display: hide and show, each answering whether the window system took it.
#pragma once

#include <atomic>
#include <mutex>

namespace platform {

class CursorService {
public:
    virtual ~CursorService() = default;
    virtual bool hideCursor() = 0;
    virtual bool showCursor() = 0;
};

// Hides nest as the window system counts them: the cursor shows again once every hide has had its
// show. A refused call changes nothing.
class SimulatedCursor final : public CursorService {
public:
    bool hideCursor() override;
    bool showCursor() override;

    bool visible() const;
    int hideCalls() const;
    int showCalls() const;
    void reset();

    std::atomic<bool> failHide{false};
    std::atomic<bool> failShow{false};

private:
    mutable std::mutex mutex_;
    int depth_ = 0;
    int hides_ = 0;
    int shows_ = 0;
};

CursorService& liveCursor();
SimulatedCursor& simulatedCursor();
void setLiveCursor(CursorService* backend);

} // namespace platform
