// UART and GPIO calls.
#include "common/byte_order.h"
#include "protocol/frame.h"
#include "sdk/velmo_sdk.h"
#include "sdk/velmo_sdk_call.h"

namespace velmo {

namespace {

// The pin level read back is the single byte right after the 6-byte header.
constexpr std::size_t kGpioLevelOffset = kResponseHeaderSize;

}  // namespace

// Forwards the five line settings to the encoder; only the status comes back.
StatusCode VelmoSDK::uartInit(UartBaudRate baudRate, UartHwHandshake hwHandshake, UartParity parity,
                              UartDataSize dataSize, UartStopBit stopBit) {
  return command(&VelmoAsyncSDK::uartInit, baudRate, hwHandshake, parity, dataSize, stopBit);
}

// Same settings in the same order as uartInit, forwarded to the encoder's uartSetParameters.
StatusCode VelmoSDK::uartSetParameters(UartBaudRate baudRate, UartHwHandshake hwHandshake, UartParity parity,
                                       UartDataSize dataSize, UartStopBit stopBit) {
  return command(&VelmoAsyncSDK::uartSetParameters, baudRate, hwHandshake, parity, dataSize, stopBit);
}

StatusCode VelmoSDK::uartDeinit() { return command(&VelmoAsyncSDK::uartDeinit); }

// No received bytes are returned here; incoming UART data is reported through NOTIF_UART
// notifications.
StatusCode VelmoSDK::uartSendMessage(Bytes data) { return command(&VelmoAsyncSDK::uartSendMessage, data); }

StatusCode VelmoSDK::gpioConfigurePin(GpioPinNumber pin, GpioFunctionality functionality, GpioLogicLevel initialLevel) {
  return command(&VelmoAsyncSDK::gpioConfigurePin, pin, functionality, initialLevel);
}

StatusCode VelmoSDK::gpioDigitalWrite(GpioPinNumber pin, GpioLogicLevel level) {
  return command(&VelmoAsyncSDK::gpioDigitalWrite, pin, level);
}

// The frame must hold at least 7 bytes. The raw byte is cast to GpioLogicLevel as it stands, and
// level is written before the status is read, so it changes even when the adapter reports a
// failure.
StatusCode VelmoSDK::gpioDigitalRead(GpioPinNumber pin, GpioLogicLevel& level) {
  return call([&](VelmoAsyncSDK& encoder, TransactionId id) { return encoder.gpioDigitalRead(id, pin); },
              [&] {
                if (lastResponse_.size() <= kGpioLevelOffset) return shortResponseStatus();
                level = static_cast<GpioLogicLevel>(wire::getU8(lastResponse_, kGpioLevelOffset));
                return responseStatus();
              });
}

// Forwards pin and trigger; the interrupts themselves are reported through NOTIF_GPIO
// notifications, not by this call.
StatusCode VelmoSDK::gpioConfigureInterrupt(GpioPinNumber pin, GpioTriggerType trigger) {
  return command(&VelmoAsyncSDK::gpioConfigureInterrupt, pin, trigger);
}

StatusCode VelmoSDK::gpioDisableInterrupt(GpioPinNumber pin) {
  return command(&VelmoAsyncSDK::gpioDisableInterrupt, pin);
}

}  // namespace velmo
