// System group builders and the VelmoAsyncSDK methods that send them.
#include "protocol/system_commands.h"

#include "common/byte_order.h"
#include "protocol/command_codes.h"
#include "protocol/frame.h"
#include "protocol/velmo_async_sdk.h"

namespace velmo {
namespace encode {

// Commands without arguments, such as this reset and the boot-mode request, are the bare request
// header with an empty payload.
ByteBuffer resetDevice(TransactionId id) { return beginRequest(id, cmd::RESET_DEVICE); }

ByteBuffer enterBootMode(TransactionId id) { return beginRequest(id, cmd::ENTER_BOOT_MODE); }

// The millivolt value goes out as one 16-bit field with no range check here, so any value up to
// 65535 is sent as given.
ByteBuffer i3cSetBusVoltage(TransactionId id, std::uint16_t voltageMv) {
  ByteBuffer frame = beginRequest(id, cmd::I3C_SET_BUS_VOLTAGE);
  wire::putU16(frame, voltageMv);
  return frame;
}

// Payload is the 16-bit voltage followed by one persist byte, 1 or 0; three bytes in all.
ByteBuffer setI2cSpiUartGpioVoltage(TransactionId id, std::uint16_t voltageMv, bool persist) {
  ByteBuffer frame = beginRequest(id, cmd::SET_I2C_SPI_UART_GPIO_VOLTAGE);
  wire::putU16(frame, voltageMv);
  wire::putU8(frame, persist ? 1 : 0);
  return frame;
}

// subCommand is passed through unchecked as one byte.
ByteBuffer getUsbString(TransactionId id, std::uint8_t subCommand) {
  ByteBuffer frame = beginRequest(id, cmd::GET_USB_STRING);
  wire::putU8(frame, subCommand);
  return frame;
}

ByteBuffer getAnalogMeasurements(TransactionId id) { return beginRequest(id, cmd::GET_ANALOG_MEASUREMENTS); }

// The bool becomes one byte, 1 for external and 0 otherwise; the I2C/SPI/UART/GPIO variant below
// uses the same layout under its own command code.
ByteBuffer i3cUseExternalVoltage(TransactionId id, bool useExternal) {
  ByteBuffer frame = beginRequest(id, cmd::I3C_USE_EXTERNAL_VOLTAGE);
  wire::putU8(frame, useExternal ? 1 : 0);
  return frame;
}

ByteBuffer useExternalI2cSpiUartGpioVoltage(TransactionId id, bool useExternal) {
  ByteBuffer frame = beginRequest(id, cmd::USE_EXTERNAL_I2C_SPI_UART_GPIO_VOLTAGE);
  wire::putU8(frame, useExternal ? 1 : 0);
  return frame;
}

// The casts keep only the low byte: a field holding 256 goes out as 0 and 511 as 255, so values
// above 255 change meaning on the wire.
ByteBuffer setUsbConfig(TransactionId id, const UsbConfig& config) {
  ByteBuffer frame = beginRequest(id, cmd::SET_USB_CONFIG);
  // The record keeps 32-bit fields for the Python layer; the wire has one byte each.
  wire::putU8(frame, static_cast<std::uint8_t>(config.webUsbEnabled));
  wire::putU8(frame, static_cast<std::uint8_t>(config.cdcEnabled));
  wire::putU8(frame, static_cast<std::uint8_t>(config.cdcMode));
  return frame;
}

ByteBuffer getUsbConfig(TransactionId id) { return beginRequest(id, cmd::GET_USB_CONFIG); }

}  // namespace encode

StatusCode VelmoAsyncSDK::resetDevice(TransactionId id) {
  return submit([&] { return encode::resetDevice(id); });
}

StatusCode VelmoAsyncSDK::enterBootMode(TransactionId id) {
  // The status is kept before disconnecting so the caller still gets the result of the boot
  // request.
  const StatusCode status = submit([&] { return encode::enterBootMode(id); });
  // The adapter drops off the bus to run its boot loader; this connection is over.
  if (status == StatusCode::SUCCESS) disconnect();
  // Only a successful request disconnects; on any other status the connection is left as it was.
  return status;
}

StatusCode VelmoAsyncSDK::i3cSetBusVoltage(TransactionId id, std::uint16_t voltageMv) {
  return submit([&] { return encode::i3cSetBusVoltage(id, voltageMv); });
}

StatusCode VelmoAsyncSDK::setI2cSpiUartGpioVoltage(TransactionId id, std::uint16_t voltageMv, bool persist) {
  return submit([&] { return encode::setI2cSpiUartGpioVoltage(id, voltageMv, persist); });
}

// The four ports share one supply, so the per-port names all send the same command.
StatusCode VelmoAsyncSDK::i2cSetBusVoltage(TransactionId id, std::uint16_t voltageMv, bool persist) {
  // Forwarding keeps one encoder for the shared command: the I2C, SPI, UART and GPIO setters all
  // produce identical frames for the same arguments.
  return setI2cSpiUartGpioVoltage(id, voltageMv, persist);
}

StatusCode VelmoAsyncSDK::spiSetBusVoltage(TransactionId id, std::uint16_t voltageMv, bool persist) {
  return setI2cSpiUartGpioVoltage(id, voltageMv, persist);
}

StatusCode VelmoAsyncSDK::uartSetBusVoltage(TransactionId id, std::uint16_t voltageMv, bool persist) {
  return setI2cSpiUartGpioVoltage(id, voltageMv, persist);
}

StatusCode VelmoAsyncSDK::gpioSetVoltage(TransactionId id, std::uint16_t voltageMv, bool persist) {
  return setI2cSpiUartGpioVoltage(id, voltageMv, persist);
}

StatusCode VelmoAsyncSDK::getUsbString(TransactionId id, std::uint8_t subCommand) {
  return submit([&] { return encode::getUsbString(id, subCommand); });
}

StatusCode VelmoAsyncSDK::getAnalogMeasurements(TransactionId id) {
  return submit([&] { return encode::getAnalogMeasurements(id); });
}

StatusCode VelmoAsyncSDK::i3cUseExternalVoltage(TransactionId id, bool useExternal) {
  return submit([&] { return encode::i3cUseExternalVoltage(id, useExternal); });
}

StatusCode VelmoAsyncSDK::useExternalI2cSpiUartGpioVoltage(TransactionId id, bool useExternal) {
  return submit([&] { return encode::useExternalI2cSpiUartGpioVoltage(id, useExternal); });
}

// The external-supply setters follow the same rule: each of the four per-port names calls the one
// shared command, so choosing external for one port sends the same frame as for any other.
StatusCode VelmoAsyncSDK::i2cUseExternalVoltage(TransactionId id, bool useExternal) {
  return useExternalI2cSpiUartGpioVoltage(id, useExternal);
}

StatusCode VelmoAsyncSDK::spiUseExternalVoltage(TransactionId id, bool useExternal) {
  return useExternalI2cSpiUartGpioVoltage(id, useExternal);
}

StatusCode VelmoAsyncSDK::uartUseExternalVoltage(TransactionId id, bool useExternal) {
  return useExternalI2cSpiUartGpioVoltage(id, useExternal);
}

StatusCode VelmoAsyncSDK::gpioUseExternalVoltage(TransactionId id, bool useExternal) {
  return useExternalI2cSpiUartGpioVoltage(id, useExternal);
}

StatusCode VelmoAsyncSDK::setUsbConfig(TransactionId id, const UsbConfig& config) {
  // config is captured by reference and read by the builder while this call runs.
  return submit([&] { return encode::setUsbConfig(id, config); });
}

StatusCode VelmoAsyncSDK::getUsbConfig(TransactionId id) {
  return submit([&] { return encode::getUsbConfig(id); });
}

}  // namespace velmo
