// One private X server per test program (see xvfb_server.hpp), started on first use. Tests that
// need it call XVFB_OR_SKIP(), which skips when Xvfb is not installed. The machine's own display is
// never used: DISPLAY names the private server for the whole program.
#pragma once

#include <gtest/gtest.h>

#include "xvfb_server.hpp"

namespace fixtures {

// The program's server, started on first use; DISPLAY names it from then on.
inline XvfbServer* sharedXvfb() {
    static std::unique_ptr<XvfbServer> server = [] {
        auto s = XvfbServer::start();
        if (s)
            ::setenv("DISPLAY", s->display().c_str(), 1);
        else
            ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("XDG_SESSION_TYPE", "x11", 1);
        return s;
    }();
    return server.get();
}

} // namespace fixtures

#define XVFB_OR_SKIP()                                                                             \
    do {                                                                                           \
        if (!::fixtures::sharedXvfb()) GTEST_SKIP() << "Xvfb is not installed or did not start";   \
    } while (0)
