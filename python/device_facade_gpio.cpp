// DeviceFacade: GPIO methods. Pins, levels and triggers are plain ints
// (GpioPinNumber, GpioLogicLevel and GpioTriggerType members are ints too).
#include <cstdint>
#include <string_view>

#include <nanobind/nanobind.h>

#include "python/bindings.h"
#include "python/device_facade.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace rirevovozo {

namespace {

using velmo::VelmoSDK;

velmo::GpioPinNumber asPin(std::uint8_t pin) { return static_cast<velmo::GpioPinNumber>(pin); }
velmo::GpioLogicLevel asLevel(std::uint8_t level) { return static_cast<velmo::GpioLogicLevel>(level); }

}  // namespace

void bind_device_facade_gpio(DeviceFacadeClass& cls) {
  defCommand(
      cls, "gpio_configure_pin",
      [](DeviceFacade& self, std::string_view op, std::uint8_t pin, std::uint8_t functionality,
         std::uint8_t initialLevel) {
        self.run(op, [&](VelmoSDK& sdk) {
          return sdk.gpioConfigurePin(asPin(pin), static_cast<velmo::GpioFunctionality>(functionality),
                                      asLevel(initialLevel));
        });
      },
      "pin"_a, "functionality"_a, "initial_level"_a = 0,
      "Make a pin a digital input or output (initial_level applies to outputs).");
  defCommand(
      cls, "gpio_digital_write",
      [](DeviceFacade& self, std::string_view op, std::uint8_t pin, std::uint8_t level) {
        self.run(op, [&](VelmoSDK& sdk) { return sdk.gpioDigitalWrite(asPin(pin), asLevel(level)); });
      },
      "pin"_a, "level"_a, "Drive an output pin low (0) or high (1).");
  defCommand(
      cls, "gpio_digital_read",
      [](DeviceFacade& self, std::string_view op, std::uint8_t pin) {
        velmo::GpioLogicLevel level = velmo::GpioLogicLevel::LOW;
        self.run(op, [&](VelmoSDK& sdk) { return sdk.gpioDigitalRead(asPin(pin), level); });
        return static_cast<std::uint32_t>(level);
      },
      "pin"_a, "The level of a pin (a GpioLogicLevel value).");
  defCommand(
      cls, "gpio_configure_interrupt",
      [](DeviceFacade& self, std::string_view op, std::uint8_t pin, std::uint8_t trigger) {
        self.run(op, [&](VelmoSDK& sdk) {
          return sdk.gpioConfigureInterrupt(asPin(pin), static_cast<velmo::GpioTriggerType>(trigger));
        });
      },
      "pin"_a, "trigger"_a, "Report edges of an input pin as GPIO notifications (a GpioTriggerType value).");
  defCommand(
      cls, "gpio_disable_interrupt",
      [](DeviceFacade& self, std::string_view op, std::uint8_t pin) {
        self.run(op, [&](VelmoSDK& sdk) { return sdk.gpioDisableInterrupt(asPin(pin)); });
      },
      "pin"_a, "Stop reporting edges of a pin.");
}

}  // namespace rirevovozo
