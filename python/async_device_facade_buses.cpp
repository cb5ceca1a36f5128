// AsyncDeviceFacade: I2C controller, UART, SPI controller and GPIO commands.
#include <cstdint>

#include "python/async_command.h"
#include "python/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace rirevovozo {

using velmo::VelmoAsyncSDK;

// Registers the Python command methods for the I2C controller, UART, SPI controller and GPIO on
// the facade class it is handed, with one defAsync call per VelmoAsyncSDK member function. Each
// call pairs the member function, given as the template argument, with the Python method name, its
// keyword names in parameter order, any defaults and a docstring. The function keeps no state of
// its own and only adds methods to the class. Defaults such as include_10bit=False and
// initial_level=0 let callers leave those keywords out.
void bind_async_device_facade_buses(AsyncDeviceFacadeClass& cls) {
  // frequency_hz and pull_up are set here at init, and i2c_set_parameters below takes the same
  // pair to change them later on the same bus.
  defAsync<&VelmoAsyncSDK::i2cControllerInit>(cls, "i2c_controller_init", "bus"_a, "frequency_hz"_a, "pull_up"_a,
                                              "Initialise an I2C bus as controller.");
  defAsync<&VelmoAsyncSDK::i2cSetParameters>(cls, "i2c_set_parameters", "bus"_a, "frequency_hz"_a, "pull_up"_a,
                                             "Change an I2C bus's frequency and pull-ups.");
  defAsync<&VelmoAsyncSDK::i2cSetPullUpResistors>(cls, "i2c_set_pull_up_resistors", "bus"_a, "value"_a,
                                                  "Select an I2C bus's pull-up resistors.");
  defAsync<&VelmoAsyncSDK::i2cDeinit>(cls, "i2c_deinit", "bus"_a, "Release an I2C bus.");
  // Keyword names are matched to the SDK member's parameters in order (bus, address, subaddress,
  // data, non_stop), so reordering the names alone would pair Python values with the wrong
  // arguments.
  defAsync<&VelmoAsyncSDK::i2cWrite>(cls, "i2c_write", "bus"_a, "address"_a, "subaddress"_a, "data"_a, "non_stop"_a,
                                     "Write subaddress then data to a target.");
  defAsync<&VelmoAsyncSDK::i2cRead>(cls, "i2c_read", "bus"_a, "address"_a, "subaddress"_a, "length"_a, "non_stop"_a,
                                    "Write subaddress, then read length bytes from a target.");
  // include_10bit may be omitted because it defaults to False; the answer comes back raw and is
  // meant for decode_i2c_scan.
  defAsync<&VelmoAsyncSDK::i2cScanBus>(cls, "i2c_scan_bus", "bus"_a, "include_10bit"_a = false,
                                       "Scan a bus; decode the answer with decode_i2c_scan.");

  // noconvert: the settings are taken as enumeration members; a bare int is
  // refused, so that a baud rate is never given as bits per second by mistake.
  defAsync<&VelmoAsyncSDK::uartInit>(cls, "uart_init", "baudrate"_a.noconvert(), "hardware_handshake"_a.noconvert(),
                                     "parity"_a.noconvert(), "data_size"_a.noconvert(), "stop_bit"_a.noconvert(),
                                     "Initialise the UART with these enumeration members.");
  // The same noconvert rule as uart_init applies, so a changed setting must also be an enumeration
  // member.
  defAsync<&VelmoAsyncSDK::uartSetParameters>(
      cls, "uart_set_parameters", "baudrate"_a.noconvert(), "hardware_handshake"_a.noconvert(), "parity"_a.noconvert(),
      "data_size"_a.noconvert(), "stop_bit"_a.noconvert(), "Change the UART settings (enumeration members).");
  defAsync<&VelmoAsyncSDK::uartDeinit>(cls, "uart_deinit", "Release the UART.");
  defAsync<&VelmoAsyncSDK::uartSendMessage>(cls, "uart_send_message", "data"_a, "Send bytes over the UART.");

  defAsync<&VelmoAsyncSDK::spiControllerInit>(cls, "spi_controller_init", "bit_order"_a, "mode"_a, "data_width"_a,
                                              "chip_select"_a, "chip_select_polarity"_a, "frequency_hz"_a,
                                              "Initialise the SPI controller.");
  defAsync<&VelmoAsyncSDK::spiSetParameters>(cls, "spi_set_parameters", "bit_order"_a, "mode"_a, "data_width"_a,
                                             "chip_select"_a, "chip_select_polarity"_a, "frequency_hz"_a,
                                             "Change the SPI controller's settings.");
  defAsync<&VelmoAsyncSDK::spiDeinit>(cls, "spi_deinit", "Release the SPI controller.");
  // transfer_length is passed separately from data, so the read length does not have to equal
  // len(data).
  defAsync<&VelmoAsyncSDK::spiTransfer>(cls, "spi_transfer", "data"_a, "transfer_length"_a,
                                        "Clock out data and read transfer_length bytes; decode the answer with "
                                        "decode_spi_transfer.");

  // initial_level defaults to 0 when it is omitted.
  defAsync<&VelmoAsyncSDK::gpioConfigurePin>(cls, "gpio_configure_pin", "pin"_a, "functionality"_a,
                                             "initial_level"_a = 0, "Configure a GPIO pin.");
  defAsync<&VelmoAsyncSDK::gpioDigitalWrite>(cls, "gpio_digital_write", "pin"_a, "level"_a, "Drive an output pin.");
  defAsync<&VelmoAsyncSDK::gpioDigitalRead>(cls, "gpio_digital_read", "pin"_a, "Read a pin's level.");
  defAsync<&VelmoAsyncSDK::gpioConfigureInterrupt>(cls, "gpio_configure_interrupt", "pin"_a, "trigger"_a,
                                                   "Arm a pin's interrupt on the given edges.");
  defAsync<&VelmoAsyncSDK::gpioDisableInterrupt>(cls, "gpio_disable_interrupt", "pin"_a, "Disarm a pin's interrupt.");
}

}  // namespace rirevovozo
