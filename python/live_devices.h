// The device objects that are still alive, so that an exit hook can close
// them while the interpreter is still whole: a connected device runs native
// threads (reader, notification delivery) that call into Python, and those
// must be stopped before finalisation tears Python down under them.
// Errors: closing is best effort; exceptions raised while closing one device
// are logged on "rirevovozo.backend" and the others are closed anyway.
// Threading: every function is called with the interpreter lock held, which
// also guards the list (device objects are created and destroyed under it).
#pragma once

#include <functional>

#include <nanobind/nanobind.h>

namespace rirevovozo {

// Adds a device; `pythonObject` returns its Python object (or an invalid
// handle while it has none), and `key` identifies it for removal.
void add_live_device(const void* key, std::function<nanobind::handle()> pythonObject);
// Removes the device; call it first thing in the device's destructor.
void remove_live_device(const void* key);

// Registers, with Python's atexit, the hook that calls disconnect() on every
// live device. Called once at module initialisation.
void register_exit_hook();

}  // namespace rirevovozo
