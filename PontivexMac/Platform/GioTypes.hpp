// GLib's type system as shipped with Debian 12 can deadlock when two threads create their first
// GIO objects at the same time: one registers a type (taking the class lock to add an interface)
// while the other, inside a class initialisation that holds that lock, waits for the same type.
// The logind listener and the Secret Service both open their first D-Bus connection on threads of
// their own, so the types they share are made ready once, on the starting thread, before either
// runs.
#pragma once

namespace platform {

// Initialises the classes of the GIO and libsecret types a bus connection and the Secret Service
// proxy use. Idempotent; call on the main thread before any thread of ours talks D-Bus.
void prepareGioTypes();

} // namespace platform
