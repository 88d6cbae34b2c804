// The one switch that says whether control may run. Every start, pause, emergency return,
// shutdown, sleep and layout change goes through it and hands out a new ticket; a session checks
// the ticket it was started with before each step that moves input or frames, so it stops acting
// as soon as anything has changed the gate. All state lives in the core behind its own mutex, so
// the gate may be called from any thread.
#pragma once

#include <cstdint>

#include "pontivex.h"

class AppRunGate {
public:
    enum Action : std::uint8_t {
        shutdown = 0,
        run = 1, // refused while the computer sleeps or the user session is inactive
        pause = 2,
        emergency = 3,
        layoutChange = 4, // new generation, running unchanged: every older ticket is void
    };
    enum Reason : std::uint8_t {
        sleep = 1,           // until the computer wakes
        sessionInactive = 2, // until the user session is the active console session again
        waitForUser = 4,     // cleared only by the next run; does not make the gate unavailable
    };

    // Throws std::bad_alloc when the core cannot make a gate: the application cannot run without.
    AppRunGate();
    ~AppRunGate();
    AppRunGate(const AppRunGate&) = delete;
    AppRunGate& operator=(const AppRunGate&) = delete;

    // Applies the action and answers the ticket read right after it: after run the session's
    // ticket, after anything else 0 or a ticket nobody holds.
    std::uint64_t action(std::uint8_t code);
    // True only while the gate runs and the ticket is its current generation.
    bool isValid(std::uint64_t ticket) const;
    // Adds a suspension reason (1, 2 or 4) and stops the gate; false for any other reason.
    bool suspend(std::uint8_t reason, bool resume);
    // Lifts reason 1 or 2; true when the caller should start control again.
    bool restore(std::uint8_t reason);
    bool resumePending() const;
    bool isAvailable() const;

    PxRunGate* handle() const { return handle_; }

private:
    PxRunGate* const handle_;
};
