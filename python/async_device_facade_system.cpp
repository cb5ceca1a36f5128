// AsyncDeviceFacade: system, configuration and supply voltage commands.
#include <cstdint>

#include "python/async_command.h"
#include "python/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace rirevovozo {

using velmo::VelmoAsyncSDK;

// Registers the Python methods for device control, USB strings and configuration, analog
// measurements and port supply voltages on the facade class. Most of them go through defAsync with
// a VelmoAsyncSDK member function, keyword names and a docstring. set_usb_config is written by
// hand so that its three numbers can be packed into a velmo::UsbConfig before send.
void bind_async_device_facade_system(AsyncDeviceFacadeClass& cls) {
  // Reset and boot mode get no answer from the adapter, so no response callback follows for their
  // transaction id.
  defAsync<&VelmoAsyncSDK::resetDevice>(cls, "reset_device", "Send a reset; the adapter does not answer.");
  defAsync<&VelmoAsyncSDK::enterBootMode>(cls, "enter_boot_mode",
                                          "Send the boot-mode command; the adapter does not answer.");
  defAsync<&VelmoAsyncSDK::getUsbString>(cls, "get_usb_string", "sub_cmd"_a, "Ask for one USB identity string.");
  defAsync<&VelmoAsyncSDK::getAnalogMeasurements>(cls, "get_analog_measurements", "Ask for the analog measurements.");
  defAsync<&VelmoAsyncSDK::getUsbConfig>(cls, "get_usb_config", "Ask for the USB configuration.");
  // For example, set_usb_config(id, 255, 1, 255) changes only cdc_enabled and leaves the other two
  // settings as they were.
  cls.def(
      "set_usb_config",
      [](AsyncDeviceFacade& self, velmo::TransactionId id, std::uint32_t webUsbEnabled, std::uint32_t cdcEnabled,
         std::uint32_t cdcMode) {
        // Aggregate initialisation fills UsbConfig in the order its fields are declared, so the
        // three values must stay in that order.
        const velmo::UsbConfig config{webUsbEnabled, cdcEnabled, cdcMode};
        return self.send([&](VelmoAsyncSDK& sdk) { return sdk.setUsbConfig(id, config); });
      },
      "id"_a, "webusb_enabled"_a, "cdc_enabled"_a, "cdc_mode"_a,
      "Change the USB configuration (255 leaves a setting unchanged).");

  // All four setters name the same supply, so a call through any one of them also changes the
  // voltage of the other three ports. persist defaults to False.
  defAsync<&VelmoAsyncSDK::i2cSetBusVoltage>(cls, "i2c_set_bus_voltage", "voltage_mv"_a, "persist"_a = false,
                                             "Set the supply shared by the I2C, SPI, UART and GPIO ports, in mV.");
  defAsync<&VelmoAsyncSDK::uartSetBusVoltage>(cls, "uart_set_bus_voltage", "voltage_mv"_a, "persist"_a = false,
                                              "Set the supply shared by the I2C, SPI, UART and GPIO ports, in mV.");
  defAsync<&VelmoAsyncSDK::spiSetBusVoltage>(cls, "spi_set_bus_voltage", "voltage_mv"_a, "persist"_a = false,
                                             "Set the supply shared by the I2C, SPI, UART and GPIO ports, in mV.");
  defAsync<&VelmoAsyncSDK::gpioSetVoltage>(cls, "gpio_set_voltage", "voltage_mv"_a, "persist"_a = false,
                                           "Set the supply shared by the I2C, SPI, UART and GPIO ports, in mV.");
  // The I3C setter has no persist keyword, unlike the shared-supply setters and
  // i3c_use_external_voltage.
  defAsync<&VelmoAsyncSDK::i3cSetBusVoltage>(cls, "i3c_set_bus_voltage", "voltage_mv"_a,
                                             "Set the I3C supply, in millivolts.");
  defAsync<&VelmoAsyncSDK::i2cUseExternalVoltage>(cls, "i2c_use_external_voltage", "persist"_a = false,
                                                  "Power the port from an external supply.");
  defAsync<&VelmoAsyncSDK::uartUseExternalVoltage>(cls, "uart_use_external_voltage", "persist"_a = false,
                                                   "Power the port from an external supply.");
  defAsync<&VelmoAsyncSDK::spiUseExternalVoltage>(cls, "spi_use_external_voltage", "persist"_a = false,
                                                  "Power the port from an external supply.");
  defAsync<&VelmoAsyncSDK::gpioUseExternalVoltage>(cls, "gpio_use_external_voltage", "persist"_a = false,
                                                   "Power the port from an external supply.");
  defAsync<&VelmoAsyncSDK::i3cUseExternalVoltage>(cls, "i3c_use_external_voltage", "persist"_a = false,
                                                  "Power the port from an external supply.");
}

}  // namespace rirevovozo
