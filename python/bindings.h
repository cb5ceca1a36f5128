// Registration entry points of the extension module, one per family file.
// module.cpp calls them in a fixed order because later steps refer to types
// registered by earlier ones.
// Errors: each throws (nanobind::python_error or a std::exception) when a
// registration fails; the module init turns that into ImportError.
// Threading: called once, on the importing thread, with the interpreter lock held.
#pragma once

#include <nanobind/nanobind.h>

namespace rirevovozo {

class DeviceFacade;
class AsyncDeviceFacade;

void bind_abi_probe(nanobind::module_& m);
void bind_enums(nanobind::module_& m);
void bind_values(nanobind::module_& m);
void bind_status_errors(nanobind::module_& m);
void bind_notifications(nanobind::module_& m);
void bind_discovery(nanobind::module_& m);
// After the DeviceFacade class: the frame trace takes a facade.
void bind_frame_trace(nanobind::module_& m);

// Creates the DeviceFacade class with its general and voltage methods and
// returns it so the bus families can be added in their fixed order.
nanobind::class_<DeviceFacade> bind_device_facade(nanobind::module_& m);
void bind_device_facade_i2c(nanobind::class_<DeviceFacade>& cls);
void bind_device_facade_uart(nanobind::class_<DeviceFacade>& cls);
void bind_device_facade_i3c(nanobind::class_<DeviceFacade>& cls);
void bind_device_facade_i3c_ccc(nanobind::class_<DeviceFacade>& cls);
void bind_device_facade_spi(nanobind::class_<DeviceFacade>& cls);
void bind_device_facade_gpio(nanobind::class_<DeviceFacade>& cls);
void bind_device_facade_i2c_target(nanobind::class_<DeviceFacade>& cls);
void bind_device_facade_spi_target(nanobind::class_<DeviceFacade>& cls);
void bind_device_facade_i3c_target(nanobind::class_<DeviceFacade>& cls);

// Creates the AsyncDeviceFacade class with its connection and callback
// methods; the command families follow.
nanobind::class_<AsyncDeviceFacade> bind_async_device_facade(nanobind::module_& m);
void bind_async_device_facade_system(nanobind::class_<AsyncDeviceFacade>& cls);
void bind_async_device_facade_buses(nanobind::class_<AsyncDeviceFacade>& cls);
void bind_async_device_facade_i3c(nanobind::class_<AsyncDeviceFacade>& cls);
void bind_async_device_facade_targets(nanobind::class_<AsyncDeviceFacade>& cls);

}  // namespace rirevovozo
