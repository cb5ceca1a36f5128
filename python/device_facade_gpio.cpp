// DeviceFacade: GPIO methods. Pins, levels and triggers are plain ints
// (GpioPinNumber, GpioLogicLevel and GpioTriggerType members are ints too).
#include <nanobind/nanobind.h>

#include "python/bindings.h"
#include "python/device_facade.h"
#include "python/sync_command.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace rirevovozo {

using velmo::VelmoSDK;

void bind_device_facade_gpio(DeviceFacadeClass& cls) {
  // Each call binds one VelmoSDK member as a Python method; pins, functionalities and levels
  // arrive as plain ints and are passed through without range checks here.
  defSync<&VelmoSDK::gpioConfigurePin>(cls, "gpio_configure_pin", "pin"_a, "functionality"_a, "initial_level"_a = 0,
                                       "Make a pin a digital input or output (initial_level applies to outputs).");
  defSync<&VelmoSDK::gpioDigitalWrite>(cls, "gpio_digital_write", "pin"_a, "level"_a,
                                       "Drive an output pin low (0) or high (1).");
  defSync<&VelmoSDK::gpioDigitalRead>(cls, "gpio_digital_read", "pin"_a,
                                      "The level of a pin (a GpioLogicLevel value).");
  // Edges of the pin reach Python through the callback set with onNotification, on the SDK's
  // delivery thread and in order.
  defSync<&VelmoSDK::gpioConfigureInterrupt>(
      cls, "gpio_configure_interrupt", "pin"_a, "trigger"_a,
      "Report edges of an input pin as GPIO notifications (a GpioTriggerType value).");
  // Takes only the pin; the trigger set earlier is not needed to stop it.
  defSync<&VelmoSDK::gpioDisableInterrupt>(cls, "gpio_disable_interrupt", "pin"_a, "Stop reporting edges of a pin.");
}

}  // namespace rirevovozo
