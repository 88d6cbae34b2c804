// The desktop in place of the Mac's window system. Each facility the adapters use is one narrow
// interface in its own header (events and taps, the cursor, the workspace, privacy permissions,
// and the facilities of the other adapters beside them), with three parts:
//   - the interface (an abstract class) the adapters call;
//   - a simulated implementation, deterministic and scriptable, with switches for every failure
//     the adapters handle;
//   - live<Facility>(): the backend adapters use by default. It is the process-wide simulated
//     instance (simulated<Facility>()) until setLive<Facility>() installs another backend,
//     which lets a real window-system backend take its place without touching the adapters.
//     Platform/Live.hpp does this bookkeeping for every facility.
// Tests build their own simulated instances and hand them to the adapters, or script the
// process-wide ones and reset() them.
#pragma once

#include "Platform/Clock.hpp"
#include "Platform/Live.hpp"
#include "Platform/RunLoop.hpp"
#include "Platform/SerialQueue.hpp"
