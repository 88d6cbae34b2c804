// The cursor of the main display: hide and show, each answering whether the window system took it.
#pragma once

#include <atomic>
#include <mutex>

namespace platform {

class CursorService {
public:
    virtual ~CursorService() = default;
    virtual bool hide_cursor() = 0;
    virtual bool show_cursor() = 0;
};

// Hides nest as the window system counts them: the cursor shows again once every hide has had its
// show. A refused call changes nothing.
class SimulatedCursor final : public CursorService {
public:
    bool hide_cursor() override;
    bool show_cursor() override;

    bool visible() const;
    int hide_calls() const;
    int show_calls() const;
    void reset();

    std::atomic<bool> fail_hide{false};
    std::atomic<bool> fail_show{false};

private:
    mutable std::mutex mutex_;
    int depth_ = 0;
    int hides_ = 0;
    int shows_ = 0;
};

CursorService& live_cursor();
SimulatedCursor& simulated_cursor();
void set_live_cursor(CursorService* backend);

} // namespace platform
