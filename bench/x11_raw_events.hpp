// Benchmark helper: a client's selection of XInput 2 raw events on the whole server, the way
// another application watches what reaches it.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <initializer_list>

namespace x11_bench {

// Selects the raw event types on the root window; answers the extension's opcode, which marks
// its events.
inline int selectRawEvents(Display* d, std::initializer_list<int> types) {
    int opcode = 0, event = 0, error = 0, major = 2, minor = 2;
    XQueryExtension(d, "XInputExtension", &opcode, &event, &error);
    XIQueryVersion(d, &major, &minor);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    for (int type : types)
        XISetMask(bits, type);
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    XSync(d, False);
    return opcode;
}

} // namespace x11_bench
