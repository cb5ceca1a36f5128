// Entry point of the extension module. The registration order is fixed:
// later steps refer to types registered by earlier ones (enumerations before
// the classes whose signatures use them, notifications before the facade).
// A failing step makes the import fail with ImportError (NB_MODULE chains a
// Python error as the cause, or uses a native error's message as the text).
#include <nanobind/nanobind.h>

#include "python/async_device_facade.h"
#include "python/bindings.h"
#include "python/device_facade.h"
#include "python/live_devices.h"

namespace nb = nanobind;

NB_MODULE(_rirevovozo_cpp, m) {
  m.doc() = "Native bindings for the pyvelmosdk Python SDK (nanobind/C++).";
  // The package version from pyproject.toml, handed in by the build.
  m.attr("__version__") = RIREVOVOZO_VERSION;

  rirevovozo::bind_abi_probe(m);
  rirevovozo::bind_enums(m);
  rirevovozo::bind_values(m);
  rirevovozo::bind_status_errors(m);
  rirevovozo::bind_notifications(m);
  rirevovozo::bind_discovery(m);

  auto facade = rirevovozo::bind_device_facade(m);
  rirevovozo::bind_device_facade_i2c(facade);
  rirevovozo::bind_device_facade_uart(facade);
  rirevovozo::bind_device_facade_i3c(facade);
  rirevovozo::bind_device_facade_i3c_ccc(facade);
  rirevovozo::bind_device_facade_spi(facade);
  rirevovozo::bind_device_facade_gpio(facade);
  rirevovozo::bind_device_facade_i2c_target(facade);
  rirevovozo::bind_device_facade_spi_target(facade);
  rirevovozo::bind_device_facade_i3c_target(facade);
  rirevovozo::bind_frame_trace(m);

  auto asyncFacade = rirevovozo::bind_async_device_facade(m);
  rirevovozo::bind_async_device_facade_system(asyncFacade);
  rirevovozo::bind_async_device_facade_buses(asyncFacade);
  rirevovozo::bind_async_device_facade_i3c(asyncFacade);
  rirevovozo::bind_async_device_facade_targets(asyncFacade);

  // Connected devices run native threads that call into Python; close them
  // before the interpreter finalises.
  rirevovozo::register_exit_hook();
}
