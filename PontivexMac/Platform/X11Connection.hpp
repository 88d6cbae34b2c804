// Client connections to an X server for the X11 desktop backend. Xlib stays out of the headers:
// callers that talk the protocol include <X11/Xlib.h> themselves and use get().
#pragma once

#include <atomic>
#include <memory>
#include <string>

struct _XDisplay;

namespace platform::x11 {

// One connection; closed with the object. Xlib's process-wide error handlers are replaced on first
// use: a failed request is recorded for the thread that reads its error, and a lost server marks
// its connection broken instead of ending the process.
class Connection {
public:
    // nullptr when the server does not answer. An empty name means $DISPLAY.
    static std::unique_ptr<Connection> open(const std::string& name = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    _XDisplay* get() const { return display_; }
    int fd() const;
    unsigned long root() const;
    bool broken() const { return broken_.load(); }
    // Sends what is buffered and waits for the server; false when a request since the last sync
    // failed or the connection broke.
    bool sync();
    void flush();

private:
    explicit Connection(_XDisplay* display);
    static void onIoError(_XDisplay*, void* self);
    _XDisplay* display_;
    std::atomic<bool> broken_{false};
};

// What the server offers of the extensions the backend needs.
struct Support {
    bool usable = false;
    std::string problem; // empty when usable; else what is missing, in English
};
// XTEST, XInput 2.2, XFIXES and RandR 1.5.
Support checkExtensions(Connection& connection);

// Clears the calling thread's recorded protocol error; answers it (0 when none). Together with
// sync() these tell whether one step's requests went through.
int takeError();

} // namespace platform::x11
