#include "python/live_devices.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "python/callback_slot.h"

namespace nb = nanobind;

namespace rirevovozo {
namespace {

struct LiveDevice {
  const void* key;
  std::function<nb::handle()> pythonObject;
};

// Guarded by the interpreter lock. A static of this library, destroyed only
// at process exit, after every device (finalisation included) has gone.
std::vector<LiveDevice>& liveDevices() {
  static std::vector<LiveDevice> devices;
  return devices;
}

void closeLiveDevices() {
  // Strong references first, taken under the interpreter lock: no device can
  // be destroyed while disconnect() releases the lock to join its threads.
  std::vector<nb::object> devices;
  for (const LiveDevice& device : liveDevices()) {
    const nb::handle object = device.pythonObject();
    if (object.is_valid()) devices.push_back(nb::borrow(object));
  }
  for (const nb::object& device : devices) {
    try {
      device.attr("disconnect")();
    } catch (nb::python_error& error) {
      log_backend_exception(error.what(), error.value());
    }
  }
}

}  // namespace

void add_live_device(const void* key, std::function<nb::handle()> pythonObject) {
  liveDevices().push_back({key, std::move(pythonObject)});
}

void remove_live_device(const void* key) {
  std::erase_if(liveDevices(), [key](const LiveDevice& device) { return device.key == key; });
}

void register_exit_hook() { nb::module_::import_("atexit").attr("register")(nb::cpp_function(&closeLiveDevices)); }

}  // namespace rirevovozo
