// UART and GPIO builders and the VelmoAsyncSDK methods that send them.
#include "protocol/uart_gpio_commands.h"

#include "common/byte_order.h"
#include "protocol/command_codes.h"
#include "protocol/frame.h"
#include "protocol/velmo_async_sdk.h"

namespace velmo {
namespace encode {
namespace {

// Handshake comes second, before parity: the adapter's field order, not the
// order the settings are usually named in.
ByteBuffer uartSetup(TransactionId id, Command command, UartBaudRate baudRate, UartHwHandshake hwHandshake,
                     UartParity parity, UartDataSize dataSize, UartStopBit stopBit) {
  // Five one-byte fields after the header, shared by init and set-parameters; no value is checked,
  // so both always return a frame.
  ByteBuffer frame = beginRequest(id, command);
  wire::putU8(frame, wireByte(baudRate));
  wire::putU8(frame, wireByte(hwHandshake));
  wire::putU8(frame, wireByte(parity));
  wire::putU8(frame, wireByte(dataSize));
  wire::putU8(frame, wireByte(stopBit));
  return frame;
}

// Starts every GPIO frame with the pin byte; the callers append their own fields after it.
ByteBuffer pinCommand(TransactionId id, Command command, GpioPinNumber pin) {
  ByteBuffer frame = beginRequest(id, command);
  wire::putU8(frame, wireByte(pin));
  return frame;
}

}  // namespace

// Deinit carries no payload, only the request header.
ByteBuffer uartDeinit(TransactionId id) { return beginRequest(id, cmd::UART_DEINIT); }

ByteBuffer uartInit(TransactionId id, UartBaudRate baudRate, UartHwHandshake hwHandshake, UartParity parity,
                    UartDataSize dataSize, UartStopBit stopBit) {
  return uartSetup(id, cmd::UART_INIT, baudRate, hwHandshake, parity, dataSize, stopBit);
}

ByteBuffer uartSetParameters(TransactionId id, UartBaudRate baudRate, UartHwHandshake hwHandshake, UartParity parity,
                             UartDataSize dataSize, UartStopBit stopBit) {
  // Sends the same payload as uartInit; only the command code differs.
  return uartSetup(id, cmd::UART_SET_PARAMETERS, baudRate, hwHandshake, parity, dataSize, stopBit);
}

std::optional<ByteBuffer> uartSendMessage(TransactionId id, std::span<const std::uint8_t> data) {
  // The limit is 65535: a 65536-byte message would store length 0 in the 16-bit field while all
  // its bytes followed, so it yields nullopt instead.
  if (data.size() > kMaxUartMessageLength) return std::nullopt;
  ByteBuffer frame = beginRequest(id, cmd::UART_SEND_MESSAGE);
  // The length goes before the data; an empty span gives length 0 and no data bytes.
  wire::putU16(frame, static_cast<std::uint16_t>(data.size()));
  wire::putBytes(frame, data);
  return frame;
}

ByteBuffer gpioConfigurePin(TransactionId id, GpioPinNumber pin, GpioFunctionality functionality,
                            GpioLogicLevel initialLevel) {
  // Any functionality other than DIGITAL_OUTPUT leaves initialLevel out of the frame, whatever its
  // value.
  ByteBuffer frame = pinCommand(id, cmd::GPIO_CONFIGURE_PIN, pin);
  wire::putU8(frame, wireByte(functionality));
  // An input has no level to start with; the adapter expects the shorter frame.
  if (functionality == GpioFunctionality::DIGITAL_OUTPUT) wire::putU8(frame, wireByte(initialLevel));
  return frame;
}

ByteBuffer gpioDigitalWrite(TransactionId id, GpioPinNumber pin, GpioLogicLevel level) {
  ByteBuffer frame = pinCommand(id, cmd::GPIO_DIGITAL_WRITE, pin);
  // Two bytes after the header: the pin, then the level.
  wire::putU8(frame, wireByte(level));
  return frame;
}

// Read and disable-interrupt send the pin alone; the answer reaches the caller through the
// response callback.
ByteBuffer gpioDigitalRead(TransactionId id, GpioPinNumber pin) { return pinCommand(id, cmd::GPIO_DIGITAL_READ, pin); }

ByteBuffer gpioConfigureInterrupt(TransactionId id, GpioPinNumber pin, GpioTriggerType trigger) {
  ByteBuffer frame = pinCommand(id, cmd::GPIO_CONFIGURE_INTERRUPT, pin);
  // Two bytes after the header: the pin, then the trigger type.
  wire::putU8(frame, wireByte(trigger));
  return frame;
}

ByteBuffer gpioDisableInterrupt(TransactionId id, GpioPinNumber pin) {
  return pinCommand(id, cmd::GPIO_DISABLE_INTERRUPT, pin);
}

}  // namespace encode

StatusCode VelmoAsyncSDK::uartDeinit(TransactionId id) {
  // Every UART and GPIO method goes through submit, never submitBulk, so none of them needs the
  // bulk interface; when disconnected they return SDK_ERROR_DISCONNECT before any frame is built.
  return submit([&] { return encode::uartDeinit(id); });
}

StatusCode VelmoAsyncSDK::uartInit(TransactionId id, UartBaudRate baudRate, UartHwHandshake hwHandshake,
                                   UartParity parity, UartDataSize dataSize, UartStopBit stopBit) {
  return submit([&] { return encode::uartInit(id, baudRate, hwHandshake, parity, dataSize, stopBit); });
}

StatusCode VelmoAsyncSDK::uartSetParameters(TransactionId id, UartBaudRate baudRate, UartHwHandshake hwHandshake,
                                            UartParity parity, UartDataSize dataSize, UartStopBit stopBit) {
  return submit([&] { return encode::uartSetParameters(id, baudRate, hwHandshake, parity, dataSize, stopBit); });
}

StatusCode VelmoAsyncSDK::uartSendMessage(TransactionId id, ByteView data) {
  // The data is copied into the frame, so a message longer than 65535 bytes returns
  // SDK_ERROR_WRONG_REQUEST and nothing is sent.
  return submit([&] { return encode::uartSendMessage(id, data); });
}

StatusCode VelmoAsyncSDK::gpioConfigurePin(TransactionId id, GpioPinNumber pin, GpioFunctionality functionality,
                                           GpioLogicLevel initialLevel) {
  // initialLevel is passed through even for inputs; the builder leaves it out of the frame.
  return submit([&] { return encode::gpioConfigurePin(id, pin, functionality, initialLevel); });
}

StatusCode VelmoAsyncSDK::gpioDigitalWrite(TransactionId id, GpioPinNumber pin, GpioLogicLevel level) {
  return submit([&] { return encode::gpioDigitalWrite(id, pin, level); });
}

StatusCode VelmoAsyncSDK::gpioDigitalRead(TransactionId id, GpioPinNumber pin) {
  return submit([&] { return encode::gpioDigitalRead(id, pin); });
}

StatusCode VelmoAsyncSDK::gpioConfigureInterrupt(TransactionId id, GpioPinNumber pin, GpioTriggerType trigger) {
  return submit([&] { return encode::gpioConfigureInterrupt(id, pin, trigger); });
}

StatusCode VelmoAsyncSDK::gpioDisableInterrupt(TransactionId id, GpioPinNumber pin) {
  return submit([&] { return encode::gpioDisableInterrupt(id, pin); });
}

}  // namespace velmo
