// The live backend of one facility: the process-wide simulated instance until another backend is
// installed. Each facility header declares live<Facility>(), simulated<Facility>() and
// setLive<Facility>() on top of this.
#pragma once

#include <atomic>

namespace platform {

template <class Interface, class Simulated> struct Live {
    static Simulated& simulated() {
        static Simulated instance;
        return instance;
    }
    static Interface& get() {
        Interface* backend = installed().load();
        return backend ? *backend : simulated();
    }
    // nullptr goes back to the simulated instance. An installed backend must outlive its use.
    static void install(Interface* backend) { installed().store(backend); }

private:
    static std::atomic<Interface*>& installed() {
        static std::atomic<Interface*> backend{nullptr};
        return backend;
    }
};

} // namespace platform
